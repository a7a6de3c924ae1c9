// The JSON export of a large inventory (2,000 applications x 50 destinations), beside its floor:
//   - BM_ToExportWriteJSON: the whole path, ToExport (the stored rows into export records)
//     then WriteJSON (ordered keys, empty texts left out, HTML-safe pass, indented);
//   - BM_WriteJSON: WriteJSON alone on the ready export list;
//   - BM_LibraryPlainDump: the floor, the same export records turned into JSON the library's
//     ordinary way (operator[] per key) and written with its plain indented dump.
// BM_RenderHTML renders the report page for the same inventory and reports its size.
//
// `export_bench --write_page=FILE` writes that page and exits, for measuring its load time in
// Chromium with bench/report_page_load.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "report/export_json.h"
#include "report/html.h"
#include "report/report_testing.h"

namespace {

namespace report = vantrel::report;
using Value = vantrel::json::Value;

constexpr int kApps = 2000;
constexpr int kDests = 50;
constexpr std::string_view kGeneratedAt = "2024-05-02 12:00:00 CEST";

const std::vector<vantrel::store::AppRow>& Rows() {
  static const auto* r =
      new std::vector<vantrel::store::AppRow>(report::testing::SyntheticRows(kApps, kDests));
  return *r;
}

const std::vector<report::ExportApp>& Exported() {
  static const auto* e = new std::vector<report::ExportApp>(report::ToExport(Rows(), false));
  return *e;
}

// Counts what it is given and keeps nothing, so the writers' own work is what is measured.
class CountingBuf : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return traits_type::not_eof(c);
  }
};

// The JSON benchmarks run several iterations: a single one mostly measures the kernel handing
// the process fresh pages for a 40 MB document, which whichever benchmark runs first pays.
void BM_ToExportWriteJSON(benchmark::State& state) {
  Rows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingBuf buf;
    std::ostream out(&buf);
    const auto apps = report::ToExport(Rows(), false);
    if (!report::WriteJSON(out, apps)) state.SkipWithError("write failed");
    bytes = buf.bytes;
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToExportWriteJSON)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_WriteJSON(benchmark::State& state) {
  Exported();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingBuf buf;
    std::ostream out(&buf);
    if (!report::WriteJSON(out, Exported())) state.SkipWithError("write failed");
    bytes = buf.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteJSON)->Unit(benchmark::kMillisecond)->MinTime(3);

Value PlainJson(const std::vector<report::ExportApp>& apps) {
  Value list = Value::array();
  for (const auto& a : apps) {
    Value app;
    app["name"] = a.name;
    if (!a.bundle_id.empty()) app["bundle_id"] = a.bundle_id;
    app["platform"] = a.platform;
    app["processes"] = a.processes.empty() ? Value() : Value(a.processes);
    Value dests;
    if (a.destinations) {
      dests = Value::array();
      for (const auto& d : *a.destinations) {
        Value dest;
        if (!d.domain.empty()) dest["domain"] = d.domain;
        if (!d.registrable_domain.empty()) dest["registrable_domain"] = d.registrable_domain;
        if (!d.ip.empty()) dest["ip"] = d.ip;
        dest["port"] = d.port;
        dest["protocol"] = d.protocol;
        if (!d.l7.empty()) dest["l7"] = d.l7;
        dest["attribution"] = d.attribution;
        dest["first_seen"] = d.first_seen;
        dest["last_seen"] = d.last_seen;
        dest["count"] = d.count;
        dest["bytes_out"] = d.bytes_out;
        dest["bytes_in"] = d.bytes_in;
        dests.push_back(std::move(dest));
      }
    }
    app["destinations"] = std::move(dests);
    list.push_back(std::move(app));
  }
  return list;
}

void BM_LibraryPlainDump(benchmark::State& state) {
  Exported();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingBuf buf;
    std::ostream out(&buf);
    std::string text = PlainJson(Exported()).dump(2);
    text += '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    bytes = buf.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibraryPlainDump)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_RenderHTML(benchmark::State& state) {
  Exported();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = report::RenderHTML(Exported(), kGeneratedAt);
    if (!page) state.SkipWithError("render failed");
    bytes = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderHTML)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view flag = "--write_page=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) continue;
    const std::string path(arg.substr(flag.size()));
    std::ofstream out(path, std::ios::binary);
    const auto st = report::WriteHTML(out, Exported(), kGeneratedAt);
    out.close();
    if (!st || !out) {
      std::fprintf(stderr, "export_bench: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf(
        "%s: %zu bytes, %d applications x %d destinations\n", path.c_str(),
        static_cast<std::size_t>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg()),
        kApps, kDests);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
