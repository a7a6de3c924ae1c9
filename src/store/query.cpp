#include "store/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "store/app_facts.h"
#include "store/read_rows.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

const std::string& ApplicationsSql() {
  static const std::string kSql = fmt::format(
      "SELECT a.app_id, a.name, COALESCE(a.bundle_id,''), a.platform, {} FROM application a "
      "ORDER BY a.name COLLATE NOCASE, a.app_id",
      kPackageContainerColumns);
  return kSql;
}

// One application's destinations in the inventory's order (?1 its id). The usage row's
// name_key orders as kNameOrder does (named first, then the name regardless of ASCII case), so
// the rows come in the order of ix_app_usage_name and need no sort; rows equal on name and
// port come in the order they were made.
std::string AppDestinationsSql() {
  return fmt::format(
      "SELECT {} FROM app_endpoint_usage u INDEXED BY ix_app_usage_name {} WHERE u.app_id = ?{} "
      "ORDER BY u.name_key, u.remote_port, u.usage_id",
      kDestColumns, kDestJoins, kAppParam);
}

// The parameter of the filter's application ids, a JSON array.
constexpr int kAppIdsParam = 4;

// The condition " AND (...)" that keeps the rows of the filter's applications by id (the
// column `prefix`app_id); empty without ids. Names are resolved to ids first (ResolveApps).
std::string AppsSql(const Filter& filter, std::string_view prefix) {
  if (filter.app_ids.empty()) return {};
  return fmt::format(" AND ({}app_id IN (SELECT value FROM json_each(?{})))", prefix,
                     kAppIdsParam);
}

std::string AppIdsValue(const Filter& filter) {
  std::string ids = "[";
  for (const std::int64_t id : filter.app_ids) {
    ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", id);
  }
  return ids + "]";
}

// `conditions` (each " AND (...)") as a WHERE clause; empty for none.
std::string WhereOf(std::string_view conditions) {
  if (conditions.empty()) return {};
  return fmt::format(" WHERE {}", conditions.substr(std::string_view(" AND ").size()));
}

// The destinations of every application in the window or passing the filter, with the
// application's id after the destination's columns and, for kSeen, the window's own count
// and bytes after that; in the inventory's order, except for kNew: newest first sighting
// first.
std::string WindowSql(const Query& query) {
  const std::string match =
      MatchSqlOfAllRows(query.filter.destination) + AppsSql(query.filter, "u.");
  const std::string columns = fmt::format("SELECT {}, u.app_id", kDestColumns);
  switch (query.window.kind) {
    case Window::Kind::kAll:
      // By application, so that the first rows are those of the first applications.
      return fmt::format(
          "{} FROM app_endpoint_usage u {} JOIN application a ON a.app_id = u.app_id{} "
          "ORDER BY a.name COLLATE NOCASE, a.app_id, {}, u.usage_id",
          columns, kDestJoins, WhereOf(match), kNameOrder);
    case Window::Kind::kSeen:
      // The day rows of the window summed per destination; the day of the start counts whole
      // when the destination was seen on it at or after the start.
      return fmt::format(
          "WITH w AS (SELECT app_id, endpoint_id, COALESCE(domain_id,0) AS dom, remote_port, "
          "l4_protocol, SUM(observation_count) AS c, SUM(bytes_out) AS bo, SUM(bytes_in) AS bi "
          "FROM app_endpoint_daily WHERE {5} AND last_seen >= ?{0}{6} "
          "GROUP BY app_id, endpoint_id, COALESCE(domain_id,0), remote_port, l4_protocol) "
          "{1}, w.c, w.bo, w.bi FROM w JOIN app_endpoint_usage u ON u.app_id = w.app_id "
          "AND u.endpoint_id = w.endpoint_id AND COALESCE(u.domain_id,0) = w.dom "
          "AND u.remote_port = w.remote_port AND u.l4_protocol = w.l4_protocol {2}{3} "
          "ORDER BY {4}",
          kStartParam, columns, kDestJoins, WhereOf(match), kNameOrder,
          RecentRows(fmt::format("day >= substr(?{}, 1, 10)", kStartParam)),
          AppsSql(query.filter, ""));
    case Window::Kind::kNew:
      break;
  }
  // New destinations; by target, only those whose registrable domain (or, without one,
  // address) no earlier destination of the same application had. The unary + keeps the
  // planner from walking all of an application's usage rows by app_id: the rows of the
  // domain's names are the few to look at.
  const std::string targets =
      query.window.by_target
          ? fmt::format(
                " AND NOT EXISTS (SELECT 1 FROM domain od JOIN app_endpoint_usage o "
                "ON o.domain_id = od.domain_id WHERE COALESCE(d.registrable_domain,'') <> '' "
                "AND od.registrable_domain = d.registrable_domain AND +o.app_id = u.app_id "
                "AND o.first_seen < ?{0}) "
                "AND NOT EXISTS (SELECT 1 FROM app_endpoint_usage o LEFT JOIN domain od "
                "ON od.domain_id = o.domain_id WHERE COALESCE(d.registrable_domain,'') = '' "
                "AND o.app_id = u.app_id AND o.endpoint_id = u.endpoint_id "
                "AND COALESCE(od.registrable_domain,'') = '' AND o.first_seen < ?{0})",
                kStartParam)
          : std::string();
  return fmt::format(
      "{} FROM app_endpoint_usage u {} WHERE {}{}{} "
      "ORDER BY u.first_seen DESC, {}, u.l4_protocol",
      columns, kDestJoins, RecentRows(fmt::format("u.first_seen >= ?{}", kStartParam)), targets,
      match, kNameOrder);
}

