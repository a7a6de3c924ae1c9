// The inventory as plain text for a terminal: one block per application with a heading, its
// process names and an aligned table of its destinations.
#ifndef VANTREL_REPORT_TABLE_H_
#define VANTREL_REPORT_TABLE_H_

#include <iosfwd>
#include <vector>

#include "store/inventory.h"

namespace vantrel::report {

// Writes `apps` in the order given. Every application's table is aligned on its own: each
// column but the last is as wide as its widest cell (header included) plus two, counted in
// code points. Text from the database is shown with control characters escaped, so no stored
// name can drive the terminal. Write errors are not reported and do not stop the listing; a
// stream that failed is left failed.
void WriteTable(std::ostream& out, const std::vector<store::AppRow>& apps);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_TABLE_H_
