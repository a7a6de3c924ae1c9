// `vantrel run`s for a terminal: the list of stored runs, and one run with, per process name,
// the destinations its command tree contacted; and a run's destinations as allowlist contacts.
#ifndef VANTREL_REPORT_RUN_TABLE_H_
#define VANTREL_REPORT_RUN_TABLE_H_

#include <iosfwd>
#include <vector>

#include "report/allowlist.h"
#include "store/run.h"

namespace vantrel::report {

// One line per run: number, start, exit status, destination count and command line.
void WriteRunList(std::ostream& out, const std::vector<store::RunRecord>& runs);

// A heading with the run's number, command line, times and exit status, then one block per
// process name and executable: a line with the name, the executable and where it comes from
// ("from package curl", "from no package"), its unit and container when known, an aligned
// table of its destinations (name or "—", address, port, protocol, attribution label, flows,
// bytes out and in) and, in the first block of the name, a line per name it looked up.
// Text from the database is escaped as in WriteTable. Write errors leave the stream failed.
void WriteRun(std::ostream& out, const store::RunRecord& run,
              const std::vector<store::RunDestination>& destinations,
              const std::vector<store::RunLookup>& lookups = {});

// The destinations as the allowlist module takes them; one named by the DNS question asked of
// it (dns_query) by its address alone.
std::vector<Contact> RunContacts(const std::vector<store::RunDestination>& destinations);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_RUN_TABLE_H_
