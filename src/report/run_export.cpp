/*
 * Writes one stored run as JSON, CSV or Markdown. RunBlocks does the grouping for the three
 * writers, so they agree on which destinations belong together and in what order; the CSV writer
 * passes it no lookups and gets destinations only. Blocks hold pointers into the caller's vectors
 * and are used while those are alive. The JSON writer builds a complete value before output
 * starts, while the other two write as they go, so a failed stream may hold part of a document.
 */
#include "report/run_export.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "model/model.h"
#include "report/csv_writer.h"
#include "report/export_json.h"
#include "report/identity_text.h"
#include "report/markdown_text.h"

namespace vantrel::report {
namespace {

// The two name fields are left out for a destination known by address alone; the other keys are
// present even when a count is 0. Keys are appended in the order the document shows them.
json::Value DestinationJson(const store::RunDestination& d) {
  json::Value object = json::Value::object();
  json::AppendIfNotEmpty(object, "domain", d.domain);
  json::AppendIfNotEmpty(object, "registrable_domain", d.registrable_domain);
  json::Append(object, "ip", d.ip);
  json::Append(object, "port", d.port);
  json::Append(object, "protocol", d.protocol);
  json::Append(object, "attribution", std::string(model::AttributionLabel(d.attribution)));
  json::Append(object, "flows", d.flows);
  json::Append(object, "bytes_out", d.bytes_out);
  json::Append(object, "bytes_in", d.bytes_in);
  return object;
}

// Consumers can rely on "destinations" and "lookups" being there, as empty arrays when the block
// has none. A block without `who` has no identity facts to add.
json::Value BlockJson(const RunBlock& block) {
  json::Value object = json::Value::object();
  json::Append(object, "name", block.process);
  json::AppendIfNotEmpty(object, "executable", block.executable);
  if (block.who != nullptr) {
    const store::RunDestination& who = *block.who;
    // AppendIdentity takes a list of units, as applications have, so the single unit becomes a
    // list of one, and an empty unit becomes an empty list rather than a list holding "".
    AppendIdentity(object, who.unit.empty() ? std::vector<std::string>{} : std::vector{who.unit},
                   who.package, who.package_checked, who.container);
  }
  json::Value dests = json::Value::array();
  for (const store::RunDestination* d : block.destinations) dests.push_back(DestinationJson(*d));
  json::Append(object, "destinations", std::move(dests));
  json::Value lookups = json::Value::array();
  for (const store::RunLookup* l : block.lookups) {
    json::Value lookup = json::Value::object();
    json::Append(lookup, "name", l->name);
    json::Append(lookup, "ip", l->ip);
    lookups.push_back(std::move(lookup));
  }
  json::Append(object, "lookups", std::move(lookups));
  return object;
}

// Stream failure flags stay set until cleared, so one check after the last write also catches an
// earlier failure.
Status Written(std::ostream& out) {
  if (!out) return Fail(WriteError());
  return Ok();
}

}  // namespace

// Collects blocks in a map keyed by process and executable, which supplies the sorting.
// Destinations go first: a lookup handled earlier would find no block for its name and open one
// without an executable, although a destination's block was still to come.
std::vector<RunBlock> RunBlocks(const std::vector<store::RunDestination>& destinations,
                                const std::vector<store::RunLookup>& lookups) {
  std::map<std::pair<std::string, std::string>, RunBlock> blocks;
  for (const store::RunDestination& d : destinations) {
    RunBlock& block = blocks[{d.process, d.executable}];
    // operator[] creates an empty block for a new key, and a null `who` marks it as new. Later
    // destinations with the same key leave `who` at the first.
    if (block.who == nullptr) block = {.process = d.process, .executable = d.executable, .who = &d};
    block.destinations.push_back(&d);
  }
  for (const store::RunLookup& l : lookups) {
    // Under the name's first block: the one of the least executable, or one of its own.
    auto first = blocks.lower_bound({l.process, ""});
    // The empty string sorts before any other executable, so lower_bound lands on the name's least
    // one. With blocks for /tmp/x/curl and /usr/bin/curl, the lookups of curl go under
    // /tmp/x/curl. Landing on another name means that this one has no block yet.
    if (first == blocks.end() || first->first.first != l.process) {
      // The new block keeps a null `who` and no executable; further lookups by the same name then
      // find it.
      first = blocks.try_emplace({l.process, ""}, RunBlock{.process = l.process}).first;
    }
    first->second.lookups.push_back(&l);
  }
  std::vector<RunBlock> out;
  out.reserve(blocks.size());
  // The map is discarded afterwards, so its blocks can be moved out, in key order.
  for (auto& [key, block] : blocks) out.push_back(std::move(block));
  return out;
}

Status WriteRunJSON(std::ostream& out, const store::RunRecord& run,
                    const std::vector<store::RunDestination>& destinations,
                    const std::vector<store::RunLookup>& lookups) {
  json::Value object = json::Value::object();
  json::Append(object, "run", run.id);
  json::Append(object, "command", run.command);
  json::Append(object, "started_at", run.started_at);
  json::Append(object, "ended_at", run.ended_at);
  json::Append(object, "exit_status", run.exit_status);
  json::AppendIfNotEmpty(object, "host", run.host);
  json::Value processes = json::Value::array();
  for (const RunBlock& block : RunBlocks(destinations, lookups)) {
    processes.push_back(BlockJson(block));
  }
  json::Append(object, "processes", std::move(processes));
  // Serialization finishes before the first byte is written, so an error there leaves the stream
  // untouched.
  out << TRY(json::Serialize(object, json::Layout::kIndented)) << '\n';
  return Written(out);
}

// Repeats the run's own fields on each row, so a row can be read alone. Rows follow block order,
// not the order of `destinations`; a run without destinations gives just the header.
Status WriteRunCSV(std::ostream& out, const store::RunRecord& run,
                   const std::vector<store::RunDestination>& destinations) {
  CsvWriter csv(out);
  // The order must match `row` below, position by position. The compiler does not check this, and
  // an array given too few values fills up with empty cells.
  constexpr std::array<std::string_view, 18> kHeader = {
      "run",        "command",  "started_at",  "ended_at", "exit_status",        "process",
      "executable", "unit",     "package",     "domain",   "registrable_domain", "ip",
      "port",       "protocol", "attribution", "flows",    "bytes_out",          "bytes_in"};
  TRY(csv.WriteRow(kHeader));
  // The rows hold string views, so converted numbers need named strings that live until WriteRow
  // returns. These two are the same for the whole run and are made once.
  const std::string id = std::to_string(run.id), status = std::to_string(run.exit_status);
  for (const RunBlock& block : RunBlocks(destinations, {})) {
    for (const store::RunDestination* d : block.destinations) {
      const std::string port = std::to_string(d->port), flows = std::to_string(d->flows),
                        bytes_out = std::to_string(d->bytes_out),
                        bytes_in = std::to_string(d->bytes_in);
      const std::array<std::string_view, 18> row = {id,
                                                    run.command,
                                                    run.started_at,
                                                    run.ended_at,
                                                    status,
                                                    d->process,
                                                    d->executable,
                                                    d->unit,
                                                    d->package,
                                                    d->domain,
                                                    d->registrable_domain,
                                                    d->ip,
                                                    port,
                                                    d->protocol,
                                                    model::AttributionLabel(d->attribution),
                                                    flows,
                                                    bytes_out,
                                                    bytes_in};
      TRY(csv.WriteRow(row));
    }
  }
  return csv.Flush();
}

// Output goes through ErrWriter, so the steps need no checks of their own: after a failed write
// the loops run on without effect, and the first error is returned at the end.
Status WriteRunMarkdown(std::ostream& out, const store::RunRecord& run,
                        const std::vector<store::RunDestination>& destinations,
                        const std::vector<store::RunLookup>& lookups) {
  ErrWriter w(out);
  w.Printf("# vantrel run {}: {}\n\n", run.id, MarkdownCode(run.command));
  w.Printf("- **started:** {}\n- **ended:** {}\n- **exit status:** {}\n",
           MarkdownText(run.started_at), MarkdownText(run.ended_at), run.exit_status);
  if (!run.host.empty()) w.Printf("- **host:** {}\n", MarkdownText(run.host));
  const std::vector<RunBlock> blocks = RunBlocks(destinations, lookups);
  if (blocks.empty()) w.Printf("\n_(no destinations)_\n");
  for (const RunBlock& block : blocks) {
    // Gathered before the heading is written, because the heading's spacing depends on whether
    // there are facts.
    std::string facts;  // the block's list of facts, one "- **name:** value" line each
    if (!block.executable.empty()) {
      facts += fmt::format("- **executable:** {}\n", MarkdownCode(block.executable));
    }
    if (block.who != nullptr) {
      if (const std::string source = PackageSource(block.who->package, block.who->package_checked);
          !source.empty()) {
        facts += fmt::format("- **package:** {}\n", MarkdownText(source));
      }
      if (!block.who->unit.empty()) {
        facts += fmt::format("- **unit:** {}\n", MarkdownCode(block.who->unit));
      }
      if (!block.who->container.empty()) {
        facts +=
            fmt::format("- **container:** {}\n", MarkdownText(ContainerText(block.who->container)));
      }
    }
    // The extra line break sets the list of facts apart from the heading. A block without facts
    // omits it, since the table and the lookups bring their own leading blank line.
    w.Printf("\n## {}\n{}{}", MarkdownText(block.process), facts.empty() ? "" : "\n", facts);
    if (!block.destinations.empty()) {
      w.Printf(
          "\n| Domain | IP | Port | Proto | Attribution | Flows | Out | In |\n"
          "|---|---|---|---|---|---|---|---|\n");
      for (const store::RunDestination* d : block.destinations) {
        // The placeholder for a missing name is Markdown itself and bypasses MarkdownText, which
        // would escape its underscores and show them literally.
        w.Printf("| {} | {} | {} | {} | {} | {} | {} | {} |\n",
                 d->domain.empty() ? std::string("_(ip-only)_") : MarkdownText(d->domain),
                 MarkdownText(d->ip), d->port, MarkdownText(d->protocol),
                 MarkdownText(model::AttributionLabel(d->attribution)), d->flows, d->bytes_out,
                 d->bytes_in);
      }
    }
    if (!block.lookups.empty()) {
      w.Printf("\nLooked up:\n\n");
      for (const store::RunLookup* l : block.lookups) {
        w.Printf("- {} \u2192 {}\n", MarkdownText(l->name), MarkdownText(l->ip));
      }
    }
  }
  return w.Result();
}

}  // namespace vantrel::report
