#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

#include "collector/collector_testing.h"
#include "collector/pktap.h"
#include "identity/identity_testing.h"
#include "model/model_testing.h"
#include "names/names_testing.h"
#include "recorder/recorder_testing.h"
#include "store/capture_loss.h"
#include "store/store_testing.h"

namespace vantrel::recorder {
namespace {

using collector::testing::TimedRecord;
using store::testing::MustExec;
using store::testing::Rows;
using store::testing::Scalar;
using store::testing::TempDir;
using testing::NamedFlow;

// Asks a process table, as the live rules do: the system's name and executable where it knows
// the process, else the recorded ones.
class TableRules final : public identity::IdentityRules {
 public:
  explicit TableRules(identity::ProcessInfo& info) : info_(info) {}
  identity::Resolved Resolve(std::int32_t pid, std::string name, std::string path,
                             std::string) override {
    identity::LookUpProcess(info_, pid, name, path);
    return testing::ResolvedAs(std::move(name), std::move(path));
  }

 private:
  identity::ProcessInfo& info_;
};

model::DNSAnswer Answer(std::string host, std::string ip) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = model::testing::Ip(ip);
  return a;
}

// A PKTAP record of process `pid` ("comm") sending a TLS ClientHello for `name` to `ip`:443
// from local port `port`, `at` seconds after At(0).
TimedRecord Hello(double at, std::int32_t pid, std::string comm, std::string_view ip,
                  std::uint16_t port, const std::string& name) {
  using namespace collector::testing;
  return {at,
          Pktap({.pid = pid, .comm = std::move(comm), .flags = collector::kPktapFlagOut},
                Ethernet(IP("192.0.2.1", ip, 6,
                            TCP(port, 443, names::testing::ClientHelloRecordOfSize(name, 300)))))};
}

// Runs a capture of `records` into `sink` to its end.
void Capture(std::vector<TimedRecord> records, collector::Sink& sink) {
  collector::testing::MemoryCapturer capturer(std::move(records));
  StopCondition stop;
  const Status s = capturer.Run(stop, sink);
  ASSERT_TRUE(s) << s.error().Message();
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "w.db").value(); }

  // The options of a recorder over the fake clock, naming processes by their recorded names.
  RecorderOptions Options(std::size_t limit = kMaxBufferedObservations) {
    return {.new_resolver = testing::NameResolvers(),
            .host = "host-w",
            .buffer_limit = limit,
            .clock = &clock_};
  }

  // A snapshot source that counts its calls and fails while snapshot_error_ is set.
  SnapshotSource Snapshots() {
    return [this]() -> Result<std::vector<model::Connection>> {
      ++snapshots_;
      if (snapshot_error_) return Fail(MakeError("{}", *snapshot_error_));
      return std::vector<model::Connection>{};
    };
  }

  std::string Count(const char* table) {
    return Scalar(*store_, std::string("SELECT count(*) FROM ") + table);
  }
  static std::size_t Held(const Recorder& r) {
    const ObservationBuffer::Held held = r.Holding();
    return held.flows + held.answers;
  }

  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  testing::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                            std::chrono::hours(10)};
  int snapshots_ = 0;
  std::optional<std::string> snapshot_error_;
};

TEST_F(RecorderTest, CycleWritesTheBufferRollsUpAndPrunes) {
  Recorder rec(*store_, Options());
  rec.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", "www.sample.org"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.11", ""));
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(Held(rec), 0u);
  EXPECT_EQ(Count("flow_observation"), "2");
  EXPECT_EQ(
      Rows(*store_,
           "SELECT a.name, e.ip_address, COALESCE(d.fqdn, '-'), u.best_attr_rank,"
           "       u.observation_count"
           " FROM app_endpoint_usage u JOIN application a USING (app_id)"
           " JOIN endpoint e USING (endpoint_id) LEFT JOIN domain d USING (domain_id)"
           " ORDER BY e.ip_address"),
      (std::vector<std::string>{"curl|192.0.2.10|www.sample.org|5|1", "curl|192.0.2.11|-|1|1"}));
  EXPECT_EQ(Scalar(*store_, "SELECT DISTINCT collector_host FROM flow_observation"), "host-w");
  // The rows carry the recorder's clock.
  EXPECT_EQ(Scalar(*store_, "SELECT DISTINCT observed_at FROM flow_observation"),
            "2026-03-01T10:00:00.000Z");

  EXPECT_EQ(Count("app_endpoint_daily"), "2");

  // A cycle with nothing captured still rolls up and prunes: the raw rows, and the day rows
  // past --keep-days (here one of a year ago), never the usage rows.
  MustExec(*store_,
           "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, day, first_seen, last_seen) SELECT app_id, domain_id, endpoint_id, "
           "remote_port, l4_protocol, date('2026-03-01', '-365 days'), 't', 't' "
           "FROM app_endpoint_usage LIMIT 1");
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false, .keep_days = 366}));
  EXPECT_EQ(Count("app_endpoint_daily"), "3");
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = true, .keep_days = 365}));
  EXPECT_EQ(Count("flow_observation"), "0");
  EXPECT_EQ(Count("app_endpoint_daily"), "2");
  EXPECT_EQ(Count("app_endpoint_usage"), "2");
}

