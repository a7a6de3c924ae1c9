// The store's three heavy paths, each beside the floor it cannot beat, measured in the same run:
//   - one batch of 1,000,000 flow rows through Ingest::InsertFlow, against a bare prepared
//     INSERT loop into the same table (target: at least 60% of the floor's rate);
//   - Rollup of 1,000,000 new raw rows into 10,000 usage rows (and their day and hour rows;
//     all in one hour, as a cycle of watch has them, and spread over 24 hours, as a replay of a
//     day's recording has them: 240,000 hour rows), against the bare
//     INSERT ... SELECT ... GROUP BY over the same rows (target: within 1.5x); also of 10,000,
//     100,000 and 300,000 raw rows, for the curve of rollup time against raw rows;
//   - the same rollup beside the rollup of the usage rows alone, as it was before the day
//     table (target: within 1.3x), and the database size after 1,000,000 raw rows are written,
//     rolled up and pruned;
//   - Report + WriteTable of 2,000 applications with 50 destinations each (target: under 1 s),
//     against one bare query that reads every destination row.
// Every case works on its own database file in a temporary folder, prepared outside the timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "report/table.h"
#include "store/ingest.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/rollup.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
namespace model = vantrel::model;
namespace store = vantrel::store;

// Small enough that plain int arithmetic on the row index holds: the largest byte count written is
// 2 * 999,999 = 1,999,998.
constexpr int kFlowRows = 1'000'000;
constexpr int kApps = 100;       // rollup: 100 applications (one process each) ...
constexpr int kEndpoints = 100;  // ... x 100 addresses = 10,000 usage rows
constexpr int kReportApps = 2'000;
// Destinations per application. ReportStore makes four times as many endpoints and links every
// fourth one to an application, so applications share endpoints without all having the same ones.
constexpr int kReportDests = 50;

// Owns one freshly made folder for as long as the object lives. Declare it before the store that
// uses it: locals are destroyed in reverse order, so the store is gone before its folder is
// removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in the buffer it is given, which is why the template
    // is a local mutable string and not a temporary or a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removing the whole folder also takes the files SQLite keeps beside the database, such as the
  // -wal and -shm files.
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Stops the whole run on a failed step, so that no rate is reported for work that was not done. It
// also guards calls inside the timed loops, where success costs one test.
void Check(const vantrel::Status& st) {
  if (!st) {
    fprintf(stderr, "bench setup: %s\n", st.error().Message().c_str());
    std::abort();
  }
}

