#include "fleet/tables.h"

#include <fmt/format.h>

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

}  // namespace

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
      fmt::format("CREATE TABLE IF NOT EXISTS {} (host_id String, host_name String, "
                  "app_key String, app String, bundle_id String, platform String, "
                  "processes Array(String), executables Array(String), version UInt64) "
                  "ENGINE = ReplacingMergeTree(version) ORDER BY (host_id, app_key)",
                  kAppsTable),
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) "
                  "ENGINE = ReplacingMergeTree(version) "
                  "ORDER BY (host_id, app_key, domain, ip, port, protocol)",
                  kUsageTable, kDestinationColumns),
      fmt::format("CREATE TABLE IF NOT EXISTS {} (day Date, {}) "
                  "ENGINE = ReplacingMergeTree(version) PARTITION BY toYYYYMM(day) "
                  "ORDER BY (host_id, app_key, domain, ip, port, protocol, day)",
                  kDailyTable, kDestinationColumns),
  };
}

}  // namespace vantrel::fleet
