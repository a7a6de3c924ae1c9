/*
 * Reads applications and changed destination rows from one SQLite snapshot and streams them into
 * three server tables, each through its own Batcher. The stored mark and the newest rollup mark,
 * both read inside that snapshot, bound the rows to send. The push functions flush their last
 * partial batch themselves, so a normal return means that the server took every row. Only then
 * does Push write the new mark, in a separate transaction; an error before that returns early and
 * leaves the old one.
 */
#include "fleet/push.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fleet/tables.h"
#include "store/sqlite.h"

namespace vantrel::fleet {
namespace {

constexpr std::string_view kMarkPrefix = "fleet_push_mark ";

// The flow-id mark of the latest rollup: every usage and day row carries at most this mark.
constexpr std::string_view kNewestChange = "SELECT value FROM meta WHERE key = 'rollup_flow_id'";

constexpr std::string_view kApps =
    "SELECT app_id, identity_key, name, COALESCE(bundle_id,''), platform FROM application "
    "ORDER BY app_id";

// Ordering by name puts the rows of one process next to each other, which PushApps relies on to
// drop repeated names.
constexpr std::string_view kProcesses =
    "SELECT app_id, process_name, COALESCE(executable_path,'') FROM process "
    "ORDER BY app_id, process_name";

// The destination columns of a usage (u) or day (u) row, as kDestinationColumns lists them.
#define VANTREL_PUSH_DESTINATION                                                               \
  "a.identity_key, a.name, COALESCE(d.fqdn,''), COALESCE(d.registrable_domain,''), "           \
  "e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, u.first_seen, u.last_seen, " \
  "u.observation_count, "
// The LEFT JOIN keeps destinations without a domain; their names become empty text. The range
// leaves out its lower end and includes its upper one: with marks 40 and 55, rows 41 to 55 are
// sent.
#define VANTREL_PUSH_JOINS                                                                     \
  "JOIN application a ON a.app_id = u.app_id JOIN endpoint e ON e.endpoint_id = u.endpoint_id " \
  "LEFT JOIN domain d ON d.domain_id = u.domain_id "                                            \
  "WHERE u.change_seq > ?1 AND u.change_seq <= ?2"

constexpr std::string_view kUsage =
    "SELECT " VANTREL_PUSH_DESTINATION
    "COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0) "
    "FROM app_endpoint_usage u " VANTREL_PUSH_JOINS;

// The day comes last, as column 13, so that columns 0 to 12 mean the same in both queries.
constexpr std::string_view kDaily =
    "SELECT " VANTREL_PUSH_DESTINATION
    "u.bytes_out, u.bytes_in, u.day FROM app_endpoint_daily u " VANTREL_PUSH_JOINS;

#undef VANTREL_PUSH_DESTINATION
#undef VANTREL_PUSH_JOINS

// Collects rows and sends them whenever a batch is full: the applications as JSONEachRow
// (they hold arrays), the destinations as TabSeparated, which ClickHouse reads fastest.
class Batcher {
 public:
  // Keeps references to the server and the result, so both must outlive the Batcher.
  Batcher(ClickHouse& server, std::string insert, std::size_t rows, PushResult& result)
      : server_(server), insert_(std::move(insert)), limit_(rows), result_(result) {}

  Status Add(const nlohmann::json& row) {
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw and end the push.
    body_ += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body_ += '\n';
    return RowDone();
  }

  // The fields of a TabSeparated row, one call each, then EndRow.
  void Text(std::string_view text) {
    Separate();
    // Tabs end fields and newlines end rows in this format, and a backslash starts an escape, so
    // each is written as a two-character escape. A raw tab inside a name would shift every later
    // column.
    for (const char c : text) {
      switch (c) {
        case '\\': body_ += "\\\\"; break;
        case '\t': body_ += "\\t"; break;
        case '\n': body_ += "\\n"; break;
        case '\r': body_ += "\\r"; break;
        case '\0': body_ += "\\0"; break;
        default: body_.push_back(c);
      }
    }
  }
  void Number(std::int64_t value) {
    Separate();
    fmt::format_to(std::back_inserter(body_), "{}", value);
  }
  Status EndRow() {
    body_ += '\n';
    // Lets the next row start without a leading tab.
    first_field_ = true;
    return RowDone();
  }

  Status RowDone() {
    // The row that reaches the limit sends the batch: with a limit of 3, the third row triggers
    // the INSERT.
    if (++rows_ >= limit_) return Flush();
    return Ok();
  }

