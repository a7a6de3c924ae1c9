// Socket owners recorded by the kernel as sockets are made, on Linux. Looking a packet's socket
// up in the socket table and /proc when the packet is read is too late for a short-lived
// process: curl can connect, fetch and exit within a few milliseconds, before its first packet
// has been read. Two small kernel programs, attached to the root of the cgroup v2 hierarchy,
// record instead
//   - for every new internet socket, the process that creates it and its cgroup (by socket
//     cookie), and
//   - for every outgoing TCP connection, its two ends with that process, at connect time;
// both in bounded least-recently-used maps that the capture reads on a miss.
//
// The programs are attached through links owned by this object: they are detached when it is
// destroyed or when the process dies, however it dies. Where the kernel, the cgroup v2
// hierarchy or the rights are missing, Start fails and capture goes on without.
#ifndef VANTREL_COLLECTOR_SOCKET_TRACER_LINUX_H_
#define VANTREL_COLLECTOR_SOCKET_TRACER_LINUX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "model/ip.h"

namespace vantrel::collector {

class SocketTracer {
 public:
  struct Owner {
    std::int32_t pid = 0;  // the process (thread group) id
    std::string thread;    // the name of the thread that made the socket, at most 15 bytes
    std::uint64_t cgroup = 0;  // the creating process's cgroup v2 id (its folder's inode)
  };

  // Loads and attaches the programs, then checks them on a connection of its own (its PIDs
  // must be this process's: in a PID namespace of its own they would not be).
  static Result<std::unique_ptr<SocketTracer>> Start();

  // Also records the ends of every socket of the cgroup open at `cgroup` (a cgroup v2 folder)
  // that sends a packet, UDP sockets included, as Connector finds them: the connection's ends
  // as the socket holds them (an unconnected socket: the wildcard address and port 0 for
  // the remote end). Costs a map lookup per packet sent in that cgroup, so it is meant for one
  // cgroup, not the root. Errors: the program's load or attachment.
  Status TraceEgress(int cgroup);

  // The process that connected the TCP socket (local, localPort) -> (remote, remotePort).
  std::optional<Owner> Connector(const model::IPAddress& local, std::uint16_t local_port,
                                 const model::IPAddress& remote, std::uint16_t remote_port) const;
  // The process that created the socket with this cookie.
  std::optional<Owner> Creator(std::uint64_t cookie) const;

 private:
  SocketTracer() = default;

  UniqueFd creators_;     // cookie -> owner
  UniqueFd connections_;  // connection ends -> owner
  UniqueFd create_program_, connect_program_;
  UniqueFd create_link_, connect_link_;
  UniqueFd egress_program_, egress_link_;
  // How this kernel presents a remote port to the connect program: shifted into the upper half
  // of its 32 bits (true) or not; learnt by the self-check.
  bool port_shifted_ = true;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_SOCKET_TRACER_LINUX_H_
