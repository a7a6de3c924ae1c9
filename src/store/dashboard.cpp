#include "store/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "model/model.h"
#include "store/rollup.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// The destination columns, in the order DestinationAt reads them; the ECH mark last.
constexpr std::string_view kDestColumnsBeforeEch =
    "COALESCE(d.fqdn,'') AS domain, e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, "
    "u.first_seen, u.last_seen, u.observation_count, COALESCE(u.total_bytes_out,0), "
    "COALESCE(u.total_bytes_in,0), COALESCE(d.registrable_domain,''), ";

// The destination columns of this file: one of a version before the ECH mark, read without
// upgrading it, reads 0 in its place.
Result<std::string> DestColumns(sqlite3* db) {
  Statement has_ech = TRY(Statement::Prepare(
      db, "SELECT count(*) FROM pragma_table_info('app_endpoint_usage') WHERE name = 'ech'"));
  TRY(has_ech.Step());
  return std::string(kDestColumnsBeforeEch) + (has_ech.ColumnInt64(0) > 0 ? "u.ech" : "0");
}

constexpr std::string_view kDestTables =
    "FROM app_endpoint_usage u JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
    "LEFT JOIN domain d ON d.domain_id = u.domain_id";

constexpr std::string_view kNameOrder =
    "(domain = '') ASC, domain COLLATE NOCASE, u.remote_port, u.usage_id";

Destination DestinationAt(const Statement& stmt, int at) {
  std::string protocol = stmt.ColumnText(at + 3);
  const std::int64_t port = stmt.ColumnInt64(at + 2);
  std::string l7 = L7Of(port, protocol);
  return Destination{
      .domain = stmt.ColumnText(at),
      .registrable_domain = stmt.ColumnText(at + 10),
      .ip = stmt.ColumnText(at + 1),
      .port = port,
      .protocol = std::move(protocol),
      .l7 = std::move(l7),
      .attribution = model::AttributionFromRank(stmt.ColumnInt64(at + 4)),
      .first_seen = stmt.ColumnText(at + 5),
      .last_seen = stmt.ColumnText(at + 6),
      .count = stmt.ColumnInt64(at + 7),
      .bytes_out = stmt.ColumnInt64(at + 8),
      .bytes_in = stmt.ColumnInt64(at + 9),
      .ech = stmt.ColumnInt64(at + 11) != 0,
  };
}

