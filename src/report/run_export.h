// One stored run of `vantrel run` as a document: JSON, CSV or Markdown, for `report --run ID
// -f json|csv|md`. The blocks are those of the run's table (WriteRun): one per process name
// and executable, the names a process looked up under the first block of its name.
#ifndef VANTREL_REPORT_RUN_EXPORT_H_
#define VANTREL_REPORT_RUN_EXPORT_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/run.h"

namespace vantrel::report {

// The destinations of one process name and executable, and the lookups of the name when it
// is the name's first block. `who` is its first destination (for the process's unit, package
// and container); null for a name that only looked names up.
struct RunBlock {
  std::string process;
  std::string executable;
  const store::RunDestination* who = nullptr;
  std::vector<const store::RunDestination*> destinations;
  std::vector<const store::RunLookup*> lookups;
};

// The blocks of a run, by process name, then executable; the destinations and lookups in
// their given order. The blocks point into the vectors given, which must outlive them.
std::vector<RunBlock> RunBlocks(const std::vector<store::RunDestination>& destinations,
                                const std::vector<store::RunLookup>& lookups);

// {"run": N, "command", "started_at", "ended_at", "exit_status", "host" (when known),
// "processes": [{"name", "executable" (when known), "units", "package", "container" (as an
// application's, when known), "destinations": [{"domain", "registrable_domain" (when any),
// "ip", "port", "protocol", "attribution", "flows", "bytes_out", "bytes_in"}], "lookups":
// [{"name", "ip"}]}]}, indented, with a final line break. Errors: the write error.
Status WriteRunJSON(std::ostream& out, const store::RunRecord& run,
                    const std::vector<store::RunDestination>& destinations,
                    const std::vector<store::RunLookup>& lookups);

// A header row and one row per destination: run, command, started_at, ended_at, exit_status,
// process, executable, unit, package, domain, registrable_domain, ip, port, protocol,
// attribution, flows, bytes_out, bytes_in; text as in the inventory's CSV (CsvCell).
Status WriteRunCSV(std::ostream& out, const store::RunRecord& run,
                   const std::vector<store::RunDestination>& destinations);

// A title with the run's number and command line, its times and exit status, then a section
// per block: the process, its executable and where it comes from, a table of its
// destinations and a list of the names it looked up; text escaped as in the inventory's
// Markdown (MarkdownText, MarkdownCode).
Status WriteRunMarkdown(std::ostream& out, const store::RunRecord& run,
                        const std::vector<store::RunDestination>& destinations,
                        const std::vector<store::RunLookup>& lookups);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_RUN_EXPORT_H_
