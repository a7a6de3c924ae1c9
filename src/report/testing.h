// Inventories for the report tests, the browser test and the benchmarks.
#ifndef VANTREL_REPORT_TESTING_H_
#define VANTREL_REPORT_TESTING_H_

#include <optional>
#include <string>
#include <vector>

#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report::testing {

// A small inventory in the plain form with the cases the writers must get right: an
// application without destinations, an empty bundle id, an address-only destination, a name
// holding "</script>", a process name with a double quote, and invalid UTF-8.
std::vector<ExportApp> SmallInventory();

// Records built field by field, for brevity in tests.
store::AppRow Row(std::string name, std::string bundle, std::string platform,
                  std::vector<std::string> processes, std::vector<store::Destination> dests);
ExportApp App(std::string name, std::string bundle, std::string platform,
              std::vector<std::string> processes,
              std::optional<std::vector<ExportDest>> dests = std::nullopt);

// `apps` applications with `dests` destinations each, deterministic: names, bundle ids,
// domains under example.org / example.net / example.co.uk, addresses from 192.0.2.0/24 and
// 2001:db8::/32, a mix of ports, protocols and labels, and a "</script>" or two.
std::vector<store::AppRow> SyntheticRows(int apps, int dests);

// The golden file `name` from the report module's testdata folder. When the environment
// variable VANTREL_UPDATE_GOLDEN is set, writes `actual` there first (to refresh the files).
std::string ReadGolden(const std::string& name, const std::string& actual);

}  // namespace vantrel::report::testing

#endif  // VANTREL_REPORT_TESTING_H_
