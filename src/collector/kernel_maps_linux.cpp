/*
 * Loads the kernel capture programs, attaches them to the cgroup v2 root and hands out their maps
 * only once a test connection has shown that they work. Attachment comes first, so that the test
 * sockets are made under running programs; one thread then makes the connection, sends a message
 * and reads the ring until its traces appear or time runs out. The ring carries other sockets'
 * events too, so those read during the test are set aside rather than dropped. A failing step ends
 * the load with an error, and what was built so far is destroyed.
 */
#include "collector/kernel_maps_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "collector/capture_engine.h"
#include "collector/cgroup_linux.h"
#include "collector/kernel_capture.skel.h"
#include "collector/kernel_object_linux.h"

namespace vantrel::collector {
namespace {

// The programs of kernel_capture.bpf.c, each attached to the root cgroup.
constexpr const char* kPrograms[] = {"vt_sock_create", "vt_sock_release", "vt_sock_ops",
                                     "vt_egress", "vt_ingress"};

constexpr std::string_view kCheckMessage = "vantrel kernel capture self-check";
constexpr auto kCheckTime = std::chrono::seconds(2);

// Returns 0 when the cookie cannot be read, leaving errno for the caller to report.
std::uint64_t CookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) return 0;
  return cookie;
}

// Both ends of a loopback TCP connection of this process, with the message sent and received.
struct CheckConnection {
  UniqueFd client;
  UniqueFd server;
};

// One thread can play both ends because the kernel completes the handshake from the listen
// backlog, so connect returns before accept is called. The listener closes on return; the accepted
// connection outlives it.
Result<CheckConnection> ConnectOverLoopback() {
  UniqueFd listener(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  if (!listener.Valid()) return Fail(Error::FromErrno(errno, "socket"));
  // Bound even where the loopback interface is down (and so has no address), so that the
  // connection is what fails, saying why.
  const int on = 1;
  ::setsockopt(listener.Get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  // The port stays 0, so bind picks a free one; getsockname writes it back into this address,
  // which connect then uses.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Fail(Error::FromErrno(errno, "loopback listener"));
  }
  CheckConnection c;
  c.client.Reset(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  if (!c.client.Valid() ||
      ::connect(c.client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(errno, "loopback connection"));
  }
  c.server.Reset(AcceptCloexec(listener.Get()));
  if (!c.server.Valid()) return Fail(Error::FromErrno(errno, "loopback connection"));
  if (::send(c.client.Get(), kCheckMessage.data(), kCheckMessage.size(), kSendNoSignal) !=
      static_cast<ssize_t>(kCheckMessage.size())) {
    return Fail(Error::FromErrno(errno, "loopback connection: send"));
  }
  char received[kCheckMessage.size()];
  std::size_t got = 0;
  // TCP may deliver the message in pieces, so this reads on until all 33 bytes are in. An early
  // end of stream sets no errno and is reported as EPIPE.
  while (got < sizeof received) {
    const ssize_t n = ::recv(c.server.Get(), received + got, sizeof received - got, 0);
    if (n <= 0) return Fail(Error::FromErrno(n == 0 ? EPIPE : errno, "loopback connection: recv"));
    got += static_cast<std::size_t>(n);
  }
  return c;
}

// Checks the attached programs on a connection of this process: its OPEN, the copy of its first
// payload packet and its counters must arrive. Events of other sockets read meanwhile are held
// for the capturer; the connection's own are kept from it.
Status SelfCheck(ObjectMaps& maps) {
  // Held until return, so both sockets are still open when Ignore is called for them below.
  const CheckConnection c = TRY(ConnectOverLoopback());
  const std::uint64_t client = CookieOf(c.client.Get());
  const std::uint64_t server = CookieOf(c.server.Get());
  if (client == 0 || server == 0) return Fail(Error::FromErrno(errno, "socket cookie"));
  std::vector<vt_conn_key> client_keys, server_keys;
  bool copied = false;
  const auto handler = [&](const vt_event& event, Bytes packet) {
    const bool mine = event.key.cookie == client;
    if (!mine && event.key.cookie != server) {
      maps.Hold(event, packet);
      return;
    }
    if (event.kind == VT_EVENT_OPEN) (mine ? client_keys : server_keys).push_back(event.key);
    // The copy starts at the network header, so the message can only be matched at the packet's
    // end.
    const std::string_view sent(reinterpret_cast<const char*>(packet.data()), packet.size());
    if (mine && event.kind == VT_EVENT_PACKET && event.direction == VT_OUT &&
        sent.ends_with(kCheckMessage)) {
      copied = true;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kCheckTime;
  std::optional<vt_conn_stats> stats;
  while (std::chrono::steady_clock::now() < deadline) {
    TRY(maps.ReadRing(std::chrono::milliseconds(50), -1, handler));
    // The counters can be looked up only after the OPEN event has supplied the full key. They are
    // read again each round, as copy and count need not show up together.
    if (!client_keys.empty()) stats = maps.Stats(client_keys.front());
    if (copied && stats && stats->bytes[VT_OUT] == kCheckMessage.size()) break;
  }
  maps.Ignore(client, client_keys);
  maps.Ignore(server, server_keys);
  // Checked from the earliest sign to the last, so the error names the first one missing. Counters
  // never found are reported as 0 bytes of the 33.
  if (client_keys.empty()) return Fail("no connection seen");
  if (!copied) return Fail("no packet copied");
  const std::uint64_t counted = stats ? stats->bytes[VT_OUT] : 0;
  if (counted != kCheckMessage.size()) {
    return Fail("{} bytes counted of the {} sent", counted, kCheckMessage.size());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<KernelMaps>> LoadKernelPrograms(const DebugLog& debug) {
  const UniqueFd root = TRY_WRAP(OpenCgroupRoot(), "open the cgroup v2 root");
  std::size_t size = 0;
  const void* image = kernel_capture__elf_bytes(&size);
  KernelObject object =
      TRY(KernelObject::Load("kernel_capture", Bytes(static_cast<const std::uint8_t*>(image), size), debug));
  for (const char* program : kPrograms) TRY(object.AttachCgroup(program, root.Get()));
  std::unique_ptr<ObjectMaps> maps = TRY(ObjectMaps::Create(std::move(object)));
  // The wrap puts its label before the cause, as in "self-check: loopback connection: Network is
  // unreachable".
  TRY_WRAP(SelfCheck(*maps), "self-check");
  debug("kernel capture programs attached to the cgroup v2 root");
  return std::unique_ptr<KernelMaps>(std::move(maps));
}

}  // namespace vantrel::collector