// A LIKE pattern matching `text` anywhere, with its wildcards taken literally.
std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::vector<AppSummary>> ReadAppSummaries(Store& store, std::string_view new_since,
                                                 std::string_view first_day) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  // The sums the triggers keep (version 7); a file read without upgrading has none, and its
  // rows are summed here instead.
  const bool has_sums =
      TRY(HasTable(db, "app_usage_totals")) && TRY(HasTable(db, "app_day_activity"));
  std::vector<AppSummary> apps;
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    // The last sighting is one step down the (app_id, last_seen) index per application.
    Statement stmt = TRY(Statement::Prepare(
        db,
        has_sums
            ? "SELECT a.app_id, a.name, COALESCE(a.bundle_id,''), a.platform, "
              "COALESCE(t.destinations,0), COALESCE(t.observation_count,0), "
              "COALESCE(t.bytes_out,0), COALESCE(t.bytes_in,0), "
              "COALESCE((SELECT MAX(u.last_seen) FROM app_endpoint_usage u "
              "WHERE u.app_id = a.app_id),''), 0 "
              "FROM application a LEFT JOIN app_usage_totals t ON t.app_id = a.app_id "
              "ORDER BY a.name COLLATE NOCASE, a.app_id"
            : "SELECT a.app_id, a.name, COALESCE(a.bundle_id,''), a.platform, COUNT(u.usage_id), "
              "COALESCE(SUM(u.observation_count),0), COALESCE(SUM(u.total_bytes_out),0), "
              "COALESCE(SUM(u.total_bytes_in),0), COALESCE(MAX(u.last_seen),''), "
              "COALESCE(SUM(u.first_seen >= ?1),0) "
              "FROM application a LEFT JOIN app_endpoint_usage u ON u.app_id = a.app_id "
              "GROUP BY a.app_id ORDER BY a.name COLLATE NOCASE, a.app_id"));
    if (!has_sums) stmt.Bind(1, new_since);
    TRY(EachRow(stmt, [&] {
      index[stmt.ColumnInt64(0)] = apps.size();
      apps.push_back(AppSummary{.app_id = stmt.ColumnInt64(0),
                                .name = stmt.ColumnText(1),
                                .bundle_id = stmt.ColumnText(2),
                                .platform = stmt.ColumnText(3),
                                .destinations = stmt.ColumnInt64(4),
                                .count = stmt.ColumnInt64(5),
                                .bytes_out = stmt.ColumnInt64(6),
                                .bytes_in = stmt.ColumnInt64(7),
                                .last_seen = stmt.ColumnText(8),
                                .new_destinations = stmt.ColumnInt64(9),
                                .days = {}});
    }));
  }
  if (has_sums) {
    // The new destinations are the few last entries of the first-seen index.
    Statement stmt = TRY(
        Statement::Prepare(db,
                           "SELECT app_id, COUNT(*) FROM app_endpoint_usage WHERE first_seen >= ?1 "
                           "GROUP BY app_id"));
    stmt.Bind(1, new_since);
    TRY(EachRow(stmt, [&] {
      if (const auto it = index.find(stmt.ColumnInt64(0)); it != index.end()) {
        apps[it->second].new_destinations = stmt.ColumnInt64(1);
      }
    }));
  }
  Statement days = TRY(Statement::Prepare(
      db, has_sums ? "SELECT app_id, day, destinations, observation_count, bytes_out, bytes_in "
                     "FROM app_day_activity WHERE day >= ?1 ORDER BY day, app_id"
                   : "SELECT app_id, day, COUNT(*), SUM(observation_count), SUM(bytes_out), "
                     "SUM(bytes_in) FROM app_endpoint_daily WHERE day >= ?1 "
                     "GROUP BY app_id, day ORDER BY day, app_id"));
  days.Bind(1, first_day);
  TRY(EachRow(days, [&] {
    const auto it = index.find(days.ColumnInt64(0));
    if (it == index.end()) return;
    apps[it->second].days.push_back(DayActivity{.day = days.ColumnText(1),
                                                .destinations = days.ColumnInt64(2),
                                                .count = days.ColumnInt64(3),
                                                .bytes_out = days.ColumnInt64(4),
                                                .bytes_in = days.ColumnInt64(5)});
  }));
  return apps;
}

Result<DestinationPage> ReadDestinations(Store& store, const DestinationQuery& query) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  DestinationPage page;
  {
    Statement stmt = TRY(Statement::Prepare(db, "SELECT 1 FROM application WHERE app_id = ?"));
    stmt.Bind(1, query.app_id);
    page.found = TRY(stmt.Step());
  }
  if (!page.found) return page;
  {
    Statement stmt = TRY(Statement::Prepare(
        db,
        "SELECT DISTINCT process_name, COALESCE(executable_path,'') FROM process "
        "WHERE app_id = ?"));
    stmt.Bind(1, query.app_id);
    TRY(EachRow(stmt, [&] {
      page.processes.push_back(stmt.ColumnText(0));
      if (std::string exe = stmt.ColumnText(1); !exe.empty()) page.executables.push_back(exe);
    }));
    for (auto* list : {&page.processes, &page.executables}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }

  const std::string filter =
      query.filter.empty()
          ? std::string()
          : " AND (d.fqdn LIKE ?2 ESCAPE '\\' OR d.registrable_domain LIKE ?2 ESCAPE '\\' "
            "OR e.ip_address LIKE ?2 ESCAPE '\\')";
  const std::string pattern = ContainsPattern(query.filter);
  {
    Statement stmt = TRY(Statement::Prepare(
        db, fmt::format("SELECT COUNT(*) {} WHERE u.app_id = ?1{}", kDestTables, filter)));
    stmt.Bind(1, query.app_id);
    if (!filter.empty()) stmt.Bind(2, pattern);
    TRY(stmt.Step());
    page.total = stmt.ColumnInt64(0);
  }
  std::string_view first;
  switch (query.order) {
    case DestinationOrder::kName:
      break;
    case DestinationOrder::kDomain:
      first = "(COALESCE(d.registrable_domain,'') = '') ASC, d.registrable_domain COLLATE NOCASE, ";
      break;
    case DestinationOrder::kBytes:
      first = "COALESCE(u.total_bytes_out,0) + COALESCE(u.total_bytes_in,0) DESC, ";
      break;
    case DestinationOrder::kCount:
      first = "u.observation_count DESC, ";
      break;
    case DestinationOrder::kLastSeen:
      first = "u.last_seen DESC, ";
      break;
  }
  const std::string columns = TRY(DestColumns(db));
  Statement stmt = TRY(Statement::Prepare(
      db, fmt::format("SELECT {} {} WHERE u.app_id = ?1{} ORDER BY {}{} LIMIT ?3 OFFSET ?4",
                      columns, kDestTables, filter, first, kNameOrder)));
  stmt.Bind(1, query.app_id);
  if (!filter.empty()) stmt.Bind(2, pattern);
  stmt.Bind(3, query.limit);
  stmt.Bind(4, query.offset);
  TRY(EachRow(stmt, [&] { page.rows.push_back(DestinationAt(stmt, 0)); }));
  return page;
}

