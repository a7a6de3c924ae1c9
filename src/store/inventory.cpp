#include "store/inventory.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "model/model.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

constexpr std::string_view kApplications =
    "SELECT app_id, name, COALESCE(bundle_id,''), platform FROM application "
    "ORDER BY name COLLATE NOCASE";

constexpr std::string_view kProcesses =
    "SELECT process_name, COALESCE(executable_path,'') FROM process WHERE app_id = ? "
    "ORDER BY process_name";

// The columns of a Destination, read by ReadDestination, then the usage row's application;
// queries that need more add their columns after these.
#define VANTREL_DESTINATION_COLUMNS                                                    \
  "SELECT COALESCE(d.fqdn,'') AS domain, e.ip_address AS ip, u.remote_port AS port, "  \
  "u.l4_protocol AS protocol, u.best_attr_rank, u.first_seen, u.last_seen, "           \
  "u.observation_count, COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0), " \
  "COALESCE(d.registrable_domain,''), u.ech AS ech, u.app_id "
#define VANTREL_DESTINATION_JOINS                     \
  "JOIN endpoint e ON e.endpoint_id = u.endpoint_id " \
  "LEFT JOIN domain d ON d.domain_id = u.domain_id "
#define VANTREL_DESTINATION_ORDER "(domain = '') ASC, domain COLLATE NOCASE, u.remote_port"
constexpr int kAppIDColumn = 12;

constexpr std::string_view kDestinations =
    VANTREL_DESTINATION_COLUMNS "FROM app_endpoint_usage u " VANTREL_DESTINATION_JOINS
                                "WHERE u.app_id = ? ORDER BY " VANTREL_DESTINATION_ORDER;

// The day rows of the window (?1 the start), summed per destination; the day of the start
// counts whole when the destination was seen on it at or after the start.
constexpr std::string_view kSeenDestinations =
    "WITH w AS (SELECT app_id, endpoint_id, COALESCE(domain_id,0) AS dom, remote_port, "
    "l4_protocol, SUM(observation_count) AS c, SUM(bytes_out) AS bo, SUM(bytes_in) AS bi "
    "FROM app_endpoint_daily WHERE day >= substr(?1, 1, 10) AND last_seen >= ?1 "
    "GROUP BY app_id, endpoint_id, COALESCE(domain_id,0), remote_port, "
    "l4_protocol) " VANTREL_DESTINATION_COLUMNS
    ", w.c, w.bo, w.bi "
    "FROM w JOIN app_endpoint_usage u ON u.app_id = w.app_id AND u.endpoint_id = w.endpoint_id "
    "AND COALESCE(u.domain_id,0) = w.dom AND u.remote_port = w.remote_port "
    "AND u.l4_protocol = w.l4_protocol " VANTREL_DESTINATION_JOINS
    "ORDER BY " VANTREL_DESTINATION_ORDER;

#define VANTREL_NEW_DESTINATIONS                                                     \
  VANTREL_DESTINATION_COLUMNS "FROM app_endpoint_usage u " VANTREL_DESTINATION_JOINS \
                              "WHERE u.first_seen >= ?1 "
#define VANTREL_NEW_ORDER "ORDER BY u.first_seen DESC, " VANTREL_DESTINATION_ORDER ", u.l4_protocol"

constexpr std::string_view kNewDestinations = VANTREL_NEW_DESTINATIONS VANTREL_NEW_ORDER;

// New destinations whose registrable domain (or, without one, address) no earlier
// destination of the same application had. The unary + keeps the planner from walking all of
// an application's usage rows by app_id: the rows of the domain's names are the few to look at.
constexpr std::string_view kNewTargets = VANTREL_NEW_DESTINATIONS
    "AND NOT EXISTS (SELECT 1 FROM domain od JOIN app_endpoint_usage o "
    "ON o.domain_id = od.domain_id WHERE COALESCE(d.registrable_domain,'') <> '' "
    "AND od.registrable_domain = d.registrable_domain AND +o.app_id = u.app_id "
    "AND o.first_seen < ?1) "
    "AND NOT EXISTS (SELECT 1 FROM app_endpoint_usage o LEFT JOIN domain od "
    "ON od.domain_id = o.domain_id WHERE COALESCE(d.registrable_domain,'') = '' "
    "AND o.app_id = u.app_id AND o.endpoint_id = u.endpoint_id "
    "AND COALESCE(od.registrable_domain,'') = '' AND o.first_seen < ?1) " VANTREL_NEW_ORDER;

#undef VANTREL_DESTINATION_COLUMNS
#undef VANTREL_DESTINATION_JOINS
#undef VANTREL_DESTINATION_ORDER
#undef VANTREL_NEW_DESTINATIONS
#undef VANTREL_NEW_ORDER