// Returns an open store or aborts, so callers use the pointer without a test. The pointer is moved
// out of the result because a unique_ptr cannot be copied.
std::unique_ptr<store::Store> OpenStore(const std::string& path) {
  auto s = store::Store::Open(path);
  if (!s) {
    fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return std::move(*s);
}

// Runs one or more statements on a single connection. Each call acquires its own, so a BEGIN and
// its COMMIT must stand in the same string.
void Exec(store::Store& s, const std::string& sql) {
  const store::Conn conn = s.Acquire();
  Check(store::Exec(conn.Db(), sql.c_str()));
}

// Applications 1..apps (one process each, process_id = app_id), endpoints and domains
// 1..endpoints (domain_id = endpoint_id).
// The number a one-row, one-column query answers.
double Number(store::Store& s, const char* sql) {
  const store::Conn conn = s.Acquire();
  auto stmt = store::Statement::Prepare(conn.Db(), sql).value();
  (void)stmt.Step();
  return static_cast<double>(stmt.ColumnInt64(0));
}

// Applications 1..apps (one process each, process_id = app_id), endpoints and domains
// 1..endpoints (domain_id = endpoint_id).
void Dimensions(store::Store& s, int apps, int endpoints) {
  // The recursive query counts from 1 up to apps; its first row is unconditional, so even 0 would
  // give one application. The process rows are read back from application, which is what keeps
  // process_id equal to app_id.
  Exec(s,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(apps) +
           ") INSERT INTO application (app_id, identity_key, name, bundle_id, platform, "
           "first_seen, last_seen) SELECT i, 'bundle:org.example.app' || i, 'App ' || i, "
           "'org.example.app' || i, 'macos', 't', 't' FROM n;"
           "INSERT INTO process (process_id, app_id, process_name, first_seen, last_seen) "
           "SELECT app_id, app_id, 'proc' || app_id, 't', 't' FROM application;");
  // The address ends in the id written in hexadecimal, which keeps addresses distinct: endpoint
  // 100 gets 2001:db8::64. Domains are read back from endpoint, so both tables have the same ids.
  Exec(s,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(endpoints) +
           ") INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen) "
           "SELECT i, '2001:db8::' || printf('%x', i), 6, 't', 't' FROM n;"
           "INSERT INTO domain (domain_id, fqdn, first_seen, last_seen) "
           "SELECT endpoint_id, 'host' || endpoint_id || '.example.org', 't', 't' FROM endpoint;");
}

const model::Attribution kAttributions[] = {model::Attribution::kDirectSni,
                                            model::Attribution::kDnsCorrelated,
                                            model::Attribution::kNone, model::Attribution::kNone};
const char* const kProtos[] = {"tcp", "udp"};
const model::Transport kTransports[] = {model::Transport::kTCP, model::Transport::kUDP};

void BM_InsertFlow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto s = OpenStore(tmp / "flows.db");
    Dimensions(*s, 1, 1);
    state.ResumeTiming();

    store::Ingest ingest = store::Ingest::Begin(*s).value();
    for (int i = 0; i < kFlowRows; ++i) {
      Check(ingest.InsertFlow({.process_id = 1,
                               .endpoint_id = 1,
                               .domain_id = (i & 1) ? 1 : 0,
                               .attribution = kAttributions[i & 3],
                               .remote_port = static_cast<std::uint16_t>(443 + (i & 7)),
                               .proto = kTransports[(i >> 3) & 1],
                               .bytes_out = i,
                               .bytes_in = 2 * i,
                               .collector_host = "bench-host"}));
    }
    Check(ingest.Commit());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kFlowRows) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertFlow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: the same rows, same table and indexes, through one prepared statement with static
