#include "store/rollup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "embedded/schema_sql.h"
#include "embedded/schema_v2_sql.h"
#include "model/model.h"
#include "model/model_testing.h"
#include "store/changes.h"
#include "store/hour_rows.h"
#include "store/ingest.h"
#include "store/schema_version.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;
using Strings = std::vector<std::string>;

using namespace std::chrono_literals;
const std::chrono::system_clock::time_point kBase =
    std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 9h + 30min;

// The timestamp text `ms` milliseconds after kBase.
std::string T(int ms) { return FormatTimestamp(kBase + std::chrono::milliseconds(ms)); }

using A = model::Attribution;

struct F {
  std::string app, proc, ip, domain;
  std::uint16_t port = 443;
  std::string proto = "tcp";
  A attr = A::kNone;
  std::int64_t out = 0, in = 0;
  std::int64_t connections = 1;
  std::string first_at{};     // empty: none recorded
  std::string observed_at{};  // empty: the batch's time
};

// Writes one batch through an Ingest and commits it.
void Batch(Store& store, const std::vector<F>& flows) {
  Ingest ingest = Ingest::Begin(store).value();
  for (const F& f : flows) {
    const std::int64_t app = ingest
                                 .UpsertApplication({.name = f.app,
                                                     .bundle_id = "org." + f.app,
                                                     .vendor = "",
                                                     .exe_path = "",
                                                     .signature_id = "",
                                                     .platform = "macos",
                                                     .claimed_id = ""})
                                 .value();
    const std::int64_t proc = ingest.UpsertProcess(app, f.proc, "", "").value();
    const std::int64_t ep = ingest.UpsertEndpoint(model::testing::Ip(f.ip)).value();
    const std::int64_t dom = f.domain.empty() ? 0 : ingest.UpsertDomain(f.domain, "").value();
    ASSERT_TRUE(ingest
                    .InsertFlow({.process_id = proc,
                                 .endpoint_id = ep,
                                 .domain_id = dom,
                                 .attribution = f.attr,
                                 .remote_port = f.port,
                                 .proto = model::TransportFromName(f.proto),
                                 .bytes_out = f.out,
                                 .bytes_in = f.in,
                                 .observed_at = f.observed_at,
                                 .connections = f.connections,
                                 .first_at = f.first_at})
                    .has_value());
  }
  ASSERT_TRUE(ingest.Commit().has_value());
}

// Usage rows as "app|domain|ip|port|proto|rank|first|last|count|out|in|aggregated".
Strings Usage(Store& store) {
  return Rows(store,
              "SELECT a.name, COALESCE(d.fqdn,'-'), e.ip_address, u.remote_port, u.l4_protocol, "
              "u.best_attr_rank, u.first_seen, u.last_seen, u.observation_count, "
              "u.total_bytes_out, u.total_bytes_in, u.last_aggregated_at "
              "FROM app_endpoint_usage u JOIN application a USING (app_id) "
              "JOIN endpoint e USING (endpoint_id) LEFT JOIN domain d USING (domain_id) "
              "ORDER BY a.name, d.fqdn, e.ip_address, u.remote_port, u.l4_protocol");
}

// Day rows as "app|domain|ip|port|proto|day|rank|first|last|count|out|in".
Strings Daily(Store& store) {
  return Rows(store,
              "SELECT a.name, COALESCE(d.fqdn,'-'), e.ip_address, y.remote_port, y.l4_protocol, "
              "y.day, y.best_attr_rank, y.first_seen, y.last_seen, y.observation_count, "
              "y.bytes_out, y.bytes_in "
              "FROM app_endpoint_daily y JOIN application a USING (app_id) "
              "JOIN endpoint e USING (endpoint_id) LEFT JOIN domain d USING (domain_id) "
              "ORDER BY a.name, d.fqdn, e.ip_address, y.remote_port, y.l4_protocol, y.day");
}

std::string Sum(Store& store) {
  return Scalar(store, "SELECT COALESCE(SUM(observation_count),0) FROM app_endpoint_usage");
}

// The summary tables hold exactly the sums of the usage and day rows they summarise.
void ExpectSummariesMatch(Store& store) {
  EXPECT_EQ(Rows(store, "SELECT * FROM app_usage_totals ORDER BY app_id"),
            Rows(store,
                 "SELECT app_id, COUNT(*), SUM(observation_count), SUM(total_bytes_out), "
                 "SUM(total_bytes_in) FROM app_endpoint_usage GROUP BY app_id ORDER BY app_id"));
  EXPECT_EQ(
      Rows(store, "SELECT * FROM app_day_activity ORDER BY day, app_id"),
      Rows(store,
           "SELECT day, app_id, COUNT(*), SUM(observation_count), SUM(bytes_out), "
           "SUM(bytes_in) FROM app_endpoint_daily GROUP BY day, app_id ORDER BY day, app_id"));
}

class RollupTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Open(); }
  // Another Store on the same file: a second connection, as another process would have.
  std::unique_ptr<Store> Open() {
    auto store = Store::Open(path_).value();
    store->SetClock([this] { return now_; });
    return store;
  }
  void At(int ms) { now_ = kBase + std::chrono::milliseconds(ms); }
  Strings Meta() { return Rows(*store_, "SELECT key, value FROM meta ORDER BY key"); }

  TempDir tmp_;
  std::string path_ = tmp_ / "r.db";
  std::chrono::system_clock::time_point now_ = kBase;
  std::unique_ptr<Store> store_;
};

TEST_F(RollupTest, EmptyDatabaseWritesNothing) {
  EXPECT_EQ(Rollup(*store_).value(), 0);
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 0);
  EXPECT_EQ(Meta(), Strings{});
}

