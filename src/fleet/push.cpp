#include "fleet/push.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/strings.h"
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

constexpr std::string_view kProcesses =
    "SELECT app_id, process_name, COALESCE(executable_path,'') FROM process "
    "ORDER BY app_id, process_name";

// The destination columns of a usage (u) or day (u) row, as kDestinationColumns lists them.
#define VANTREL_PUSH_DESTINATION                                                               \
  "a.identity_key, a.name, COALESCE(d.fqdn,''), COALESCE(d.registrable_domain,''), "           \
  "e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, u.first_seen, u.last_seen, " \
  "u.observation_count, "
#define VANTREL_PUSH_JOINS                                                                     \
  "JOIN application a ON a.app_id = u.app_id JOIN endpoint e ON e.endpoint_id = u.endpoint_id " \
  "LEFT JOIN domain d ON d.domain_id = u.domain_id "                                            \
  "WHERE u.change_seq > ?1 AND u.change_seq <= ?2"

constexpr std::string_view kUsage =
    "SELECT " VANTREL_PUSH_DESTINATION
    "COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0) "
    "FROM app_endpoint_usage u " VANTREL_PUSH_JOINS;

constexpr std::string_view kDaily =
    "SELECT " VANTREL_PUSH_DESTINATION
    "u.bytes_out, u.bytes_in, u.day FROM app_endpoint_daily u " VANTREL_PUSH_JOINS;

#undef VANTREL_PUSH_DESTINATION
#undef VANTREL_PUSH_JOINS

