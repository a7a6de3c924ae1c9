// The macOS socket listing: every process's socket descriptors through libproc.
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <iterator>
#include <span>
#include <vector>

#include "collector/snapshot.h"

namespace vantrel::collector {
namespace {

// The index is the kernel's own state number, so the order of the names must not change: 4 gives
// "ESTABLISHED", while 11 or -1 falls outside the table and gives an empty name.
std::string_view TcpStateName(int state) {
  static constexpr std::string_view kNames[] = {
      "CLOSE",     "LISTEN",  "SYN_SENT", "SYN_RECV",  "ESTABLISHED", "CLOSE_WAIT",
      "FIN_WAIT1", "CLOSING", "LAST_ACK", "FIN_WAIT2", "TIME_WAIT",
  };
  return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "";
}

// The foreign and local addresses are two unions of distinct types, so each is read on its own.
model::IPAddress Address(const in_sockinfo& in, bool remote) {
  // The flag, not the socket's family, picks the form: an AF_INET6 socket carrying IPv4 is read as
  // 4 bytes, and IPv4 wins when both flags are set.
  if (in.insi_vflag & INI_IPV4) {
    const in_addr& a = remote ? in.insi_faddr.ina_46.i46a_addr4 : in.insi_laddr.ina_46.i46a_addr4;
    return model::IPFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&a.s_addr), 4));
  }
  const in6_addr& a = remote ? in.insi_faddr.ina_6 : in.insi_laddr.ina_6;
  return model::IPFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&a), 16));
}

// The internet sockets of one process; a process that vanished or is not ours gives none.
void ProcessSockets(pid_t pid, std::vector<SocketRow>& rows) {
  const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return;
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo));
  const int got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                 static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (got <= 0) return;
  // The call returns bytes, hence the division. Descriptors may have closed since the sizing call,
  // so the list shrinks to the entries actually filled in.
  fds.resize(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    // A descriptor can close after it was listed; anything but a full-sized answer skips that one
    // descriptor and keeps the rest.
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
      continue;
    }
    const socket_info& si = info.psi;
    if (si.soi_family != AF_INET && si.soi_family != AF_INET6) continue;
    if (si.soi_kind != SOCKINFO_TCP && si.soi_kind != SOCKINFO_IN) continue;
    const bool tcp = si.soi_kind == SOCKINFO_TCP;
    // The protocol data is a union, so the kind must choose the member before any address or port
    // is read.
    const in_sockinfo& in = tcp ? si.soi_proto.pri_tcp.tcpsi_ini : si.soi_proto.pri_in;
    SocketRow row;
    row.pid = pid;
    row.type = si.soi_type;
    row.local_ip = Address(in, false);
    // The port sits in an int in network byte order. On a little-endian Mac, 443 (0x01BB) reads as
    // 0xBB01, and ntohs turns it back.
    row.local_port = ntohs(static_cast<std::uint16_t>(in.insi_lport));
    row.remote_ip = Address(in, true);
    row.remote_port = ntohs(static_cast<std::uint16_t>(in.insi_fport));
    if (tcp) row.state = std::string(TcpStateName(si.soi_proto.pri_tcp.tcpsi_state));
    rows.push_back(std::move(row));
  }
}

}  // namespace

Result<std::vector<SocketRow>> ListSockets() {
  const int count = ::proc_listallpids(nullptr, 0);
  if (count <= 0) return Fail(Error::FromErrno(errno, "list processes"));
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  const int got = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return Fail(Error::FromErrno(errno, "list processes"));
  // Unlike proc_pidinfo, this call takes its buffer size in bytes but returns a number of PIDs, so
  // the result is not divided.
  pids.resize(static_cast<std::size_t>(got));
  std::vector<SocketRow> rows;
  for (pid_t pid : pids) {
    if (pid > 0) ProcessSockets(pid, rows);
  }
  return rows;
}

}  // namespace vantrel::collector
