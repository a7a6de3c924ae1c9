/*
 * Checks watch's notices, loss lines and flag errors at two levels. The fixture's tests hand flows
 * or losses straight to a recorder, run a cycle to store them, and then gather what
 * AnnounceNewPairs or SayCycleLosses says in a string; the cycle has to come first, since both
 * report on what it stored. The command tests instead pass whole argument lists through Execute
 * and compare the exit code and both output streams. Databases live in temporary directories.
 */
#include "cli/watch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/root.h"
#include "recorder/recorder_testing.h"
#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

using recorder::testing::NamedFlow;
using store::testing::TempDir;

// Cycles of a recorder that names processes by their recorded names, with empty snapshots.
class WatchCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "w.db").value(); }

  // The recorder works on the store that `store_` owns, so a test that reopens the store must drop
  // its recorder first and make a new one afterwards.
  std::unique_ptr<recorder::Recorder> NewRecorder() {
    return std::make_unique<recorder::Recorder>(
        *store_, recorder::RecorderOptions{
                     .new_resolver = recorder::testing::NameResolvers(),
                     .host = "host-w"});
  }
  // With no connections from this machine in the cycle, the flows and losses a test hands over are
  // its only input and the expected text stays exact.
  Status Cycle(recorder::Recorder& rec) {
    return rec.Cycle([] { return Result<std::vector<model::Connection>>(); }, {});
  }

  // Declared before `store_` so that it is destroyed after it: the store is gone before the
  // directory that holds its file.
  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Puts the program name in front as argv[0], so callers start with the subcommand. Only pointers
// are passed on, so the strings behind `args` must live until the call returns.
Outcome RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  std::ostringstream out, err;
  const int code = Execute(static_cast<int>(args.size()), args.data(), out, err);
  return {code, out.str(), err.str()};
}

// The first look at a file learns what it holds without a word; later cycles announce each new
// application and registrable domain once, also after the program starts again.
TEST_F(WatchCycleTest, NoticesFollowASilentFirstCycleAndComeOnceAcrossRestarts) {
  std::string said;
  const auto say = [&said](std::string_view line) { said += line; };
  std::unique_ptr<recorder::Recorder> rec = NewRecorder();
  rec->OnFlow(NamedFlow("curl", "192.0.2.10", "www.sample.org"));
  ASSERT_TRUE(Cycle(*rec).has_value());
  AnnounceNewPairs(*store_, NotifyMode::kNew, say);
  EXPECT_EQ(said, "");

  rec->OnFlow(NamedFlow("curl", "192.0.2.11", "cdn.sample.org"));  // a domain curl already used
  rec->OnFlow(NamedFlow("curl", "2001:db8::7", "api.other.example"));
  // A known domain but a new application, so the pair is new. The escape character in the name
  // must come out as visible text; the bell sits in a subdomain label, which the notice drops when
  // it names sample.org.
  rec->OnFlow(NamedFlow("evil\x1b[2Jtool", "192.0.2.12", "x\x07.sample.org"));
  ASSERT_TRUE(Cycle(*rec).has_value());
  AnnounceNewPairs(*store_, NotifyMode::kNew, say);
  EXPECT_EQ(
      said,
      "new destination: curl \u2192 other.example (direct_sni, [2001:db8::7]:443/tcp)\n"
      "new destination: evil\\x1b[2Jtool \u2192 sample.org (direct_sni, 192.0.2.12:443/tcp)\n");

  // Stands in for a program restart: the recorder goes before the store it uses, and the store is
  // closed before the same file is opened again.
  rec.reset();
  store_.reset();
  store_ = store::Store::Open(tmp_ / "w.db").value();
  said.clear();
  rec = NewRecorder();
  rec->OnFlow(NamedFlow("curl", "192.0.2.13", "www.other.example"));
  ASSERT_TRUE(Cycle(*rec).has_value());
  // kAll speaks even on a first look, so silence here can only mean that the file remembers curl
  // with other.example. The new address and the www label do not make the pair new.
  AnnounceNewPairs(*store_, NotifyMode::kAll, say);
  EXPECT_EQ(said, "");
}