TEST_F(RollupTest, FoldsGroupsRanksTotalsAndSightings) {
  At(0);
  Batch(*store_,
        {
            // Two processes of one application, one key: merged, best rank wins.
            {"Mail", "mail", "192.0.2.1", "imap.example", 993, "tcp", A::kDnsCorrelated, 10, 1},
            {"Mail", "mailhelper", "192.0.2.1", "imap.example", 993, "tcp", A::kDirectSni, 5, 2},
            // Address-only rows of one key fold into one row.
            {"Mail", "mail", "192.0.2.2", "", 443, "tcp", A::kNone},
            {"Mail", "mail", "192.0.2.2", "", 443, "tcp"},
            // The same address with a name is another row.
            {"Mail", "mail", "192.0.2.2", "cdn.example", 443, "tcp", A::kNone},
            {"Mail", "mail", "192.0.2.2", "cdn.example", 443, "udp", A::kReverseDns},
            {"Zoom", "zoom", "192.0.2.1", "imap.example", 993, "tcp", A::kDirectHttpHost},
        });
  At(5);
  EXPECT_EQ(Rollup(*store_).value(), 5);
  const std::string first = T(0) + "|" + T(0) + "|";
  EXPECT_EQ(Usage(*store_),
            (Strings{
                "Mail|-|192.0.2.2|443|tcp|1|" + first + "2|0|0|" + T(5),
                "Mail|cdn.example|192.0.2.2|443|tcp|1|" + first + "1|0|0|" + T(5),
                "Mail|cdn.example|192.0.2.2|443|udp|2|" + first + "1|0|0|" + T(5),
                "Mail|imap.example|192.0.2.1|993|tcp|5|" + first + "2|15|3|" + T(5),
                "Zoom|imap.example|192.0.2.1|993|tcp|4|" + first + "1|0|0|" + T(5),
            }));
  EXPECT_EQ(Meta(), (Strings{"rollup_flow_id|7", "rollup_hwm|" + T(0)}));

  // Nothing new: nothing changes, last_aggregated_at included.
  At(10);
  EXPECT_EQ(Rollup(*store_).value(), 0);
  EXPECT_EQ(Usage(*store_)[3], "Mail|imap.example|192.0.2.1|993|tcp|5|" + first + "2|15|3|" + T(5));

  // A later run adds "none" rows: the rank stays, counts and bytes add, first_seen stays,
  // last_seen moves; untouched rows keep their last_aggregated_at.
  At(20);
  Batch(*store_, {{"Mail", "mail", "192.0.2.1", "imap.example", 993, "tcp", A::kNone, 100, 200},
                  {"Mail", "other", "192.0.2.1", "imap.example", 993, "tcp", A::kNone, 0, 0}});
  At(25);
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Usage(*store_)[3],
            "Mail|imap.example|192.0.2.1|993|tcp|5|" + T(0) + "|" + T(20) + "|4|115|203|" + T(25));
  EXPECT_EQ(Usage(*store_)[4], "Zoom|imap.example|192.0.2.1|993|tcp|4|" + first + "1|0|0|" + T(5));
  EXPECT_EQ(Meta(), (Strings{"rollup_flow_id|9", "rollup_hwm|" + T(20)}));
}

TEST_F(RollupTest, PruneDeletesOnlyRolledUpRowsAndIdsAreNeverReused) {
  const F flow{"A", "a", "192.0.2.1", "a.example"};
  At(0);
  Batch(*store_, {flow, flow});
  EXPECT_EQ(Rollup(*store_).value(), 1);
  At(10);
  Batch(*store_, {flow});
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 2);
  EXPECT_EQ(Rows(*store_, "SELECT flow_id, observed_at FROM flow_observation"),
            Strings{"3|" + T(10)});
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 1);
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 0);

  // The table is empty now; new rows still get ids above the mark and are rolled up.
  At(20);
  Batch(*store_, {flow});
  EXPECT_EQ(Scalar(*store_, "SELECT flow_id FROM flow_observation"), "4");
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Sum(*store_), "4");
  // Usage keeps its totals after the raw rows are gone.
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 1);
  EXPECT_EQ(Sum(*store_), "4");
}

TEST_F(RollupTest, FailuresKeepNeitherUsageNorMark) {
  const F flow{"A", "a", "192.0.2.1", "a.example"};
  Batch(*store_, {flow, flow});
  MustExec(*store_,
           "CREATE TRIGGER refuse_mark BEFORE INSERT ON meta "
           "BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
  const auto r = Rollup(*store_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mark refused");
  EXPECT_EQ(Usage(*store_), Strings{});
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 0);
  MustExec(*store_, "DROP TRIGGER refuse_mark");

  // The summary tables are written last, after the usage and day rows.
  MustExec(*store_,
           "CREATE TRIGGER refuse_totals BEFORE INSERT ON app_usage_totals "
           "BEGIN SELECT RAISE(ABORT, 'totals refused'); END;");
  const auto wrapped = Rollup(*store_);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().Message(), "rollup: totals refused");
  EXPECT_EQ(Meta(), Strings{});
  EXPECT_EQ(Usage(*store_), Strings{});
  EXPECT_EQ(Daily(*store_), Strings{});
  MustExec(*store_, "DROP TRIGGER refuse_totals");

  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Sum(*store_), "2");
}

