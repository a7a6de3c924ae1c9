// `vantrel fleet init` and `vantrel push`: one inventory for many machines, in ClickHouse.
#include "cli/fleet.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <ostream>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/report.h"
#include "cli/root.h"
#include "fleet/fleet_report.h"
#include "fleet/push.h"
#include "fleet/setup.h"
#include "fleet/tables.h"

namespace vantrel::cli {

// Builds the command-line nodes that create the fleet's ClickHouse tables, read the fleet's
// inventory and push local rows, and runs what the user picked. Each constructor binds its options
// to a flags struct held by a shared pointer; the returned action captures that pointer, so the
// parsed values are still there when the action runs later. Before it opens a ClickHouse client,
// an action turns its URL, password-file and CA flags into one target. Notes and skipped-row lines
// go to the error stream, apart from the results.
void AddFleetTargetFlags(CLI::App& cmd, FleetTargetFlags& flags, const std::string& name) {
  cmd.add_option(name, flags.url,
                 "ClickHouse HTTP URL, http[s]://[user@]host:port[/database] (default: $" +
                     std::string(fleet::kURLEnv) + ")")
      ->option_text("URL");
  cmd.add_option("--password-file", flags.password_file,
                 "read the ClickHouse password from this file (mode 600; or set $" +
                     std::string(fleet::kPasswordEnv) + ")")
      ->option_text("FILE");
  cmd.add_option("--ca-file", flags.ca_file, "trust this CA certificate file for https")
      ->option_text("FILE");
}

Result<fleet::Target> FleetTarget(const FleetTargetFlags& flags) {
  fleet::Target target = TRY(fleet::ResolveTarget(fleet::TargetSources{
      .url = flags.url, .url_from_command_line = true, .password_file = flags.password_file}));
  // The CA path is not among the sources that ResolveTarget is given, so it is copied over as
  // typed once the rest has resolved.
  target.ca_file = flags.ca_file;
  return target;
}

// A given id bypasses ThisHost, so a machine whose own identity cannot be read can still push.
// With id "a1" and no name, the host is "a1" under the machine's host name.
Result<fleet::Host> FleetHost(const std::string& id, const std::string& name) {
  fleet::Host host;
  if (id.empty()) {
    host = TRY(fleet::ThisHost());
  } else {
    host.id = id;
    host.name = fleet::HostName();
  }
  // Applies after both branches: a given name replaces whichever name was found and leaves the id
  // alone.
  if (!name.empty()) host.name = name;
  return host;
}

namespace {

struct InitFlags {
  FleetTargetFlags target;
  bool print = false;
};

Status RunInit(const Globals& globals, const InitFlags& flags) {
  const std::vector<std::string> statements = fleet::CreateStatements();
  // Printing returns before the target is resolved, so it needs no URL, password or reachable
  // server. Each statement ends in a semicolon and a newline, so the output can be fed to an SQL
  // client.
  if (flags.print) {
    for (const std::string& sql : statements) *globals.out << sql << ";\n";
    return Ok();
  }
  fleet::ClickHouse server(TRY(FleetTarget(flags.target)));
  // Tables made by an older vantrel get the columns they lack.
  const fleet::SetupResult setup = TRY(fleet::SetUpTables(server));
  *globals.err << "fleet tables ready at " << server.GetTarget().Display()
               << (setup.filled_from > 0
                       ? fmt::format("; first sightings taken from the {} usage row(s) stored",
                                     setup.filled_from)
                       : "")
               << "\n";
  return Ok();
}

struct FleetReportFlags {
  FleetTargetFlags target;
  ReportFlags report;
  std::string host;
};

Status RunFleetReport(const Globals& globals, const FleetReportFlags& flags) {
  // Grouping and window are settled before the target, so a bad report flag fails before any
  // client exists.
  const report::GroupBy by = TRY(ReportGroupBy(flags.report));
  // The clock is read once, and the same window drives both the query and the written report, so
  // the two cannot disagree.
  const store::Window window =
      TRY(ReportWindow(flags.report, std::chrono::system_clock::now()));
  const fleet::FleetQuery query{.host = flags.host, .query = store::InventoryQuery(window)};
  const fleet::Target target = TRY(FleetTarget(flags.target));
  fleet::ClickHouse server(target);
  // A second client on the same target, lent to ReadFleetInventory by pointer beside the first;
  // both live until this function returns.
  fleet::ClickHouse rows_server(target);
  const fleet::FleetInventory inventory =
      TRY(fleet::ReadFleetInventory(server, query, &rows_server));
  for (const std::string& line : inventory.skipped.Lines()) *globals.err << line << "\n";
  return WriteRows(globals, inventory.apps, flags.report.format, flags.report.out,
                   flags.report.group_domains, flags.report.open, window, by, flags.report.utc);
}

struct PushFlags {
  FleetTargetFlags target;
  std::string host_id;
  std::string host_name;
  std::size_t batch_rows = 50000;
};

Status RunPush(const Globals& globals, const PushFlags& flags) {
  // Target and host are resolved before the database is opened, so a bad flag or an unreadable
  // host identity ends the command without touching the store.
  const fleet::Target target = TRY(FleetTarget(flags.target));
  const fleet::Host host = TRY(FleetHost(flags.host_id, flags.host_name));
  const std::unique_ptr<store::Store> store = TRY(OpenStore(globals.db));
  fleet::ClickHouse server(target);
  const fleet::PushResult pushed =
      TRY(fleet::Push(*store, server,
                      fleet::PushOptions{.host = host, .batch_rows = flags.batch_rows}));
  // Skipped rows do not fail the push: they are listed here, counted in the summary below, and the
  // command still succeeds. The host name is escaped there because it may come from a flag and
  // hold control characters.
  for (const std::string& line : pushed.skipped.Lines()) *globals.err << line << "\n";
  *globals.err << fmt::format(
      "pushed {} usage row(s), {} day row(s) and {} application(s) of {} to {}{}\n",
      pushed.usage_rows, pushed.daily_rows, pushed.apps, EscapeForTerminal(host.name),
      target.Display(),
      pushed.skipped.Rows() > 0 ? fmt::format("; {} row(s) left out", pushed.skipped.Rows())
                                : "");
  if (pushed.old_tables) *globals.err << fleet::kOldTablesNote << "\n";
  return Ok();
}

}  // namespace

Command NewFleetCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "fleet", "Many machines in one inventory: set up and read the fleet's ClickHouse tables");
  // Exactly one subcommand must be given, so a bare `fleet` is rejected while parsing.
  cmd->require_subcommand(1);

  CLI::App* init = cmd->add_subcommand("init", "Create the fleet tables in ClickHouse");
  auto init_flags = std::make_shared<InitFlags>();
  AddFleetTargetFlags(*init, init_flags->target, "--to");
  init->add_flag("--print", init_flags->print, "print the statements instead of running them");
  CLI::App* report = cmd->add_subcommand(
      "report", "Print the fleet's inventory: every host's applications and destinations");
  auto report_flags = std::make_shared<FleetReportFlags>();
  AddFleetTargetFlags(*report, report_flags->target, "--from");
  AddReportFlags(*report, report_flags->report, "table", false);
  report->add_option("--host", report_flags->host, "only this host (its name)")->option_text("NAME");

  AddDbFlag(*cmd, globals);
  // The action keeps raw pointers to nodes owned by the parser tree, so it must not outlive
  // `root`. Which one was parsed is known only once parsing is done, hence the test inside the
  // lambda.
  return {cmd, [&globals, init, init_flags, report, report_flags]() -> Status {
            if (init->parsed()) return RunInit(globals, *init_flags);
            if (report->parsed()) return RunFleetReport(globals, *report_flags);
            return Fail(MakeError(ErrorCode::kInvalidArgument, "fleet: missing subcommand"));
          }};
}

Command NewPushCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "push", "Send the rows changed since the last push to the fleet's ClickHouse");
  auto flags = std::make_shared<PushFlags>();
  AddFleetTargetFlags(*cmd, flags->target, "--to");
  cmd->add_option("--host-id", flags->host_id,
                  "this host's id in the fleet (default: /etc/machine-id or the Mac's hardware UUID)")
      ->option_text("ID");
  cmd->add_option("--host-name", flags->host_name, "this host's name in the fleet (default: its host name)")
      ->option_text("NAME");
  // The range check refuses 0 and anything above 10,000,000 at parse time. The default in the help
  // text is read from the flags struct, so changing it there, now 50000, changes both.
  cmd->add_option("--batch-rows", flags->batch_rows, "rows per INSERT")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}))
      ->capture_default_str();
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags]() { return RunPush(globals, *flags); }};
}

}  // namespace vantrel::cli
