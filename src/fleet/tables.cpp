#include "fleet/tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace vantrel::fleet {
namespace {

// The destination columns shared by the usage and day tables. Times are milliseconds since
// the epoch (UTC), exactly the local file's timestamps.
constexpr std::string_view kDestinationColumns =
    "host_id String, host_name String, app_key String, app String, "
    "domain String, registrable_domain String, ip String, port UInt16, protocol String, "
    "attribution_rank UInt8, first_seen_ms UInt64, last_seen_ms UInt64, "
    "count UInt64, bytes_out UInt64, bytes_in UInt64, version UInt64";

// The application table's columns from its first release on.
constexpr std::string_view kAppColumns =
    "host_id String, host_name String, app_key String, app String, bundle_id String, "
    "platform String, processes Array(String), executables Array(String), version UInt64";

// In the order they were added; each release's columns last.
constexpr AddedColumn kAddedColumns[] = {
    // An application's Linux facts: the systemd units of its processes, the Debian package of
    // its executable (package_checked 1: looked up, so an empty package means none owns it)
    // and its container.
    {kAppsTable, "units", "Array(String)"},    {kAppsTable, "package", "String"},
    {kAppsTable, "package_checked", "UInt8"},  {kAppsTable, "container_runtime", "String"},
    {kAppsTable, "container_id", "String"},    {kAppsTable, "container_name", "String"},
    {kAppsTable, "container_image", "String"}, {kAppsTable, "pod_uid", "String"},
};

// The columns of `table` that came after its first ones, as they follow those in a CREATE.
std::string AddedColumnList(std::string_view table) {
  std::string out;
  for (const AddedColumn& c : kAddedColumns) {
    if (c.table == table) out += fmt::format(", {} {}", c.name, c.type);
  }
  return out;
}

// What each feed view makes of a block of usage rows; the fill reads the same from the whole
// table.
std::string FirstSeenSelect() {
  return fmt::format(
      "SELECT app, {} AS pair, minState(first_seen_ms) AS first_seen_ms FROM {} "
      "GROUP BY app, pair",
      kPairKey, kUsageTable);
}

std::string UsageByPairSelect() {
  return fmt::format("SELECT {} AS pair, * FROM {}", kPairKey, kUsageTable);
}

}  // namespace

Result<std::vector<std::vector<std::string>>> TabRows(Server& server, const std::string& sql) {
  const std::string answer = TRY(server.Run(sql + " FORMAT TabSeparated"));
  std::vector<std::vector<std::string>> rows;
  for (std::string_view rest = answer; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    if (const std::string_view line = rest.substr(0, eol); !line.empty()) {
      rows.push_back(TabSeparatedFields(line));
    }
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return rows;
}

Result<std::vector<std::string>> TableColumns(Server& server, std::string_view table) {
  std::vector<std::string> columns;
  for (std::vector<std::string>& row :
       TRY(TabRows(server, fmt::format("SELECT name FROM system.columns WHERE database = "
                                       "currentDatabase() AND table = '{}'",
                                       table)))) {
    columns.push_back(std::move(row.front()));
  }
  return columns;
}

std::string FleetText(std::string_view text) { return ToValidUtf8(text); }

char UnescapedChar(char e) {
  switch (e) {
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case '0':
      return '\0';
    default:
      return e;
  }
}

std::vector<std::string> TabSeparatedFields(std::string_view line) {
  std::vector<std::string> fields(1);
  std::size_t i = 0;
  // Fields with nothing to unescape are taken whole; from the first escape or stray newline
  // on, the line is read a character at a time.
  while (i < line.size()) {
    const std::size_t stop = line.find_first_of("\t\\\n", i);
    if (stop == std::string_view::npos) {
      fields.back().append(line.substr(i));
      return fields;
    }
    fields.back().append(line.substr(i, stop - i));
    i = stop;
    if (line[i] != '\t') break;
    fields.emplace_back();
    ++i;
  }
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      fields.back().push_back(UnescapedChar(line[++i]));
    } else if (c != '\n') {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::vector<std::string> CreateStatements() {
  return {
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({}{}) "
                  "ENGINE = ReplacingMergeTree(version) ORDER BY (host_id, app_key)",
                  kAppsTable, kAppColumns, AddedColumnList(kAppsTable)),
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({}{}) "
                  "ENGINE = ReplacingMergeTree(version) "
                  "ORDER BY (host_id, app_key, domain, ip, port, protocol)",
                  kUsageTable, kDestinationColumns, AddedColumnList(kUsageTable)),
      fmt::format("CREATE TABLE IF NOT EXISTS {} (day Date, {}{}) "
                  "ENGINE = ReplacingMergeTree(version) PARTITION BY toYYYYMM(day) "
                  "ORDER BY (host_id, app_key, domain, ip, port, protocol, day)",
                  kDailyTable, kDestinationColumns, AddedColumnList(kDailyTable)),
      fmt::format("CREATE TABLE IF NOT EXISTS {} (app String, pair String, "
                  "first_seen_ms AggregateFunction(min, UInt64)) "
                  "ENGINE = AggregatingMergeTree() ORDER BY (app, pair)",
                  kFirstSeenTable),
      fmt::format("CREATE TABLE IF NOT EXISTS {} (pair String, {}) "
                  "ENGINE = ReplacingMergeTree(version) "
                  "ORDER BY (app, pair, host_id, app_key, domain, ip, port, protocol)",
                  kUsageByPairTable, kDestinationColumns, AddedColumnList(kUsageTable)),
      fmt::format("CREATE MATERIALIZED VIEW IF NOT EXISTS {} TO {} AS {}", kFirstSeenFeed,
                  kFirstSeenTable, FirstSeenSelect()),
      fmt::format("CREATE MATERIALIZED VIEW IF NOT EXISTS {} TO {} AS {}", kUsageByPairFeed,
                  kUsageByPairTable, UsageByPairSelect()),
  };
}

std::vector<std::string> FillStatements() {
  return {
      fmt::format("INSERT INTO {} {}", kFirstSeenTable, FirstSeenSelect()),
      fmt::format("INSERT INTO {} {}", kUsageByPairTable, UsageByPairSelect()),
  };
}

std::vector<AddedColumn> AddedColumns() {
  return {std::begin(kAddedColumns), std::end(kAddedColumns)};
}

}  // namespace vantrel::fleet