  Status Flush() {
    // Avoids an INSERT without rows, for example when the row count is an exact multiple of the
    // limit and the closing flush finds nothing left.
    if (rows_ == 0) return Ok();
    const auto answer = server_.Run(insert_, body_);
    if (!answer) {
      const Error& error = answer.error();
      // A table the server lacks: the fleet was never set up there.
      if (error.Message().find("doesn't exist") != std::string::npos ||
          error.Message().find("does not exist") != std::string::npos) {
        return Fail(Error(error.Message() + " (run \"vantrel fleet init\" first)", error.Code()));
      }
      return Fail(answer.error());
    }
    // Reached only after the server accepted the INSERT, so failed batches are not counted and
    // their text is not cleared.
    ++result_.batches;
    body_.clear();
    rows_ = 0;
    return Ok();
  }

 private:
  ClickHouse& server_;
  std::string insert_;
  std::size_t limit_;
  PushResult& result_;
  std::string body_;
  std::size_t rows_ = 0;
  bool first_field_ = true;

  void Separate() {
    if (!first_field_) body_ += '\t';
    first_field_ = false;
  }
};

// The destination columns in the order the rows are written.
constexpr std::string_view kDestinationInsert =
    "host_id, host_name, app_key, app, domain, registrable_domain, ip, port, protocol, "
    "attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in, version";

// Returns -1 when the meta row is absent. As a lower bound that lies below every mark from 0 up,
// so a first push sends those rows too. An empty key means that the SQL takes no parameter.
Result<std::int64_t> ReadMark(sqlite3* db, std::string_view sql, std::string_view key) {
  store::Statement stmt = TRY(store::Statement::Prepare(db, sql));
  if (!key.empty()) stmt.Bind(1, key);
  if (!TRY(stmt.Step())) return -1;
  const std::string text = stmt.ColumnText(0);
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12x" is an error, not 12, and so is empty text.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(MakeError(ErrorCode::kCorrupt, "invalid push mark {}", text));
  }
  return value;
}

Status PushApps(sqlite3* db, Batcher& out, const Host& host, std::int64_t version,
                PushResult& result) {
  // The processes of every application, in one pass over the table.
  std::map<std::int64_t, std::pair<nlohmann::json, nlohmann::json>> names;
  {
    store::Statement stmt = TRY(store::Statement::Prepare(db, kProcesses));
    while (TRY(stmt.Step())) {
      // A new entry starts as two null values, and push_back turns a null into an array.
      auto& [processes, executables] = names[stmt.ColumnInt64(0)];
      const std::string name = stmt.ColumnText(1);
      // Comparing with the last name is enough because the rows are sorted: curl, curl, ssh gives
      // curl, ssh. Executables are not compared here; ReadFleetInventory removes their duplicates.
      if (processes.empty() || processes.back() != name) processes.push_back(name);
      if (std::string exe = stmt.ColumnText(2); !exe.empty()) executables.push_back(exe);
    }
  }
  store::Statement stmt = TRY(store::Statement::Prepare(db, kApps));
  while (TRY(stmt.Step())) {
    // An application without processes gets two nulls here, which the row below sends as empty
    // arrays.
    auto& [processes, executables] = names[stmt.ColumnInt64(0)];
    nlohmann::json row = {
        {"host_id", host.id},
        {"host_name", host.name},
        {"app_key", stmt.ColumnText(1)},
        {"app", stmt.ColumnText(2)},
        {"bundle_id", stmt.ColumnText(3)},
        {"platform", stmt.ColumnText(4)},
        {"processes", processes.is_null() ? nlohmann::json::array() : processes},
        {"executables", executables.is_null() ? nlohmann::json::array() : executables},
        {"version", version},
    };
    TRY(out.Add(row));
    ++result.apps;
  }
  // Sends the rows that did not fill a batch.
  return out.Flush();
}

// TabSeparated rows carry no column names, so the order of the calls below must match
// kDestinationInsert exactly; change both together. The row counter goes up before the server has
// confirmed the batch, so it is only meaningful when the whole call succeeds.
Status PushDestinations(sqlite3* db, std::string_view sql, bool daily, Batcher& out,
                        const Host& host, std::int64_t from, std::int64_t to,
                        std::int64_t version, std::int64_t& rows) {
  store::Statement stmt = TRY(store::Statement::Prepare(db, sql));
  stmt.Bind(1, from).Bind(2, to);
  while (TRY(stmt.Step())) {
    out.Text(host.id);
    out.Text(host.name);
    for (const int column : {0, 1, 2, 3, 4}) out.Text(stmt.ColumnText(column));
    out.Number(stmt.ColumnInt64(5));
    out.Text(stmt.ColumnText(6));
    out.Number(stmt.ColumnInt64(7));
    out.Number(TimestampMillis(stmt.ColumnText(8)));
    out.Number(TimestampMillis(stmt.ColumnText(9)));
    for (const int column : {10, 11, 12}) out.Number(stmt.ColumnInt64(column));
    out.Number(version);
    // Follows the version because the daily INSERT names day after all the shared columns.
    if (daily) out.Text(stmt.ColumnText(13));
    TRY(out.EndRow());
    ++rows;
  }
  return out.Flush();
}

}  // namespace