Result<std::vector<AppRow>> ReadApplications(sqlite3* db, const Filter& filter) {
  std::vector<AppRow> apps;
  Statement stmt = TRY(Statement::Prepare(db, ApplicationsSql()));
  TRY(EachRow(stmt, [&] {
    AppRow app{.app_id = stmt.ColumnInt64(0),
               .name = stmt.ColumnText(1),
               .bundle_id = stmt.ColumnText(2),
               .platform = stmt.ColumnText(3)};
    PackageContainerAt(stmt, 4, app.package, app.package_checked, app.container);
    if (Keeps(filter, app)) apps.push_back(std::move(app));
  }));
  return apps;
}

// Whether a query reads every destination of each application it keeps: then applications
// come one at a time, each with its own statement.
bool WholeApplications(const Query& query) {
  return query.window.kind == Window::Kind::kAll && MatchSql(query.filter.destination).empty();
}

Status CheckWhole(const Query& query) {
  if (query.page.cursor || query.page.offset != 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "a read of whole applications starts at the first: no cursor or offset"));
  }
  return Ok();
}

// Fills in an application's processes and destinations; `dests` is AppDestinationsSql.
Status FillApplication(Statement& names, Statement& dests, AppRow& app) {
  TRY(ReadProcesses(names, app.app_id, app.processes, app.executables, &app.units));
  dests.Bind(kAppParam, app.app_id);
  return EachRow(dests, [&] { app.destinations.push_back(DestinationAt(dests, 0)); });
}

// Keeps the first `page.per_app` destinations of each application, the first `page.apps`
// applications, and then the first `page.limit` destinations in all (each 0: all), dropping
// the applications left without destinations by a cap.
void Cap(std::vector<AppRow>& apps, const Page& page) {
  if (page.per_app <= 0 && page.apps <= 0 && page.limit <= 0) return;
  if (page.apps > 0 && apps.size() > static_cast<std::size_t>(page.apps)) {
    apps.resize(static_cast<std::size_t>(page.apps));
  }
  std::int64_t left = page.limit > 0 ? page.limit : INT64_MAX;
  for (AppRow& app : apps) {
    std::int64_t keep = std::max<std::int64_t>(left, 0);
    if (page.per_app > 0) keep = std::min(keep, page.per_app);
    if (app.destinations.size() > static_cast<std::size_t>(keep)) {
      app.destinations.resize(static_cast<std::size_t>(keep));
    }
    left -= static_cast<std::int64_t>(app.destinations.size());
  }
  if (page.per_app > 0 || page.limit > 0) {
    std::erase_if(apps, [](const AppRow& app) { return app.destinations.empty(); });
  }
}

