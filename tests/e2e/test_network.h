// A private two-host network for tests and benchmarks that need real peers: a "client" and a
// "server" network namespace joined by a veth pair, addressed from the documentation ranges.
// The creating thread enters the client namespace, so its sockets, and those of every process
// it starts afterwards, live there. Needs root. Header-only: shared by tests/ and bench/.
#ifndef VANTREL_TESTS_E2E_TEST_NETWORK_H_
#define VANTREL_TESTS_E2E_TEST_NETWORK_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"

namespace vantrel::testing {

inline constexpr const char* kClientIPv4 = "192.0.2.1";
inline constexpr const char* kServerIPv4 = "192.0.2.2";
inline constexpr const char* kServerIPv4b = "192.0.2.3";
inline constexpr const char* kClientIPv6 = "2001:db8::1";
inline constexpr const char* kServerIPv6 = "2001:db8::2";

// Runs a program (argv only) and throws when it fails.
inline std::string MustRun(const std::vector<std::string>& argv) {
  auto r = RunProgram(argv, std::chrono::seconds(30));
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  if (!r) throw std::runtime_error(cmd + ": " + r.error().Message());
  if (r->exit_code != 0) throw std::runtime_error(cmd + ": " + r->err);
  return r->out;
}

class TestNetwork {
 public:
  // Names are unique per process and instance, so parallel runs never share a namespace.
  TestNetwork() {
    static std::atomic<int> counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    client_ = "vt-" + tag + "-c";
    server_ = "vt-" + tag + "-s";
    original_ = UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    try {
      MustRun({"ip", "netns", "add", client_});
      MustRun({"ip", "netns", "add", server_});
      for (const std::string& ns : {client_, server_}) {
        MustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
      }
      MustRun({"ip", "-n", client_, "link", "add", "vt0", "type", "veth", "peer", "name", "vt1",
               "netns", server_});
      MustRun({"ip", "-n", client_, "addr", "add", std::string(kClientIPv4) + "/24", "dev", "vt0"});
      MustRun({"ip", "-n", client_, "addr", "add", std::string(kClientIPv6) + "/64", "dev", "vt0",
               "nodad"});
      MustRun({"ip", "-n", server_, "addr", "add", std::string(kServerIPv4) + "/24", "dev", "vt1"});
      MustRun(
          {"ip", "-n", server_, "addr", "add", std::string(kServerIPv4b) + "/24", "dev", "vt1"});
      MustRun({"ip", "-n", server_, "addr", "add", std::string(kServerIPv6) + "/64", "dev", "vt1",
               "nodad"});
      MustRun({"ip", "-n", client_, "link", "set", "vt0", "up"});
      MustRun({"ip", "-n", server_, "link", "set", "vt1", "up"});
      client_fd_ = UniqueFd(::open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC));
      server_fd_ = UniqueFd(::open(("/var/run/netns/" + server_).c_str(), O_RDONLY | O_CLOEXEC));
      Enter(client_fd_);
    } catch (...) {
      Cleanup();
      throw;
    }
  }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork() { Cleanup(); }

  const std::string& Client() const { return client_; }
  const std::string& Server() const { return server_; }

  // Runs `f` inside the server namespace (sockets made there stay there), then returns to the
  // client namespace.
  template <class F>
  auto InServer(F f) {
    Enter(server_fd_);
    struct Back {
      TestNetwork* n;
      ~Back() { n->Enter(n->client_fd_); }
    } back{this};
    return f();
  }

 private:
  void Enter(const UniqueFd& ns) {
    if (::setns(ns.Get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
  }
  void Cleanup() {
    if (original_.Valid()) ::setns(original_.Get(), CLONE_NEWNET);
    // Deleting a namespace removes its end of the veth pair, and with it the other end.
    for (const std::string& ns : {client_, server_}) {
      (void)RunProgram({"ip", "netns", "del", ns}, std::chrono::seconds(30));
    }
  }

  std::string client_, server_;
  UniqueFd original_, client_fd_, server_fd_;
};

// Socket helpers; they throw on failure.
inline sockaddr_storage Address(const char* ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

inline UniqueFd Listen(const char* ip, std::uint16_t port, int backlog = 16) {
  socklen_t len = 0;
  const sockaddr_storage ss = Address(ip, port, len);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.Get(), backlog) != 0) {
    throw std::runtime_error(std::string("listen ") + ip + ": " + std::strerror(errno));
  }
  return fd;
}

// A connected socket (stream or datagram); `cloexec` false lets a started program inherit it.
inline UniqueFd Connect(int type, const char* ip, std::uint16_t port, bool cloexec = true) {
  socklen_t len = 0;
  const sockaddr_storage ss = Address(ip, port, len);
  UniqueFd fd(::socket(ss.ss_family, type | (cloexec ? SOCK_CLOEXEC : 0), 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error(std::string("connect ") + ip + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace vantrel::testing

#endif  // VANTREL_TESTS_E2E_TEST_NETWORK_H_