TEST_F(RecorderTest, FailedSnapshotLeavesTheBufferForTheNextCycle) {
  Recorder rec(*store_, Options(2));
  rec.OnFlow(NamedFlow("a", "192.0.2.10", ""));
  rec.OnFlow(NamedFlow("b", "192.0.2.11", ""));
  rec.OnFlow(NamedFlow("c", "192.0.2.12", ""));  // the buffer is full: "a" goes
  snapshot_error_ = "list sockets: boom";
  const Status s = rec.Cycle(Snapshots(), {.raw_rows = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "list sockets: boom; capture buffer full: dropped the oldest 1 observation(s)");
  EXPECT_EQ(Held(rec), 2u);
  EXPECT_EQ(Count("flow_observation"), "0");

  snapshot_error_.reset();
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));  // the drop was reported once
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a ORDER BY a.name"),
            (std::vector<std::string>{"b", "c"}));
}

TEST_F(RecorderTest, DroppedObservationsFailTheCycleAfterItsWork) {
  Recorder rec(*store_, Options(1));
  rec.OnFlow(NamedFlow("a", "192.0.2.10", ""));
  rec.OnFlow(NamedFlow("b", "192.0.2.11", ""));
  const Status s = rec.Cycle(Snapshots(), {.raw_rows = false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "capture buffer full: dropped the oldest 1 observation(s)");
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a"), std::vector<std::string>{"b"});
  EXPECT_EQ(Count("app_endpoint_usage"), "1");
}

TEST_F(RecorderTest, BatchThatCannotBeginIsKeptForTheNextCycle) {
  Recorder rec(*store_, Options());
  rec.OnFlow(NamedFlow("a", "192.0.2.10", ""));
  // The snapshot's batch is written; then another process takes the write lock past the busy
  // time-out before the capture batch begins.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "w.db").c_str(), &other), SQLITE_OK);
  const SnapshotSource lock_after_snapshot = [&]() -> Result<std::vector<model::Connection>> {
    return std::vector<model::Connection>{};
  };
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Status s = rec.Cycle(lock_after_snapshot, {.raw_rows = false});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "database is locked");
  EXPECT_EQ(Held(rec), 1u);

  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a"), std::vector<std::string>{"a"});
}

