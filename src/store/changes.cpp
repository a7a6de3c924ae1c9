/*
 * Reads the applications and the usage and day rows that changed between two marks. A
 * ChangeSnapshot holds one connection and one read snapshot, so its marks, applications and rows
 * all describe the same state of the store. Usage and Daily both go through Destinations, which
 * picks a statement, turns each row into a ChangedDestination and hands it to the callback.
 * NewestChange gives an upper bound for such a range, and SetChangeMark stores a mark that Mark
 * can read back later.
 */
#include "store/changes.h"

#include <charconv>
#include <map>
#include <utility>

#include "base/when.h"
#include "store/app_facts.h"

namespace vantrel::store {
namespace {

constexpr std::string_view kNewestChange = "SELECT value FROM meta WHERE key = 'rollup_flow_id'";
constexpr std::string_view kMark = "SELECT value FROM meta WHERE key = ?1";

constexpr std::string_view kApps =
    "SELECT app_id, identity_key, name, COALESCE(bundle_id,''), platform FROM application "
    "ORDER BY app_id";

// Applications relies on the order by process name to drop repeated names.
constexpr std::string_view kProcesses =
    "SELECT app_id, process_name, COALESCE(executable_path,'') FROM process "
    "ORDER BY app_id, process_name";

// The destination columns of a usage or day row (u), in ReadDestination's order.
#define VANTREL_CHANGES_DESTINATION                                                            \
  "a.identity_key, a.name, COALESCE(d.fqdn,''), COALESCE(d.registrable_domain,''), "           \
  "e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, u.first_seen, u.last_seen, " \
  "u.observation_count, "
// The range excludes ?1 and includes ?2: after 10 up to 12 gives the rows marked 11 and 12, and a
// next range starting at 12 neither repeats nor misses one. The LEFT JOIN keeps rows without a
// domain. The text ends inside the WHERE clause, so it has to come last in a statement.
#define VANTREL_CHANGES_JOINS                                                                  \
  "JOIN application a ON a.app_id = u.app_id JOIN endpoint e ON e.endpoint_id = u.endpoint_id " \
  "LEFT JOIN domain d ON d.domain_id = u.domain_id "                                            \
  "WHERE u.change_seq > ?1 AND u.change_seq <= ?2"

// Every usage row, read whole: for a push from a mark before the latest pruned day row's.
constexpr std::string_view kUsage =
    "SELECT " VANTREL_CHANGES_DESTINATION
    "COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0) "
    "FROM app_endpoint_usage u " VANTREL_CHANGES_JOINS;

// The usage rows of the day rows changed in the range (through ix_app_daily_change), each read
// through its key: a rollup gives every usage row it changes a day row with the same mark.
constexpr std::string_view kUsageOfChangedDays =
    "WITH k AS (SELECT DISTINCT app_id, endpoint_id, COALESCE(domain_id, 0) AS dom, "
    "remote_port, l4_protocol FROM app_endpoint_daily WHERE change_seq > ?1 AND change_seq <= ?2) "
    "SELECT " VANTREL_CHANGES_DESTINATION
    "COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0) "
    "FROM k JOIN app_endpoint_usage u ON u.app_id = k.app_id AND u.endpoint_id = k.endpoint_id "
    "AND COALESCE(u.domain_id, 0) = k.dom AND u.remote_port = k.remote_port "
    "AND u.l4_protocol = k.l4_protocol " VANTREL_CHANGES_JOINS;

constexpr std::string_view kPrunedChange =
    "SELECT value FROM meta WHERE key = 'daily_pruned_change'";

// The day comes last, so columns 0 to 12 stand in the same places as in the usage statements and
// ReadDestination serves all three.
constexpr std::string_view kDaily =
    "SELECT " VANTREL_CHANGES_DESTINATION
    "u.bytes_out, u.bytes_in, u.day FROM app_endpoint_daily u " VANTREL_CHANGES_JOINS;

#undef VANTREL_CHANGES_DESTINATION
#undef VANTREL_CHANGES_JOINS

// The first column of the statement's one row as a number; -1 when there is no row.
Result<std::int64_t> ReadNumber(Statement& stmt) {
  // A missing row is no error: -1 lets callers tell a mark that was never set from a stored 0.
  if (!TRY(stmt.Step())) return -1;
  const std::string text = stmt.ColumnText(0);
  std::int64_t value = -1;
  // The whole text must be a number: "12x" stops at the x and, like an empty text or one too large
  // for 64 bits, is reported as corrupt rather than read in part.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(MakeError(ErrorCode::kCorrupt, "invalid change mark {}", text));
  }
  return value;
}

// The column's integer; nullopt when it holds anything else (text, a real, a blob, NULL).
std::optional<std::int64_t> Integer(const Statement& stmt, int column) {
  // The type is asked before the value is read, because SQLite leaves it undefined after a
  // conversion. Reading the integer directly would turn a text such as 'abc' into 0, which looks
  // like a real figure.
  if (sqlite3_column_type(stmt.Get(), column) != SQLITE_INTEGER) return std::nullopt;
  return stmt.ColumnInt64(column);
}

ChangedDestination ReadDestination(const Statement& stmt, bool daily) {
  ChangedDestination row;
  row.app_key = stmt.ColumnText(0);
  row.app = stmt.ColumnText(1);
  row.domain = stmt.ColumnText(2);
  row.registrable_domain = stmt.ColumnText(3);
  row.ip = stmt.ColumnText(4);
  row.port = Integer(stmt, 5);
  row.protocol = stmt.ColumnText(6);
  row.attribution_rank = Integer(stmt, 7);
  row.first_seen = StoredTime::Read(stmt.ColumnText(8));
  row.last_seen = StoredTime::Read(stmt.ColumnText(9));
  row.count = Integer(stmt, 10);
  row.bytes_out = Integer(stmt, 11);
  row.bytes_in = Integer(stmt, 12);
  // The usage statements have no column 13.
  if (daily) row.day = stmt.ColumnText(13);
  return row;
}

}  // namespace

