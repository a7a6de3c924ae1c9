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

// What the fleet has seen first, kept by the server itself from every insert into the usage
// table (a materialized view each), so that "new since" reads the few rows it answers with
// instead of every host's rows:
// - kFirstSeenTable: per (application name, pair), the earliest first_seen_ms of any host
//   (an AggregatingMergeTree of minState; read with minMerge). A pair is the destination's
//   registrable domain, else its name, else its address (kPairKey).
// - kUsageByPairTable: the usage rows again, with their pair, sorted by (application, pair,
//   host, ...) so that the rows of a few pairs lie together. It is a ReplacingMergeTree like
//   the usage table, so the copy of a row with the greatest version is the row.
inline constexpr std::string_view kFirstSeenTable = "vantrel_first_seen";
inline constexpr std::string_view kUsageByPairTable = "vantrel_usage_by_pair";
inline constexpr std::string_view kFirstSeenFeed = "vantrel_first_seen_feed";
inline constexpr std::string_view kUsageByPairFeed = "vantrel_usage_by_pair_feed";

// The pair of a destination row, in ClickHouse's SQL over the usage table's columns.
inline constexpr std::string_view kPairKey =
    "if(registrable_domain != '', registrable_domain, if(domain != '', domain, ip))";

// The text as the fleet's tables hold it: valid UTF-8, each byte that does not begin a valid
// character replaced by U+FFFD (ToValidUtf8). Control characters are kept: the formats the
// rows travel in escape them, and the reports show them escaped.
std::string FleetText(std::string_view text);

// The fields of a TabSeparated line (what a push sends, what the server answers), unescaped.
std::vector<std::string> TabSeparatedFields(std::string_view line);

// The character that a backslash before `e` stands for in TabSeparated, and in the quoted
// texts of the lists it holds: \t \n \b \f \r \0 their control characters, any other
// character itself.
char UnescapedChar(char e);

// The CREATE TABLE and CREATE MATERIALIZED VIEW ... IF NOT EXISTS statements, in order, each
// on one line, naming no database. Only SQL that ClickHouse has accepted since its 18
// releases: the MergeTree family's ORDER BY/PARTITION BY form, plain types, views TO a table.
std::vector<std::string> CreateStatements();

// The statements that fill the tables the feed views keep with the usage rows stored before
// the views were made. Running them again does no harm (a minimum taken twice, a row copied
// twice under one version), only work.
std::vector<std::string> FillStatements();

// A column given to one of the fleet's tables after the table was first made: `fleet init`
// adds each one a table lacks (ClickHouse 18 has no ADD COLUMN IF NOT EXISTS). A usage
// column goes to kUsageByPairTable too, first, since its feed view copies every column.
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  std::string_view type;  // with its DEFAULT, if any
};

// The added columns, oldest first. CreateStatements makes new tables with every one of them
// (after the first columns); on a table made by an older vantrel they read, for the rows
// pushed before, as the type's default ('' or []).
std::vector<AddedColumn> AddedColumns();

// The rows of the server's TabSeparated answer to `sql` (a query without FORMAT), each as its
// fields, unescaped. Errors: the server's.
Result<std::vector<std::vector<std::string>>> TabRows(Server& server, const std::string& sql);

// The names of the columns `table` has in the server's database (system.columns); none when
// it lacks the table. Errors: the server's.
Result<std::vector<std::string>> TableColumns(Server& server, std::string_view table);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_TABLES_H_
