// The fleet's tables in ClickHouse. Each host's rows are keyed by its id and the key the
// row has in that host's own database; a row sent again replaces its earlier copy (the
// greatest version wins), so a push may be repeated, or cut off and redone, without anything
// counted twice. Queries read them with FINAL so that copies not merged yet count once.
//
// Every text column holds valid UTF-8 made by one rule, FleetText: a push writes each text it
// sends through it and a report reads each row through it, so the keys that join one table to
// another (host id, application key) are made alike whatever bytes the host's names held.
#ifndef VANTREL_FLEET_TABLES_H_
#define VANTREL_FLEET_TABLES_H_

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fleet {

inline constexpr std::string_view kAppsTable = "vantrel_apps";
inline constexpr std::string_view kUsageTable = "vantrel_usage";
inline constexpr std::string_view kDailyTable = "vantrel_daily";

// The text as the fleet's tables hold it: valid UTF-8, each byte that does not begin a valid
// character replaced by U+FFFD (ToValidUtf8). Control characters are kept: the formats the
// rows travel in escape them, and the reports show them escaped.
std::string FleetText(std::string_view text);

// The fields of a TabSeparated line (what a push sends), unescaped.
std::vector<std::string> TabSeparatedFields(std::string_view line);

// The CREATE TABLE IF NOT EXISTS statements, in order. Only SQL that ClickHouse has accepted
// since its 18 releases: the MergeTree family's ORDER BY/PARTITION BY form, plain types.
std::vector<std::string> CreateStatements();

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_TABLES_H_
