#include "fleet/fleet_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "fleet/tables.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::fleet {
namespace {

using nlohmann::json;

// ClickHouse writes 64-bit numbers as strings in JSON.
std::int64_t Number(const json& value) {
  if (value.is_number()) return value.get<std::int64_t>();
  if (value.is_string()) return std::stoll(value.get<std::string>());
  return 0;
}

std::string Text(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string Time(const json& value) {
  return store::FormatTimestamp(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(Number(value))));
}

// Calls `row` for each line of a JSONEachRow answer.
template <class RowFn>
Status EachRow(ClickHouse& server, const std::string& sql, RowFn&& row) {
  const std::string answer = TRY(server.Run(sql + " FORMAT JSONEachRow"));
  std::string_view rest = answer;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty()) continue;
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      return Fail(Error("ClickHouse sent a row that is not JSON", ErrorCode::kCorrupt));
    }
    row(value);
  }
  return Ok();
}

// The (application, registrable domain) key of a destination row.
constexpr std::string_view kPairKey =
    "if(registrable_domain != '', registrable_domain, if(domain != '', domain, ip))";

std::string DayOf(std::int64_t ms) {
  const std::string stamp = store::FormatTimestamp(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  return stamp.substr(0, 10);
}

// The usage rows the query asks for, in the columns ReadFleetInventory reads.
std::string DestinationQuery(const FleetQuery& query) {
  std::vector<std::string> where;
  if (!query.host.empty()) where.push_back("host_name = " + SqlString(query.host));
  if (query.new_ms) {
    where.push_back(fmt::format(
        "(app, {0}) IN (SELECT app, {0} AS pair FROM {1} FINAL GROUP BY app, pair "
        "HAVING min(first_seen_ms) >= {2})",
        kPairKey, kUsageTable, *query.new_ms));
  }
  std::string filter;
  for (const std::string& w : where) filter += (filter.empty() ? " WHERE " : " AND ") + w;
  if (!query.since_ms) {
    return fmt::format(
        "SELECT host_id, app_key, domain, registrable_domain, ip, port, protocol, "
        "attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in FROM {} "
        "FINAL{}",
        kUsageTable, filter);
  }
  // The window's own activity: the day rows from its first day on, filtered inside, where
  // the sums' names do not hide the columns.
  filter += fmt::format("{} day >= toDate({}) AND last_seen_ms >= {}",
                        filter.empty() ? " WHERE" : " AND", SqlString(DayOf(*query.since_ms)),
                        *query.since_ms);
  return fmt::format(
      "SELECT host_id, app_key, domain, any(registrable_domain) AS registrable_domain, ip, "
      "port, protocol, max(attribution_rank) AS attribution_rank, "
      "min(first_seen_ms) AS first_seen_ms, max(last_seen_ms) AS last_seen_ms, "
      "sum(count) AS count, sum(bytes_out) AS bytes_out, sum(bytes_in) AS bytes_in "
      "FROM (SELECT * FROM {} FINAL{}) GROUP BY host_id, app_key, domain, ip, port, protocol",
      kDailyTable, filter);
}

bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

Result<std::vector<store::AppRow>> ReadFleetInventory(ClickHouse& server, const FleetQuery& query) {
  const std::string where =
      query.host.empty() ? "" : " WHERE host_name = " + SqlString(query.host);
  std::vector<store::AppRow> apps;
  std::map<std::pair<std::string, std::string>, std::size_t> index;  // (host id, app key)
  TRY(EachRow(server,
              fmt::format("SELECT host_id, host_name, app_key, app, bundle_id, platform, "
                          "processes, executables FROM {} FINAL{}",
                          kAppsTable, where),
              [&](const json& row) {
                store::AppRow app;
                app.app_id = static_cast<std::int64_t>(apps.size());
                app.host = Text(row["host_name"]);
                app.name = Text(row["app"]);
                app.bundle_id = Text(row["bundle_id"]);
                app.platform = Text(row["platform"]);
                for (const json& p : row["processes"]) app.processes.push_back(Text(p));
                for (const json& e : row["executables"]) app.executables.push_back(Text(e));
                std::sort(app.executables.begin(), app.executables.end());
                app.executables.erase(std::unique(app.executables.begin(), app.executables.end()),
                                      app.executables.end());
                index[{Text(row["host_id"]), Text(row["app_key"])}] = apps.size();
                apps.push_back(std::move(app));
              }));
  TRY(EachRow(server, DestinationQuery(query),
              [&](const json& row) {
                const auto it = index.find({Text(row["host_id"]), Text(row["app_key"])});
                if (it == index.end()) return;  // its application's row is still on its way
                const std::int64_t port = Number(row["port"]);
                std::string protocol = Text(row["protocol"]);
                apps[it->second].destinations.push_back(store::Destination{
                    .domain = Text(row["domain"]),
                    .registrable_domain = Text(row["registrable_domain"]),
                    .ip = Text(row["ip"]),
                    .port = port,
                    .protocol = protocol,
                    .l7 = store::L7Of(port, protocol),
                    .attribution = model::AttributionFromRank(Number(row["attribution_rank"])),
                    .first_seen = Time(row["first_seen_ms"]),
                    .last_seen = Time(row["last_seen_ms"]),
                    .count = Number(row["count"]),
                    .bytes_out = Number(row["bytes_out"]),
                    .bytes_in = Number(row["bytes_in"]),
                });
              }));
  // Applications left without destinations by a window are not part of its answer.
  if (query.since_ms || query.new_ms) {
    std::erase_if(apps, [](const store::AppRow& app) { return app.destinations.empty(); });
  }
  for (store::AppRow& app : apps) {
    if (query.new_ms) {
      // Newest first; the fixed-width timestamps sort as text.
      std::stable_sort(app.destinations.begin(), app.destinations.end(),
                       [](const store::Destination& a, const store::Destination& b) {
                         return a.first_seen > b.first_seen;
                       });
      continue;
    }
    std::stable_sort(app.destinations.begin(), app.destinations.end(),
                     [](const store::Destination& a, const store::Destination& b) {
                       if (a.domain.empty() != b.domain.empty()) return b.domain.empty();
                       if (LessNoCase(a.domain, b.domain)) return true;
                       if (LessNoCase(b.domain, a.domain)) return false;
                       return a.port < b.port;
                     });
  }
  std::stable_sort(apps.begin(), apps.end(), [](const store::AppRow& a, const store::AppRow& b) {
    if (LessNoCase(a.name, b.name)) return true;
    if (LessNoCase(b.name, a.name)) return false;
    return a.host < b.host;
  });
  return apps;
}

}  // namespace vantrel::fleet
