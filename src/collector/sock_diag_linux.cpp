/*
 * Lists the kernel's internet sockets by sending one netlink dump request and parsing reply
 * datagrams until the end marker, then links sockets to processes through /proc. DumpInetSockets
 * owns the exchange and hands each datagram to ParseDiagBatch, which walks its messages and
 * decodes socket records with ParseDiagMsg. ScanSocketOwners works separately, reading descriptor
 * links with SocketInodeOfFd. The inode number is what joins the two results.
 */
#include "collector/sock_diag_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/fd.h"

namespace vantrel::collector {
namespace {

constexpr std::size_t kNetlinkHeader = 16;         // struct nlmsghdr
constexpr std::size_t kReceiveBuffer = 64 * 1024;  // larger than any one dump datagram
constexpr std::size_t kAddressField = 16;          // idiag_src / idiag_dst, also for IPv4

// Netlink headers and inet_diag fields other than ports and addresses are in host order.
std::optional<std::uint32_t> HostU32(ByteReader& r) {
  // The byte order is settled at compile time, so the branch for the other order costs nothing at
  // run time.
  if constexpr (std::endian::native == std::endian::little) return r.U32LE();
  return r.U32();
}
std::optional<std::uint16_t> HostU16(ByteReader& r) {
  if constexpr (std::endian::native == std::endian::little) return r.U16LE();
  return r.U16();
}

std::string_view ProtocolName(std::uint8_t protocol) {
  return protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : "ip";
}

// Reads one struct inet_diag_msg; attributes after it are not needed.
bool ParseDiagMsg(ByteReader r, std::uint8_t protocol, InetSocket& s) {
  // The reader is a copy, so the caller's position does not move. Reads must follow the kernel's
  // field order, and `s` is written only once they have all succeeded and the family is accepted.
  const auto family = r.U8();
  const auto state = r.U8();
  if (!family || !state || !r.Skip(2)) return false;  // timer, retransmits
  // Ports travel in network order, hence the plain big-endian read here and HostU32 for the later
  // fields.
  const auto sport = r.U16();
  const auto dport = r.U16();
  const auto src = r.Take(kAddressField);
  const auto dst = r.Take(kAddressField);
  if (!sport || !dport || !src || !dst || !r.Skip(4)) return false;  // interface
  const auto cookie_low = HostU32(r);
  const auto cookie_high = HostU32(r);
  // expires, receive queue, send queue
  if (!cookie_low || !cookie_high || !r.Skip(3 * 4)) return false;
  const auto uid = HostU32(r);
  const auto inode = HostU32(r);
  if (!uid || !inode) return false;
  if (*family != AF_INET && *family != AF_INET6) return false;
  s.family = *family;
  s.protocol = protocol;
  s.state = *state;
  s.local_port = *sport;
  s.remote_port = *dport;
  // All 16 bytes are copied for either family; for AF_INET only the first 4 carry the address.
  std::memcpy(s.local.data(), src->data(), kAddressField);
  std::memcpy(s.remote.data(), dst->data(), kAddressField);
  s.uid = *uid;
  s.inode = *inode;
  // The kernel sends the cookie as two 32-bit halves, low half first: low 5 and high 1 give
  // 0x100000005.
  s.cookie = std::uint64_t{*cookie_high} << 32 | *cookie_low;
  return true;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// An empty datagram yields kMore. Sockets appended before a bad message stay in `out`, so after a
// failure the caller may hold a partial list.
Result<DiagBatch> ParseDiagBatch(Bytes datagram, std::uint32_t seq, std::uint8_t protocol,
                                 std::vector<InetSocket>& out) {
  ByteReader r(datagram);
  while (!r.AtEnd()) {
    const auto len = HostU32(r);
    const auto type = HostU16(r);
    const auto flags = HostU16(r);
    const auto msg_seq = HostU32(r);
    const auto port = HostU32(r);
    // The lower bound on the length protects the unsigned subtraction below: a length of 4 minus
    // 16 would wrap to a huge payload size.
    if (!len || !type || !flags || !msg_seq || !port || *len < kNetlinkHeader) {
      return Fail(MakeError(ErrorCode::kCorrupt, "malformed netlink message"));
    }
    // The payload gets its own reader limited to this message, so a short record cannot read on
    // into the next one.
    auto payload = r.Sub(*len - kNetlinkHeader);
    if (!payload) return Fail(MakeError(ErrorCode::kCorrupt, "netlink message exceeds datagram"));
    // Messages are padded to 4 bytes; the last one of a datagram may end without its padding.
    r.Skip(NLMSG_ALIGN(*len) - *len);
    // This test comes after the payload and padding have been passed, so `continue` resumes at the
    // next message header.
    if (*msg_seq != seq) continue;
    if (*type == NLMSG_DONE) {
      // A dump that the kernel could not finish ends with a negative errno here.
      if (const auto err = HostU32(*payload); err && static_cast<std::int32_t>(*err) < 0) {
        return Fail(Error::FromErrno(-static_cast<std::int32_t>(*err), "dump ended"));
      }
      return DiagBatch::kDone;
    }
    if (*type == NLMSG_ERROR) {
      const auto err = HostU32(*payload);
      if (!err) return Fail(MakeError(ErrorCode::kCorrupt, "malformed netlink error"));
      // The kernel reports errors as negated errno values, so -1 becomes 1 (EPERM), and 0 means
      // success.
      const auto errnum = -static_cast<std::int32_t>(*err);
      if (errnum == 0) continue;  // an acknowledgement
      return Fail(Error::FromErrno(errnum, "request"));
    }
    if (*type != SOCK_DIAG_BY_FAMILY) continue;
    InetSocket s;
    if (!ParseDiagMsg(*payload, protocol, s)) {
      return Fail(MakeError(ErrorCode::kCorrupt, "malformed socket record"));
    }
    out.push_back(s);
  }
  return DiagBatch::kMore;
}

// Each call opens its own netlink socket, so a fixed sequence number is enough to match replies,
// and the descriptor is closed on every return. Sockets received before a failure remain in `out`.
Status DumpInetSockets(std::uint8_t family, std::uint8_t protocol, std::vector<InetSocket>& out) {
  const std::string what =
      fmt::format("sock_diag {}/{}", ProtocolName(protocol), family == AF_INET6 ? "ipv6" : "ipv4");
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, what + ": socket"));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  constexpr std::uint32_t kSeq = 1;
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = kSeq;
  req.request.sdiag_family = family;
  req.request.sdiag_protocol = protocol;
  req.request.idiag_states = ~0u;  // every state
  // The port ID stays 0 from the zero initialization, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Fail(Error::FromErrno(errno, what + ": send"));
  }