TEST_F(RecorderTest, AFailedWriteStoresNoneOfTheBatchAndKeepsIt) {
  MustExec(*store_, R"sql(
    CREATE TRIGGER refuse_flow BEFORE INSERT ON flow_observation
      WHEN NEW.endpoint_id = (SELECT endpoint_id FROM endpoint WHERE ip_address = '192.0.2.66')
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
  )sql");
  Recorder rec(*store_, Options());
  rec.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", "www.sample.org"));
  rec.OnFlow(NamedFlow("wget", "192.0.2.66", ""));
  rec.OnFlow(NamedFlow("ssh", "192.0.2.12", ""));
  const Status s = rec.Cycle(Snapshots(), {.raw_rows = false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nothing stored: refused by test");
  for (const char* table : {"application", "process", "endpoint", "domain", "domain_resolution",
                            "flow_observation", "app_endpoint_usage"}) {
    EXPECT_EQ(Count(table), "0") << table;
  }
  EXPECT_EQ(Held(rec), 4u);

  // The last cycle says what it could not store.
  const Status last = rec.LastCycle(Snapshots(), {.raw_rows = false});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(),
            "nothing stored: refused by test; not stored: 3 flow(s), 1 DNS answer(s)");

  MustExec(*store_, "DROP TRIGGER refuse_flow");
  ASSERT_TRUE(rec.LastCycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(Count("flow_observation"), "3");
  EXPECT_EQ(Held(rec), 0u);
}

TEST_F(RecorderTest, AFailedCommitKeepsTheBatchForTheNextCycle) {
  // A recording's rows carry their packets' times: the second flow to the same address
  // widens the address's span, which the batch writes as it commits, and that update fails.
  RecorderOptions options = Options();
  options.seen_time = store::SeenTime::kObserved;
  options.new_resolver = OfflineResolvers();
  Recorder rec(*store_, std::move(options));
  Capture({Hello(0, 300, "curl", "198.51.100.20", 40001, "www.sample.org"),
           Hello(2, 301, "wget", "198.51.100.20", 40002, "www.sample.org")},
          rec);
  MustExec(*store_,
           "CREATE TRIGGER refuse_span BEFORE UPDATE ON endpoint"
           " BEGIN SELECT RAISE(ABORT, 'refused at commit'); END;");
  const Status s = rec.LastCycle(Snapshots(), {.raw_rows = false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "refused at commit; not stored: 2 flow(s), 0 DNS answer(s)");
  EXPECT_EQ(Count("flow_observation"), "0");
  EXPECT_EQ(Count("endpoint"), "0");

  MustExec(*store_, "DROP TRIGGER refuse_span");
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(
      Rows(*store_, "SELECT ip_address, first_seen, last_seen FROM endpoint"),
      std::vector<std::string>{"198.51.100.20|2024-05-01T09:30:00.000Z|2024-05-01T09:30:02.000Z"});
  EXPECT_EQ(Count("flow_observation"), "2");
}

// A flow's process is resolved when the flow arrives, by the recorder's resolver: a process
// that has exited by the next cycle keeps its identity, also across a failed cycle and the
// fresh resolver cache of the next one.
TEST_F(RecorderTest, AFlowKeepsTheIdentityItsProcessHadWhenTheFlowArrived) {
  identity::FakeProcessInfo procs;
  procs.procs[300] = {.name = "firefox-bin", .exe = "/usr/lib/firefox/firefox-bin", .app_id = {}};
  procs.procs[301] = {.name = "helper-daemon", .exe = "/usr/libexec/helper-daemon", .app_id = {}};
  RecorderOptions options = Options();
  options.new_resolver = [&procs] {
    return std::make_unique<identity::Resolver>(std::make_unique<TableRules>(procs));
  };
  Recorder rec(*store_, std::move(options));
  // The fake process table forgets each process as soon as its flow has been handed over.
  struct ForgetAfterArrival final : collector::Sink {
    ForgetAfterArrival(Recorder& r, identity::FakeProcessInfo& p) : rec(r), procs(p) {}
    Recorder& rec;
    identity::FakeProcessInfo& procs;
    void OnDNS(const model::DNSAnswer& a) override { rec.OnDNS(a); }
    void OnFlow(const model::Flow& f) override {
      rec.OnFlow(f);
      procs.procs.erase(f.pid);
    }
  } forget(rec, procs);
  // Process 302 has exited before its flow arrives: it is known only by its recorded name.
  Capture({Hello(0, 300, "firefox", "198.51.100.20", 40001, "www.sample.org"),
           Hello(0.5, 301, "helper", "198.51.100.21", 40002, "api.sample.org"),
           Hello(1, 302, "gone", "198.51.100.22", 40003, "cdn.sample.org")},
          forget);
  EXPECT_TRUE(procs.procs.empty());

  snapshot_error_ = "list sockets: boom";
  ASSERT_FALSE(rec.Cycle(Snapshots(), {}));
  snapshot_error_.reset();
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(
      Rows(*store_,
           "SELECT a.name, COALESCE(a.executable_path, '-'), p.process_name, e.ip_address, d.fqdn"
           " FROM flow_observation f JOIN process p USING (process_id)"
           " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
           " JOIN domain d USING (domain_id) ORDER BY e.ip_address"),
      (std::vector<std::string>{
          "firefox-bin|/usr/lib/firefox/firefox-bin|firefox-bin|198.51.100.20|www.sample.org",
          "helper-daemon|/usr/libexec/helper-daemon|helper-daemon|198.51.100.21|api.sample.org",
          "gone|-|gone|198.51.100.22|cdn.sample.org",
      }));
}

// Over cycles on three days, the usage rows are the sums of the day rows, and both the sums of
// the raw flow rows.
TEST_F(RecorderTest, UsageRowsAreTheSumsOfTheDayRowsAfterSeveralCycles) {
  Recorder rec(*store_, Options());
  const struct {
    std::vector<TimedRecord> records;
  } days[] = {
      {{Hello(0, 300, "curl", "198.51.100.20", 40001, "www.sample.org"),
        Hello(1, 300, "curl", "198.51.100.21", 40002, "api.sample.org")}},
      {{Hello(0, 300, "curl", "198.51.100.20", 40003, "www.sample.org"),
        // A second curl process: one more observation of the same destination.
        Hello(1, 302, "curl", "198.51.100.20", 40004, "www.sample.org"),
        Hello(2, 301, "wget", "198.51.100.22", 40005, "cdn.sample.org")}},
      {{Hello(0, 301, "wget", "198.51.100.22", 40006, "cdn.sample.org"),
        Hello(1, 300, "curl", "198.51.100.21", 40007, "api.sample.org")}},
  };
  for (const auto& day : days) {
    Capture(day.records, rec);
    ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
    // A cycle in the afternoon of the same day, with nothing new.
    clock_.Advance(std::chrono::hours(6));
    ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
    clock_.Advance(std::chrono::hours(18));
  }
  constexpr const char* kKey =
      " a.app_id = u.app_id AND a.endpoint_id = u.endpoint_id"
      " AND COALESCE(a.domain_id, 0) = COALESCE(u.domain_id, 0)"
      " AND a.remote_port = u.remote_port AND a.l4_protocol = u.l4_protocol";
  // Each usage row beside the sums of its day rows and of its raw rows.
  const std::string sums =
      std::string(
          "SELECT app.name, e.ip_address, u.observation_count, u.total_bytes_out,"
          " u.total_bytes_in, u.first_seen, u.last_seen,"
          " (SELECT count(*) || '/' || sum(a.observation_count) || '/' || sum(a.bytes_out)"
          "    || '/' || sum(a.bytes_in) || '/' || max(a.last_seen)"
          "  FROM app_endpoint_daily a WHERE") +
      kKey +
      "),"
      " (SELECT sum(a.connections) || '/' || sum(a.bytes_out) || '/' || sum(a.bytes_in)"
      "    || '/' || min(COALESCE(a.first_at, a.observed_at)) || '/' || max(a.observed_at)"
      "  FROM flow_observation a JOIN process p USING (process_id) WHERE p.app_id = u.app_id"
      "  AND a.endpoint_id = u.endpoint_id AND COALESCE(a.domain_id, 0) = COALESCE(u.domain_id, 0)"
      "  AND a.remote_port = u.remote_port AND a.l4_protocol = u.l4_protocol)"
      " FROM app_endpoint_usage u JOIN application app USING (app_id)"
      " JOIN endpoint e USING (endpoint_id) ORDER BY e.ip_address";
  const std::vector<std::string> rows = Rows(*store_, sums);
  ASSERT_EQ(rows.size(), 3u);
  for (const std::string& row : rows) {
    // name|ip|count|out|in|first|last|days/count/out/in/last|connections/out/in/first/last
    // (a day row begins no earlier than its own day, so only the raw rows tell the first packet)
    std::vector<std::string> f;
    for (std::size_t at = 0, bar; at <= row.size(); at = bar + 1) {
      bar = row.find('|', at);
      if (bar == std::string::npos) bar = row.size();
      f.push_back(row.substr(at, bar - at));
    }
    ASSERT_EQ(f.size(), 9u) << row;
    EXPECT_EQ(f[7].substr(f[7].find('/') + 1), f[2] + "/" + f[3] + "/" + f[4] + "/" + f[6]) << row;
    EXPECT_EQ(f[8], f[2] + "/" + f[3] + "/" + f[4] + "/" + f[5] + "/" + f[6]) << row;
  }
  // Which days each destination was seen on, and how often in all.
  EXPECT_EQ(
      Rows(*store_,
           "SELECT app.name, e.ip_address, group_concat(d.day || ':' || d.observation_count, ' ')"
           " FROM (SELECT * FROM app_endpoint_daily ORDER BY day) d"
           " JOIN application app USING (app_id) JOIN endpoint e USING (endpoint_id)"
           " GROUP BY d.app_id, d.endpoint_id ORDER BY e.ip_address"),
      (std::vector<std::string>{
          "curl|198.51.100.20|2026-03-01:1 2026-03-02:2",
          "curl|198.51.100.21|2026-03-01:1 2026-03-03:1",
          "wget|198.51.100.22|2026-03-02:1 2026-03-03:1",
      }));
}

TEST_F(RecorderTest, CommitAllStoresTheCaptureWholeOrNotAtAll) {
  {
    Recorder rec(*store_, Options(2));
    rec.OnFlow(NamedFlow("a", "192.0.2.10", ""));
    rec.OnFlow(NamedFlow("b", "192.0.2.11", ""));
    rec.OnDNS(Answer("www.sample.org", "192.0.2.10"));  // the buffer is full: "a" goes
    const auto done = rec.CommitAll();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(),
              "nothing stored: capture buffer full: dropped the oldest 1 observation(s)");
    EXPECT_EQ(Count("application"), "0");
  }
  Recorder rec(*store_, Options());
  rec.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  rec.OnDNS(Answer("www.sample.org", "192.0.2.11"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", "www.sample.org"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.12", ""));
  EXPECT_EQ(rec.FlowsArrived(), 2u);
  EXPECT_EQ(rec.AnswersArrived(), 2u);
  // The run's lookups are the answers of its processes, under the name its flows carry.
  rec.OnDNS([] {
    model::DNSAnswer a = Answer("api.sample.org", "192.0.2.13");
    a.pid = NamedFlow("curl", "", "").pid;
    return a;
  }());
  store::RunRecord run{.command = "curl x", .started_at = "s", .ended_at = "e", .exit_status = 0};
  const auto done = rec.CommitAll(&run);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->rollup);
  EXPECT_EQ(done->flows, 2);
  EXPECT_EQ(done->answers, 3);
  EXPECT_GT(run.id, 0);
  EXPECT_EQ(run.host, "host-w");
  EXPECT_EQ(run.lookups, (std::vector<store::ObservedLookup>{
                             {"curl", "api.sample.org", model::testing::Ip("192.0.2.13")}}));
  EXPECT_EQ(Count("app_endpoint_usage"), "2");
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM flow_observation WHERE run_id = " +
                                std::to_string(run.id)),
            "2");
}

