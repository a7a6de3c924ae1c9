/*
 * Runs whole collection cycles against a SQLite file in a temporary directory and checks the
 * tables, the sink and the error text afterwards. The machine is replaced by hooks: a snapshot
 * that writes no rows and a resolver that takes the application from the process name, so the rows
 * seen come from what a test puts in the sink. A typical test fills a DaemonSink, calls
 * PersistTick, then queries the store. The notice test calls AnnounceNewPairs after each cycle,
 * and the last tests go through the command line instead.
 */
#include "cli/watch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "cli/root.h"
#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

using store::testing::MustExec;
using store::testing::Rows;
using store::testing::Scalar;
using store::testing::TempDir;

// Names the application after the process, whatever the PID, so a test can tell from an
// application row which flow made it.
class NameRules final : public identity::IdentityRules {
 public:
  identity::Resolved Resolve(std::int32_t, std::string name, std::string) override {
    identity::Resolved r;
    // Copied here because the last use of name, two lines on, moves it away.
    r.app.name = name;
    r.app.platform = "linux";
    r.process_name = std::move(name);
    return r;
  }
};

// Builds a TCP flow to port 443. The PID comes from the name's hash and lies in 1 to 30000, so it
// is never 0 and is the same for each flow of one name within a run. It must be computed before
// process is moved from.
model::Flow Flow(std::string process, std::string ip, std::string domain) {
  model::Flow f;
  // One process per name: the resolver answers a PID once.
  f.pid = static_cast<std::int32_t>(std::hash<std::string>()(process) % 30000) + 1;
  f.process_name = std::move(process);
  f.remote_ip = std::move(ip);
  f.remote_port = 443;
  f.proto = "tcp";
  f.domain = std::move(domain);
  // Tests f.domain, not domain, which has been moved from by now. An empty domain means the flow
  // has no attribution.
  f.attribution = f.domain.empty() ? model::Attribution::kNone : model::Attribution::kDirectSni;
  return f;
}

model::DNSAnswer Answer(std::string host, std::string ip) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = std::move(ip);
  return a;
}

// store_ is declared after tmp_ and so is destroyed before it: the database goes before the
// directory object that holds its path.
class PersistTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::Store::Open(tmp_ / "w.db").value();
    // Reads snapshot_error_ at each call, so a test can switch the failure on and off between
    // cycles. The call is counted before it may fail.
    hooks_.snapshot = [this](store::Store&) -> Result<int> {
      ++snapshots_;
      if (snapshot_error_) return Fail(MakeError("{}", *snapshot_error_));
      return 0;
    };
    hooks_.new_resolver = [] {
      return std::make_unique<identity::Resolver>(std::make_unique<NameRules>());
    };
    hooks_.host = "host-w";
  }

  // Gives the count as text, which is why the tests compare it with strings such as "2".
  std::string Count(const char* table) {
    return Scalar(*store_, std::string("SELECT count(*) FROM ") + table);
  }

  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  CycleHooks hooks_;
  int snapshots_ = 0;
  std::optional<std::string> snapshot_error_;
};

TEST_F(PersistTickTest, WritesTheBufferRollsUpAndPrunes) {
  DaemonSink sink;
  sink.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  sink.OnFlow(Flow("curl", "192.0.2.10", "www.sample.org"));
  sink.OnFlow(Flow("curl", "192.0.2.11", ""));
  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = false}, hooks_));
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(Count("flow_observation"), "2");
  // The second flow has no domain, so the LEFT JOIN is needed to keep its row, and COALESCE shows
  // the missing name as "-".
  EXPECT_EQ(Rows(*store_,
                 "SELECT a.name, e.ip_address, COALESCE(d.fqdn, '-'), u.best_attr_rank,"
                 "       u.observation_count"
                 " FROM app_endpoint_usage u JOIN application a USING (app_id)"
                 " JOIN endpoint e USING (endpoint_id) LEFT JOIN domain d USING (domain_id)"
                 " ORDER BY e.ip_address"),
            (std::vector<std::string>{"curl|192.0.2.10|www.sample.org|5|1",
                                      "curl|192.0.2.11|-|1|1"}));
  EXPECT_EQ(Scalar(*store_, "SELECT DISTINCT collector_host FROM flow_observation"), "host-w");

  EXPECT_EQ(Count("app_endpoint_daily"), "2");

  // A cycle with nothing captured still rolls up and prunes: the raw rows, and the day rows
  // past --keep-days (here one of a year ago), never the usage rows.
  MustExec(*store_,
           "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, day, first_seen, last_seen) SELECT app_id, domain_id, endpoint_id, "
           "remote_port, l4_protocol, date('now', '-365 days'), 't', 't' "
           "FROM app_endpoint_usage LIMIT 1");
  // The added row is 365 days old. Keeping 366 days leaves it, giving 2 + 1 = 3 day rows; keeping
  // 365 in the next cycle removes it and gives 2 again. The default of 400 would keep it both
  // times.
  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = false, .keep_days = 366}, hooks_));
  EXPECT_EQ(Count("app_endpoint_daily"), "3");
  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = true, .keep_days = 365}, hooks_));
  EXPECT_EQ(Count("flow_observation"), "0");
  EXPECT_EQ(Count("app_endpoint_daily"), "2");
  EXPECT_EQ(Count("app_endpoint_usage"), "2");
}

