/*
 * Renders stored runs as terminal text and converts a run's destinations into allowlist contacts.
 * WriteRun first maps pairs of process and executable to their first destination, then walks the
 * map and scans the given vectors again for each block, so rows keep their given order inside
 * sorted blocks. Its placing of lookups follows the same rule as RunBlocks in run_export.cpp, and
 * a change to one must be made in the other for table and documents to agree. Nothing is kept
 * between calls.
 */
#include "report/run_table.h"

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"
#include "model/model.h"
#include "report/identity_text.h"
#include "report/table.h"

namespace vantrel::report {
namespace {

// Stands in the name column for a destination known by address alone.
constexpr std::string_view kDash = "\u2014";

// Outside text, escaped and cut as the inventory's cells are.
std::string Text(std::string_view s) { return TerminalCell(s); }

// Follows the shell convention that a command ended by signal N reports 128 + N: 137 becomes "137
// (signal 9)". 128 itself stays a plain number. The number is the sole evidence, so a command that
// exits with 137 on its own reads the same.
std::string ExitText(int status) {
  if (status > 128) return fmt::format("{} (signal {})", status, status - 128);
  return std::to_string(status);
}

}  // namespace

void WriteRunList(std::ostream& out, const std::vector<store::RunRecord>& runs) {
  if (runs.empty()) {
    out << "No runs stored yet (sudo vantrel run -- COMMAND).\n";
    return;
  }
  std::vector<TableRow> rows;
  // Rows have eight cells, as the destination table needs; this list fills five and leaves the
  // rest empty.
  rows.push_back({"RUN", "STARTED", "EXIT", "DESTINATIONS", "COMMAND", "", "", ""});
  for (const store::RunRecord& r : runs) {
    rows.push_back({std::to_string(r.id), Text(r.started_at), ExitText(r.exit_status),
                    std::to_string(r.destinations), Text(r.command), "", "", ""});
  }
  for (const std::string& line : AlignRows(rows, "  ")) out << line;
}

void WriteRun(std::ostream& out, const store::RunRecord& run,
              const std::vector<store::RunDestination>& destinations,
              const std::vector<store::RunLookup>& lookups) {
  out << fmt::format("Run {}: {}\n  started {}, ended {}, exit status {}\n", run.id,
                     Text(run.command), run.started_at, run.ended_at, ExitText(run.exit_status));
  if (destinations.empty() && lookups.empty()) {
    out << "\n  (no destinations)\n";
    return;
  }
  // One block per process name and executable, so that a copy named like another program
  // stands apart from it; a name's lookups go under its first block.
  std::map<std::pair<std::string, std::string>, const store::RunDestination*> blocks;
  // try_emplace keeps the first entry for a key, so unit, package and container are taken from the
  // block's first destination.
  for (const store::RunDestination& d : destinations)
    blocks.try_emplace({d.process, d.executable}, &d);
  for (const store::RunLookup& l : lookups) {
    // "" sorts first, so this finds the name's least executable. A name that only made lookups
    // gets a block with a null destination, which the code below tests before reading identity
    // facts.
    const auto first = blocks.lower_bound({l.process, ""});
    if (first == blocks.end() || first->first.first != l.process)
      blocks.try_emplace({l.process, ""}, nullptr);
  }
  std::set<std::string> named;  // the process names whose lookups are written
  for (const auto& [key, who] : blocks) {
    const auto& [process, executable] = key;
    out << "\n" << Text(process);
    if (!executable.empty()) out << "  " << Text(executable);
    if (who != nullptr) {
      if (const std::string source = PackageSource(who->package, who->package_checked);
          !source.empty()) {
        out << "  " << Text(source);
      }
    }
    out << "\n";
    if (who != nullptr && !who->unit.empty()) out << "  unit: " << Text(who->unit) << "\n";
    if (who != nullptr && !who->container.empty()) {
      out << "  container: " << ContainerCell(who->container) << "\n";
    }
    // The loop selects this block's destinations by comparing both halves of the key; a
    // lookup-only block matches none.
    std::vector<TableRow> rows;
    rows.push_back({"DOMAIN", "IP", "PORT", "PROTO", "ATTRIBUTION", "FLOWS", "OUT", "IN"});
    for (const store::RunDestination& d : destinations) {
      if (d.process != process || d.executable != executable) continue;
      rows.push_back({d.domain.empty() ? std::string(kDash) : Text(d.domain), Text(d.ip),
                      std::to_string(d.port), Text(d.protocol),
                      std::string(model::AttributionLabel(d.attribution)), std::to_string(d.flows),
                      std::to_string(d.bytes_out), std::to_string(d.bytes_in)});
    }
    // The header is row one, so a size of 1 means no destinations, and a heading over an empty
    // table is avoided.
    if (rows.size() > 1) {
      for (const std::string& line : AlignRows(rows, "  ")) out << line;
    }
    // Blocks of one name are adjacent in the map, so the insertion succeeds for the first and
    // fails for the rest. The check comes after the table because `continue` may skip nothing but
    // the lookups.
    if (!named.insert(process).second) continue;
    for (const store::RunLookup& l : lookups) {
      if (l.process == process)
        out << "  looked up " << Text(l.name) << " \u2192 " << Text(l.ip) << "\n";
    }
  }
}

// Gives one contact per destination, in the same order and without merging duplicates.
std::vector<Contact> RunContacts(const std::vector<store::RunDestination>& destinations) {
  std::vector<Contact> contacts;
  contacts.reserve(destinations.size());
  for (const store::RunDestination& d : destinations) {
    // A DNS server named by the question asked of it is a contact by its address alone: the
    // name is not where the command went.
    const bool asked = d.attribution == model::Attribution::kDnsQuery;
    // Both name fields are cleared together, or the registrable domain would still tie the server
    // to the name asked about. The label is kept, so the reason for the missing name remains
    // visible. The port is narrowed to 16 bits and must lie in 0 to 65535 to survive unchanged.
    contacts.push_back(Contact{.process = d.process,
                               .domain = asked ? std::string() : d.domain,
                               .registrable_domain = asked ? std::string() : d.registrable_domain,
                               .ip = d.ip,
                               .port = static_cast<std::uint16_t>(d.port),
                               .protocol = d.protocol,
                               .label = std::string(model::AttributionLabel(d.attribution))});
  }
  return contacts;
}

}  // namespace vantrel::report
