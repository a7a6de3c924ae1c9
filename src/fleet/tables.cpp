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

}  // namespace

std::span<const AddedColumn> AddedColumns() { return kAddedColumns; }

std::vector<std::string> UpgradeStatements(std::string_view table,
                                           const std::vector<std::string>& existing) {
  std::vector<std::string> out;
  for (const AddedColumn& c : kAddedColumns) {
    if (c.table != table) continue;
    if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) continue;
    out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.type));
  }
  return out;
}

Result<std::vector<std::string>> TableColumns(Server& server, std::string_view table) {
  const std::string answer = TRY(server.Run(fmt::format(
      "SELECT name FROM system.columns WHERE database = currentDatabase() AND table = '{}' "
      "FORMAT TabSeparated",
      table)));
  std::vector<std::string> columns;
  for (std::string_view rest = answer; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    if (eol != 0) columns.push_back(TabSeparatedFields(rest.substr(0, eol)).front());
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return columns;
}

Status InitTables(Server& server) {
  for (const std::string& sql : CreateStatements()) TRY(server.Run(sql));
  for (const std::string_view table : {kAppsTable, kUsageTable, kDailyTable}) {
    const std::vector<std::string> existing = TRY(TableColumns(server, table));
    for (const std::string& sql : UpgradeStatements(table, existing)) TRY(server.Run(sql));
  }
  return Ok();
}

std::string FleetText(std::string_view text) { return ToValidUtf8(text); }

std::vector<std::string> TabSeparatedFields(std::string_view line) {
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
  };
}

}  // namespace vantrel::fleet
