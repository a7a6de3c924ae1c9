// One `watch` cycle against the size of the database it writes to: 10,000 flows and their
// 10,000 DNS answers through the recorder's own write path (one batch, its commit, the rollup,
// the pruning of day rows and raw rows), on long-kept inventories of 10,000, 100,000 and
// 1,000,000 usage rows (bench/scale_db.h). Two kinds of cycle: every flow a new destination
// (new addresses and names), and every flow a revisit of an existing usage row. Each
// benchmark copies its inventory once and runs three cycles on it, each of its own flows;
// the time reported is their median (wall time; cpu_s the thread's CPU time), with the pages the
// cycle wrote and read (the process's read and write calls over the page size, checkpoints
// included). Target: a cycle at 1,000,000 rows within 2× the same cycle at 10,000. Beside them, the
// upgrade of a file of version 11 of each size (BM_UpgradeFromVersion11).
//
// The inventories are made once per run in $VANTREL_SCALE_DIR (default /tmp), and removed at
// the end. With VANTREL_BENCH_PROFILE=1 the time of each SQL statement is
// printed to stderr for every cycle; VANTREL_BENCH_PRAGMAS runs its statements on the writing
// connection before the first cycle, to try other settings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale_db.h"
#include "embedded/schema_v11_sql.h"
#include "identity/resolver.h"
#include "model/model.h"
#include "recorder/recorder.h"
#include "recorder/recorder_testing.h"
#include "store/schema_version.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
namespace store = vantrel::store;
namespace recorder = vantrel::recorder;
namespace model = vantrel::model;
using vantrel::bench::kScaleApps;

constexpr int kFlowsPerCycle = 10000;
constexpr int kCycles = 3;
constexpr std::chrono::seconds kBetweenCycles{3};

void Check(const vantrel::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "bench %s: %s\n", what, st.error().Message().c_str());
    std::abort();
  }
}

