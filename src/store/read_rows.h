// What the store's readers share (internal to the store): the columns and tables of a
// destination, the SQL of a destination filter, and the reading of those back.
#ifndef VANTREL_STORE_READ_ROWS_H_
#define VANTREL_STORE_READ_ROWS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/sqlite.h"

namespace vantrel::store {

// The columns of a Destination from a usage row u, its endpoint e and domain d, in the order
// DestinationAt reads them.
inline constexpr std::string_view kDestColumns =
    "COALESCE(d.fqdn,'') AS domain, e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, "
    "u.first_seen, u.last_seen, u.observation_count, COALESCE(u.total_bytes_out,0), "
    "COALESCE(u.total_bytes_in,0), COALESCE(d.registrable_domain,''), u.ech, "
    "COALESCE(e.asn,0), COALESCE(e.as_org,''), COALESCE(e.country_code,'')";
inline constexpr int kDestColumnCount = 15;

// The joins of the endpoint and domain to a usage row u.
inline constexpr std::string_view kDestJoins =
    "JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
    "LEFT JOIN domain d ON d.domain_id = u.domain_id";

// The inventory's order of one application's destinations, by the columns above.
inline constexpr std::string_view kNameOrder =
    "(domain = '') ASC, domain COLLATE NOCASE, u.remote_port";

// The parameters the readers' statements share: an application id, the destination filter's
// value, the window's start.
inline constexpr int kAppParam = 1;
inline constexpr int kMatchParam = 2;
inline constexpr int kStartParam = 3;

// `condition` (an SQL boolean over a time column: a row at or after a window's start) marked
// for the planner as true of few rows. A window is a recent part of a long history, and the
// planner's statistics tell nothing of a range: without the mark it may walk a whole index in
// the order of a GROUP BY rather than the range of the window's index.
std::string RecentRows(std::string_view condition);

// The destination read from the columns of kDestColumns from `at` on.
Destination DestinationAt(const Statement& stmt, int at);

// The condition " AND (...)" on parameter kMatchParam of a destination filter (over u, e and
// d); empty when it keeps every destination.
std::string MatchSql(const std::optional<DestinationMatch>& match);
// The same condition for a read of every application's rows: the names below a `*.NAME` are
// found in the domain table first and their rows through their index, where testing each
// row's name would read every row (one application's rows are better tested one by one).
std::string MatchSqlOfAllRows(const std::optional<DestinationMatch>& match);
// The value of kMatchParam for MatchSql's condition, read on `db` where it needs the
// database (a network's addresses). The database error unchanged.
Result<std::string> MatchValue(sqlite3* db, const std::optional<DestinationMatch>& match);
// Binds `value` to kMatchParam when the statement has that parameter.
void BindMatch(Statement& stmt, std::string_view value);

// Binds `value` to parameter `index` when the statement has one of that number.
void BindIfUsed(Statement& stmt, int index, std::int64_t value);
void BindIfUsed(Statement& stmt, int index, std::string_view value);

// The statement of an application's process names, executables and units (one parameter, the
// application id), and the filling in of them: distinct, in byte order (units when `units` is
// given).
inline constexpr std::string_view kProcesses =
    "SELECT process_name, COALESCE(executable_path,''), COALESCE(unit,'') FROM process "
    "WHERE app_id = ? ORDER BY process_name";
Status ReadProcesses(Statement& names, std::int64_t app_id, std::vector<std::string>& processes,
                     std::vector<std::string>& executables,
                     std::vector<std::string>* units = nullptr);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_READ_ROWS_H_