// texts and no per-row extras, in one transaction.
void BM_Floor_BareInsertLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto s = OpenStore(tmp / "flows.db");
    Dimensions(*s, 1, 1);
    const store::Conn conn = s->Acquire();
    sqlite3* db = conn.Db();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO flow_observation (process_id, endpoint_id, domain_id, "
                       "domain_attribution, remote_port, l4_protocol, l7_protocol, direction, "
                       "observed_at, bytes_out, bytes_in, collector_host, attribution_rank) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    const std::string now = vantrel::FormatTimestamp(std::chrono::system_clock::now());
    state.ResumeTiming();

    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kFlowRows; ++i) {
      sqlite3_bind_int64(stmt, 1, 1);
      sqlite3_bind_int64(stmt, 2, 1);
      if (i & 1) {
        sqlite3_bind_int64(stmt, 3, 1);
      } else {
        sqlite3_bind_null(stmt, 3);
      }
      const std::string_view label = model::AttributionLabel(kAttributions[i & 3]);
      sqlite3_bind_text(stmt, 4, label.data(), static_cast<int>(label.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 5, 443 + (i & 7));
      sqlite3_bind_text(stmt, 6, kProtos[(i >> 3) & 1], -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 7, "https", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 8, "outbound", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 9, now.c_str(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 10, i);
      sqlite3_bind_int64(stmt, 11, 2 * i);
      sqlite3_bind_text(stmt, 12, "bench-host", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 13, model::AttributionRank(kAttributions[i & 3]));
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    state.PauseTiming();
    sqlite3_finalize(stmt);
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kFlowRows) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Floor_BareInsertLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A database with `rows` raw rows over (at most) 10,000 rollup keys and nothing rolled up, made
// once per size and copied for every run: all in one hour, or with `over_a_day` each key's rows
// spread over the 24 hours of the day.
const std::string& RollupTemplate(int rows, bool over_a_day = false) {
  static TempDir tmp;
  static std::map<std::pair<int, bool>, std::string> paths;
  if (auto it = paths.find({rows, over_a_day}); it != paths.end()) return it->second;
  const std::string path = [&] {
    const std::string p = tmp / ("template-" + std::to_string(rows) + (over_a_day ? "-day" : "") +
                                 ".db");
    const std::string hour =
        over_a_day ? "printf('%02d', (i / 10000) % 24)" : std::string("'09'");
    auto s = OpenStore(p);
    Dimensions(*s, kApps, kEndpoints);
    // Keys interleaved (row i belongs to key i mod 10,000), as a long capture delivers them.
    Exec(*s,
         "BEGIN IMMEDIATE;"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(rows - 1) +
             ") INSERT INTO flow_observation (process_id, endpoint_id, domain_id, "
             "domain_attribution, remote_port, l4_protocol, l7_protocol, direction, "
             "observed_at, bytes_out, bytes_in, collector_host, attribution_rank) "
             "SELECT (i % 10000) / 100 + 1, i % 100 + 1, i % 100 + 1, "
             "CASE i % 4 WHEN 0 THEN 'direct_sni' WHEN 1 THEN 'dns_correlated' ELSE 'none' END, "
             "443, 'tcp', 'https', 'outbound', "
             "'2024-05-01T' || " + hour + " || ':30:0' || (i % 10) || '.000Z', i % 1000, i % 777, "
             "'bench-host', "
             "CASE i % 4 WHEN 0 THEN 5 WHEN 1 THEN 3 ELSE 1 END "
             "FROM n;"
             "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    return p;
  }();
  return paths.emplace(std::make_pair(rows, over_a_day), path).first->second;
}

std::unique_ptr<store::Store> RollupCopy(const TempDir& tmp, int rows, bool over_a_day = false) {
  const std::string p = tmp / "rollup.db";
  fs::copy_file(RollupTemplate(rows, over_a_day), p);
  return OpenStore(p);
}

// Raw rows per rollup: the 1,000,000 of the target, and smaller batches for the curve.
void RollupSizes(benchmark::internal::Benchmark* b) {
  // Each Arg becomes a separate run, which reads its size from state.range(0).
  for (int rows : {10'000, 100'000, 300'000, kFlowRows}) b->Arg(rows);
}

// Rolls up the template's raw rows (RollupTemplate) on a fresh copy per iteration.
void RunRollup(benchmark::State& state, bool over_a_day) {
  const int rows = static_cast<int>(state.range(0));
  std::int64_t changed = 0;
  double hour_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto s = RollupCopy(tmp, rows, over_a_day);
    state.ResumeTiming();
    changed = store::Rollup(*s).value();
    state.PauseTiming();
    hour_rows = Number(*s, "SELECT COUNT(*) FROM app_endpoint_hourly");
    state.ResumeTiming();
  }
  state.counters["usage_rows"] = static_cast<double>(changed);
  state.counters["hour_rows"] = hour_rows;
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_Rollup(benchmark::State& state) { RunRollup(state, false); }
BENCHMARK(BM_Rollup)
    ->Apply(RollupSizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same rollup of raw rows spread over a day's 24 hours: each usage row has 24 hour rows.
void BM_RollupOverADay(benchmark::State& state) { RunRollup(state, true); }
BENCHMARK(BM_RollupOverADay)
    ->Arg(kFlowRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The rollup as it was before the day table: the usage rows alone, folded by one
// INSERT ... SELECT ... GROUP BY upsert under the same flow-id mark, in one transaction.
void BM_RollupWithoutDays(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto s = RollupCopy(tmp, rows);
    state.ResumeTiming();
    // The usage table starts empty and the groups are distinct, so rows take the insert path, yet
    // still pay for the conflict check. The lower bound is 0 because nothing has been rolled up.
    // In the meta upsert, WHERE true is needed by SQLite's parser, which could otherwise read ON
    // CONFLICT as the ON of a join.
    Exec(*s,
         "BEGIN IMMEDIATE;"
         "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
         "l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, "
         "total_bytes_out, total_bytes_in, last_aggregated_at) "
         "SELECT p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol, "
         "MAX(f.attribution_rank), MIN(f.observed_at), MAX(f.observed_at), COUNT(*), "
         "COALESCE(SUM(f.bytes_out),0), COALESCE(SUM(f.bytes_in),0), 'now' "
         "FROM flow_observation f JOIN process p ON p.process_id = f.process_id "
         "WHERE f.flow_id > 0 AND f.flow_id <= (SELECT MAX(flow_id) FROM flow_observation) "
         "GROUP BY p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol "
         "ON CONFLICT(app_id, endpoint_id, COALESCE(domain_id,0), remote_port, l4_protocol) "
         "DO UPDATE SET first_seen = MIN(app_endpoint_usage.first_seen, excluded.first_seen), "
         "last_seen = MAX(app_endpoint_usage.last_seen, excluded.last_seen), "
         "observation_count = app_endpoint_usage.observation_count + "
         "excluded.observation_count, "
         "total_bytes_out = COALESCE(app_endpoint_usage.total_bytes_out,0) + "
         "COALESCE(excluded.total_bytes_out,0), "
         "total_bytes_in = COALESCE(app_endpoint_usage.total_bytes_in,0) + "
         "COALESCE(excluded.total_bytes_in,0), "
         "best_attr_rank = MAX(app_endpoint_usage.best_attr_rank, excluded.best_attr_rank), "
         "last_aggregated_at = excluded.last_aggregated_at;"
         "INSERT INTO meta(key, value) SELECT 'rollup_flow_id', MAX(flow_id) "
         "FROM flow_observation WHERE true "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
         "COMMIT");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
// Only the full size runs here, to be set against the 1,000,000-row run of BM_Rollup.
BENCHMARK(BM_RollupWithoutDays)
    ->Arg(kFlowRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The size of the database once 1,000,000 raw rows over 10,000 keys on 10 days have been
// written by Ingest, rolled up and pruned, and the WAL checkpointed: the whole file (which
// keeps the pages the raw rows freed, for the next batches) and the pages in use. The time is
// that of the whole cycle.
void BM_DatabaseSizeAfterRollup(benchmark::State& state) {
  double file_bytes = 0, used_bytes = 0, usage_rows = 0, day_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    const std::string path = tmp / "size.db";
    auto s = OpenStore(path);
    Dimensions(*s, kApps, kEndpoints);
    std::vector<std::string> days;
    for (int d = 1; d <= 10; ++d) {
      days.push_back("2024-05-" + std::string(d < 10 ? "0" : "") + std::to_string(d) +
                     "T09:30:00.000Z");
    }
    state.ResumeTiming();
    {
      store::Ingest ingest = store::Ingest::Begin(*s).value();
      for (int i = 0; i < kFlowRows; ++i) {
        const int key = i % 10'000;
        const std::string& seen = days[(i / 10'000) % 10];
        Check(ingest.InsertFlow({.process_id = key / 100 + 1,
                                 .endpoint_id = key % 100 + 1,
                                 .domain_id = key % 100 + 1,
                                 .attribution = kAttributions[i & 3],
                                 .remote_port = 443,
                                 .bytes_out = i % 1000,
                                 .bytes_in = i % 777,
                                 .collector_host = "bench-host",
                                 .observed_at = seen}));
      }
      Check(ingest.Commit());
    }
    (void)store::Rollup(*s).value();
    (void)store::PruneFlowsBeforeHWM(*s).value();
    state.PauseTiming();
    Exec(*s, "PRAGMA wal_checkpoint(TRUNCATE)");
    file_bytes = static_cast<double>(fs::file_size(path));
    const auto scalar = [&](const char* sql) { return Number(*s, sql); };
    used_bytes = scalar(
        "SELECT (page_count - freelist_count) * page_size "
        "FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
    usage_rows = scalar("SELECT COUNT(*) FROM app_endpoint_usage");
    day_rows = scalar("SELECT COUNT(*) FROM app_endpoint_daily");
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = file_bytes;
  state.counters["used_bytes"] = used_bytes;
  state.counters["usage_rows"] = usage_rows;
  state.counters["day_rows"] = day_rows;
}
BENCHMARK(BM_DatabaseSizeAfterRollup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Runs on the same copies as BM_Rollup, with the triggers in place, but with no flow-id range, no
// conflict clause and no mark to store. The single statement is its own transaction.
void BM_Floor_InsertSelectGroupBy(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto s = RollupCopy(tmp, rows);
    state.ResumeTiming();
    Exec(*s,
         "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
         "l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, "
         "total_bytes_out, total_bytes_in, last_aggregated_at) "
         "SELECT p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol, "
         "MAX(f.attribution_rank), "
         "MIN(f.observed_at), MAX(f.observed_at), COUNT(*), SUM(f.bytes_out), SUM(f.bytes_in), "
         "'now' FROM flow_observation f JOIN process p ON p.process_id = f.process_id "
         "GROUP BY p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Floor_InsertSelectGroupBy)
    ->Apply(RollupSizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// 2,000 applications with two process names and 50 destinations each.
store::Store& ReportStore() {
  // One database serves the three report benchmarks, which only read it, and is built by the first
  // to ask. The folder is declared before the store, so at exit it is destroyed after it.
  static TempDir tmp;
  static const std::unique_ptr<store::Store> kS = [] {
    auto st = OpenStore(tmp / "report.db");
    // Makes 200 endpoints. The join keeps those where endpoint plus application is a multiple of
    // 4: application 1 gets 3, 7, up to 199, which is 50, and the total is 100,000 rows. Endpoints
    // divisible by 10 have no domain, so the report also meets destinations known by address
    // alone.
    Dimensions(*st, kReportApps, kReportDests * 4);
    Exec(*st,
         "INSERT INTO process (app_id, process_name, executable_path, first_seen, last_seen) "
         "SELECT app_id, 'helper' || app_id, '/usr/libexec/helper', 't', 't' FROM application;"
         "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
         "l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, "
         "total_bytes_out, total_bytes_in, last_aggregated_at) "
         "SELECT a.app_id, CASE WHEN e.endpoint_id % 10 = 0 THEN NULL ELSE e.endpoint_id END, "
         "e.endpoint_id, CASE e.endpoint_id % 3 WHEN 0 THEN 443 WHEN 1 THEN 80 ELSE 8443 END, "
         "CASE e.endpoint_id % 2 WHEN 0 THEN 'tcp' ELSE 'udp' END, e.endpoint_id % 6, "
         "'2024-05-01T09:30:00.000Z', '2024-05-02T10:00:00.125Z', a.app_id + e.endpoint_id, "
         "1000, 2000, 'x' FROM application a JOIN endpoint e "
         "ON (e.endpoint_id + a.app_id) % 4 = 0;");
    return st;
  }();
  return *kS;
}

void BM_ReportAndWriteTable(benchmark::State& state) {
  store::Store& s = ReportStore();
  std::size_t bytes = 0, dests = 0;
  for (auto _ : state) {
    const auto apps = store::ReadApps(s, {}).value();
    std::ostringstream out;
    vantrel::report::WriteTable(out, apps);
    bytes = out.str().size();
    dests = 0;
    for (const auto& a : apps) dests += a.destinations.size();
  }
  state.counters["destinations"] = static_cast<double>(dests);
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReportAndWriteTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Report(benchmark::State& state) {
  store::Store& s = ReportStore();
  for (auto _ : state) {
    auto apps = store::ReadApps(s, {}).value();
    benchmark::DoNotOptimize(apps);
  }
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one query over every destination row, each column read once.
void BM_Floor_ReadAllDestinations(benchmark::State& state) {
  store::Store& s = ReportStore();
  for (auto _ : state) {
    const store::Conn conn = s.Acquire();
    // The LEFT JOIN keeps the usage rows with a NULL domain, which a plain JOIN would lose,
    // leaving the floor with fewer rows than the report.
    auto stmt = store::Statement::Prepare(
                    conn.Db(),
                    "SELECT u.app_id, COALESCE(d.fqdn,''), e.ip_address, u.remote_port, "
                    "u.l4_protocol, u.best_attr_rank, u.first_seen, u.last_seen, "
                    "u.observation_count, COALESCE(u.total_bytes_out,0), "
                    "COALESCE(u.total_bytes_in,0), COALESCE(d.registrable_domain,'') "
                    "FROM app_endpoint_usage u "
                    "JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
                    "LEFT JOIN domain d ON d.domain_id = u.domain_id")
                    .value();
    std::size_t n = 0;
    while (stmt.Step().value()) {
      // The bound must equal the number of columns in the SELECT. Numbers are fetched as text too,
      // and summing the sizes gives the reads a result that is kept below.
      for (int c = 0; c < 12; ++c) n += stmt.ColumnText(c).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Floor_ReadAllDestinations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
