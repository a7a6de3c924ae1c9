// `report --new 7d` and `report --since 7d` on a long-kept inventory: 1,000,000 usage rows (50
// applications, first sightings spread evenly over 400 days) and 10,000,000 day rows (ten days
// each), read, grouped where asked and written as the terminal table (target: under 200 ms),
// beside the floor of one bare query that reads the same new usage rows. The database is made
// once, outside the timing, with recursive SQL in one transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "report/export.h"
#include "report/table.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
namespace store = vantrel::store;
namespace report = vantrel::report;

// Discards what is written, as a terminal that is not looked at would.
class NullBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int overflow(int c) override { return c; }
};

void Check(const vantrel::Status& st) {
  if (!st) {
    std::fprintf(stderr, "bench setup: %s\n", st.error().Message().c_str());
    std::abort();
  }
}

// Usage row u (0 ..  999,999): application u / 20,000 + 1, address u % 20,000 + 1, name
// u % 100,000 + 1 (10,000 registrable domains), first seen (u * 7919) % 400 days and some
// minutes ago. Its ten day rows lie (u + 37k) % 400 days back, k = 0 .. 9.
constexpr const char* kGenerate = R"sql(
  PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -400000;
  BEGIN;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
    INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
    SELECT i, 'k' || i, 'app' || i, 'linux', 't', 't' FROM n;
  INSERT INTO process (app_id, process_name, first_seen, last_seen)
    SELECT app_id, name, 't', 't' FROM application;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
    INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
    SELECT i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 4, 't', 't' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
    INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
    SELECT i, 'h' || (i / 10000) || '.site' || (i % 10000) || '.example',
           'site' || (i % 10000) || '.example', 't', 't' FROM n;
  WITH RECURSIVE n(u) AS (SELECT 0 UNION ALL SELECT u + 1 FROM n WHERE u < 999999)
    INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,
        total_bytes_in, last_aggregated_at)
    SELECT u / 20000 + 1, u % 100000 + 1, u % 20000 + 1, 443, 'tcp', 5,
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((u * 7919) % 400) || ' days',
                    '-' || (u % 1440) || ' minutes'),
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (u % 1440) || ' minutes'),
           10, 1000, 2000, 't' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999999)
    INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in)
    SELECT i / 200000 + 1, (i / 10) % 100000 + 1, (i / 10) % 20000 + 1, 443, 'tcp',
           date('now', '-' || (((i / 10) + 37 * (i % 10)) % 400) || ' days'), 5,
           strftime('%Y-%m-%dT12:00:00.000Z', 'now', '-' || (((i / 10) + 37 * (i % 10)) % 400) || ' days'),
           strftime('%Y-%m-%dT12:00:00.000Z', 'now', '-' || (((i / 10) + 37 * (i % 10)) % 400) || ' days'),
           1, 100, 200 FROM n;
  COMMIT;
)sql";

// The inventory, made on first use and kept for the whole run.
class Inventory {
 public:
  static Inventory& Get() {
    static Inventory inventory;
    return inventory;
  }
  store::Store& Store() { return *store_; }

 private:
  Inventory() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string path = dir_ + "/history.db";
    store_ = store::Store::Open(path).value();
    const auto start = std::chrono::steady_clock::now();
    {
      const store::Conn conn = store_->Acquire();
      Check(store::Exec(conn.Db(), kGenerate));
    }
    std::fprintf(stderr, "made 1,000,000 usage rows and 10,000,000 day rows in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    store_.reset();
    store_ = store::Store::OpenReadOnly(path).value();  // as `report` opens it
  }
  ~Inventory() { fs::remove_all(dir_); }

  std::string dir_;
  std::unique_ptr<store::Store> store_;
};

store::Window Back(store::Window::Kind kind, bool by_target) {
  return {
      .kind = kind,
      .start = vantrel::FormatTimestamp(std::chrono::system_clock::now() - std::chrono::days(7)),
      .by_target = by_target};
}

// What `report <window> [--group-domains]` does after opening the file.
void Report(benchmark::State& state, store::Window::Kind kind, bool group) {
  store::Store& s = Inventory::Get().Store();
  NullBuf buf;
  std::ostream out(&buf);
  std::int64_t dests = 0;
  for (auto _ : state) {
    const store::Window window = Back(kind, group && kind == store::Window::Kind::kNew);
    const auto rows = store::ReadApps(s, store::InventoryQuery(window)).value();
    const auto apps = report::ToExport(rows, group, window);
    report::WriteTable(out, apps, window);
    dests = 0;
    for (const auto& app : apps) dests += static_cast<std::int64_t>(app.destinations->size());
  }
  state.counters["destinations"] = static_cast<double>(dests);
}

void BM_ReportNew7d(benchmark::State& state) { Report(state, store::Window::Kind::kNew, false); }
BENCHMARK(BM_ReportNew7d)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportNew7dGrouped(benchmark::State& state) {
  Report(state, store::Window::Kind::kNew, true);
}
BENCHMARK(BM_ReportNew7dGrouped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportSince7d(benchmark::State& state) { Report(state, store::Window::Kind::kSeen, false); }
BENCHMARK(BM_ReportSince7d)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the new usage rows alone, one bare indexed query, no joins.
void BM_Floor_NewUsageRows(benchmark::State& state) {
  store::Store& s = Inventory::Get().Store();
  std::int64_t n = 0;
  for (auto _ : state) {
    const store::Conn conn = s.Acquire();
    auto stmt = store::Statement::Prepare(
                    conn.Db(),
                    "SELECT app_id, domain_id, endpoint_id, first_seen FROM app_endpoint_usage "
                    "WHERE first_seen >= ?")
                    .value();
    stmt.Bind(1, Back(store::Window::Kind::kNew, false).start);
    n = 0;
    while (stmt.Step().value()) ++n;
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_Floor_NewUsageRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