bool IsASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The fields of a TabSeparated line, unescaped.
std::vector<std::string> TabFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      fields.back().push_back(e == 't'   ? '\t'
                              : e == 'n' ? '\n'
                              : e == 'r' ? '\r'
                              : e == '0' ? '\0'
                                         : e);
    } else if (c != '\n') {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The key of a destination line as Batcher writes it (kDestinationInsert, then the day).
std::string DestinationLineKey(std::string_view line) {
  std::vector<std::string> f = TabFields(line);
  f.resize(17);
  return DestinationKey(f[3], f[4], f[6], f[7], f[8], f[16]);
}

// The key of an application line (JSONEachRow).
std::string AppLineKey(std::string_view line) {
  const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
  const auto app = row.is_object() ? row.find("app") : row.end();
  return "(app " + Quote(app != row.end() && app->is_string() ? app->get<std::string>() : "") +
         ")";
}

// Collects rows and sends them whenever a batch is full: the applications as JSONEachRow
// (they hold arrays), the destinations as TabSeparated, which ClickHouse reads fastest. Every
// text goes through FleetText. A batch the server refuses is sent again in parts until the
// refused rows are found (SendIsolatingRefusals); those are named in `result.skipped`.
class Batcher {
 public:
  using KeyOf = std::string (*)(std::string_view line);

  Batcher(ClickHouse& server, std::string_view table, std::string insert, std::size_t rows,
          KeyOf key_of, std::int64_t& sent, PushResult& result, std::size_t& budget)
      : server_(server), table_(table), insert_(std::move(insert)), limit_(rows),
        key_of_(key_of), sent_(sent), result_(result), budget_(budget) {}

  // One JSONEachRow line; its texts already went through FleetText.
  Status Add(const nlohmann::json& row) {
    starts_.push_back(body_.size());
    body_ += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body_ += '\n';
    return RowDone();
  }

  // The fields of a TabSeparated row, one call each, then EndRow.
  void Text(std::string_view text) {
    Separate();
    if (IsASCII(text)) {
      Escaped(text);
    } else {
      Escaped(FleetText(text));
    }
  }
  void Number(std::int64_t value) {
    Separate();
    fmt::format_to(std::back_inserter(body_), "{}", value);
  }
  Status EndRow() {
    body_ += '\n';
    first_field_ = true;
    return RowDone();
  }

  Status Flush() {
    if (starts_.empty()) return Ok();
    const std::vector<RefusedRange> refused = TRY(SendIsolatingRefusals(
        starts_.size(), [this](std::size_t begin, std::size_t end) { return Send(begin, end); },
        budget_));
    for (const RefusedRange& r : refused) {
      const std::string first = key_of_(Line(r.begin));
      if (r.end - r.begin == 1) {
        result_.skipped.Add(
            fmt::format("the server refused a row of {} {}: {}", table_, first, r.why));
      } else {
        result_.skipped.Add(fmt::format("the server refused {} rows of {} together, {} to {}: {}",
                                        r.end - r.begin, table_, first, key_of_(Line(r.end - 1)),
                                        r.why),
                            static_cast<std::int64_t>(r.end - r.begin));
      }
    }
    body_.clear();
    starts_.clear();
    return Ok();
  }

 private:
  ClickHouse& server_;
  std::string_view table_;
  std::string insert_;
  std::size_t limit_;
  KeyOf key_of_;
  std::int64_t& sent_;
  PushResult& result_;
  std::size_t& budget_;
  std::string body_;
  std::vector<std::size_t> starts_;  // where each row of the batch begins in body_
  bool first_field_ = true;

  void Separate() {
    if (first_field_) {
      starts_.push_back(body_.size());
    } else {
      body_ += '\t';
    }
    first_field_ = false;
  }

  void Escaped(std::string_view text) {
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

  Status RowDone() {
    if (starts_.size() >= limit_) return Flush();
    return Ok();
  }

  // Rows [begin, end) of the batch, as sent.
  std::string_view Rows(std::size_t begin, std::size_t end) const {
    const std::size_t to = end < starts_.size() ? starts_[end] : body_.size();
    return std::string_view(body_).substr(starts_[begin], to - starts_[begin]);
  }
  std::string_view Line(std::size_t row) const { return Rows(row, row + 1); }

  Status Send(std::size_t begin, std::size_t end) {
    const auto answer = server_.Run(insert_, Rows(begin, end));
    if (!answer) {
      const Error& error = answer.error();
      // A table the server lacks: the fleet was never set up there.
      if (error.Code() == ErrorCode::kNotFound) {
        return Fail(Error(error.Message() + " (run \"vantrel fleet init\" first)", error.Code()));
      }
      return Fail(error);
    }
    ++result_.batches;
    sent_ += static_cast<std::int64_t>(end - begin);
    return Ok();
  }
};

// The destination columns in the order the rows are written.
constexpr std::string_view kDestinationInsert =
    "host_id, host_name, app_key, app, domain, registrable_domain, ip, port, protocol, "
    "attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in, version";

Result<std::int64_t> ReadMark(sqlite3* db, std::string_view sql, std::string_view key) {
  store::Statement stmt = TRY(store::Statement::Prepare(db, sql));
  if (!key.empty()) stmt.Bind(1, key);
  if (!TRY(stmt.Step())) return -1;
  const std::string text = stmt.ColumnText(0);
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(MakeError(ErrorCode::kCorrupt, "invalid push mark {}", text));
  }
  return value;
}

Status PushApps(sqlite3* db, Batcher& out, const Host& host, std::int64_t version) {
  // The processes of every application, in one pass over the table.
  std::map<std::int64_t, std::pair<nlohmann::json, nlohmann::json>> names;
  {
    store::Statement stmt = TRY(store::Statement::Prepare(db, kProcesses));
    while (TRY(stmt.Step())) {
      auto& [processes, executables] = names[stmt.ColumnInt64(0)];
      const std::string name = FleetText(stmt.ColumnText(1));
      if (processes.empty() || processes.back() != name) processes.push_back(name);
      if (std::string exe = stmt.ColumnText(2); !exe.empty()) {
        executables.push_back(FleetText(exe));
      }
    }
  }
  store::Statement stmt = TRY(store::Statement::Prepare(db, kApps));
  while (TRY(stmt.Step())) {
    auto& [processes, executables] = names[stmt.ColumnInt64(0)];
    nlohmann::json row = {
        {"host_id", FleetText(host.id)},
        {"host_name", FleetText(host.name)},
        {"app_key", FleetText(stmt.ColumnText(1))},
        {"app", FleetText(stmt.ColumnText(2))},
        {"bundle_id", FleetText(stmt.ColumnText(3))},
        {"platform", FleetText(stmt.ColumnText(4))},
        {"processes", processes.is_null() ? nlohmann::json::array() : processes},
        {"executables", executables.is_null() ? nlohmann::json::array() : executables},
        {"version", version},
    };
    TRY(out.Add(row));
  }
  return out.Flush();
}

// The column's integer; nullopt when it holds anything else (text, a real, a blob).
std::optional<std::int64_t> Integer(const store::Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.Get(), column) != SQLITE_INTEGER) return std::nullopt;
  return stmt.ColumnInt64(column);
}

