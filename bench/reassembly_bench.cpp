// The packet loop replaying capture files, to price the gathering of first flights over
// several packets (TCP segments, QUIC Initials):
//  - EngineMix: the capture benchmark's traffic mix (bench/make_pktap_pcap.py: bulk TCP of
//    thousands of flows, ClientHellos, QUIC Initials, DNS), 200,000 PKTAP records;
//  - BrowserConnections: connections as a browser opens them, SYN, a ClientHello of 1800
//    bytes in two segments with the server name in the second, then 20 data segments, over
//    2,000 connections.
// Compare runs before and after a change to the loop; the replay may grow by at most 15%.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/stop.h"
#include "collector/collector_testing.h"
#include "collector/savefile.h"
#include "names/names_testing.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using collector::testing::Buffer;

class NullSink final : public collector::Sink {
 public:
  void OnDNS(const model::DNSAnswer&) override { ++answers; }
  void OnFlow(const model::Flow& f) override { named += !f.domain.empty(); }
  std::size_t answers = 0;
  std::size_t named = 0;
};

constexpr int kMixPackets = 200000;

std::string MixFile() {
  static const std::string kPath = [] {
    const fs::path out = fs::temp_directory_path() / "vantrel-reassembly-bench-mix.pcap";
    const std::string script = fs::path(VANTREL_BENCH_DIR) / "make_pktap_pcap.py";
    const std::string cmd =
        "python3 '" + script + "' '" + out.string() + "' " + std::to_string(kMixPackets);
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out.string();
  }();
  return kPath;
}

constexpr int kConnections = 2000;
constexpr int kDataSegments = 20;

std::string BrowserFile() {
  static const std::string kPath = [] {
    using namespace collector::testing;
    const fs::path out = fs::temp_directory_path() / "vantrel-reassembly-bench-browser.pcap";
    CaptureFileWriter w(out.string(), 1);
    double t = 0;
    const Buffer data(1400, 0x17);
    for (int c = 0; c < kConnections; ++c) {
      const std::string host = "h" + std::to_string(c) + ".bench.example";
      const Buffer hello = names::testing::ClientHelloRecordOfSize(host, 1800);
      const std::string server =
          "198.51." + std::to_string(100 + c / 250) + "." + std::to_string(c % 250 + 1);
      const auto port = static_cast<std::uint16_t>(30000 + c);
      const std::uint32_t isn = 1000u * static_cast<std::uint32_t>(c);
      auto send = [&](Bytes segment) {
        const Buffer frame = Ethernet(IP("192.0.2.10", server, 6, segment));
        w.Add(At(t), frame);
        t += 0.0001;
      };
      send(TCP(port, 443, {}, kSYN, isn));
      send(TCP(port, 443, Bytes(hello).first(1448), kACK | kPSH, isn + 1));
      send(TCP(port, 443, Bytes(hello).subspan(1448), kACK | kPSH, isn + 1 + 1448));
      for (int i = 0; i < kDataSegments; ++i) {
        send(TCP(port, 443, data, kACK,
                 isn + 1 + static_cast<std::uint32_t>(hello.size() + i * data.size())));
      }
    }
    w.Close();
    return out.string();
  }();
  return kPath;
}

void Replay(benchmark::State& state, const std::string& path, std::int64_t packets) {
  collector::EngineOptions options;
  options.debug.on = false;
  NullSink sink;
  for (auto _ : state) {
    StopCondition stop;
    collector::SavefileCapturer capturer(path, options);
    if (!capturer.Run(stop, sink)) state.SkipWithError("replay failed");
  }
  state.SetItemsProcessed(state.iterations() * packets);
  state.counters["named_flows"] =
      static_cast<double>(sink.named) / static_cast<double>(state.iterations());
}

void BM_ReplayEngineMix(benchmark::State& state) { Replay(state, MixFile(), kMixPackets); }
BENCHMARK(BM_ReplayEngineMix)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ReplayBrowserConnections(benchmark::State& state) {
  Replay(state, BrowserFile(), kConnections * (3 + kDataSegments));
}
BENCHMARK(BM_ReplayBrowserConnections)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace vantrel