// A notice says what tells its application from another of the same name: where the
// executable comes from, its units and its container, escaped for the terminal.
TEST(NoticeLineTest, NamesTheApplicationsFacts) {
  const auto line = [](store::AppFacts facts) {
    return NoticeLine(store::NewPair{.app = "curl",
                                     .target = "example.net",
                                     .attribution = model::Attribution::kDirectSni,
                                     .ip = "192.0.2.1",
                                     .port = 443,
                                     .protocol = "tcp",
                                     .facts = std::move(facts)});
  };
  const std::string head =
      "new destination: curl \u2192 example.net (direct_sni, 192.0.2.1:443/tcp)";
  // With no facts known, the line ends after the bracket, without a dash.
  EXPECT_EQ(line({}), head + "\n");
  EXPECT_EQ(line({.executables = {"/usr/bin/curl"},
                  .units = {"cron.service"},
                  .package = "curl",
                  .package_checked = true,
                  .container = {}}),
            head + " \u2014 curl from package curl, unit cron.service\n");
  // The package lookup was made and found nothing, which is itself worth saying, so the path is
  // shown with "from no package".
  EXPECT_EQ(line({.executables = {"/tmp/x/curl"},
                  .units = {},
                  .package = "",
                  .package_checked = true,
                  .container = {}}),
            head + " \u2014 /tmp/x/curl from no package\n");
  // Here the lookup was not made, so the empty package proves nothing and the hint is left out.
  // Two units take the plural label, and the 64-character container id is cut to 12.
  EXPECT_EQ(line({.executables = {"/usr/bin/curl"},
                  .units = {"a.service", "b\x1b[2J.service"},
                  .package = "",
                  .package_checked = false,
                  .container = {.runtime = "docker",
                                .id = std::string(64, 'e'),
                                .name = "w\x07",
                                .image = "",
                                .pod_uid = ""}}),
            head +
                " \u2014 units a.service, b\\x1b[2J.service, container docker w\\a "
                "(id eeeeeeeeeeee)\n");
}

// A cycle that stored losses says so in one line with its span; a cycle that lost nothing new
// says nothing.
TEST_F(WatchCycleTest, ACycleWithLossesSaysSoOnce) {
  recorder::testing::FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                                     std::chrono::hours(10));
  recorder::Recorder rec(*store_, {.new_resolver = recorder::testing::NameResolvers(),
                                   .host = "host-w",
                                   .clock = &clock});
  std::string said;
  const auto say = [&said](std::string_view line) { said += line; };
  // Noted at 10:00:00 and stored by the cycle at 10:00:05, which gives the span in the expected
  // line. The cycle at 10:00:10 has no new loss, and since `said` is never cleared, a repeated
  // line would fail the comparison.
  rec.OnLosses({.connections = 9});
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Cycle(rec).has_value());
  SayCycleLosses(rec, say);
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Cycle(rec).has_value());
  SayCycleLosses(rec, say);
  EXPECT_EQ(said,
            "capture lost 9 connection(s) (connection map full) between 2026-03-01T10:00:00.000Z "
            "and 2026-03-01T10:00:05.000Z: counts are incomplete\n");
}

TEST(WatchCommandTest, BadDurationsAreOneLineErrors) {
  TempDir tmp;
  const std::string db = tmp / "flags.db";
  // Values fail at different steps: "0s" parses but is not positive, "5" does not parse as a
  // duration, "48h" leaves an "h" after the number, and 99999999999 is all digits but does not fit
  // an int.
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
      {{"watch", "--keep-hours", "0"},
       "vantrel: invalid argument \"0\" for \"--keep-hours\" flag: must be greater than 0\n"},
      {{"watch", "--keep-hours", "48h"},
       "vantrel: invalid argument \"48h\" for \"--keep-hours\" flag: not a whole number of hours\n"},
      {{"watch", "--keep-hours", "99999999999"},
       "vantrel: invalid argument \"99999999999\" for \"--keep-hours\" flag: too large\n"},
      {{"watch", "--notify=some"},
       "vantrel: invalid argument \"some\" for \"--notify\" flag: want --notify or --notify=all\n"},
      {{"capture", "--for", "soon"},
       "vantrel: invalid argument \"soon\" for \"--for\" flag: invalid duration \"soon\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> args = c.args;
    // Each case gets its own database path, so the default one is not touched and the check after
    // the loop can tell whether a refused flag still let the file be created.
    args.push_back("--db");
    args.push_back(db.c_str());
    const Outcome o = RunCli(args);
    EXPECT_EQ(o.code, 1) << c.args[2];
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(db)) << "the database is opened only after the flags";
}

TEST(WatchCommandTest, OnceWritesOneSnapshotAndPrintsNothing) {
  TempDir tmp;
  const std::string db = tmp / "once.db";
  // --once takes no interval, so a zero one is no error there.
  const Outcome o = RunCli({"watch", "--once", "--interval", "0s", "--keep-raw", "--db", db.c_str()});
  // The interval is still parsed with --once; only the check that it is greater than 0 is skipped.
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // A single cycle returns before the lines about capture and the interval are written, and
  // notices are off without --notify, so a scheduled run stays silent.
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace vantrel::cli