// One destination from a row of VANTREL_DESTINATION_COLUMNS.
Destination ReadDestination(const Statement& dests) {
  std::string protocol = dests.ColumnText(3);
  std::string l7 = L7Of(dests.ColumnInt64(2), protocol);
  return Destination{
      .domain = dests.ColumnText(0),
      .registrable_domain = dests.ColumnText(10),
      .ip = dests.ColumnText(1),
      .port = dests.ColumnInt64(2),
      .protocol = std::move(protocol),
      .l7 = std::move(l7),
      .attribution = model::AttributionFromRank(dests.ColumnInt64(4)),
      .first_seen = dests.ColumnText(5),
      .last_seen = dests.ColumnText(6),
      .count = dests.ColumnInt64(7),
      .bytes_out = dests.ColumnInt64(8),
      .bytes_in = dests.ColumnInt64(9),
      .ech = dests.ColumnInt64(11) != 0,
  };
}

Result<std::vector<AppRow>> ReadApplications(sqlite3* db) {
  std::vector<AppRow> apps;
  Statement stmt = TRY(Statement::Prepare(db, kApplications));
  TRY(EachRow(stmt, [&] {
    apps.push_back(AppRow{.app_id = stmt.ColumnInt64(0),
                          .name = stmt.ColumnText(1),
                          .bundle_id = stmt.ColumnText(2),
                          .platform = stmt.ColumnText(3),
                          .processes = {},
                          .destinations = {},
                          .executables = {},
                          .host = {}});
  }));
  return apps;
}

// Fills in the application's process names and executables; `names` is kProcesses.
Status ReadProcesses(Statement& names, AppRow& app) {
  names.Bind(1, app.app_id);
  TRY(EachRow(names, [&] {
    std::string name = names.ColumnText(0);
    if (app.processes.empty() || app.processes.back() != name) {
      app.processes.push_back(std::move(name));
    }
    if (std::string exe = names.ColumnText(1); !exe.empty()) app.executables.push_back(exe);
  }));
  std::sort(app.executables.begin(), app.executables.end());
  app.executables.erase(std::unique(app.executables.begin(), app.executables.end()),
                        app.executables.end());
  return Ok();
}

}  // namespace

std::string L7Of(std::int64_t port, std::string_view protocol) {
  if (port < 0 || port > 65535) return {};
  return std::string(
      model::GuessL7(static_cast<std::uint16_t>(port), model::TransportFromName(protocol)));
}

Result<std::vector<AppRow>> ReadInventory(Store& store) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));

  std::vector<AppRow> apps = TRY(ReadApplications(db));
  Statement names = TRY(Statement::Prepare(db, kProcesses));
  Statement dests = TRY(Statement::Prepare(db, kDestinations));
  for (AppRow& app : apps) {
    TRY(ReadProcesses(names, app));
    dests.Bind(1, app.app_id);
    TRY(EachRow(dests, [&] { app.destinations.push_back(ReadDestination(dests)); }));
  }
  return apps;
}

Result<std::vector<AppRow>> ReadInventory(Store& store, const Window& window) {
  if (window.kind == Window::Kind::kAll) return ReadInventory(store);
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));

  std::vector<AppRow> apps = TRY(ReadApplications(db));
  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < apps.size(); ++i) by_id.emplace(apps[i].app_id, i);

  const bool window_counts = window.kind == Window::Kind::kSeen;
  std::string_view sql = window.by_target ? kNewTargets : kNewDestinations;
  if (window_counts) sql = kSeenDestinations;
  Statement dests = TRY(Statement::Prepare(db, sql));
  dests.Bind(1, window.start);
  std::vector<std::size_t> newest_first;  // the applications in order of their first row
  TRY(EachRow(dests, [&] {
    const auto it = by_id.find(dests.ColumnInt64(kAppIDColumn));
    if (it == by_id.end()) return;
    AppRow& app = apps[it->second];
    if (app.destinations.empty()) newest_first.push_back(it->second);
    Destination& dest = app.destinations.emplace_back(ReadDestination(dests));
    if (window_counts) {
      dest.count = dests.ColumnInt64(kAppIDColumn + 1);
      dest.bytes_out = dests.ColumnInt64(kAppIDColumn + 2);
      dest.bytes_in = dests.ColumnInt64(kAppIDColumn + 3);
    }
  }));

  std::vector<AppRow> kept;
  if (window.kind == Window::Kind::kNew) {
    for (const std::size_t i : newest_first) kept.push_back(std::move(apps[i]));
  } else {
    for (AppRow& app : apps) {
      if (!app.destinations.empty()) kept.push_back(std::move(app));
    }
  }
  Statement names = TRY(Statement::Prepare(db, kProcesses));
  for (AppRow& app : kept) TRY(ReadProcesses(names, app));
  return kept;
}

Result<Counts> ReadCounts(Store& store) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  Counts counts;
  const std::array<std::pair<const char*, std::int64_t*>, 6> tables = {{
      {"SELECT COUNT(*) FROM application", &counts.apps},
      {"SELECT COUNT(*) FROM process", &counts.processes},
      {"SELECT COUNT(*) FROM endpoint", &counts.endpoints},
      {"SELECT COUNT(*) FROM domain", &counts.domains},
      {"SELECT COUNT(*) FROM flow_observation", &counts.flows},
      {"SELECT COUNT(*) FROM app_endpoint_usage", &counts.usage},
  }};
  for (const auto& [sql, field] : tables) {
    Statement stmt = TRY(Statement::Prepare(db, sql));
    TRY(stmt.Step());
    *field = stmt.ColumnInt64(0);
  }
  return counts;
}

}  // namespace vantrel::store