StoredTime StoredTime::Read(std::string text) {
  StoredTime out;
  // Parsed before the text is moved away below. A text that is no timestamp leaves `time` at its
  // default, and the text is kept either way.
  if (const auto t = ParseTimestamp(text)) out.time = *t;
  out.text = std::move(text);
  return out;
}

Result<ChangeSnapshot> ChangeSnapshot::Begin(Store& store) {
  Conn conn = store.Acquire();
  ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(conn.Db()));
  // The snapshot was begun on this connection's handle, so the two move into the object together.
  return ChangeSnapshot(std::move(conn), std::move(snapshot));
}

Result<std::int64_t> ChangeSnapshot::Mark(std::string_view key) {
  Statement stmt = TRY(Statement::Prepare(conn_.Db(), kMark));
  stmt.Bind(1, key);
  return ReadNumber(stmt);
}

Result<std::int64_t> ChangeSnapshot::NewestChange() {
  Statement stmt = TRY(Statement::Prepare(conn_.Db(), kNewestChange));
  // A store without a rollup mark gives 0 rather than -1, so a range from 0 up to it is simply
  // empty.
  return std::max<std::int64_t>(TRY(ReadNumber(stmt)), 0);
}

Result<std::vector<ChangedApplication>> ChangeSnapshot::Applications() {
  // The processes of every application, in one pass over the table.
  std::map<std::int64_t, std::pair<std::vector<std::string>, std::vector<std::string>>> names;
  {
    Statement stmt = TRY(Statement::Prepare(conn_.Db(), kProcesses));
    while (TRY(stmt.Step())) {
      auto& [processes, executables] = names[stmt.ColumnInt64(0)];
      std::string name = stmt.ColumnText(1);
      // Equal names are neighbours in the sorted rows, so comparing with the last one is enough:
      // curl, curl, ssh gives curl, ssh.
      if (processes.empty() || processes.back() != name) processes.push_back(std::move(name));
      if (std::string exe = stmt.ColumnText(2); !exe.empty()) {
        executables.push_back(std::move(exe));
      }
    }
  }
  // Passing the handle instead of the Store keeps this read inside the snapshot; the other
  // overload would take a separate reader.
  std::unordered_map<std::int64_t, AppFacts> facts = TRY(ReadAppFacts(conn_.Db()));
  std::vector<ChangedApplication> apps;
  Statement stmt = TRY(Statement::Prepare(conn_.Db(), kApps));
  while (TRY(stmt.Step())) {
    ChangedApplication app{.key = stmt.ColumnText(1),
                           .name = stmt.ColumnText(2),
                           .bundle_id = stmt.ColumnText(3),
                           .platform = stmt.ColumnText(4)};
    // An application without process rows is still reported, with empty lists.
    if (const auto it = names.find(stmt.ColumnInt64(0)); it != names.end()) {
      app.processes = std::move(it->second.first);
      app.executables = std::move(it->second.second);
    }
    if (const auto it = facts.find(stmt.ColumnInt64(0)); it != facts.end()) {
      app.units = std::move(it->second.units);
      app.package = std::move(it->second.package);
      app.package_checked = it->second.package_checked;
      app.container = std::move(it->second.container);
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

Status ChangeSnapshot::Usage(std::int64_t after, std::int64_t upto, const EachDestination& each) {
  return Destinations(false, after, upto, each);
}

Status ChangeSnapshot::Daily(std::int64_t after, std::int64_t upto, const EachDestination& each) {
  return Destinations(true, after, upto, each);
}

// An error from `each` stops the scan and is returned; rows already handed over are not taken
// back.
Status ChangeSnapshot::Destinations(bool daily, std::int64_t after, std::int64_t upto,
                                    const EachDestination& each) {
  std::string_view sql = ChangeScanSql(daily);
  if (!daily) {
    // A usage row whose day rows of its last change are pruned is found only by reading all.
    Statement pruned = TRY(Statement::Prepare(conn_.Db(), kPrunedChange));
    // With a pruned mark of 8, a range starting after 5 needs the full read, while one starting at
    // 8 can use the day rows. When nothing was pruned the mark reads as -1, and a start of 0 or
    // more keeps the quicker statement.
    if (after < TRY(ReadNumber(pruned))) sql = kUsage;
  }
  Statement stmt = TRY(Statement::Prepare(conn_.Db(), sql));
  stmt.Bind(1, after).Bind(2, upto);
  while (TRY(stmt.Step())) TRY(each(ReadDestination(stmt, daily)));
  return Ok();
}

// For usage this gives the statement that goes through the day rows, not the full read that
// Destinations may switch to.
std::string_view ChangeScanSql(bool daily) { return daily ? kDaily : kUsageOfChangedDays; }

// Uses a connection and a write transaction of its own, apart from any ChangeSnapshot. The mark is
// stored as decimal text, the form ReadNumber parses.
Status SetChangeMark(Store& store, std::string_view key, std::int64_t mark) {
  const Conn conn = store.Acquire();
  Transaction tx = TRY(Transaction::Begin(conn.Db()));
  TRY(Store::SetMeta(conn, key, std::to_string(mark)));
  return tx.Commit();
}

}  // namespace vantrel::store
