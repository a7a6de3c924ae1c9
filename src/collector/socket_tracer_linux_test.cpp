/*
 * Runs the tracer against a real connection that a forked child makes to a listener of this
 * process, over IPv4 and then IPv6. The tracer starts before the sockets exist, since it records
 * them as they are made. The child hands its UDP socket's cookie back through a pipe, and the
 * lookups run only after waitpid has reaped it, when its /proc entry is gone. Without root the
 * test is skipped.
 */
#include "collector/socket_tracer_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vantrel::collector {
namespace {

model::IPAddress Loopback(int family) {
  return *model::ParseIP(family == AF_INET ? "127.0.0.1" : "::1");
}

// The port sits at the same offset in sockaddr_in and sockaddr_in6, so one cast serves both
// families.
std::uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// A child process connects to a listener of ours, makes a UDP socket, reports that socket's
// cookie and exits; only then does the test look the owners up.
TEST(SocketTracerTest, RecordsOwnersOfProcessesThatHaveExited) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto tracer = SocketTracer::Start();
  ASSERT_TRUE(tracer) << tracer.error().Message();
  std::string comm;
  // A forked child keeps its parent's thread name, so this is the name expected for the child's
  // sockets.
  std::getline(std::ifstream("/proc/self/comm"), comm);

  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    UniqueFd server(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage at{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    at.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(at).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      reinterpret_cast<sockaddr_in6&>(at).sin6_addr = in6addr_loopback;
    }
    ASSERT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&at), length), 0);
    ASSERT_EQ(::listen(server.Get(), 1), 0);
    // The port was left 0, so bind picked a free one. It must be read back before the fork,
    // because the child connects to its copy of this address.
    ASSERT_EQ(::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int c = ::socket(family, SOCK_STREAM, 0);
      const int u = ::socket(family, SOCK_DGRAM, 0);
      std::uint64_t cookie = 0;
      socklen_t size = sizeof cookie;
      const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&at), length) == 0 &&
                      ::getsockopt(u, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 &&
                      ::write(pipe_fds[1], &cookie, sizeof cookie) == sizeof cookie;
      ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::uint64_t cookie = 0;
    // A child that fails a step exits without writing. As the parent's own write end is closed by
    // now, the read then returns 0 and the check fails instead of blocking.
    ASSERT_EQ(::read(pipe_fds[0], &cookie, sizeof cookie), static_cast<ssize_t>(sizeof cookie));
    ::close(pipe_fds[0]);
    UniqueFd accepted(::accept(server.Get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.Valid());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    // The accepted socket's peer is the child's end, with the port the kernel gave it at connect;
    // the lookup below names it as the local end.
    ASSERT_EQ(::getpeername(accepted.Get(), reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);
    const auto connector =
        (*tracer)->Connector(Loopback(family), PortOf(peer), Loopback(family), PortOf(at));
    ASSERT_TRUE(connector.has_value());
    EXPECT_EQ(connector->pid, child);
    EXPECT_EQ(connector->thread, comm);
    // The other end of the connection was accepted, not connected: not recorded.
    EXPECT_FALSE(
        (*tracer)->Connector(Loopback(family), PortOf(at), Loopback(family), PortOf(peer)));

    const auto creator = (*tracer)->Creator(cookie);
    ASSERT_TRUE(creator.has_value());
    EXPECT_EQ(creator->pid, child);
  }
}

}  // namespace
}  // namespace vantrel::collector