Result<std::vector<AppMatch>> SearchDestination(Store& store, std::string_view target,
                                                std::int64_t limit) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  // Names and addresses are stored in lower case; the lookups go through their indexes.
  const std::string columns = TRY(DestColumns(db));
  Statement stmt = TRY(Statement::Prepare(
      db,
      fmt::format("SELECT a.app_id, a.name, {} {} JOIN application a ON a.app_id = u.app_id "
                  "WHERE u.domain_id IN (SELECT domain_id FROM domain WHERE fqdn = ?1 "
                  "UNION SELECT domain_id FROM domain WHERE registrable_domain = ?1) "
                  "OR u.endpoint_id IN (SELECT endpoint_id FROM endpoint WHERE ip_address = ?1) "
                  "ORDER BY a.name COLLATE NOCASE, a.app_id, {} LIMIT ?2",
                  columns, kDestTables, kNameOrder)));
  stmt.Bind(1, LowerASCII(target));
  stmt.Bind(2, limit);
  std::vector<AppMatch> apps;
  TRY(EachRow(stmt, [&] {
    const std::int64_t id = stmt.ColumnInt64(0);
    if (apps.empty() || apps.back().app_id != id) {
      apps.push_back(AppMatch{.app_id = id, .name = stmt.ColumnText(1), .destinations = {}});
    }
    apps.back().destinations.push_back(DestinationAt(stmt, 2));
  }));
  return apps;
}

Result<NewDestinationPage> ReadNewDestinations(Store& store, std::string_view since,
                                               std::int64_t limit, std::int64_t offset) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  NewDestinationPage page;
  {
    Statement stmt =
        TRY(Statement::Prepare(db, "SELECT COUNT(*) FROM app_endpoint_usage WHERE first_seen >= ?"));
    stmt.Bind(1, since);
    TRY(stmt.Step());
    page.total = stmt.ColumnInt64(0);
  }
  const std::string columns = TRY(DestColumns(db));
  Statement stmt = TRY(Statement::Prepare(
      db, fmt::format("SELECT a.app_id, a.name, {} {} JOIN application a ON a.app_id = u.app_id "
                      "WHERE u.first_seen >= ?1 ORDER BY u.first_seen DESC, a.name COLLATE NOCASE, "
                      "a.app_id, {} LIMIT ?2 OFFSET ?3",
                      columns, kDestTables, kNameOrder)));
  stmt.Bind(1, since);
  stmt.Bind(2, limit);
  stmt.Bind(3, offset);
  TRY(EachRow(stmt, [&] {
    page.rows.push_back(NewDestination{.app_id = stmt.ColumnInt64(0),
                                       .app_name = stmt.ColumnText(1),
                                       .destination = DestinationAt(stmt, 2)});
  }));
  return page;
}

struct CursorStatements {
  Statement names;
  Statement dests;
};

