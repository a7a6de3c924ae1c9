// The connection-table snapshot with 10,000 open TCP connections, beside `ss -tunap` listing
// the same sockets, and the cost of resolving a new PID on this machine. The connections run
// from a private client namespace to a server process in a private server namespace, so both
// listings hold exactly the benchmark's sockets. Needs root.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "collector/snapshot.h"
#include "collector/sock_diag_linux.h"
#include "identity/dpkg_packages_linux.h"
#include "identity/resolver.h"
#include "test_network.h"

namespace vantrel {
namespace {

constexpr int kConnections = 10000;
constexpr std::uint16_t kPort = 7000;

void RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// The namespaces, the accepting server process and the client sockets, made once.
class Environment {
 public:
  Environment() {
    RaiseFileLimit();
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    UniqueFd listener = net_.InServer([] { return testing::Listen("0.0.0.0", kPort, 4096); });
    server_ = ::fork();
    if (server_ == 0) {
      // Holds every accepted connection until it is killed.
      ::close(ready[0]);
      std::vector<int> accepted;
      accepted.reserve(kConnections);
      while (static_cast<int>(accepted.size()) < kConnections) {
        const int fd = ::accept(listener.Get(), nullptr, nullptr);
        if (fd < 0) ::_exit(1);
        accepted.push_back(fd);
      }
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    listener.Reset();
    clients_.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      clients_.push_back(testing::Connect(SOCK_STREAM, testing::kServerIPv4, kPort));
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("server failed");
    ::close(ready[0]);
  }
  ~Environment() {
    clients_.clear();
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
  }

 private:
  testing::TestNetwork net_;
  pid_t server_ = -1;
  std::vector<UniqueFd> clients_;
};

bool SetUp(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces");
    return false;
  }
  // Made at the first use, torn down (server stopped, namespaces deleted) at exit.
  static Environment env;
  return true;
}

void BM_Snapshot(benchmark::State& state) {
  if (!SetUp(state)) return;
  std::size_t n = 0;
  for (auto _ : state) {
    auto connections = collector::Snapshotter().Snapshot();
    if (!connections) {
      state.SkipWithError(connections.error().Message().c_str());
      return;
    }
    n = connections->size();
  }
  state.counters["connections"] = static_cast<double>(n);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of the snapshot: the kernel's socket dumps, and the /proc descriptor scan
// that finds each socket's owner.
void BM_SockDiagDump(benchmark::State& state) {
  if (!SetUp(state)) return;
  for (auto _ : state) {
    std::vector<collector::InetSocket> sockets;
    for (std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      for (std::uint8_t family : {AF_INET, AF_INET6}) {
        if (!collector::DumpInetSockets(family, protocol, sockets)) state.SkipWithError("dump");
      }
    }
    benchmark::DoNotOptimize(sockets.data());
  }
}
BENCHMARK(BM_SockDiagDump)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketOwnerScan(benchmark::State& state) {
  if (!SetUp(state)) return;
  std::size_t n = 0;
  for (auto _ : state) n = collector::ScanSocketOwners().size();
  state.counters["sockets"] = static_cast<double>(n);
}
BENCHMARK(BM_SocketOwnerScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SSListing(benchmark::State& state) {
  if (!SetUp(state)) return;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto r = RunProgram({"ss", "-tunap"}, std::chrono::seconds(60));
    if (!r || r->exit_code != 0) {
      state.SkipWithError("ss failed");
      return;
    }
    lines = static_cast<std::size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_SSListing)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::int32_t> AllPiDs() {
  std::vector<std::int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* e = ::readdir(proc.get())) {
    std::int32_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (auto [p, ec] = std::from_chars(e->d_name, end, pid); ec == std::errc() && p == end) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Every process of the machine, each new to a fresh resolver: the cost of one new PID, its
// unit, desktop application, container and package included. The package lists are read once
// per program, before the first PID here.
void BM_ResolveNewPID(benchmark::State& state) {
  const std::vector<std::int32_t> pids = AllPiDs();
  benchmark::DoNotOptimize(identity::SystemPackages().PackageOf("/usr/bin/env"));
  for (auto _ : state) {
    identity::Resolver resolver = identity::NewResolver();
    for (std::int32_t pid : pids) benchmark::DoNotOptimize(resolver.Resolve(pid, "", ""));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pids.size()));
  state.counters["pids"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_ResolveNewPID)->Unit(benchmark::kMicrosecond);

// The same processes asked only what resolution asked before it read cgroups, packages and
// containers (name, executable, sandbox claim): the reference its cost is held to.
void BM_ResolveNewPIDNameAndPath(benchmark::State& state) {
  const std::vector<std::int32_t> pids = AllPiDs();
  identity::ProcessInfo& info = identity::SystemProcessInfo();
  for (auto _ : state) {
    for (std::int32_t pid : pids) {
      std::string name, path;
      identity::LookUpProcess(info, pid, name, path);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(path);
      benchmark::DoNotOptimize(info.Sandbox(pid));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pids.size()));
  state.counters["pids"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_ResolveNewPIDNameAndPath)->Unit(benchmark::kMicrosecond);

// A PID already answered: the cache alone.
void BM_ResolveCachedPID(benchmark::State& state) {
  identity::Resolver resolver = identity::NewResolver();
  const std::int32_t self = ::getpid();
  resolver.Resolve(self, "", "");
  for (auto _ : state) benchmark::DoNotOptimize(resolver.Resolve(self, "", ""));
}
BENCHMARK(BM_ResolveCachedPID);

}  // namespace
}  // namespace vantrel
