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

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/clickhouse.h"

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

// A column a table gained after it was first made. CreateStatements makes new tables with
// every one of them (after the first columns); `fleet init` adds those a table made by an
// older vantrel lacks, and the rows pushed before read as the type's default ('' or []).
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  std::string_view type;
};
std::span<const AddedColumn> AddedColumns();

// The statements that give `table`, whose columns are `existing`, each added column it lacks,
// one ALTER TABLE ... ADD COLUMN each, in the list's order. (ClickHouse 18 knows no ADD COLUMN
// IF NOT EXISTS: adding a column that exists is an error there.)
std::vector<std::string> UpgradeStatements(std::string_view table,
                                           const std::vector<std::string>& existing);

// The names of the columns `table` has in the server's database (system.columns); none when
// it lacks the table. Errors: the server's.
Result<std::vector<std::string>> TableColumns(Server& server, std::string_view table);

// Makes the tables (CreateStatements), then reads each one's columns from system.columns and
// adds those it lacks (UpgradeStatements). Errors: the server's.
Status InitTables(Server& server);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_TABLES_H_