LocalDestination ReadDestination(const store::Statement& stmt, bool daily) {
  LocalDestination row;
  row.app_key = stmt.ColumnText(0);
  row.app = stmt.ColumnText(1);
  row.domain = stmt.ColumnText(2);
  row.registrable_domain = stmt.ColumnText(3);
  row.ip = stmt.ColumnText(4);
  row.port = Integer(stmt, 5);
  row.protocol = stmt.ColumnText(6);
  row.attribution_rank = Integer(stmt, 7);
  row.first_seen = stmt.ColumnText(8);
  row.last_seen = stmt.ColumnText(9);
  row.count = Integer(stmt, 10);
  row.bytes_out = Integer(stmt, 11);
  row.bytes_in = Integer(stmt, 12);
  if (daily) row.day = stmt.ColumnText(13);
  return row;
}

Status PushDestinations(sqlite3* db, std::string_view sql, std::string_view table, bool daily,
                        Batcher& out, const Host& host, std::int64_t from, std::int64_t to,
                        std::int64_t version, RowNotes& skipped) {
  store::Statement stmt = TRY(store::Statement::Prepare(db, sql));
  stmt.Bind(1, from).Bind(2, to);
  while (TRY(stmt.Step())) {
    const LocalDestination row = ReadDestination(stmt, daily);
    if (const std::string fault = RowFault(row); !fault.empty()) {
      skipped.Add(fmt::format("skipped a row of {} {}: {}", table,
                              DestinationKey(row.app, row.domain, row.ip,
                                             row.port ? std::to_string(*row.port) : "?",
                                             row.protocol, row.day.value_or("")),
                              fault));
      continue;
    }
    out.Text(host.id);
    out.Text(host.name);
    for (const std::string* text :
         {&row.app_key, &row.app, &row.domain, &row.registrable_domain, &row.ip}) {
      out.Text(*text);
    }
    out.Number(*row.port);
    out.Text(row.protocol);
    out.Number(*row.attribution_rank);
    out.Number(*ParseTimestampMillis(row.first_seen));
    out.Number(*ParseTimestampMillis(row.last_seen));
    for (const auto* number : {&row.count, &row.bytes_out, &row.bytes_in}) out.Number(**number);
    out.Number(version);
    if (row.day) out.Text(*row.day);
    TRY(out.EndRow());
  }
  return out.Flush();
}

// The digits at text[at, at + len) as a number; nullopt when they are not all digits.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t len) {
  if (at + len > text.size()) return std::nullopt;
  int out = 0;
  for (std::size_t i = at; i < at + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    out = out * 10 + (text[i] - '0');
  }
  return out;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Seconds since the epoch of the calendar date "YYYY-MM-DD" at the front of `text`, from 1970
