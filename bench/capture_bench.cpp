// The packet loop's replay speed over a PKTAP file beside its floor, a bare libpcap read loop
// over the same file. The file comes from bench/make_pktap_pcap.py and is named by
// VANTREL_BENCH_PCAP; bench/capture_bench.sh runs the whole comparison (and tshark).
//
// With --rss FILE instead, replays FILE once and prints the peak resident set size every
// million records (for the flat-memory check over a file with ever-changing destinations).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "collector/savefile.h"

namespace {

using namespace vantrel;
using namespace vantrel::collector;

std::string BenchFile() {
  const char* path = std::getenv("VANTREL_BENCH_PCAP");
  return path != nullptr ? path : "";
}

class CountingSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer&) override { ++answers; }
  void OnFlow(const model::Flow& f) override {
    ++flows;
    bytes += f.bytes_out + f.bytes_in;
  }
  std::uint64_t answers = 0, flows = 0;
  std::int64_t bytes = 0;
};

// The floor: every record read, its bytes touched once.
void BM_LibpcapReadLoop(benchmark::State& state) {
  const std::string path = BenchFile();
  std::uint64_t records = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
      state.SkipWithError(errbuf);
      return;
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    std::uint64_t sum = 0;
    records = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
      sum += data[0] + h->len;
      ++records;
    }
    benchmark::DoNotOptimize(sum);
    pcap_close(p);
  }
  state.counters["records"] = static_cast<double>(records);
}

void ReplayEngine(benchmark::State& state, const EngineOptions& options) {
  Counters c;
  CountingSink sink;
  for (auto _ : state) {
    SavefileCapturer capturer(BenchFile(), options);
    StopCondition stop;
    sink = CountingSink();
    if (auto s = capturer.Run(stop, sink); !s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    c = capturer.GetCounters();
  }
  state.counters["records"] = static_cast<double>(c.read);
  state.counters["dns_answers"] = static_cast<double>(c.dns_answers);
  state.counters["flows"] = static_cast<double>(c.flows_emitted);
}

void BM_EngineReplay(benchmark::State& state) {
  EngineOptions options;
  options.debug.on = false;
  ReplayEngine(state, options);
}

// The same with live counts asked for (as `vantrel top` asks the packet capture).
void BM_EngineReplayLive(benchmark::State& state) {
  EngineOptions options;
  options.debug.on = false;
  std::uint64_t shown = 0;
  options.live = [&shown](const LiveSnapshot& s) { shown += s.connections.size(); };
  ReplayEngine(state, options);
  state.counters["live_shown"] = static_cast<double>(shown);
}

BENCHMARK(BM_LibpcapReadLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineReplay)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineReplayLive)->Unit(benchmark::kMillisecond)->Iterations(5);

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Samples memory from the sink: flows end all the time in a file of changing destinations.
class RssSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer&) override {}
  void OnFlow(const model::Flow&) override {
    if (++flows % 1000000 == 0) {
      std::printf("flows=%llu rss=%ld kB peak=%ld kB\n", static_cast<unsigned long long>(flows),
                  StatusKb("VmRSS:"), StatusKb("VmHWM:"));
      std::fflush(stdout);
    }
  }
  std::uint64_t flows = 0;
};

int RssMode(const char* path) {
  EngineOptions options;
  options.debug.on = false;
  SavefileCapturer capturer(path, options);
  StopCondition stop;
  RssSink sink;
  if (auto s = capturer.Run(stop, sink); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("done: records=%llu flows=%llu peak=%ld kB\n",
              static_cast<unsigned long long>(capturer.GetCounters().read),
              static_cast<unsigned long long>(sink.flows), StatusKb("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return RssMode(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