fs::path ScaleDir() {
  const char* dir = getenv("VANTREL_SCALE_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

// The inventories made in this run, by size; removed when the program ends.
// With VANTREL_SCALE_KEEP set they are kept, and found again by the next run: only while the
// schema stays the same.
class Inventories {
 public:
  ~Inventories() {
    if (keep_) return;
    for (const auto& [rows, path] : made_) fs::remove(path);
  }
  const fs::path& Of(std::int64_t rows) {
    auto it = made_.find(rows);
    if (it != made_.end()) return it->second;
    const std::string owner = keep_ ? "kept" : std::to_string(getpid());
    const fs::path path = ScaleDir() / fmt::format("vantrel-scale-{}-{}.db", owner, rows);
    if (!keep_ || !fs::exists(path)) {
      fs::remove(path);
      Check(vantrel::bench::MakeScaleDb(path.string(), rows), "make inventory");
    }
    return made_.emplace(rows, path).first->second;
  }

 private:
  const bool keep_ = getenv("VANTREL_SCALE_KEEP") != nullptr;
  std::map<std::int64_t, fs::path> made_;
};

Inventories& Made() {
  static Inventories inventories;
  return inventories;
}

// Every process is the application of its path, as scale_db's applications are keyed.
class PathRules final : public vantrel::identity::IdentityRules {
 public:
  vantrel::identity::Resolved Resolve(std::int32_t, std::string name, std::string path,
                                      std::string) override {
    return recorder::testing::ResolvedAs(std::move(name), std::move(path));
  }
};

recorder::ResolverFactory PathResolvers() {
  return
      [] { return std::make_unique<vantrel::identity::Resolver>(std::make_unique<PathRules>()); };
}

model::IPAddress V4(std::uint32_t a) {
  const std::string text =
      fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return *model::ParseIP(text);
}

// A flow of scale_db's application `app` (1-based).
model::Flow FlowOf(std::int64_t app) {
  model::Flow f;
  f.pid = static_cast<std::int32_t>(1000 + app);
  f.process_name = fmt::format("app{}", app);
  f.exe_path = fmt::format("/usr/bin/app{}", app);
  f.attribution = model::Attribution::kDirectSni;
  f.connections = 1;
  f.bytes_out = 1200;
  f.bytes_in = 5400;
  return f;
}

// Cycle `cycle`'s flows to destinations the file has never seen.
std::vector<model::Flow> NewFlows(int cycle) {
  std::vector<model::Flow> flows;
  for (int i = 0; i < kFlowsPerCycle; ++i) {
    const int n = cycle * kFlowsPerCycle + i;
    model::Flow f = FlowOf(i % kScaleApps + 1);
    f.remote_ip = V4((172u << 24) | (16u << 16) | static_cast<std::uint32_t>(n));
    f.remote_port = 443;
    f.proto = model::Transport::kTCP;
    f.domain = fmt::format("n{}.new{}.example", n, n % 100);
    flows.push_back(std::move(f));
  }
  return flows;
}

// Cycle `cycle`'s flows, each to the destination of an existing usage row (scale_db's
// formulas), spread over the whole file.
std::vector<model::Flow> Revisits(std::int64_t rows, int cycle) {
  const std::int64_t addresses = std::max<std::int64_t>(1, rows / 50);
  const std::int64_t names = std::max<std::int64_t>(1, rows / 10);
  const std::int64_t registrable = std::max<std::int64_t>(1, rows / 100);
  std::vector<model::Flow> flows;
  for (std::int64_t i = 0; i < kFlowsPerCycle; ++i) {
    const std::int64_t u = (i * 7919 + cycle * 104729) % rows;
    model::Flow f = FlowOf(u % kScaleApps + 1);
    const std::int64_t e = u / 50 % addresses + 1;
    f.remote_ip = V4((10u << 24) | static_cast<std::uint32_t>(e));
    const bool dns = u % 17 == 0;
    f.remote_port = dns ? 53 : 443;
    f.proto = dns ? model::Transport::kUDP : model::Transport::kTCP;
    const std::int64_t d = u % names + 1;
    f.domain = fmt::format("h{}.site{}.example", d / registrable, d % registrable);
    flows.push_back(std::move(f));
  }
  return flows;
}

// The process's bytes read and written through system calls so far.
std::pair<std::int64_t, std::int64_t> ProcessIO() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0, rchar = 0, wchar = 0;
  while (io >> key >> value) {
    if (key == "rchar:") rchar = value;
    if (key == "wchar:") wchar = value;
  }
  return {rchar, wchar};
}

// The calling thread's CPU time: under other load, the fairer measure of the cycle's own work
// (the cycle runs on the calling thread).
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Per-statement time of one cycle, for VANTREL_BENCH_PROFILE=1.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> g_profile;  // sql -> (ns, calls)
int Profile(unsigned, void*, void* stmt, void* ns) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  auto& [total, calls] = g_profile[std::string(sql != nullptr ? sql : "?").substr(0, 110)];
  total += *static_cast<sqlite3_int64*>(ns);
  ++calls;
  return 0;
}

