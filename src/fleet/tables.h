// The fleet's tables in ClickHouse. Each host's rows are keyed by its id and the key the
// row has in that host's own database; a row sent again replaces its earlier copy (the
// greatest version wins), so a push may be repeated, or cut off and redone, without anything
// counted twice. Queries read them with FINAL so that copies not merged yet count once.
#ifndef VANTREL_FLEET_TABLES_H_
#define VANTREL_FLEET_TABLES_H_

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fleet {

inline constexpr std::string_view kAppsTable = "vantrel_apps";
inline constexpr std::string_view kUsageTable = "vantrel_usage";
inline constexpr std::string_view kDailyTable = "vantrel_daily";

// The CREATE TABLE IF NOT EXISTS statements, in order. Only SQL that ClickHouse has accepted
// since its 18 releases: the MergeTree family's ORDER BY/PARTITION BY form, plain types.
std::vector<std::string> CreateStatements();

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_TABLES_H_
