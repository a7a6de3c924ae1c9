/*
 * Tests that runs are stored and read back correctly, against a database file in a temporary
 * directory. Write and Flow put processes, addresses, names and flows in through an Ingest batch.
 * The first test commits one batch without a run and a second with one, rolls up and prunes the
 * raw flows, and then reads the run through each kind of reader. The second checks the error texts
 * of FindRun on a store without runs.
 */
#include "store/run.h"

#include <gtest/gtest.h>

#include "model/model_testing.h"
#include "store/ingest.h"
#include "store/rollup.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::TempDir;

// The row ids that Write returns and Flow puts in its flow row. The domain stays 0 for an address
// without a name, and such a flow reads back with an empty domain.
struct Ids {
  std::int64_t process;
  std::int64_t endpoint;
  std::int64_t domain;
};

// Writes the application "app", its process `process`, the address and the name (none when
// empty) in `in`.
Ids Write(Ingest& in, std::string_view process, std::string_view ip, std::string_view name) {
  model::App app;
  app.name = "app";
  app.platform = "linux";
  const std::int64_t app_id = *in.UpsertApplication(app);
  // The process row needs the application's id, so the application is written first.
  Ids ids{*in.UpsertProcess(app_id, process, "", ""), *in.UpsertEndpoint(model::testing::Ip(ip)),
          0};
  if (!name.empty()) ids.domain = *in.UpsertDomain(name, "example.org");
  return ids;
}

// Fixes the protocol to TCP and bytes_in to 1, so tests vary only the port, the attribution and
// the bytes sent.
Status Flow(Ingest& in, const Ids& ids, std::uint16_t port, model::Attribution attribution,
            std::int64_t bytes_out) {
  return in.InsertFlow(FlowRow{.process_id = ids.process,
                               .endpoint_id = ids.endpoint,
                               .domain_id = ids.domain,
                               .attribution = attribution,
                               .remote_port = port,
                               .proto = model::Transport::kTCP,
                               .bytes_out = bytes_out,
                               .bytes_in = 1});
}