// A target whose base or database changes gets a new key without a stored mark, so its next push
// starts from -1 and sends everything.
std::string PushMarkKey(const Target& target) {
  return std::string(kMarkPrefix) + target.base + target.database;
}

std::int64_t TimestampMillis(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  const auto number = [&](std::size_t at, std::size_t len, int& out) {
    // Rejects a field that runs past the text or is not digits to its end: "1a" fails instead of
    // giving 1.
    if (at + len > text.size()) return false;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
    return ec == std::errc() && end == text.data() + at + len;
  };
  std::tm tm{};
  int millis = 0;
  // Twenty characters is the shortest full form, seconds and Z included, and makes reading
  // text[19] below valid.
  if (text.size() < 20 || !number(0, 4, tm.tm_year) || !number(5, 2, tm.tm_mon) ||
      !number(8, 2, tm.tm_mday) || !number(11, 2, tm.tm_hour) || !number(14, 2, tm.tm_min) ||
      !number(17, 2, tm.tm_sec)) {
    return 0;
  }
  if (text[19] == '.') {
    std::size_t end = 20;
    int scale = 100;
    // The first digit is worth 100 ms, so ".5" adds 500 and ".123" adds 100, 20 and 3. After three
    // digits the scale is 0, and further ones add nothing.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      millis += (text[end] - '0') * scale;
      scale /= 10;
      ++end;
    }
  }
  // tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  const std::time_t secs = timegm(&tm);
  // Times before 1970 give 0, the same as unreadable text.
  if (secs < 0) return 0;
  return static_cast<std::int64_t>(secs) * 1000 + millis;
}

Result<PushResult> Push(store::Store& store, ClickHouse& server, const PushOptions& options) {
  const std::string key = PushMarkKey(server.GetTarget());
  PushResult result;
  // A version above every earlier push's, so that the server keeps the newest copy.
  const std::int64_t version = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  std::int64_t newest = 0;
  {
    // The block ends the snapshot and gives up this connection before the mark is written through
    // another one.
    const store::Conn conn = store.Acquire();
    sqlite3* db = conn.Db();
    // The rows of one push come from one snapshot of the file.
    const store::ReadSnapshot snapshot = TRY(store::ReadSnapshot::Begin(db));
    const std::int64_t mark =
        TRY(ReadMark(db, "SELECT value FROM meta WHERE key = ?", key));
    // Without a rollup mark ReadMark gives -1; raising it to 0 keeps the stored mark from being
    // negative.
    newest = std::max<std::int64_t>(TRY(ReadMark(db, kNewestChange, {})), 0);
    Batcher apps(server, fmt::format("INSERT INTO {} FORMAT JSONEachRow", kAppsTable),
                 options.batch_rows, result);
    // Applications go first, since ReadFleetInventory skips destinations whose application row it
    // cannot find.
    TRY(PushApps(db, apps, options.host, version, result));
    Batcher usage(server,
                  fmt::format("INSERT INTO {} ({}) FORMAT TabSeparated", kUsageTable,
                              kDestinationInsert),
                  options.batch_rows, result);
    TRY(PushDestinations(db, kUsage, false, usage, options.host, mark, newest, version,
                         result.usage_rows));
    Batcher daily(server,
                  fmt::format("INSERT INTO {} ({}, day) FORMAT TabSeparated", kDailyTable,
                              kDestinationInsert),
                  options.batch_rows, result);
    TRY(PushDestinations(db, kDaily, true, daily, options.host, mark, newest, version,
                         result.daily_rows));
  }
  // Every batch was acknowledged: the rows up to `newest` are on the server.
  const store::Conn conn = store.Acquire();
  store::Transaction tx = TRY(store::Transaction::Begin(conn.Db()));
  // Stores the mark read in the snapshot, not the current one, so rows that got a higher mark
  // during the sending wait for the next push.
  TRY(store::Store::SetMeta(conn, key, std::to_string(newest)));
  TRY(tx.Commit());
  return result;
}

}  // namespace vantrel::fleet