// A flow of `process` to `ip`:443 named `domain`, observed at `observed` (the fake clock's time),
// standing for `connections` connections begun at `first` (unset: none recorded).
model::Flow Part(std::string process, std::string ip, std::string domain, std::int64_t connections,
                 model::TimePoint first, model::TimePoint observed, std::int64_t bytes_out) {
  model::Flow f = NamedFlow(std::move(process), std::move(ip), std::move(domain));
  f.connections = connections;
  f.first_at = first;
  f.observed_at = observed;
  f.bytes_out = bytes_out;
  return f;
}

// The summary tables hold the sums of the usage and day rows, and each usage row the sums of
// its raw rows' connections and bytes.
void ExpectSumsHold(store::Store& s) {
  EXPECT_EQ(Rows(s, "SELECT * FROM app_usage_totals ORDER BY app_id"),
            Rows(s,
                 "SELECT app_id, COUNT(*), SUM(observation_count), SUM(total_bytes_out), "
                 "SUM(total_bytes_in) FROM app_endpoint_usage GROUP BY app_id ORDER BY app_id"));
  EXPECT_EQ(Rows(s, "SELECT * FROM app_day_activity ORDER BY day, app_id"),
            Rows(s,
                 "SELECT day, app_id, COUNT(*), SUM(observation_count), SUM(bytes_out), "
                 "SUM(bytes_in) FROM app_endpoint_daily GROUP BY day, app_id "
                 "ORDER BY day, app_id"));
  EXPECT_EQ(Rows(s,
                 "SELECT u.usage_id, u.observation_count, u.total_bytes_out "
                 "FROM app_endpoint_usage u ORDER BY u.usage_id"),
            Rows(s,
                 "SELECT u.usage_id, SUM(f.connections), SUM(f.bytes_out) "
                 "FROM app_endpoint_usage u JOIN process p ON p.app_id = u.app_id "
                 "JOIN flow_observation f ON f.process_id = p.process_id "
                 "AND f.endpoint_id = u.endpoint_id AND f.domain_id IS u.domain_id "
                 "AND f.remote_port = u.remote_port AND f.l4_protocol = u.l4_protocol "
                 "GROUP BY u.usage_id ORDER BY u.usage_id"));
}