void PrintProfile(const std::string& label) {
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> rows(g_profile.begin(),
                                                                                  g_profile.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::fprintf(stderr, "-- %s\n", label.c_str());
  for (std::size_t i = 0; i < rows.size() && i < 12; ++i) {
    std::fprintf(stderr, "%8.1f ms %7lld x  %s\n", rows[i].second.first / 1e6,
                 static_cast<long long>(rows[i].second.second), rows[i].first.c_str());
  }
  g_profile.clear();
}

void BM_Cycle(benchmark::State& state, bool revisit) {
  const std::int64_t rows = state.range(0);
  const fs::path work = ScaleDir() / ("vantrel-scale-" + std::to_string(getpid()) + "-work.db");
  const bool profile = getenv("VANTREL_BENCH_PROFILE") != nullptr;
  for (auto _ : state) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.string() + suffix);
    fs::copy_file(Made().Of(rows), work);
    std::vector<double> seconds, cpu, written, read;
    {
      auto s = store::Store::Open(work.string());
      Check(s.has_value() ? vantrel::Ok() : vantrel::Fail(s.error()), "open");
      std::unique_ptr<store::Store> db = std::move(*s);
      if (const char* pragmas = getenv("VANTREL_BENCH_PRAGMAS"); pragmas != nullptr) {
        Check(store::Exec(db->Acquire().Db(), pragmas), "pragmas");
      }
      recorder::RecorderOptions options;
      options.new_resolver = PathResolvers();
      options.new_snapshot_resolver = PathResolvers();
      recorder::Recorder rec(*db, std::move(options));
      const recorder::SnapshotSource none = [] {
        return vantrel::Result<std::vector<model::Connection>>(std::vector<model::Connection>());
      };
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        // A watch's cycles lie 5 s apart (its default interval), in which the store's
        // checkpointer copies the last cycle's pages into the file: so here too.
        if (cycle > 0) std::this_thread::sleep_for(kBetweenCycles);
        const std::vector<model::Flow> flows = revisit ? Revisits(rows, cycle) : NewFlows(cycle);
        for (const model::Flow& f : flows) {
          model::DNSAnswer answer;
          answer.host = f.domain;
          answer.ip = f.remote_ip;
          answer.pid = f.pid;
          answer.ttl = 300;
          rec.OnDNS(answer);
          rec.OnFlow(f);
        }
        const bool traced = profile;
        if (traced) sqlite3_trace_v2(db->Acquire().Db(), SQLITE_TRACE_PROFILE, Profile, nullptr);
        const auto [r0, w0] = ProcessIO();
        const double c0 = ThreadCPUSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        Check(rec.Cycle(none, {}), "cycle");
        const auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(ThreadCPUSeconds() - c0);
        const auto [r1, w1] = ProcessIO();
        if (traced) {
          sqlite3_trace_v2(db->Acquire().Db(), 0, nullptr, nullptr);
          PrintProfile(
              fmt::format("{} cycle {} at {} rows", revisit ? "revisit" : "new", cycle, rows));
        }
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        read.push_back(static_cast<double>(r1 - r0) / 4096);
        written.push_back(static_cast<double>(w1 - w0) / 4096);
      }
      Check(db->Close(), "close");
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.SetIterationTime(median(seconds));
    state.counters["cpu_s"] = median(cpu);
    state.counters["pages_written"] = median(written);
    state.counters["pages_read"] = median(read);
    state.counters["fastest_s"] = *std::min_element(seconds.begin(), seconds.end());
    state.counters["slowest_s"] = *std::max_element(seconds.begin(), seconds.end());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.string() + suffix);
}

// A file of version 11 (the schema before the leaner indexes) brought up to date by the first
// open for writing: the time of that open, and a check that the upgrade is whole (every row
// kept, the replaced indexes gone, the new key there, the version stamped).
std::int64_t Count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

void BM_UpgradeFromVersion11(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const fs::path old = ScaleDir() / fmt::format("vantrel-scale-{}-{}-v11.db", getpid(), rows);
  const fs::path work = ScaleDir() / fmt::format("vantrel-scale-{}-upgrade.db", getpid());
  fs::remove(old);
  Check(vantrel::bench::MakeScaleDbOfSchema(old.string(), rows, vantrel::embedded::SchemaV11Sql(),
                                            11),
        "make version 11 inventory");
  for (auto _ : state) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.string() + suffix);
    fs::copy_file(old, work);
    const auto t0 = std::chrono::steady_clock::now();
    auto s = store::Store::Open(work.string());
    const auto t1 = std::chrono::steady_clock::now();
    Check(s.has_value() ? vantrel::Ok() : vantrel::Fail(s.error()), "upgrade");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    sqlite3* db = (*s)->Acquire().Db();
    const bool whole =
        Count(db, "PRAGMA user_version") == vantrel::store::kSchemaVersion &&
        Count(db, "SELECT COUNT(*) FROM app_endpoint_usage") == rows &&
        Count(db, "SELECT COUNT(*) FROM app_endpoint_daily") == 10 * rows &&
        Count(db,
              "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ux_app_daily', "
              "'ix_app_daily_day', 'ix_resolution_endpoint', 'ix_app_usage_change')") == 0 &&
        Count(db,
              "SELECT COUNT(*) FROM app_endpoint_daily INDEXED BY ux_app_daily_by_day "
              "WHERE day >= ''") == 10 * rows;
    state.counters["whole"] = whole ? 1 : 0;
    if (!whole) state.SkipWithError("the upgraded file is not whole");
    state.counters["file_mb"] = static_cast<double>(fs::file_size(old)) / 1e6;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.string() + suffix);
  fs::remove(old);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Cycle, new, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Cycle, revisit, true)->Apply(Sizes);
BENCHMARK(BM_UpgradeFromVersion11)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