// Puts each application's destinations, and the applications, into the query's order where
// the statements did not (`sql_order` is theirs), and caps them as `page` says.
void Arrange(std::vector<AppRow>& apps, DestinationOrder order, DestinationOrder sql_order,
             const Page& page) {
  if (order == sql_order) {
    Cap(apps, page);
    return;
  }
  ArrangeApps(apps, order, page);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

Query InventoryQuery(const Window& window) {
  Query query;
  query.window = window;
  if (window.kind == Window::Kind::kNew) query.order = DestinationOrder::kFirstSeen;
  return query;
}

Result<std::vector<AppRow>> ReadApps(Store& store, const Query& query) {
  TRY(CheckWhole(query));
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  std::vector<AppRow> apps = TRY(ReadApplications(db, query.filter));
  Statement names = TRY(Statement::Prepare(db, kProcesses));

  if (WholeApplications(query)) {
    Statement dests = TRY(Statement::Prepare(db, AppDestinationsSql()));
    // In the inventory's order, uncapped per application, the first rows read are the first
    // shown: the rest is not read.
    const bool early = query.order == DestinationOrder::kName && query.page.limit > 0 &&
                       query.page.per_app <= 0 && query.page.apps <= 0;
    std::int64_t read = 0;
    for (AppRow& app : apps) {
      if (early && read >= query.page.limit) break;
      TRY(FillApplication(names, dests, app));
      read += static_cast<std::int64_t>(app.destinations.size());
    }
    Arrange(apps, query.order, DestinationOrder::kName, query.page);
    return apps;
  }

  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < apps.size(); ++i) by_id.emplace(apps[i].app_id, i);
  Statement dests = TRY(Statement::Prepare(db, WindowSql(query)));
  BindIfUsed(dests, kStartParam, query.window.start);
  BindMatch(dests, TRY(MatchValue(db, query.filter.destination)));
  BindIfUsed(dests, kAppIdsParam, AppIdsValue(query.filter));
  const bool window_counts = query.window.kind == Window::Kind::kSeen;
  std::vector<std::size_t> first_read;  // the applications in order of their first row
  // Rows by application in the inventory's order: the first rows read are the first shown,
  // and the rest is not read.
  const bool early = query.window.kind == Window::Kind::kAll &&
                     query.order == DestinationOrder::kName && query.page.limit > 0 &&
                     query.page.per_app <= 0 && query.page.apps <= 0;
  std::int64_t read = 0;
  Status stepped = Ok();
  while (!early || read < query.page.limit) {
    auto more = dests.Step();
    if (!more) {
      stepped = Fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    const auto it = by_id.find(dests.ColumnInt64(kDestColumnCount));
    if (it == by_id.end()) continue;
    AppRow& app = apps[it->second];
    if (app.destinations.empty()) first_read.push_back(it->second);
    Destination& dest = app.destinations.emplace_back(DestinationAt(dests, 0));
    ++read;
    if (window_counts) {
      dest.count = dests.ColumnInt64(kDestColumnCount + 1);
      dest.bytes_out = dests.ColumnInt64(kDestColumnCount + 2);
      dest.bytes_in = dests.ColumnInt64(kDestColumnCount + 3);
    }
  }
  dests.Reset();
  TRY(stepped);

  const bool new_order = query.window.kind == Window::Kind::kNew;
  std::vector<AppRow> kept;
  if (new_order) {
    for (const std::size_t i : first_read) kept.push_back(std::move(apps[i]));
  } else {
    for (AppRow& app : apps) {
      if (!app.destinations.empty()) kept.push_back(std::move(app));
    }
  }
  for (AppRow& app : kept) {
    TRY(ReadProcesses(names, app.app_id, app.processes, app.executables, &app.units));
  }
  Arrange(kept, query.order, new_order ? DestinationOrder::kFirstSeen : DestinationOrder::kName,
          query.page);
  return kept;
}

std::vector<std::string> ReadSql(const Query& query) {
  return {ApplicationsSql(), std::string(kProcesses),
          WholeApplications(query) ? AppDestinationsSql() : WindowSql(query)};
}

struct CursorStatements {
  Statement names;
  Statement dests;
};

Result<std::unique_ptr<AppCursor>> AppCursor::Open(Store& store, const Query& query,
                                                   int cache_kib) {
  TRY(CheckWhole(query));
  if (!WholeApplications(query) || query.page.limit != 0 || query.page.per_app != 0 ||
      query.page.apps != 0 || query.order != DestinationOrder::kName) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "a cursor reads whole applications in the inventory's order: no "
                          "window, destination filter or limit"));
  }
  std::unique_ptr<AppCursor> cursor(new AppCursor());
  cursor->conn_.emplace(store.AcquireReader());
  sqlite3* db = cursor->conn_->Db();
  if (cache_kib > 0) {
    Statement size = TRY(Statement::Prepare(db, "PRAGMA cache_size"));
    if (TRY(size.Step())) cursor->reader_cache_ = size.ColumnInt64(0);
    TRY(Exec(db, fmt::format("PRAGMA cache_size = -{}", cache_kib).c_str()));
  }
  TRY(Exec(db, "BEGIN"));
  cursor->apps_ = TRY(ReadApplications(db, query.filter));
  // Prepared one at a time: a failure returns with every statement made so far finalized.
  Statement names = TRY(Statement::Prepare(db, kProcesses));
  Statement dests = TRY(Statement::Prepare(db, AppDestinationsSql()));
  cursor->stmts_ = std::make_unique<CursorStatements>(
      CursorStatements{.names = std::move(names), .dests = std::move(dests)});
  return cursor;
}