// Live (rows at the batch's time) and replayed (rows at the packets' times) alike: a
// connection handed over in parts over several cycles, one crossing midnight, counts once and
// is first seen at its first packet; a flow without a first packet is first seen when stored.
TEST_F(RecorderTest, ConnectionsAndFirstPacketsReachUsageAndDayRows) {
  for (const store::SeenTime seen_time : {store::SeenTime::kBatch, store::SeenTime::kObserved}) {
    SCOPED_TRACE(seen_time == store::SeenTime::kBatch ? "live" : "replay");
    TempDir tmp;
    store_ = store::Store::Open(tmp / "c.db").value();
    testing::FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                             std::chrono::hours(23) + std::chrono::minutes(50));
    RecorderOptions options = Options();
    options.clock = &clock;
    options.seen_time = seen_time;
    Recorder rec(*store_, std::move(options));
    const model::TimePoint start = clock.Now();
    using std::chrono::minutes;
    // 23:50: the first part of a connection begun at 23:45, and a flow with no first packet.
    rec.OnFlow(Part("curl", "192.0.2.10", "www.sample.org", 1, start - minutes(5), start, 100));
    rec.OnFlow(Part("curl", "192.0.2.11", "", 1, {}, start, 7));
    ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
    // 23:55: its next part, and a second connection to the same place begun at 23:52.
    clock.Advance(minutes(5));
    rec.OnFlow(Part("curl", "192.0.2.10", "www.sample.org", 0, start, clock.Now(), 50));
    rec.OnFlow(Part("curl", "192.0.2.10", "www.sample.org", 1, start + minutes(2), clock.Now(), 1));
    ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
    // 00:05: the first connection's last part, past midnight.
    clock.Advance(minutes(10));
    rec.OnFlow(
        Part("curl", "192.0.2.10", "www.sample.org", 0, start + minutes(5), clock.Now(), 20));
    ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));

    EXPECT_EQ(Rows(*store_,
                   "SELECT e.ip_address, u.observation_count, u.first_seen, u.last_seen, "
                   "u.total_bytes_out FROM app_endpoint_usage u JOIN endpoint e "
                   "USING (endpoint_id) ORDER BY e.ip_address"),
              (std::vector<std::string>{
                  "192.0.2.10|2|2026-03-01T23:45:00.000Z|2026-03-02T00:05:00.000Z|171",
                  "192.0.2.11|1|2026-03-01T23:50:00.000Z|2026-03-01T23:50:00.000Z|7",
              }));
    EXPECT_EQ(Rows(*store_,
                   "SELECT e.ip_address, d.day, d.observation_count, d.first_seen, d.last_seen, "
                   "d.bytes_out FROM app_endpoint_daily d JOIN endpoint e USING (endpoint_id) "
                   "ORDER BY e.ip_address, d.day"),
              (std::vector<std::string>{
                  "192.0.2.10|2026-03-01|2|2026-03-01T23:45:00.000Z|2026-03-01T23:55:00.000Z|151",
                  "192.0.2.10|2026-03-02|0|2026-03-02T00:00:00.000Z|2026-03-02T00:05:00.000Z|20",
                  "192.0.2.11|2026-03-01|1|2026-03-01T23:50:00.000Z|2026-03-01T23:50:00.000Z|7",
              }));
    ExpectSumsHold(*store_);
  }
}