  auto buf = std::make_unique<std::uint8_t[]>(kReceiveBuffer);
  while (true) {
    // One call takes one datagram, and whatever does not fit the buffer is lost. The buffer must
    // therefore exceed the largest reply, or the parser would see a message cut short.
    const ssize_t got = ::recv(fd.Get(), buf.get(), kReceiveBuffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, what + ": receive"));
    }
    if (got == 0) return Fail(MakeError(ErrorCode::kIO, "{}: connection closed", what));
    auto batch =
        ParseDiagBatch(Bytes(buf.get(), static_cast<std::size_t>(got)), kSeq, protocol, out);
    if (!batch) {
      // A kernel without the diagnostics module for this protocol has no such sockets to show.
      if (batch.error().Is(ErrorCode::kNotFound)) return Ok();
      return Fail(Wrap(std::move(batch).error(), "{}", what));
    }
    // kMore falls through to the next receive; a dump usually spans several datagrams, and only
    // the end marker completes it.
    if (*batch == DiagBatch::kDone) return Ok();
  }
}

std::string_view TCPStateName(std::uint8_t state) {
  // The array index is the state number, so the order matters: 1 is ESTABLISHED, 8 CLOSE_WAIT, 10
  // LISTEN and 12 NEW_SYN_RECV. From 13 on the result is empty.
  static constexpr std::string_view kNames[] = {
      "",      "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",    "TIME_WAIT",
      "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV",
  };
  return state < std::size(kNames) ? kNames[state] : std::string_view();
}

std::optional<std::uint64_t> SocketInodeOfFd(int fd_dir, const char* name) {
  constexpr std::string_view kSocketLink = "socket:[";
  char link[64];
  const ssize_t n = ::readlinkat(fd_dir, name, link, sizeof link);
  // readlinkat adds no terminator and truncates silently, so a result that fills the buffer counts
  // as cut off and is rejected.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(n));
  if (!text.starts_with(kSocketLink) || !text.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  const char* first = link + kSocketLink.size();
  // Points at the closing bracket. For "socket:[12345]", n is 14 and the digits span offsets 8 to
  // 12; the parse must stop exactly at offset 13, which rules out stray characters.
  const char* last = link + n - 1;
  if (auto [ptr, ec] = std::from_chars(first, last, inode); ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  return inode;
}

// Gives an empty map when /proc cannot be opened, so a missing entry means "owner unknown" and not
// "no owner".
std::unordered_map<std::uint64_t, std::int32_t> ScanSocketOwners() {
  std::unordered_map<std::uint64_t, std::int32_t> owners;
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return owners;
  // /proc lists processes in ascending PID order, so the first holder found is the lowest.
  while (const dirent* p = ::readdir(proc.get())) {
    std::int32_t pid = 0;
    const char* end = p->d_name + std::strlen(p->d_name);
    // Entries that are not entirely a number, such as "self" or "meminfo", are not processes.
    if (auto [ptr, ec] = std::from_chars(p->d_name, end, pid); ec != std::errc() || ptr != end) {
      continue;
    }
    const std::string fd_dir = std::string(p->d_name) + "/fd";
    // Another user's descriptors are unreadable without root; its sockets stay unowned.
    const int dfd =
        ::openat(::dirfd(proc.get()), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    // On success the stream takes over `dfd` and closes it with closedir. On failure the
    // descriptor still belongs to this function, hence the explicit close.
    std::unique_ptr<DIR, CloseDir> fds(::fdopendir(dfd));
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      // try_emplace leaves an existing entry alone: a socket shared by PIDs 100 and 205 after a
      // fork stays with 100. `dfd` remains usable for the link lookup while the stream is open.
      if (const auto inode = SocketInodeOfFd(dfd, f->d_name)) owners.try_emplace(*inode, pid);
    }
  }
  return owners;
}

}  // namespace vantrel::collector