Result<std::unique_ptr<InventoryCursor>> InventoryCursor::Open(Store& store) {
  std::unique_ptr<InventoryCursor> cursor(new InventoryCursor());
  if (auto own = Store::OpenReadOnly(store.Path())) cursor->own_ = std::move(*own);
  cursor->conn_.emplace(cursor->own_ != nullptr ? cursor->own_->Acquire() : store.Acquire());
  sqlite3* db = cursor->conn_->Db();
  TRY(Exec(db, "BEGIN"));
  {
    Statement stmt = TRY(
        Statement::Prepare(db,
                           "SELECT app_id, name, COALESCE(bundle_id,''), platform FROM application "
                           "ORDER BY name COLLATE NOCASE"));
    TRY(EachRow(stmt, [&] {
      cursor->apps_.push_back(AppRow{.app_id = stmt.ColumnInt64(0),
                                     .name = stmt.ColumnText(1),
                                     .bundle_id = stmt.ColumnText(2),
                                     .platform = stmt.ColumnText(3),
                                     .processes = {},
                                     .destinations = {},
                                     .executables = {},
                                     .host = {}});
    }));
  }
  const std::string columns = TRY(DestColumns(db));
  // Prepared one at a time: a failure returns with every statement made so far finalized.
  Statement names = TRY(Statement::Prepare(
      db,
      "SELECT process_name, COALESCE(executable_path,'') FROM process WHERE app_id = ? "
      "ORDER BY process_name"));
  Statement dests = TRY(Statement::Prepare(
      db, fmt::format("SELECT {} {} WHERE u.app_id = ? ORDER BY (domain = '') ASC, "
                      "domain COLLATE NOCASE, u.remote_port",
                      columns, kDestTables)));
  cursor->stmts_ = std::make_unique<CursorStatements>(
      CursorStatements{.names = std::move(names), .dests = std::move(dests)});
  return cursor;
}

InventoryCursor::~InventoryCursor() {
  stmts_.reset();
  if (conn_ && !sqlite3_get_autocommit(conn_->Db())) {
    sqlite3_exec(conn_->Db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<std::optional<AppRow>> InventoryCursor::Next() {
  if (next_ >= apps_.size()) return std::optional<AppRow>();
  AppRow app = std::move(apps_[next_++]);
  Statement& names = stmts_->names;
  names.Bind(1, app.app_id);
  Status named = EachRow(names, [&] {
    std::string name = names.ColumnText(0);
    if (app.processes.empty() || app.processes.back() != name)
      app.processes.push_back(std::move(name));
    if (std::string exe = names.ColumnText(1); !exe.empty()) app.executables.push_back(exe);
  });
  names.Reset();
  TRY(named);
  std::sort(app.executables.begin(), app.executables.end());
  app.executables.erase(std::unique(app.executables.begin(), app.executables.end()),
                        app.executables.end());
  Statement& dests = stmts_->dests;
  dests.Bind(1, app.app_id);
  Status listed = EachRow(dests, [&] { app.destinations.push_back(DestinationAt(dests, 0)); });
  dests.Reset();
  TRY(listed);
  return std::optional<AppRow>(std::move(app));
}

std::unique_ptr<ChangeProbe> ChangeProbe::Open(const Store& store) {
  auto own = Store::OpenReadOnly(store.Path());
  return std::unique_ptr<ChangeProbe>(new ChangeProbe(own ? std::move(*own) : nullptr));
}

Result<std::string> ChangeProbe::Token() {
  if (own_ == nullptr) return std::string("0");
  const Conn conn = own_->Acquire();
  // data_version counts the commits of other connections seen by this one; the rollup marks
  // tell apart two files (one replaced by another) at the same count.
  Statement version = TRY(Statement::Prepare(conn.Db(), "PRAGMA data_version"));
  TRY(version.Step());
  Statement marks = TRY(Statement::Prepare(
      conn.Db(), "SELECT group_concat(COALESCE(value,''), '/') FROM meta WHERE key IN (?1, ?2)"));
  marks.Bind(1, kFlowIDMarkKey);
  marks.Bind(2, kHWMKey);
  TRY(marks.Step());
  return fmt::format("{}.{}", version.ColumnInt64(0), marks.ColumnText(0));
}

}  // namespace vantrel::store