// A batch of another process that began before a rollup and commits after it: its rows carry
// the older batch time. Written here as a writer with a deferred transaction does it, which
// takes its time at BEGIN but the write lock only at its first write.
TEST_F(RollupTest, LateCommitOfALongBatchIsRolledUpOnceAndNotPrunedBefore) {
  const F flow{"A", "a", "192.0.2.1", "a.example"};
  At(0);
  Batch(*store_, {flow});  // the process and endpoint the late batch refers to
  ASSERT_EQ(Rollup(*store_).value(), 1);

  auto capture = Open();  // the long batch's connection
  const Conn late = capture->Acquire();
  ASSERT_TRUE(Exec(late.Db(), "BEGIN").has_value());
  const std::string began = T(100);

  At(5000);  // meanwhile the service on the same file writes, rolls up and prunes
  Batch(*store_, {flow, flow});
  ASSERT_EQ(Rollup(*store_).value(), 1);
  ASSERT_EQ(PruneFlowsBeforeHWM(*store_).value(), 3);
  EXPECT_EQ(Meta(), (Strings{"rollup_flow_id|3", "rollup_hwm|" + T(5000)}));

  auto insert = Statement::Prepare(
      late.Db(),
      "INSERT INTO flow_observation (process_id, endpoint_id, domain_id, remote_port, "
      "l4_protocol, observed_at, bytes_out, bytes_in) VALUES (1, 1, 1, 443, 'tcp', ?, 7, 0)");
  ASSERT_TRUE(insert.has_value());
  for (int i = 0; i < 4; ++i) {
    insert->Bind(1, began);
    ASSERT_TRUE(insert->Run().has_value());
    insert->Reset();
  }
  *insert = Statement();
  ASSERT_TRUE(Exec(late.Db(), "COMMIT").has_value());

  // Committed below the time mark, above the flow-id mark: kept by the prune, then folded.
  At(10000);
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 0);
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Usage(*store_), Strings{"A|a.example|192.0.2.1|443|tcp|1|" + T(0) + "|" + T(5000) +
                                    "|7|28|0|" + T(10000)});
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 4);
  EXPECT_EQ(Rollup(*store_).value(), 0);
  EXPECT_EQ(Sum(*store_), "7");
  // The time mark never moves back.
  EXPECT_EQ(Meta(), (Strings{"rollup_flow_id|7", "rollup_hwm|" + T(5000)}));
}

// Two batches of two processes that begin in the same millisecond, the second committing after
// a rollup that covered the first.
TEST_F(RollupTest, LateCommitInTheSameMillisecondIsRolledUpOnce) {
  auto other = Open();
  At(42);
  Batch(*store_, {{"A", "a", "192.0.2.1", "a.example"}});
  ASSERT_EQ(Rollup(*store_).value(), 1);
  Batch(*other, {{"A", "a", "192.0.2.1", "a.example"}, {"B", "b", "192.0.2.9", ""}});
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 1);
  EXPECT_EQ(Rollup(*other).value(), 2);
  EXPECT_EQ(Rollup(*store_).value(), 0);
  EXPECT_EQ(PruneFlowsBeforeHWM(*other).value(), 2);
  const std::string seen = T(42) + "|" + T(42) + "|";
  EXPECT_EQ(Usage(*store_), (Strings{"A|a.example|192.0.2.1|443|tcp|1|" + seen + "2|0|0|" + T(42),
                                     "B|-|192.0.2.9|443|tcp|1|" + seen + "1|0|0|" + T(42)}));
}

// Two processes rolling up at once: both see new rows before either takes the write lock;
// the one that gets it second must find them already covered.
TEST_F(RollupTest, ConcurrentRollupsCountEachRowOnce) {
  Batch(*store_, {{"A", "a", "192.0.2.1", "a.example"}, {"A", "a", "192.0.2.1", "a.example"}});
  auto first = Open(), second = Open(), holder = Open();
  const Conn lock = holder->Acquire();
  ASSERT_TRUE(Exec(lock.Db(), "BEGIN IMMEDIATE").has_value());
  std::int64_t changed[2] = {-1, -1};
  std::thread t1([&] { changed[0] = Rollup(*first).value_or(-1); });
  std::thread t2([&] { changed[1] = Rollup(*second).value_or(-1); });
  // Both have looked (nothing holds their stores) and now wait for the write lock.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Exec(lock.Db(), "COMMIT").has_value());
  t1.join();
  t2.join();
  EXPECT_EQ(changed[0] + changed[1], 1);
  EXPECT_EQ(Sum(*store_), "2");
  EXPECT_EQ(Daily(*store_), Strings{"A|a.example|192.0.2.1|443|tcp|2024-05-01|1|" + T(0) + "|" +
                                    T(0) + "|2|0|0"});
  ExpectSummariesMatch(*store_);
}

// Each raw row lands in the day of its own observed_at (UTC), whichever rollup takes it: rows
// a fifth of a second apart across midnight make two day rows, and a later rollup adds to the
// day row it finds.
TEST_F(RollupTest, DayRowsSplitAtUTCMidnightAndAddUp) {
  const int midnight = (14 * 60 + 30) * 60 * 1000;  // kBase is 09:30 on 2024-05-01
  const F mail{"Mail", "mail", "192.0.2.1", "imap.example", 993, "tcp", A::kDnsCorrelated, 10, 1};
  F sni = mail;
  sni.attr = A::kDirectSni;
  sni.out = 7;
  At(midnight - 100);
  Batch(*store_, {mail, mail});
  At(midnight + 100);
  Batch(*store_, {sni, {"Zoom", "zoom", "192.0.2.9", ""}});
  At(midnight + 5000);
  EXPECT_EQ(Rollup(*store_).value(), 2);
  const std::string before = T(midnight - 100), after = T(midnight + 100);
  ASSERT_EQ(before, "2024-05-01T23:59:59.900Z");
  ASSERT_EQ(after, "2024-05-02T00:00:00.100Z");
  EXPECT_EQ(Daily(*store_),
            (Strings{"Mail|imap.example|192.0.2.1|993|tcp|2024-05-01|3|" + before + "|" + before +
                         "|2|20|2",
                     "Mail|imap.example|192.0.2.1|993|tcp|2024-05-02|5|" + after + "|" + after +
                         "|1|7|1",
                     "Zoom|-|192.0.2.9|443|tcp|2024-05-02|1|" + after + "|" + after + "|1|0|0"}));
  // The usage row holds the sum of its day rows.
  EXPECT_EQ(Usage(*store_)[0], "Mail|imap.example|192.0.2.1|993|tcp|5|" + before + "|" + after +
                                   "|3|27|3|" + T(midnight + 5000));
  ExpectSummariesMatch(*store_);

  At(midnight + 9000);
  Batch(*store_, {mail});
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Rollup(*store_).value(), 0);
  EXPECT_EQ(Daily(*store_)[1], "Mail|imap.example|192.0.2.1|993|tcp|2024-05-02|5|" + after + "|" +
                                   T(midnight + 9000) + "|2|17|2");
  EXPECT_EQ(Scalar(*store_, "SELECT SUM(observation_count) FROM app_endpoint_daily"), Sum(*store_));
  ExpectSummariesMatch(*store_);
}

