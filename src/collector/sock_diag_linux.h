// The kernel's table of internet sockets, read through the socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG, inet_diag dumps), and the owner of each socket through /proc.
#ifndef VANTREL_COLLECTOR_SOCK_DIAG_LINUX_H_
#define VANTREL_COLLECTOR_SOCK_DIAG_LINUX_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vantrel::collector {

// One socket as the kernel reports it. Addresses are network-order bytes: 4 of them for
// AF_INET, 16 for AF_INET6; ports are host-order values.
struct InetSocket {
  std::uint8_t family = 0;    // AF_INET or AF_INET6
  std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  std::uint8_t state = 0;     // the kernel's TCP state number (UDP uses the same numbers)
  std::array<std::uint8_t, 16> local{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remote_port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0 for sockets no file refers to (TIME_WAIT, for instance)
  std::uint64_t cookie = 0;  // the kernel's identifier of the socket (SO_COOKIE)
};

// Appends every socket of one family and protocol in this network namespace to `out`. A
// protocol whose diagnostics the kernel does not offer gives no sockets. Errors name the dump:
// "sock_diag tcp/ipv6: <cause>".
Status DumpInetSockets(std::uint8_t family, std::uint8_t protocol, std::vector<InetSocket>& out);

// What one datagram of a dump reply holds.
enum class DiagBatch { kMore, kDone };

// Parses one datagram of a dump reply to request `seq`, appending its sockets to `out`. Fails
// with kCorrupt on a message that does not fit its datagram, and with the kernel's error for an
// error message. Messages of other requests are skipped.
Result<DiagBatch> ParseDiagBatch(Bytes datagram, std::uint32_t seq, std::uint8_t protocol,
                                 std::vector<InetSocket>& out);

// The kernel's name of a TCP state: "ESTABLISHED", "CLOSE_WAIT", ...; empty for an unknown one.
std::string_view TCPStateName(std::uint8_t state);

// Socket inode -> PID of the lowest-numbered process that holds the socket open, over every
// process whose descriptors this process may read (all of them for root, else the user's own).
std::unordered_map<std::uint64_t, std::int32_t> ScanSocketOwners();

// The socket inode that the descriptor link `name` in the /proc/PID/fd folder `fd_dir` names
// ("socket:[12345]"), or nullopt for any other descriptor.
std::optional<std::uint64_t> SocketInodeOfFd(int fd_dir, const char* name);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_SOCK_DIAG_LINUX_H_
