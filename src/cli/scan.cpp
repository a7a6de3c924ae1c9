/*
 * Records one snapshot of the current connections, then prints the inventory accumulated in the
 * store, not just what this scan saw. The steps depend on their order: the apps are read back
 * after recording, so the table includes this scan. Each TRY returns at the first failure, so the
 * table appears only once recording has succeeded.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <ostream>

#include "cli/command.h"
#include "cli/owners.h"
#include "cli/root.h"
#include "cli/table_layout.h"
#include "recorder/batch.h"
#include "recorder/recorder.h"
#include "report/table.h"
#include "store/inventory.h"
#include "store/query.h"

namespace vantrel::cli {

Command NewScanCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "scan", "Snapshot current connections, persist them, and print the inventory");
  AddDbFlag(*cmd, globals);
  AddGeoipFlag(*cmd, globals);
  // Captured by reference: flag values are parsed after this function returns, so globals must
  // outlive the command.
  return {cmd, [&globals]() -> Status {
            // The store closes on every way out when it goes out of scope.
            const std::unique_ptr<store::Store> store = TRY(OpenStoreForRecording(globals));
            const std::vector<model::Connection> connections =
                TRY(recorder::LiveSnapshots()());
            recorder::Recorder rec(*store, {.host = recorder::LocalHostName()});
            TRY(rec.RecordSnapshot(connections));
            // Goes to the error stream and does not fail the scan, since what was visible is
            // already recorded.
            if (::geteuid() != 0) {
              *globals.err << "note: limited visibility \u2014 showing only your user's "
                              "connections; re-run with sudo for full host + domains\n";
            }
            const std::vector<store::AppRow> apps = TRY(store::ReadApps(*store, {}));
            *globals.out << fmt::format(
                "Observed {} connection(s) this scan; inventory below (cumulative).\n",
                connections.size());
            report::TableOptions table = TableLayout(globals.out_is_terminal, false);
            // Uses the table's own now, so the overview and the rows are measured from the same
            // moment.
            table.overview = report::OverviewOf(apps, table.now);
            report::WriteTable(*globals.out, apps, table);
            return Ok();
          }};
}

}  // namespace vantrel::cli