// One raw row of a connection of Mail to imap.example:993: the connections it stands for, its
// first packet (ms after kBase; negative: none recorded), its observation, its bytes out.
struct Part {
  std::int64_t connections = 1;
  int first = -1;
  int observed = 0;
  std::int64_t out = 0;
};

// Writes the parts in one batch.
void WriteParts(Store& store, const std::vector<Part>& parts) {
  std::vector<F> flows;
  for (const Part& p : parts) {
    flows.push_back({.app = "Mail",
                     .proc = "mail",
                     .ip = "192.0.2.1",
                     .domain = "imap.example",
                     .port = 993,
                     .out = p.out,
                     .connections = p.connections,
                     .first_at = p.first < 0 ? std::string() : T(p.first),
                     .observed_at = T(p.observed)});
  }
  Batch(store, flows);
}

// Each connection counts once, however many parts it was stored in and in whatever order they
// were rolled up; its first sighting is its first packet, a day row's not before its day; a
// later part adds only bytes and its last sighting.
TEST(RollupConnectionsTest, EachConnectionCountsOnceFromItsFirstPacket) {
  const int midnight = (14 * 60 + 30) * 60 * 1000;  // kBase is 09:30 on 2024-05-01
  const std::string may2 = "2024-05-02T00:00:00.000Z";
  const struct {
    const char* name;
    std::vector<std::vector<Part>> rollups;  // the parts of each batch, rolled up one by one
    std::string usage;                       // count|first|last|out
    Strings days;                            // day|count|first|last|out
  } cases[] = {
      {"one connection whole", {{{1, 100, 900, 10}}}, "1|" + T(100) + "|" + T(900) + "|10",
       {"2024-05-01|1|" + T(100) + "|" + T(900) + "|10"}},
      {"no first packet recorded: it began when observed",
       {{{1, -1, 900, 10}}},
       "1|" + T(900) + "|" + T(900) + "|10",
       {"2024-05-01|1|" + T(900) + "|" + T(900) + "|10"}},
      {"a first packet after the observation is the observation",
       {{{1, 2000, 900, 10}}},
       "1|" + T(900) + "|" + T(900) + "|10",
       {"2024-05-01|1|" + T(900) + "|" + T(900) + "|10"}},
      {"parts in one batch",
       {{{1, 100, 900, 10}, {0, 900, 5000, 20}, {0, 5000, 9000, 30}}},
       "1|" + T(100) + "|" + T(9000) + "|60",
       {"2024-05-01|1|" + T(100) + "|" + T(9000) + "|60"}},
      {"parts in three rollups",
       {{{1, 100, 900, 10}}, {{0, 900, 5000, 20}}, {{0, 5000, 9000, 30}}},
       "1|" + T(100) + "|" + T(9000) + "|60",
       {"2024-05-01|1|" + T(100) + "|" + T(9000) + "|60"}},
      {"a later part alone counts nothing and begins at its first packet",
       {{{0, 5000, 9000, 30}}},
       "0|" + T(5000) + "|" + T(9000) + "|30",
       {"2024-05-01|0|" + T(5000) + "|" + T(9000) + "|30"}},
      {"the first part rolled up after a later one moves the first sighting back",
       {{{0, 5000, 9000, 30}}, {{1, 100, 900, 10}}},
       "1|" + T(100) + "|" + T(9000) + "|40",
       {"2024-05-01|1|" + T(100) + "|" + T(9000) + "|40"}},
      {"a later part never moves the first sighting back",
       {{{1, 5000, 6000, 10}}, {{0, 100, 9000, 5}}},
       "1|" + T(5000) + "|" + T(9000) + "|15",
       {"2024-05-01|1|" + T(5000) + "|" + T(9000) + "|15"}},
      {"two connections", {{{1, 100, 900, 1}, {1, 50, 2000, 1}}},
       "2|" + T(50) + "|" + T(2000) + "|2", {"2024-05-01|2|" + T(50) + "|" + T(2000) + "|2"}},
      {"a connection begun before midnight and first stored after it",
       {{{1, midnight - 1000, midnight + 500, 10}}},
       "1|" + T(midnight - 1000) + "|" + T(midnight + 500) + "|10",
       {"2024-05-02|1|" + may2 + "|" + T(midnight + 500) + "|10"}},
      {"a connection over midnight in two parts",
       {{{1, midnight - 1000, midnight - 100, 10}}, {{0, midnight - 100, midnight + 500, 5}}},
       "1|" + T(midnight - 1000) + "|" + T(midnight + 500) + "|15",
       {"2024-05-01|1|" + T(midnight - 1000) + "|" + T(midnight - 100) + "|10",
        "2024-05-02|0|" + may2 + "|" + T(midnight + 500) + "|5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::unique_ptr<Store> store = Store::Open(tmp / "c.db").value();
    store->SetClock([] { return kBase; });
    for (const std::vector<Part>& parts : c.rollups) {
      WriteParts(*store, parts);
      ASSERT_TRUE(Rollup(*store).has_value());
    }
    EXPECT_EQ(Rows(*store,
                   "SELECT observation_count, first_seen, last_seen, total_bytes_out "
                   "FROM app_endpoint_usage"),
              Strings{c.usage});
    EXPECT_EQ(Rows(*store,
                   "SELECT day, observation_count, first_seen, last_seen, bytes_out "
                   "FROM app_endpoint_daily ORDER BY day"),
              c.days);
    ExpectSummariesMatch(*store);
  }
}

// Retention counts today as the first day kept and never touches the usage rows.
TEST_F(RollupTest, PruneDailyRowsRemovesOnlyOlderDays) {
  const int day = 24 * 60 * 60 * 1000;
  const F flow{"A", "a", "192.0.2.1", "a.example"};
  for (const int d : {-3, -1, 0}) {
    At(d * day);
    Batch(*store_, {flow});
  }
  ASSERT_EQ(Rollup(*store_).value(), 1);
  // Spans of capture with losses go with the days they ended on.
  MustExec(*store_,
           "INSERT INTO capture_loss (started_at, ended_at, ring) VALUES "
           "('2024-04-27T23:00:00.000Z', '2024-04-28T00:00:00.000Z', 1),"
           "('2024-04-30T23:00:00.000Z', '2024-04-30T23:59:59.999Z', 1),"
           "('2024-04-30T23:59:00.000Z', '2024-05-01T00:00:00.000Z', 1)");
  const std::string usage = Usage(*store_)[0];
  At(2 * 60 * 60 * 1000);  // 11:30 on 2024-05-01
  const struct {
    int keep_days;
    std::int64_t removed;
    Strings days;
    Strings spans;  // the days the spans that are kept ended on
  } steps[] = {
      {400, 0, {"2024-04-28", "2024-04-30", "2024-05-01"},
       {"2024-04-28", "2024-04-30", "2024-05-01"}},
      {4, 0, {"2024-04-28", "2024-04-30", "2024-05-01"},
       {"2024-04-28", "2024-04-30", "2024-05-01"}},
      {3, 1, {"2024-04-30", "2024-05-01"}, {"2024-04-30", "2024-05-01"}},
      {2, 0, {"2024-04-30", "2024-05-01"}, {"2024-04-30", "2024-05-01"}},
      {1, 1, {"2024-05-01"}, {"2024-05-01"}},
      {1, 0, {"2024-05-01"}, {"2024-05-01"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keep_days);
    EXPECT_EQ(PruneDailyRows(*store_, step.keep_days).value(), step.removed);
    EXPECT_EQ(Rows(*store_, "SELECT day FROM app_endpoint_daily ORDER BY day"), step.days);
    EXPECT_EQ(Rows(*store_, "SELECT substr(ended_at, 1, 10) FROM capture_loss ORDER BY ended_at"),
              step.spans);
  }
  EXPECT_EQ(Usage(*store_), Strings{usage});
  for (const int bad : {0, -1}) {
    const auto r = PruneDailyRows(*store_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "keep days " + std::to_string(bad) + ": must be greater than 0");
  }
}

// A file written before flow ids were made never-reused: its table is rebuilt on open with
// every row and id kept, and its first rollup takes the rows newer than its time mark.
TEST_F(RollupTest, EarlierFileIsUpgradedAndContinuesWhereItsTimeMarkStood) {
  store_.reset();
  path_ = tmp_ / "old.db";
  const std::string& path = path_;
  {
    std::string schema(embedded::SchemaV2Sql());
    schema.replace(schema.find("AUTOINCREMENT,"), 14, ",");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string rows =
        schema +
        "INSERT INTO application VALUES (1,'bundle:org.A','A','org.A',NULL,NULL,NULL,'macos','t','t');"
        "INSERT INTO process VALUES (1,1,'a',NULL,NULL,'t','t');"
        "INSERT INTO endpoint VALUES (1,'192.0.2.1',4,NULL,NULL,NULL,'t','t');"
        "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, remote_port, "
        "l4_protocol, observed_at, bytes_out, bytes_in) VALUES "
        "(1,1,1,443,'tcp','" + T(0) + "',1,0), (2,1,1,443,'tcp','" + T(0) + "',1,0),"
        "(3,1,1,443,'tcp','" + T(10) + "',1,0), (5,1,1,443,'tcp','" + T(20) + "',1,0);"
        "INSERT INTO app_endpoint_usage VALUES (1,1,NULL,1,443,'tcp',1,'" + T(0) + "','" + T(10) +
        "',3,3,0,'" + T(15) + "');"
        "INSERT INTO meta VALUES ('rollup_hwm','" + T(10) + "');";
    ASSERT_TRUE(Exec(db, rows.c_str()).has_value());
    sqlite3_close(db);
  }
  const char* k_flows = "SELECT flow_id, observed_at, bytes_out FROM flow_observation";
  const Strings flows = {"1|" + T(0) + "|1", "2|" + T(0) + "|1", "3|" + T(10) + "|1",
                         "5|" + T(20) + "|1"};
  store_ = Open();
  EXPECT_EQ(Rows(*store_, k_flows), flows);
  EXPECT_EQ(Rows(*store_,
                 "SELECT name FROM sqlite_master WHERE tbl_name = 'flow_observation' "
                 "AND instr(sql, 'AUTOINCREMENT') + (type = 'index') > 0 ORDER BY name"),
            Strings{"flow_observation"});
  store_ = Open();  // opening again changes nothing
  EXPECT_EQ(Rows(*store_, k_flows), flows);

  At(30);
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Usage(*store_), Strings{"A|-|192.0.2.1|443|tcp|1|" + T(0) + "|" + T(20) + "|4|4|0|" +
                                    T(30)});
  // The upgrade could not tell which day rows were pruned before: a push from before it reads
  // every usage row (its file had no flow-id mark yet, so the mark of the upgrade is 0).
  EXPECT_EQ(Meta(), (Strings{"daily_pruned_change|0", "rollup_flow_id|5", "rollup_hwm|" + T(20)}));
  EXPECT_EQ(PruneFlowsBeforeHWM(*store_).value(), 4);
  Batch(*store_, {{"A", "a", "192.0.2.1", ""}});
  EXPECT_EQ(Scalar(*store_, "SELECT flow_id FROM flow_observation"), "6");
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Sum(*store_), "5");
}

// A file written before the rank column existed holds only the labels: opening it adds the
// column with the rank of every row's label, so its first rollup keeps the best of them.
TEST_F(RollupTest, EarlierFileWithoutRanksGetsThemFromItsLabels) {
  store_.reset();
  path_ = tmp_ / "labels.db";
  {
    std::string schema(embedded::SchemaSql());
    const std::size_t column = schema.find(",\n  -- The rank of domain_attribution");
    ASSERT_NE(column, std::string::npos);
    schema.erase(column, schema.find("\n);", column) - column);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string rows =
        schema +
        "INSERT INTO application (app_id, identity_key, name, bundle_id, platform, first_seen, "
        "last_seen) VALUES (1,'bundle:org.A','A','org.A','macos','t','t');"
        "INSERT INTO process (process_id, app_id, process_name, first_seen, last_seen) "
        "VALUES (1,1,'a','t','t');"
        "INSERT INTO endpoint VALUES (1,'192.0.2.1',4,NULL,NULL,NULL,'t','t'),"
        "(2,'192.0.2.2',4,NULL,NULL,NULL,'t','t'),(3,'192.0.2.3',4,NULL,NULL,NULL,'t','t');"
        "INSERT INTO flow_observation (process_id, endpoint_id, domain_attribution, remote_port, "
        "l4_protocol, observed_at) VALUES "
        "(1,1,'dns_correlated',443,'tcp','" +
        T(0) + "'), (1,1,'direct_sni',443,'tcp','" + T(0) + "'), (1,1,'none',443,'tcp','" + T(0) +
        "'), (1,2,'reverse_dns',443,'tcp','" + T(0) + "'), (1,2,'direct_http_host',443,'tcp','" +
        T(0) + "'), (1,3,'bogus',443,'tcp','" + T(0) + "');";
    ASSERT_TRUE(Exec(db, rows.c_str()).has_value());
    sqlite3_close(db);
  }
  store_ = Open();
  const char* k_ranks = "SELECT domain_attribution, attribution_rank FROM flow_observation";
  const Strings ranks = {"dns_correlated|3", "direct_sni|5",       "none|1",
                         "reverse_dns|2",    "direct_http_host|4", "bogus|1"};
  EXPECT_EQ(Rows(*store_, k_ranks), ranks);
  store_ = Open();  // opening again changes nothing
  EXPECT_EQ(Rows(*store_, k_ranks), ranks);

  EXPECT_EQ(Rollup(*store_).value(), 3);
  EXPECT_EQ(Rows(*store_,
                 "SELECT endpoint_id, best_attr_rank FROM app_endpoint_usage "
                 "ORDER BY endpoint_id"),
            (Strings{"1|5", "2|4", "3|1"}));
}

}  // namespace
}  // namespace vantrel::store