// A run takes exactly the flows of its own batch, sums them per process and destination, and
// keeps them when the raw rows are pruned.
TEST(RunTest, ARunKeepsTheFlowsOfItsBatchPerProcessAndDestination) {
  // Declared before the store, so the directory outlives the open database in it.
  TempDir tmp;
  auto opened = Store::Open(tmp / "r.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  Store& s = **opened;
  {
    // An earlier capture: not part of the run.
    auto in = *Ingest::Begin(s);
    // The process name is the same as in the run below, so a link made by process instead of by
    // flow id would wrongly take this flow in.
    ASSERT_TRUE(Flow(in, Write(in, "curl", "192.0.2.9", "before.example.org"), 443,
                     model::Attribution::kDirectSni, 5)
                    .has_value());
    ASSERT_TRUE(in.Commit().has_value());
  }
  std::int64_t run_id = 0;
  {
    auto in = *Ingest::Begin(s);
    const Ids api = Write(in, "curl", "192.0.2.1", "api.example.org");
    const Ids bare = Write(in, "dig", "192.0.2.53", "");
    // These two flows agree in process, address, name, port and protocol, so they must fall into
    // one destination; they differ in attribution and bytes to show that the best rank is kept and
    // the bytes are added, 10 + 20 = 30.
    ASSERT_TRUE(Flow(in, api, 443, model::Attribution::kDnsCorrelated, 10).has_value());
    ASSERT_TRUE(Flow(in, api, 443, model::Attribution::kDirectSni, 20).has_value());
    ASSERT_TRUE(Flow(in, bare, 53, model::Attribution::kNone, 3).has_value());
    // Called after the batch's flows and before its commit, as InsertRun links the flows already
    // inserted. The exit status 130 is 128 + 2, a command ended by signal 2.
    run_id = *in.InsertRun(
        RunRecord{.command = "sh -c \"curl x; dig y\"",
                  .started_at = "2026-01-01T00:00:00.000Z",
                  .ended_at = "2026-01-01T00:00:05.000Z",
                  .exit_status = 130,
                  .host = "h",
                  .lookups = {{"dig", "y.example.org", model::testing::Ip("192.0.2.7")},
                              {"dig", "Y.example.org.", model::testing::Ip("192.0.2.7")}}});
    ASSERT_TRUE(in.Commit().has_value());
  }
  // Flow 1 belongs to the earlier batch and keeps no run, shown as 0; flows 2 to 4 are the run's.
  EXPECT_EQ(Rows(s, "SELECT flow_id, COALESCE(run_id, 0) FROM flow_observation ORDER BY flow_id"),
            (std::vector<std::string>{"1|0", "2|1", "3|1", "4|1"}));
  ASSERT_TRUE(Rollup(s).has_value());
  ASSERT_TRUE(PruneFlowsBeforeHWM(s).has_value());

  // Read only after the prune, so the figures have to come from the run's own rows and not from
  // the raw flows.
  const auto destinations = ReadRunDestinations(s, run_id);
  ASSERT_TRUE(destinations.has_value()) << destinations.error().Message();
  ASSERT_EQ(destinations->size(), 2u);
  // The order is by process name, so curl comes before dig and the indexes below are stable.
  const RunDestination& api = (*destinations)[0];
  EXPECT_EQ(api.process, "curl");
  EXPECT_EQ(api.domain, "api.example.org");
  EXPECT_EQ(api.ip, "192.0.2.1");
  EXPECT_EQ(api.attribution, model::Attribution::kDirectSni);  // the best of its flows
  EXPECT_EQ(api.flows, 2);
  EXPECT_EQ(api.bytes_out, 30);
  const RunDestination& bare = (*destinations)[1];
  EXPECT_EQ(bare.process, "dig");
  EXPECT_EQ(bare.domain, "");
  EXPECT_EQ(bare.port, 53);
  // Rows without the process's facts read as unknown.
  EXPECT_EQ(api.executable, "");
  EXPECT_EQ(api.unit, "");
  EXPECT_FALSE(api.package_checked);
  EXPECT_TRUE(api.container.empty());

  // Each destination carries its process's executable and unit and its application's package
  // and container (both processes are of the one application "app").
  testing::MustExec(s,
                    "UPDATE process SET executable_path = '/usr/bin/curl', unit = 'cron.service' "
                    "WHERE process_name = 'curl';"
                    "UPDATE application SET package = 'curl', container_runtime = 'docker', "
                    "container_id = 'c0ffee', container_name = 'web', container_image = 'i:1', "
                    "pod_uid = 'p-1'");
  // The facts are joined in when reading, not copied when the run is stored, so updates made after
  // the run show up here.
  const auto facts = ReadRunDestinations(s, run_id);
  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].executable, "/usr/bin/curl");
  EXPECT_EQ((*facts)[0].unit, "cron.service");
  EXPECT_EQ((*facts)[0].package, "curl");
  EXPECT_EQ(
      (*facts)[0].container,
      (model::Container{
          .runtime = "docker", .id = "c0ffee", .name = "web", .image = "i:1", .pod_uid = "p-1"}));
  // Only the curl process was updated, so dig still has no executable or unit, though it shares
  // the application's package and container.
  EXPECT_EQ((*facts)[1].executable, "");
  EXPECT_EQ((*facts)[1].unit, "");
  testing::MustExec(s, "UPDATE application SET package = ''");
  // The package column is now set, where it was NULL at the first read; package_checked tells the
  // two apart.
  const auto none = ReadRunDestinations(s, run_id);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE((*none)[0].package_checked);
  EXPECT_EQ((*none)[0].package, "");

  // The same name twice (as asked, and normalised) is one lookup.
  EXPECT_EQ(*ReadRunLookups(s, run_id),
            (std::vector<RunLookup>{{"dig", "y.example.org", "192.0.2.7"}}));

  const auto last = FindRun(s, "last");
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->id, run_id);
  EXPECT_EQ(last->command, "sh -c \"curl x; dig y\"");
  EXPECT_EQ(last->exit_status, 130);
  // Counted from run_destination by the query's subselect; InsertRun is never given this number.
  EXPECT_EQ(last->destinations, 2);
}

TEST(RunTest, FindRunNamesWhatItCannotFind) {
  TempDir tmp;
  auto opened = Store::Open(tmp / "r.db");
  ASSERT_TRUE(opened.has_value());
  Store& s = **opened;
  // "last" and "3" are well formed and fail only when the query finds no row; the other three are
  // refused while parsing, before a connection is acquired.
  const std::pair<std::string, std::string> cases[] = {
      {"last", "no runs stored yet"},
      {"3", "no run 3"},
      {"0", "invalid run \"0\" (want a run number or \"last\")"},
      {"1x", "invalid run \"1x\" (want a run number or \"last\")"},
      {"", "invalid run \"\" (want a run number or \"last\")"},
  };
  for (const auto& [which, want] : cases) {
    const auto got = FindRun(s, which);
    ASSERT_FALSE(got.has_value()) << which;
    EXPECT_EQ(got.error().Message(), want);
  }
  // Listing the runs of a store without any succeeds with an empty list, unlike FindRun.
  EXPECT_TRUE(ReadRuns(s)->empty());
}

}  // namespace
}  // namespace vantrel::store
