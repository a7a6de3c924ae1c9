#include "store/inventory.h"

#include <algorithm>
#include <array>
#include <string_view>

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

constexpr std::string_view kDestinations =
    "SELECT COALESCE(d.fqdn,'') AS domain, e.ip_address AS ip, u.remote_port AS port, "
    "u.l4_protocol AS protocol, u.best_attr_rank, u.first_seen, u.last_seen, "
    "u.observation_count, COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0), "
    "COALESCE(d.registrable_domain,'') "
    "FROM app_endpoint_usage u JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
    "LEFT JOIN domain d ON d.domain_id = u.domain_id WHERE u.app_id = ? "
    "ORDER BY (domain = '') ASC, domain COLLATE NOCASE, u.remote_port";

// A read transaction, so that the queries of one report see one snapshot even while another
// process writes. Deferred: it takes no write lock and never waits for writers.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> Begin(sqlite3* db) {
    TRY(Exec(db, "BEGIN"));
    return ReadSnapshot(db);
  }
  ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  explicit ReadSnapshot(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Steps `stmt` to its end, calling `row` for each row; the statement is reset on every way out.
template <class RowFn>
Status eachRow(Statement& stmt, RowFn&& row) {
  Status st = Ok();
  while (true) {
    auto more = stmt.Step();
    if (!more) {
      st = Fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    row();
  }
  stmt.Reset();
  return st;
}

// The application-protocol label of a stored port; a number no port can have has none.
std::string l7Of(std::int64_t port, std::string_view protocol) {
  if (port < 0 || port > 65535) return {};
  return std::string(model::GuessL7(static_cast<std::uint16_t>(port), protocol));
}

}  // namespace

Result<std::vector<AppRow>> ReadInventory(Store& store) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));

  std::vector<AppRow> apps;
  {
    Statement stmt = TRY(Statement::Prepare(db, kApplications));
    TRY(eachRow(stmt, [&] {
      apps.push_back(AppRow{.AppID = stmt.ColumnInt64(0),
                            .Name = stmt.ColumnText(1),
                            .BundleID = stmt.ColumnText(2),
                            .Platform = stmt.ColumnText(3),
                            .Processes = {},
                            .Destinations = {},
                            .Executables = {}});
    }));
  }

  Statement names = TRY(Statement::Prepare(db, kProcesses));
  Statement dests = TRY(Statement::Prepare(db, kDestinations));
  for (AppRow& app : apps) {
    names.Bind(1, app.AppID);
    TRY(eachRow(names, [&] {
      std::string name = names.ColumnText(0);
      if (app.Processes.empty() || app.Processes.back() != name) {
        app.Processes.push_back(std::move(name));
      }
      if (std::string exe = names.ColumnText(1); !exe.empty()) app.Executables.push_back(exe);
    }));
    std::sort(app.Executables.begin(), app.Executables.end());
    app.Executables.erase(std::unique(app.Executables.begin(), app.Executables.end()),
                          app.Executables.end());
    dests.Bind(1, app.AppID);
    TRY(eachRow(dests, [&] {
      std::string protocol = dests.ColumnText(3);
      std::string l7 = l7Of(dests.ColumnInt64(2), protocol);
      app.Destinations.push_back(Destination{
          .Domain = dests.ColumnText(0),
          .RegistrableDomain = dests.ColumnText(10),
          .IP = dests.ColumnText(1),
          .Port = dests.ColumnInt64(2),
          .Protocol = std::move(protocol),
          .L7 = std::move(l7),
          .Attribution = model::AttributionFromRank(dests.ColumnInt64(4)),
          .FirstSeen = dests.ColumnText(5),
          .LastSeen = dests.ColumnText(6),
          .Count = dests.ColumnInt64(7),
          .BytesOut = dests.ColumnInt64(8),
          .BytesIn = dests.ColumnInt64(9),
      });
    }));
  }
  return apps;
}

Result<Counts> ReadCounts(Store& store) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  Counts counts;
  const std::array<std::pair<const char*, std::int64_t*>, 6> tables = {{
      {"SELECT COUNT(*) FROM application", &counts.Apps},
      {"SELECT COUNT(*) FROM process", &counts.Processes},
      {"SELECT COUNT(*) FROM endpoint", &counts.Endpoints},
      {"SELECT COUNT(*) FROM domain", &counts.Domains},
      {"SELECT COUNT(*) FROM flow_observation", &counts.Flows},
      {"SELECT COUNT(*) FROM app_endpoint_usage", &counts.Usage},
  }};
  for (const auto& [sql, field] : tables) {
    Statement stmt = TRY(Statement::Prepare(db, sql));
    TRY(stmt.Step());
    *field = stmt.ColumnInt64(0);
  }
  return counts;
}

}  // namespace vantrel::store