// on; nullopt when it is not one.
std::optional<std::int64_t> DaySeconds(std::string_view text) {
  const auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *year < 1970 ||
      *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The last day a ClickHouse Date column holds in every release (it counts days in 16 bits,
// and older releases' calendars end within 2105).
constexpr int kLastDateYear = 2105;

}  // namespace

std::string PushMarkKey(const Target& target) {
  return std::string(kMarkPrefix) + target.base + target.database;
}

std::optional<std::int64_t> ParseTimestampMillis(std::string_view text) {
  const auto t = ParseTimestamp(text);
  if (!t) return std::nullopt;
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  // ClickHouse's DateTime64 columns here count from 1970 on.
  if (ms < 0) return std::nullopt;
  return ms;
}

std::string RowFault(const LocalDestination& row) {
  const auto range = [](std::string_view column, const std::optional<std::int64_t>& value,
                        std::int64_t max) -> std::string {
    if (!value) return fmt::format("{} is not an integer", column);
    if (*value < 0 && max == INT64_MAX) return fmt::format("{} {} is negative", column, *value);
    if (*value < 0 || *value > max) {
      return fmt::format("{} {} is out of range 0..{}", column, *value, max);
    }
    return {};
  };
  std::string fault;
  for (const auto& [column, value, max] :
       {std::tuple{"port", &row.port, std::int64_t{65535}},
        std::tuple{"attribution_rank", &row.attribution_rank, std::int64_t{255}},
        std::tuple{"count", &row.count, INT64_MAX},
        std::tuple{"bytes_out", &row.bytes_out, INT64_MAX},
        std::tuple{"bytes_in", &row.bytes_in, INT64_MAX}}) {
    if (fault = range(column, *value, max); !fault.empty()) return fault;
  }
  for (const auto& [column, value] : {std::pair{"first_seen", &row.first_seen},
                                      std::pair{"last_seen", &row.last_seen}}) {
    if (!ParseTimestampMillis(*value)) {
      return fmt::format("{} {} is not a time", column, Quote(*value));
    }
  }
  if (row.day) {
    if (row.day->size() != 10 || !DaySeconds(*row.day) ||
        *Digits(*row.day, 0, 4) > kLastDateYear) {
      return fmt::format("day {} is not a day from 1970 to {}", Quote(*row.day), kLastDateYear);
    }
  }
  return {};
}

std::string DestinationKey(std::string_view app, std::string_view domain, std::string_view ip,
                           std::string_view port, std::string_view protocol,
                           std::string_view day) {
  std::string out = "(app " + Quote(app);
  if (!domain.empty()) out += ", domain " + Quote(domain);
  out += fmt::format(", ip {}, port {}/{}", EscapeForTerminal(ip), EscapeForTerminal(port),
                     EscapeForTerminal(protocol));
  if (!day.empty()) out += ", day " + EscapeForTerminal(day);
  return out + ")";
}

Result<std::vector<RefusedRange>> SendIsolatingRefusals(std::size_t rows, const SendRows& send,
                                                        std::size_t& budget) {
  std::vector<RefusedRange> refused;
  // The ranges still to send, the next one last.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  if (rows > 0) pending.emplace_back(0, rows);
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    const Status sent = send(begin, end);
    if (sent) continue;
    if (sent.error().Code() != ErrorCode::kInvalidArgument) return Fail(sent.error());
    if (end - begin == 1 || budget < 2) {
      refused.push_back(RefusedRange{.begin = begin, .end = end, .why = sent.error().Message()});
      continue;
    }
    budget -= 2;
    const std::size_t middle = begin + (end - begin) / 2;
    pending.emplace_back(middle, end);
    pending.emplace_back(begin, middle);
  }
  return refused;
}

Result<PushResult> Push(store::Store& store, ClickHouse& server, const PushOptions& options) {
  const std::string key = PushMarkKey(server.GetTarget());
  PushResult result;
  std::size_t budget = options.isolation_requests;
  // A version above every earlier push's, so that the server keeps the newest copy.
  const std::int64_t version = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  std::int64_t newest = 0;
  {
    const store::Conn conn = store.Acquire();
    sqlite3* db = conn.Db();
    // The rows of one push come from one snapshot of the file.
    const store::ReadSnapshot snapshot = TRY(store::ReadSnapshot::Begin(db));
    const std::int64_t mark =
        TRY(ReadMark(db, "SELECT value FROM meta WHERE key = ?", key));
    newest = std::max<std::int64_t>(TRY(ReadMark(db, kNewestChange, {})), 0);
    Batcher apps(server, kAppsTable, fmt::format("INSERT INTO {} FORMAT JSONEachRow", kAppsTable),
                 options.batch_rows, AppLineKey, result.apps, result, budget);
    TRY(PushApps(db, apps, options.host, version));
    Batcher usage(server, kUsageTable,
                  fmt::format("INSERT INTO {} ({}) FORMAT TabSeparated", kUsageTable,
                              kDestinationInsert),
                  options.batch_rows, DestinationLineKey, result.usage_rows, result, budget);
    TRY(PushDestinations(db, kUsage, kUsageTable, false, usage, options.host, mark, newest,
                         version, result.skipped));
    Batcher daily(server, kDailyTable,
                  fmt::format("INSERT INTO {} ({}, day) FORMAT TabSeparated", kDailyTable,
                              kDestinationInsert),
                  options.batch_rows, DestinationLineKey, result.daily_rows, result, budget);
    TRY(PushDestinations(db, kDaily, kDailyTable, true, daily, options.host, mark, newest,
                         version, result.skipped));
  }
  // Every batch was acknowledged, or its refused rows named: the rows up to `newest` are done.
  const store::Conn conn = store.Acquire();
  store::Transaction tx = TRY(store::Transaction::Begin(conn.Db()));
  TRY(store::Store::SetMeta(conn, key, std::to_string(newest)));
  TRY(tx.Commit());
  return result;
}

}  // namespace vantrel::fleet