// The losses a capturer reports are stored with the batch of the cycle they fell in, as one
// span from the cycle before; a cycle whose batch fails leaves them to the next, over the
// longer span; the report's and the dashboard's reader finds the spans of a window.
TEST_F(RecorderTest, LossesMarkTheirCycleAndAreReadBack) {
  Recorder rec(*store_, Options());
  using std::chrono::minutes;
  constexpr const char* kSpans =
      "SELECT started_at, ended_at, ring, connections, sockets, pcap, collector_host "
      "FROM capture_loss ORDER BY loss_id";
  // 10:00 to 10:05: libpcap dropped 5 packets; nothing else was captured.
  rec.OnLosses({.pcap = 5});
  EXPECT_EQ(rec.Losses(), (model::CaptureLosses{.pcap = 5}));
  clock_.Advance(minutes(5));
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(rec.LastCycleLoss().lost, (model::CaptureLosses{.pcap = 5}));
  EXPECT_EQ(store::LossLine(rec.LastCycleLoss().lost, rec.LastCycleLoss().started_at,
                            rec.LastCycleLoss().ended_at),
            "capture lost 5 packet(s) dropped by libpcap between 2026-03-01T10:00:00.000Z and "
            "2026-03-01T10:05:00.000Z: counts are incomplete");
  // 10:05 to 10:10: the same figures again: nothing new was lost.
  rec.OnLosses({.pcap = 5});
  clock_.Advance(minutes(5));
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(rec.LastCycleLoss().lost.Total(), 0u);
  EXPECT_EQ(Rows(*store_, kSpans),
            (std::vector<std::string>{
                "2026-03-01T10:00:00.000Z|2026-03-01T10:05:00.000Z|0|0|0|5|host-w"}));

  // 10:10 to 10:15: the ring buffer and the maps overflowed, but the batch fails, flow and all.
  rec.OnLosses({.ring = 3, .connections = 2, .sockets = 1, .pcap = 6});
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", ""));
  MustExec(*store_,
           "CREATE TRIGGER refuse_loss BEFORE INSERT ON capture_loss"
           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  clock_.Advance(minutes(5));
  const Status failed = rec.Cycle(Snapshots(), {.raw_rows = false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "record capture losses: refused by test");
  EXPECT_EQ(rec.LastCycleLoss().lost.Total(), 0u);
  EXPECT_EQ(Count("flow_observation"), "0");
  EXPECT_EQ(Held(rec), 1u);
  // 10:20: the next cycle stores them with the flow, from 10:10.
  MustExec(*store_, "DROP TRIGGER refuse_loss");
  clock_.Advance(minutes(5));
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(Count("flow_observation"), "1");
  EXPECT_EQ(Rows(*store_, kSpans),
            (std::vector<std::string>{
                "2026-03-01T10:00:00.000Z|2026-03-01T10:05:00.000Z|0|0|0|5|host-w",
                "2026-03-01T10:10:00.000Z|2026-03-01T10:20:00.000Z|3|2|1|1|host-w"}));

  // A capture begun again counts from 0: what it reports is all new.
  rec.OnLosses({.ring = 1});
  clock_.Advance(minutes(5));
  ASSERT_TRUE(rec.Cycle(Snapshots(), {.raw_rows = false}));
  EXPECT_EQ(rec.LastCycleLoss().lost, (model::CaptureLosses{.ring = 1}));

  // The spans that overlap a window, taken together.
  const struct {
    const char* name;
    std::string from, to;
    std::string line;
  } windows[] = {
      {"everything", "", "",
       "capture lost 6 packet(s) dropped by libpcap, 4 kernel event(s) (ring buffer full), "
       "2 connection(s) (connection map full), 1 socket owner(s) (socket map full) between "
       "2026-03-01T10:00:00.000Z and 2026-03-01T10:25:00.000Z: counts are incomplete"},
      {"from the end of the first span on", "2026-03-01T10:05:00.000Z", "",
       "capture lost 6 packet(s) dropped by libpcap, 4 kernel event(s) (ring buffer full), "
       "2 connection(s) (connection map full), 1 socket owner(s) (socket map full) between "
       "2026-03-01T10:00:00.000Z and 2026-03-01T10:25:00.000Z: counts are incomplete"},
      {"after the first span", "2026-03-01T10:05:00.001Z", "",
       "capture lost 1 packet(s) dropped by libpcap, 4 kernel event(s) (ring buffer full), "
       "2 connection(s) (connection map full), 1 socket owner(s) (socket map full) between "
       "2026-03-01T10:10:00.000Z and 2026-03-01T10:25:00.000Z: counts are incomplete"},
      {"between the spans", "2026-03-01T10:06:00.000Z", "2026-03-01T10:09:00.000Z", ""},
      {"after every span", "2026-03-01T10:25:00.001Z", "", ""},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const auto summary = store::ReadCaptureLosses(*store_, w.from, w.to);
    ASSERT_TRUE(summary) << summary.error().Message();
    EXPECT_EQ(summary->spans > 0, !w.line.empty());
    EXPECT_EQ(store::LossLine(*summary), w.line);
  }
}

// A capture's losses are stored with its one batch, over the whole capture.
TEST_F(RecorderTest, CommitAllStoresTheCapturesLosses) {
  Recorder rec(*store_, Options());
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", ""));
  rec.OnLosses({.sockets = 4});
  clock_.Advance(std::chrono::seconds(30));
  const auto done = rec.CommitAll();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->loss.lost, (model::CaptureLosses{.sockets = 4}));
  EXPECT_EQ(Rows(*store_, "SELECT started_at, ended_at, sockets FROM capture_loss"),
            std::vector<std::string>{"2026-03-01T10:00:00.000Z|2026-03-01T10:00:30.000Z|4"});
}


// ---- Overlapped: a capture stored on the store thread while it runs. ----

// Waits (a few seconds at most) until `sql` reads `want`.
bool Eventually(store::Store& s, const std::string& sql, const std::string& want) {
  for (int i = 0; i < 500; ++i) {
    if (Scalar(s, sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RecorderTest, OverlappedCaptureIsStoredInWholeBatchesWhileItRuns) {
  RecorderOptions options = Options();
  options.overlap_batch = 2;
  Recorder rec(*store_, options);
  rec.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.10", "www.sample.org"));
  // The first batch is stored and rolled up before the capture ends.
  EXPECT_TRUE(Eventually(*store_, "SELECT count(*) FROM app_endpoint_usage", "1"));
  rec.OnFlow(NamedFlow("curl", "192.0.2.11", ""));
  rec.OnFlow(NamedFlow("wget", "192.0.2.12", ""));
  rec.OnFlow(NamedFlow("wget", "192.0.2.13", ""));  // held until CommitAll
  EXPECT_EQ(Held(rec), 1u);
  const auto done = rec.CommitAll();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->rollup);
  EXPECT_EQ(done->flows, 4);
  EXPECT_EQ(done->answers, 1);
  EXPECT_EQ(Held(rec), 0u);
  EXPECT_EQ(Count("app_endpoint_usage"), "4");
  EXPECT_EQ(Rows(*store_, "SELECT d.fqdn, e.ip_address, r.source FROM domain_resolution r "
                          "JOIN domain d USING (domain_id) JOIN endpoint e USING (endpoint_id) "
                          "ORDER BY r.source"),
            (std::vector<std::string>{"www.sample.org|192.0.2.10|dns_sniff",
                                      "www.sample.org|192.0.2.10|sni"}));
  ExpectSumsHold(*store_);
  // A run needs all of its capture in one batch.
  store::RunRecord run;
  const auto refused = rec.CommitAll(&run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "a run is stored in one batch");
}

// A batch that cannot be stored ends the capture (the recorder asks it to stop) and fails the
// commit with what is stored and what is not; the batches before it stay, whole. When the
// first batch fails, nothing is stored and the error reads as a one-batch capture's.
TEST_F(RecorderTest, AFailedOverlappedBatchStopsTheCaptureAndFailsItsCommit) {
  struct Case {
    std::string refused_ip;
    std::string message;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"192.0.2.12",
       "batch 2 not stored: refused by test; stored before it: 2 flow(s), 0 DNS answer(s) in 1 "
       "batch(es); not stored: 3 flow(s), 0 DNS answer(s)",
       "2"},
      {"192.0.2.10", "nothing stored: refused by test", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused_ip);
    TempDir tmp;
    store_ = store::Store::Open(tmp / "f.db").value();
    const std::string trigger =
        "CREATE TRIGGER refuse_flow BEFORE INSERT ON flow_observation "
        "WHEN NEW.endpoint_id = (SELECT endpoint_id FROM endpoint WHERE ip_address = '" +
        c.refused_ip + "') BEGIN SELECT RAISE(ABORT, 'refused by test'); END;";
    MustExec(*store_, trigger.c_str());
    StopCondition stop;
    RecorderOptions options = Options();
    options.overlap_batch = 2;
    options.on_store_failure = [&stop] { stop.Stop(); };
    Recorder rec(*store_, options);
    rec.OnFlow(NamedFlow("curl", "192.0.2.10", ""));
    rec.OnFlow(NamedFlow("curl", "192.0.2.11", ""));
    // The second batch is handed over once the first is done with: two batches, not one.
    for (int i = 0; i < 500 && !stop.Stopped() && Count("flow_observation") != "2"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rec.OnFlow(NamedFlow("curl", "192.0.2.12", ""));
    rec.OnFlow(NamedFlow("curl", "192.0.2.13", ""));
    EXPECT_TRUE(stop.WaitFor(std::chrono::seconds(5)));
    // Arriving after the failure, it is counted, not stored, and the capture does not wait.
    rec.OnFlow(NamedFlow("curl", "192.0.2.14", ""));
    const auto done = rec.CommitAll();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.message);
    EXPECT_EQ(Count("flow_observation"), c.stored);
    EXPECT_EQ(Count("app_endpoint_usage"), c.stored);
  }
}

// Stopped midway (Ctrl-C), an overlapped replay stores everything it read: the batches handed
// over, and the flows its end flushed out of the flow table.
TEST_F(RecorderTest, AStoppedOverlappedCaptureStoresEverythingItRead) {
  // Forwards to the recorder and stops the capture at the given DNS answer.
  class StoppingSink final : public collector::Sink {
   public:
    StoppingSink(Recorder& rec, StopCondition& stop, int stop_at)
        : rec_(rec), stop_(stop), stop_at_(stop_at) {}
    void OnDNS(const model::DNSAnswer& a) override {
      rec_.OnDNS(a);
      if (++answers_ == stop_at_) stop_.Stop();
    }
    void OnFlow(const model::Flow& f) override { rec_.OnFlow(f); }

   private:
    Recorder& rec_;
    StopCondition& stop_;
    const int stop_at_;
    int answers_ = 0;
  };
  using namespace collector::testing;
  std::vector<TimedRecord> records;
  for (int i = 0; i < 40; ++i) {
    const std::string ip = "192.0.2." + std::to_string(10 + i);
    const std::string name = "h" + std::to_string(i) + ".sample.org";
    records.push_back({i * 1.0, Pktap({.pid = 50 + i, .comm = "curl", .flags = 0},
                                      Ethernet(IP("192.0.2.1", "192.0.2.100", 17,
                                                  UDP(53, 40000,
                                                      DNSResponse(name, {{.name = "",
                                                                          .type = 1,
                                                                          .ttl = 300,
                                                                          .data = Addr(ip)}})))))});
    records.push_back(Hello(i * 1.0 + 0.5, 50 + i, "curl", ip, 40001, name));
  }
  RecorderOptions options = Options();
  options.overlap_batch = 4;
  Recorder rec(*store_, options);
  StopCondition stop;
  StoppingSink sink(rec, stop, 30);
  MemoryCapturer capturer(std::move(records));
  ASSERT_TRUE(capturer.Run(stop, sink));
  const auto done = rec.CommitAll();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_GE(done->answers, 30);
  EXPECT_LT(done->answers, 40);
  EXPECT_EQ(static_cast<std::uint64_t>(done->flows), rec.FlowsArrived());
  EXPECT_EQ(static_cast<std::uint64_t>(done->answers), rec.AnswersArrived());
  EXPECT_EQ(Count("flow_observation"), std::to_string(done->flows));
  EXPECT_EQ(Scalar(*store_, "SELECT sum(observation_count) FROM app_endpoint_usage"),
            std::to_string(done->flows));
}

}  // namespace
}  // namespace vantrel::recorder