// The sink holds two observations, so the third flow pushes out the first. The failed snapshot
// ends the cycle before the sink is drained, and the drop count is added to the snapshot's own
// error.
TEST_F(PersistTickTest, FailedSnapshotLeavesTheBufferForTheNextCycle) {
  DaemonSink sink(2);
  sink.OnFlow(Flow("a", "192.0.2.10", ""));
  sink.OnFlow(Flow("b", "192.0.2.11", ""));
  sink.OnFlow(Flow("c", "192.0.2.12", ""));  // the buffer is full: "a" goes
  snapshot_error_ = "list sockets: boom";
  const Status s = PersistTick(*store_, sink, {.raw_rows = true}, hooks_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "list sockets: boom; capture buffer full: dropped the oldest 1 observation(s)");
  EXPECT_EQ(sink.size(), 2u);
  EXPECT_EQ(Count("flow_observation"), "0");

  snapshot_error_.reset();
  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = false}, hooks_));  // the drop was reported once
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a ORDER BY a.name"),
            (std::vector<std::string>{"b", "c"}));
}

// An error from PersistTick does not mean that nothing was stored: here "b" is written and rolled
// up, and the cycle still fails to report the loss of "a".
TEST_F(PersistTickTest, DroppedObservationsFailTheCycleAfterItsWork) {
  DaemonSink sink(1);
  sink.OnFlow(Flow("a", "192.0.2.10", ""));
  sink.OnFlow(Flow("b", "192.0.2.11", ""));
  const Status s = PersistTick(*store_, sink, {.raw_rows = false}, hooks_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "capture buffer full: dropped the oldest 1 observation(s)");
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a"), std::vector<std::string>{"b"});
  EXPECT_EQ(Count("app_endpoint_usage"), "1");
}

TEST_F(PersistTickTest, BatchThatCannotBeginIsKeptForTheNextCycle) {
  DaemonSink sink;
  sink.OnFlow(Flow("a", "192.0.2.10", ""));
  // Another process holds the write lock past the busy time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "w.db").c_str(), &other), SQLITE_OK);
  // Takes the write lock at once, without writing anything. The snapshot hook does not touch the
  // store, so the batch is the first to need the lock.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Status s = PersistTick(*store_, sink, {.raw_rows = false}, hooks_);
  // Released before the assertions, since a failing ASSERT returns from the test and would leave
  // the lock held.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(s);
  // No "nothing stored:" in front: that prefix belongs to a failed write, and this batch never
  // began.
  EXPECT_EQ(s.error().Message(), "database is locked");
  EXPECT_EQ(sink.size(), 1u);

  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = false}, hooks_));
  EXPECT_EQ(Rows(*store_, "SELECT a.name FROM application a"), std::vector<std::string>{"a"});
}