namespace vantrel::store {
namespace {

// The usage rows a push from `after` sends, as "app|ip", in the order read, sorted.
Strings ChangedUsage(Store& store, std::int64_t after) {
  ChangeSnapshot snapshot = ChangeSnapshot::Begin(store).value();
  const std::int64_t upto = snapshot.NewestChange().value();
  Strings got;
  EXPECT_TRUE(snapshot.Usage(after, upto, [&](const ChangedDestination& row) -> Status {
    got.push_back(row.app + "|" + row.ip);
    return Ok();
  }));
  std::sort(got.begin(), got.end());
  return got;
}

// A push finds the usage rows a rollup changed through their day rows of the same mark; once
// day rows changed after a push's mark are pruned, that push reads every usage row instead, so
// none whose only record of the change was pruned is missed.
TEST_F(RollupTest, PushesFindTheChangedUsageRowsThroughTheirDayRows) {
  Batch(*store_, {{"A", "a", "192.0.2.1", ""}, {"B", "b", "192.0.2.2", ""}});
  ASSERT_EQ(Rollup(*store_).value(), 2);
  const std::int64_t first = std::stoll(Scalar(*store_,
                                               "SELECT value FROM meta "
                                               "WHERE key = 'rollup_flow_id'"));
  // A revisit of A's row a day later, and a recording of long ago replayed for C.
  At(24 * 3600 * 1000);
  Batch(*store_, {{"A", "a", "192.0.2.1", ""},
                  {"C", "c", "192.0.2.3", "", 443, "tcp", A::kNone, 0, 0, 1, "",
                   "2020-01-01T00:00:00.000Z"}});
  ASSERT_EQ(Rollup(*store_).value(), 2);
  EXPECT_EQ(ChangedUsage(*store_, -1), (Strings{"A|192.0.2.1", "B|192.0.2.2", "C|192.0.2.3"}));
  EXPECT_EQ(ChangedUsage(*store_, first), (Strings{"A|192.0.2.1", "C|192.0.2.3"}));
  EXPECT_EQ(Meta(), (Strings{"rollup_flow_id|4", "rollup_hwm|" + T(24 * 3600 * 1000)}));
  // Pruning takes C's only day row, of 2020: the next push from `first` reads every usage row
  // and still sends C's (and only what changed after its mark).
  EXPECT_EQ(PruneDailyRows(*store_, 30).value(), 1);
  EXPECT_EQ(Scalar(*store_, "SELECT value FROM meta WHERE key = 'daily_pruned_change'"), "4");
  EXPECT_EQ(ChangedUsage(*store_, first), (Strings{"A|192.0.2.1", "C|192.0.2.3"}));
  // A push from a mark after the pruned rows' goes through the day rows again.
  Batch(*store_, {{"B", "b", "192.0.2.2", ""}});
  ASSERT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(ChangedUsage(*store_, 4), Strings{"B|192.0.2.2"});
  EXPECT_EQ(ChangedUsage(*store_, 5), Strings{});
}

// Hour rows as "app|domain|ip|port|proto|hour|connections|out|in".
Strings Hourly(Store& store) {
  return Rows(store,
              "SELECT a.name, COALESCE(d.fqdn,'-'), e.ip_address, h.remote_port, h.l4_protocol, "
              "h.hour, h.connections, h.bytes_out, h.bytes_in "
              "FROM app_endpoint_hourly h JOIN application a USING (app_id) "
              "JOIN endpoint e USING (endpoint_id) LEFT JOIN domain d ON d.domain_id = h.domain_id "
              "ORDER BY a.name, d.fqdn, e.ip_address, h.remote_port, h.l4_protocol, h.hour");
}

// The hour rows' sums per application and hour are theirs, and per key and day they add up
// to the day rows' counts and bytes.
void ExpectHoursMatch(Store& store) {
  EXPECT_EQ(Rows(store, "SELECT * FROM app_hour_activity ORDER BY hour, app_id"),
            Rows(store,
                 "SELECT hour, app_id, SUM(connections), SUM(bytes_out), SUM(bytes_in) "
                 "FROM app_endpoint_hourly GROUP BY hour, app_id ORDER BY hour, app_id"));
  EXPECT_EQ(Rows(store,
                 "SELECT substr(hour, 1, 10), app_id, endpoint_id, domain_id, remote_port, "
                 "l4_protocol, SUM(connections), SUM(bytes_out), SUM(bytes_in) "
                 "FROM app_endpoint_hourly GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6"),
            Rows(store,
                 "SELECT day, app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, "
                 "l4_protocol, observation_count, bytes_out, bytes_in FROM app_endpoint_daily "
                 "ORDER BY 1, 2, 3, 4, 5, 6"));
}

// Each raw row lands in the UTC hour of its observed_at, whichever rollup takes it: rows a
// fifth of a second apart across an hour's end and across midnight make separate hour rows, a
// later part of a connection adds its bytes and no connection, and a later rollup adds to the
// hour row it finds.
TEST_F(RollupTest, HourRowsSplitAtTheHourAndAtUTCMidnightAndAddUp) {
  const int hour = 60 * 60 * 1000;
  const int ten = hour / 2;  // kBase is 09:30 on 2024-05-01
  const int midnight = 14 * hour + hour / 2;
  const F mail{"Mail", "mail", "192.0.2.1", "imap.example", 993, "tcp", A::kDnsCorrelated, 10, 1};
  F part = mail;  // the rest of a connection counted before
  part.connections = 0;
  part.out = 1000;
  part.in = 2000;
  At(ten - 100);
  Batch(*store_, {mail, mail});
  At(ten + 100);
  Batch(*store_, {part, {"Zoom", "zoom", "192.0.2.9", "", 443, "udp", A::kNone, 3, 4}});
  At(ten + 200);
  EXPECT_EQ(Rollup(*store_).value(), 2);
  ASSERT_EQ(T(ten - 100), "2024-05-01T09:59:59.900Z");
  EXPECT_EQ(Hourly(*store_), (Strings{"Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T09|2|20|2",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T10|0|1000|2000",
                                      "Zoom|-|192.0.2.9|443|udp|2024-05-01T10|1|3|4"}));
  ExpectHoursMatch(*store_);

  At(midnight - 100);
  Batch(*store_, {mail});
  At(midnight + 100);
  Batch(*store_, {mail, part});
  At(midnight + 200);
  EXPECT_EQ(Rollup(*store_).value(), 1);
  // Nothing new: nothing changes.
  EXPECT_EQ(Rollup(*store_).value(), 0);
  ASSERT_EQ(T(midnight + 100), "2024-05-02T00:00:00.100Z");
  EXPECT_EQ(Hourly(*store_), (Strings{"Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T09|2|20|2",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T10|0|1000|2000",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T23|1|10|1",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-02T00|1|1010|2001",
                                      "Zoom|-|192.0.2.9|443|udp|2024-05-01T10|1|3|4"}));
  ExpectHoursMatch(*store_);

  // A later rollup adds to the hour row of its hour.
  At(midnight + 300);
  Batch(*store_, {mail});
  EXPECT_EQ(Rollup(*store_).value(), 1);
  EXPECT_EQ(Hourly(*store_)[3], "Mail|imap.example|192.0.2.1|993|tcp|2024-05-02T00|2|1020|2002");
  EXPECT_EQ(Scalar(*store_, "SELECT SUM(connections) FROM app_endpoint_hourly"), Sum(*store_));
  ExpectHoursMatch(*store_);
}

// Writers and rollups of four connections at once (as four processes would be): every raw
// row is in exactly one hour row once, whichever rollup took it.
TEST_F(RollupTest, ConcurrentWritersAndRollupsCountEachRowInOneHourOnce) {
  constexpr int kWriters = 4, kBatches = 15, kFlows = 3;
  At(0);
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(Open());
  std::vector<std::thread> writers;
  std::atomic<int> failed_rollups{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string app = "App" + std::to_string(i % 2);
      for (int b = 0; b < kBatches; ++b) {
        std::vector<F> flows;
        for (int f = 0; f < kFlows; ++f) {
          flows.push_back({app, "p", "192.0.2." + std::to_string(f + 1), "", 443, "tcp", A::kNone,
                           1, 2});
          // Half of them in the hour before, as a late batch of a capture would have them.
          flows.back().observed_at = (b + f) % 2 == 0 ? T(0) : T(-60 * 60 * 1000);
        }
        Batch(*stores[i], flows);
        if (!Rollup(*stores[i]).has_value()) ++failed_rollups;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(Rollup(*store_).has_value());
  EXPECT_EQ(failed_rollups.load(), 0);
  const int rows = kWriters * kBatches * kFlows;
  EXPECT_EQ(Scalar(*store_, "SELECT COUNT(*) FROM flow_observation"), std::to_string(rows));
  EXPECT_EQ(Scalar(*store_,
                   "SELECT SUM(connections) || '|' || SUM(bytes_out) || '|' || SUM(bytes_in) "
                   "FROM app_endpoint_hourly"),
            fmt::format("{}|{}|{}", rows, rows, 2 * rows));
  EXPECT_EQ(Rows(*store_, "SELECT DISTINCT hour FROM app_endpoint_hourly ORDER BY hour"),
            (Strings{"2024-05-01T08", "2024-05-01T09"}));
  ExpectHoursMatch(*store_);
}

TEST_F(RollupTest, PruneHourRowsRemovesOnlyOlderHours) {
  const int hour = 60 * 60 * 1000;
  const F flow{"A", "a", "192.0.2.1", "a.example", 443, "tcp", A::kNone, 5, 6};
  for (const int h : {-30, -2, -1, 0}) {
    At(h * hour);
    Batch(*store_, {flow});
  }
  ASSERT_EQ(Rollup(*store_).value(), 1);
  const Strings days = Rows(*store_, "SELECT day, observation_count FROM app_endpoint_daily");
  const std::string usage = Usage(*store_)[0];
  At(hour / 4);  // 09:45 on 2024-05-01
  const struct {
    int keep_hours;
    std::int64_t removed;
    Strings hours;
  } steps[] = {
      {336, 0, {"2024-04-30T03", "2024-05-01T07", "2024-05-01T08", "2024-05-01T09"}},
      {31, 0, {"2024-04-30T03", "2024-05-01T07", "2024-05-01T08", "2024-05-01T09"}},
      {30, 1, {"2024-05-01T07", "2024-05-01T08", "2024-05-01T09"}},
      {3, 0, {"2024-05-01T07", "2024-05-01T08", "2024-05-01T09"}},
      {2, 1, {"2024-05-01T08", "2024-05-01T09"}},
      {1, 1, {"2024-05-01T09"}},
      {1, 0, {"2024-05-01T09"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keep_hours);
    EXPECT_EQ(PruneHourRows(*store_, step.keep_hours).value(), step.removed);
    EXPECT_EQ(Rows(*store_, "SELECT hour FROM app_endpoint_hourly ORDER BY hour"), step.hours);
    EXPECT_EQ(Rows(*store_, "SELECT hour FROM app_hour_activity ORDER BY hour"), step.hours);
  }
  // Day and usage rows are another matter.
  EXPECT_EQ(Rows(*store_, "SELECT day, observation_count FROM app_endpoint_daily"), days);
  EXPECT_EQ(Usage(*store_), Strings{usage});
  for (const int bad : {0, -1}) {
    const auto r = PruneHourRows(*store_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "keep hours " + std::to_string(bad) + ": must be greater than 0");
    EXPECT_EQ(r.error().Code(), ErrorCode::kInvalidArgument);
  }
}

// A file of version 12 had no hour rows. Opening it gives the raw rows it still holds that
// were rolled up (as `watch --keep-raw` keeps them) their hour rows; the rows not rolled up yet
// get theirs from the next rollup, so every raw row is in one hour row once.
TEST_F(RollupTest, FileOfVersion12GetsHourRowsOfItsRolledUpRawRows) {
  const int hour = 60 * 60 * 1000;
  const F mail{"Mail", "mail", "192.0.2.1", "imap.example", 993, "tcp", A::kNone, 10, 1};
  At(-hour);
  Batch(*store_, {mail, mail});
  At(0);
  Batch(*store_, {mail});
  ASSERT_EQ(Rollup(*store_).value(), 1);
  // The file as version 12 left it: rolled-up raw rows kept, one raw row not rolled up yet.
  MustExec(*store_,
           "DROP TABLE app_endpoint_hourly; DROP TABLE app_hour_activity; "
           "PRAGMA user_version = 12;");
  Batch(*store_, {mail, {"Zoom", "zoom", "192.0.2.9", "", 443, "udp", A::kNone, 3, 4}});
  store_.reset();
  store_ = Open();
  EXPECT_EQ(Scalar(*store_, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(Hourly(*store_), (Strings{"Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T08|2|20|2",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T09|1|10|1"}));
  ExpectHoursMatch(*store_);
  store_ = Open();  // opening again changes nothing
  EXPECT_EQ(Hourly(*store_).size(), 2u);

  At(10);
  EXPECT_EQ(Rollup(*store_).value(), 2);
  EXPECT_EQ(Hourly(*store_), (Strings{"Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T08|2|20|2",
                                      "Mail|imap.example|192.0.2.1|993|tcp|2024-05-01T09|2|20|2",
                                      "Zoom|-|192.0.2.9|443|udp|2024-05-01T09|1|3|4"}));
  ExpectHoursMatch(*store_);
}

}  // namespace
}  // namespace vantrel::store
