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

// The ECH mark is the last column: a file of an earlier version, read without upgrading it,
// has none, and reads 0 in its place (kEarlierDestinations).
#define VANTREL_DESTINATIONS(ech)                                                      \
  "SELECT COALESCE(d.fqdn,'') AS domain, e.ip_address AS ip, u.remote_port AS port, "  \
  "u.l4_protocol AS protocol, u.best_attr_rank, u.first_seen, u.last_seen, "           \
  "u.observation_count, COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0), " \
  "COALESCE(d.registrable_domain,''), " ech                                            \
  " "                                                                                  \
  "FROM app_endpoint_usage u JOIN endpoint e ON e.endpoint_id = u.endpoint_id "        \
  "LEFT JOIN domain d ON d.domain_id = u.domain_id WHERE u.app_id = ? "                \
  "ORDER BY (domain = '') ASC, domain COLLATE NOCASE, u.remote_port"
constexpr std::string_view kDestinations = VANTREL_DESTINATIONS("u.ech");
constexpr std::string_view kEarlierDestinations = VANTREL_DESTINATIONS("0");
#undef VANTREL_DESTINATIONS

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
Status EachRow(Statement& stmt, RowFn&& row) {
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
std::string L7Of(std::int64_t port, std::string_view protocol) {
  if (port < 0 || port > 65535) return {};
  return std::string(model::GuessL7(static_cast<std::uint16_t>(port), protocol));
}

}  // namespace

Result<std::vector<AppRow>> ReadInventory(Store& store) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));

  std::vector<AppRow> apps;
  {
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
  }

  Statement names = TRY(Statement::Prepare(db, kProcesses));
  Statement has_ech = TRY(Statement::Prepare(
      db, "SELECT count(*) FROM pragma_table_info('app_endpoint_usage') WHERE name = 'ech'"));
  TRY(has_ech.Step());
  Statement dests = TRY(
      Statement::Prepare(db, has_ech.ColumnInt64(0) > 0 ? kDestinations : kEarlierDestinations));
  for (AppRow& app : apps) {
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
    dests.Bind(1, app.app_id);
    TRY(EachRow(dests, [&] {
      std::string protocol = dests.ColumnText(3);
      std::string l7 = L7Of(dests.ColumnInt64(2), protocol);
      app.destinations.push_back(Destination{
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
      });
    }));
  }
  return apps;
}

Result<Counts> ReadCounts(Store& store) {
  const Conn conn = store.Acquire();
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