AppCursor::~AppCursor() {
  stmts_.reset();
  if (conn_ && !sqlite3_get_autocommit(conn_->Db())) {
    sqlite3_exec(conn_->Db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (conn_ && reader_cache_) {
    const std::string restore = fmt::format("PRAGMA cache_size = {}", *reader_cache_);
    sqlite3_exec(conn_->Db(), restore.c_str(), nullptr, nullptr, nullptr);
  }
}

Result<std::optional<AppRow>> AppCursor::Next() {
  if (next_ >= apps_.size()) return std::optional<AppRow>();
  AppRow app = std::move(apps_[next_++]);
  TRY(FillApplication(stmts_->names, stmts_->dests, app));
  return std::optional<AppRow>(std::move(app));
}

bool Keeps(const Filter& filter, const AppRow& app) {
  if (filter.app_ids.empty() && filter.app_names.empty()) return true;
  return std::find(filter.app_ids.begin(), filter.app_ids.end(), app.app_id) !=
             filter.app_ids.end() ||
         std::any_of(filter.app_names.begin(), filter.app_names.end(),
                     [&](const std::string& name) { return EqualsNoCase(name, app.name); });
}

void SortDestinations(std::vector<Destination>& dests, DestinationOrder order) {
  SortByOrder(dests, order);
}

void ArrangeApps(std::vector<AppRow>& apps, DestinationOrder order, const Page& page) {
  for (AppRow& app : apps) SortDestinations(app.destinations, order);
  // Each application's measure of the order, most first; none for the orders by name.
  struct Measure {
    std::int64_t number = 0;
    std::string_view time;
    auto operator<=>(const Measure&) const = default;
  };
  const auto measure = [order](const AppRow& app) {
    Measure m;
    for (const Destination& d : app.destinations) {
      switch (order) {
        case DestinationOrder::kBytes:
          m.number += d.bytes_out + d.bytes_in;
          break;
        case DestinationOrder::kCount:
          m.number += d.count;
          break;
        case DestinationOrder::kLastSeen:
          m.time = std::max(m.time, std::string_view(d.last_seen));
          break;
        case DestinationOrder::kFirstSeen:
          m.time = std::max(m.time, std::string_view(d.first_seen));
          break;
        case DestinationOrder::kName:
        case DestinationOrder::kDomain:
          break;
      }
    }
    return m;
  };
  if (order != DestinationOrder::kName && order != DestinationOrder::kDomain) {
    std::vector<std::pair<Measure, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(measure(apps[i]), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<AppRow> sorted;
    sorted.reserve(apps.size());
    for (const auto& [m, i] : keys) sorted.push_back(std::move(apps[i]));
    apps = std::move(sorted);
  }
  Cap(apps, page);
}

Result<Filter> ResolveApps(Store& store, const Filter& filter) {
  if (filter.app_ids.empty() && filter.app_names.empty()) return filter;
  std::vector<AppRow> apps;
  {
    const Conn conn = store.AcquireReader();
    apps = TRY(ReadApplications(conn.Db(), Filter{}));
  }
  Filter resolved;
  resolved.destination = filter.destination;
  const auto add = [&](const auto& names_it) {
    bool found = false;
    for (const AppRow& app : apps) {
      if (!names_it(app)) continue;
      found = true;
      if (std::find(resolved.app_ids.begin(), resolved.app_ids.end(), app.app_id) ==
          resolved.app_ids.end()) {
        resolved.app_ids.push_back(app.app_id);
      }
    }
    return found;
  };
  for (const std::string& word : filter.app_names) {
    if (!add([&](const AppRow& app) { return NamesApp(word, app); })) {
      return Fail(UnknownApp(word));
    }
  }
  for (const std::int64_t id : filter.app_ids) {
    if (!add([&](const AppRow& app) { return app.app_id == id; })) {
      return Fail(UnknownApp(std::to_string(id)));
    }
  }
  return resolved;
}

Error UnknownApp(std::string_view word) {
  return MakeError(ErrorCode::kNotFound, "no application {} in the inventory", Quote(word));
}

bool NamesApp(std::string_view word, const AppRow& app) {
  if (EqualsNoCase(word, app.name)) return true;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
  return !word.empty() && word.front() != '-' && ec == std::errc() &&
         end == word.data() + word.size() && id == app.app_id;
}

namespace internal {

// a < b as COLLATE NOCASE compares.
bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
  });
}

}  // namespace internal

void SortApps(std::vector<AppRow>& apps) {
  using internal::LessNoCase;
  std::stable_sort(apps.begin(), apps.end(), [](const AppRow& a, const AppRow& b) {
    if (LessNoCase(a.name, b.name)) return true;
    if (LessNoCase(b.name, a.name)) return false;
    return a.host < b.host;
  });
}

}  // namespace vantrel::store