TEST_F(PersistTickTest, AFailedWriteStoresNoneOfTheBatchAndKeepsIt) {
  MustExec(*store_, R"sql(
    CREATE TRIGGER refuse_flow BEFORE INSERT ON flow_observation
      WHEN NEW.endpoint_id = (SELECT endpoint_id FROM endpoint WHERE ip_address = '192.0.2.66')
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
  )sql");
  DaemonSink sink;
  sink.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  sink.OnFlow(Flow("curl", "192.0.2.10", "www.sample.org"));
  sink.OnFlow(Flow("wget", "192.0.2.66", ""));
  sink.OnFlow(Flow("ssh", "192.0.2.12", ""));
  const Status s = PersistTick(*store_, sink, {.raw_rows = false}, hooks_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nothing stored: refused by test");
  for (const char* table : {"application", "process", "endpoint", "domain", "domain_resolution",
                            "flow_observation", "app_endpoint_usage"}) {
    EXPECT_EQ(Count(table), "0") << table;
  }
  // One DNS answer and three flows, the refused one included, are back in the sink.
  EXPECT_EQ(sink.size(), 4u);

  MustExec(*store_, "DROP TRIGGER refuse_flow");
  ASSERT_TRUE(PersistTick(*store_, sink, {.raw_rows = false}, hooks_));
  // The DNS answer makes no flow row, so four observations give three.
  EXPECT_EQ(Count("flow_observation"), "3");
  EXPECT_EQ(sink.size(), 0u);
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the program's entry point in this process, with the program name put in front as argv[0]
// and both output streams captured. The pointers in args must stay valid until it returns.
Outcome RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  std::ostringstream out, err;
  const int code = Execute(static_cast<int>(args.size()), args.data(), out, err);
  return {code, out.str(), err.str()};
}

// The first look at a file learns what it holds without a word; later cycles announce each new
// application and registrable domain once, also after the program starts again.
TEST_F(PersistTickTest, NoticesFollowASilentFirstCycleAndComeOnceAcrossRestarts) {
  std::string said;
  const auto say = [&said](std::string_view line) { said += line; };
  DaemonSink sink;
  sink.OnFlow(Flow("curl", "192.0.2.10", "www.sample.org"));
  // Default pruning deletes the raw flow rows in this cycle, so the notices that follow cannot
  // depend on them.
  ASSERT_TRUE(PersistTick(*store_, sink, {}, hooks_).has_value());
  AnnounceNewPairs(*store_, NotifyMode::kNew, say);
  EXPECT_EQ(said, "");

  sink.OnFlow(Flow("curl", "192.0.2.11", "cdn.sample.org"));  // a domain curl already used
  sink.OnFlow(Flow("curl", "2001:db8::7", "api.other.example"));
  sink.OnFlow(Flow("evil\x1b[2Jtool", "192.0.2.12", "x\x07.sample.org"));
  ASSERT_TRUE(PersistTick(*store_, sink, {}, hooks_).has_value());
  AnnounceNewPairs(*store_, NotifyMode::kNew, say);
  // Three flows give two lines, because cdn.sample.org falls under sample.org, which curl already
  // has. The escape byte in the process name appears as the text \x1b, and the control byte in the
  // host name is gone with its subdomain.
  EXPECT_EQ(
      said,
      "new destination: curl \u2192 other.example (direct_sni, [2001:db8::7]:443/tcp)\n"
      "new destination: evil\\x1b[2Jtool \u2192 sample.org (direct_sni, 192.0.2.12:443/tcp)\n");

  // Closes the old store first; assigning directly would open the second one while the first was
  // still open.
  store_.reset();
  store_ = store::Store::Open(tmp_ / "w.db").value();
  said.clear();
  sink.OnFlow(Flow("curl", "192.0.2.13", "www.other.example"));
  ASSERT_TRUE(PersistTick(*store_, sink, {}, hooks_).has_value());
  // With kAll even a first look would speak, so silence here proves that the pair of curl and
  // other.example was remembered in the file. With kNew, a forgotten state would look the same as
  // a remembered one.
  AnnounceNewPairs(*store_, NotifyMode::kAll, say);
  EXPECT_EQ(said, "");
}

// Each case must end with exit code 1, one exact line on the error stream and nothing on standard
// output. A negative value such as "-5s" is read as the flag's value, not as another flag.
TEST(WatchCommandTest, BadDurationsAreOneLineErrors) {
  TempDir tmp;
  const std::string db = tmp / "flags.db";
  const struct {
    std::vector<const char*> args;
    std::string err;
  } cases[] = {
      {{"watch", "--interval", "0s"},
       "vantrel: invalid argument \"0s\" for \"--interval\" flag: must be greater than 0\n"},
      {{"watch", "--interval", "-5s"},
       "vantrel: invalid argument \"-5s\" for \"--interval\" flag: must be greater than 0\n"},
      {{"watch", "--interval", "5"},
       "vantrel: invalid argument \"5\" for \"--interval\" flag: missing unit in duration \"5\"\n"},
      {{"watch", "--keep-days", "0"},
       "vantrel: invalid argument \"0\" for \"--keep-days\" flag: must be greater than 0\n"},
      {{"watch", "--keep-days", "-3"},
       "vantrel: invalid argument \"-3\" for \"--keep-days\" flag: must be greater than 0\n"},
      {{"watch", "--keep-days", "7d"},
       "vantrel: invalid argument \"7d\" for \"--keep-days\" flag: not a whole number of days\n"},
      {{"watch", "--notify=some"},
       "vantrel: invalid argument \"some\" for \"--notify\" flag: want --notify or --notify=all\n"},
      {{"capture", "--for", "soon"},
       "vantrel: invalid argument \"soon\" for \"--for\" flag: invalid duration \"soon\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> args = c.args;
    // The path is added to each case so that the check after the loop can tell whether any of them
    // created the database.
    args.push_back("--db");
    args.push_back(db.c_str());
    const Outcome o = RunCli(args);
    EXPECT_EQ(o.code, 1) << c.args[2];
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(db)) << "the database is opened only after the flags";
}

// The command line offers no way to pass in hooks, so this run does not use the fixture's. What it
// finds depends on the machine, so only the exit code, the silence and the file are checked.
TEST(WatchCommandTest, OnceWritesOneSnapshotAndPrintsNothing) {
  TempDir tmp;
  const std::string db = tmp / "once.db";
  // --once takes no interval, so a zero one is no error there.
  const Outcome o = RunCli({"watch", "--once", "--interval", "0s", "--keep-raw", "--db", db.c_str()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace vantrel::cli
