// The Linux socket listing: the kernel's socket-diagnostics dumps for TCP and UDP over IPv4 and
// IPv6, each socket's owner found through the socket inodes of /proc/*/fd.
#include <netinet/in.h>
#include <sys/socket.h>

#include "collector/snapshot.h"
#include "collector/sock_diag_linux.h"
#include "model/ip.h"

namespace vantrel::collector {

Result<std::vector<SocketRow>> ListSockets() {
  std::vector<InetSocket> sockets;
  for (std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (std::uint8_t family : {AF_INET, AF_INET6}) {
      TRY(DumpInetSockets(family, protocol, sockets));
    }
  }
  // The owner scan reads every descriptor of every visible process, by far the larger cost,
  // so it runs once per listing.
  const auto owners = ScanSocketOwners();

  std::vector<SocketRow> rows;
  rows.reserve(sockets.size());
  for (const InetSocket& s : sockets) {
    if (s.inode == 0) continue;
    const auto owner = owners.find(s.inode);
    if (owner == owners.end()) continue;
    const std::size_t size = s.family == AF_INET ? 4 : 16;
    SocketRow row;
    row.pid = owner->second;
    row.type = s.protocol == IPPROTO_TCP ? 1 : 2;
    row.local_ip = model::IPFromBytes(Bytes(s.local).first(size));
    row.local_port = s.local_port;
    row.remote_ip = model::IPFromBytes(Bytes(s.remote).first(size));
    row.remote_port = s.remote_port;
    // UDP has no connection state of its own; the kernel's number for it means nothing here.
    if (s.protocol == IPPROTO_TCP) row.state = std::string(TCPStateName(s.state));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantrel::collector
