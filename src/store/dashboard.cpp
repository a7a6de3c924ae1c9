#include "store/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "model/model.h"
#include "store/rollup.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// The destination columns, in the order DestinationAt reads them; the ECH mark last.
constexpr std::string_view kDestColumns =
    "COALESCE(d.fqdn,'') AS domain, e.ip_address, u.remote_port, u.l4_protocol, u.best_attr_rank, "
    "u.first_seen, u.last_seen, u.observation_count, COALESCE(u.total_bytes_out,0), "
    "COALESCE(u.total_bytes_in,0), COALESCE(d.registrable_domain,''), u.ech";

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

// An order of an application's destinations: its sort key's columns (the row id last), with
// their types for the cursor, and the index that holds the rows in that order.
struct Order {
  char tag;
  std::string_view index;
  std::vector<std::string> keys;
  std::string_view layout;
  bool descending;
};

// The bytes of a row as ix_app_usage_bytes holds them (the expression must match it).
constexpr std::string_view kBytesKey =
    "(COALESCE(u.total_bytes_out, 0) + COALESCE(u.total_bytes_in, 0))";

const Order& OrderOf(DestinationOrder order) {
  static const auto* const kOrders = new std::vector<Order>{
      {'n',
       "ix_app_usage_name",
       {"u.name_key", "u.remote_port", "u.usage_id"},
       "sii",
       false},
      {'d',
       "ix_app_usage_group",
       {"u.group_key", "u.name_key", "u.remote_port", "u.usage_id"},
       "ssii",
       false},
      {'b',
       "ix_app_usage_bytes",
       {std::string(kBytesKey), "u.usage_id"},
       "ii",
       true},
      {'c',
       "ix_app_usage_count",
       {"u.observation_count", "u.usage_id"},
       "ii",
       true},
      {'l',
       "ix_app_usage_app",
       {"u.last_seen", "u.usage_id"},
       "si",
       true},
  };
  switch (order) {
    case DestinationOrder::kName:
      return (*kOrders)[0];
    case DestinationOrder::kDomain:
      return (*kOrders)[1];
    case DestinationOrder::kBytes:
      return (*kOrders)[2];
    case DestinationOrder::kCount:
      return (*kOrders)[3];
    case DestinationOrder::kLastSeen:
      break;
  }
  return (*kOrders)[4];
}

// One paged read: SELECT <select>, <keys> FROM <table> [INDEXED BY <index>] <rest> [seek]
// ORDER BY <keys> LIMIT. `rest` holds the joins and a WHERE clause with parameters below 9,
// which `bind` binds; the limit is ?9 and the cursor's key ?10 on. The index is named so that
// the planner, without statistics, never sorts instead: a page costs its own rows however deep.
struct Seek {
  std::string select;
  std::string_view table;
  std::string_view index;  // empty: none named
  std::string rest;
  std::vector<std::string> keys;
  std::string_view layout;
  bool descending = false;
  std::function<void(Statement&)> bind;
};

constexpr int kLimitParam = 9;
constexpr int kFirstKeyParam = 10;

template <class Row>
struct Paged {
  std::vector<Row> rows;
  PageLinks links;
};

// The sort key of the row `stmt` stands on, read from its columns from `at` on.
std::vector<SortValue> KeyAt(const Statement& stmt, int at, std::string_view layout) {
  std::vector<SortValue> key;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const int column = at + static_cast<int>(i);
    if (layout[i] == 'i') {
      key.emplace_back(stmt.ColumnInt64(column));
    } else {
      key.emplace_back(stmt.ColumnText(column));
    }
  }
  return key;
}

// The condition of a destination filter on parameter ?2; empty without a filter.
std::string DestinationFilter(const DestinationQuery& query) {
  if (query.filter.empty()) return {};
  return " AND (d.fqdn LIKE ?2 ESCAPE '\\' OR d.registrable_domain LIKE ?2 ESCAPE '\\' "
         "OR e.ip_address LIKE ?2 ESCAPE '\\')";
}

// The pages of one application's destinations; `filter` and `pattern` must outlive the seek.
Seek DestinationSeek(const DestinationQuery& query, const std::string& filter,
                     const std::string& pattern) {
  const Order& order = OrderOf(query.order);
  const std::int64_t app_id = query.app_id;
  return Seek{
      .select = fmt::format("SELECT {}", kDestColumns),
      .table = "app_endpoint_usage u",
      .index = order.index,
      .rest = fmt::format("CROSS JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
                          "LEFT JOIN domain d ON d.domain_id = u.domain_id WHERE u.app_id = ?1{}",
                          filter),
      .keys = order.keys,
      .layout = order.layout,
      .descending = order.descending,
      .bind = [app_id, &filter, &pattern](Statement& stmt) {
        stmt.Bind(1, app_id);
        if (!filter.empty()) stmt.Bind(2, pattern);
      }};
}

// The new destinations: by first sighting, newest first, through its index.
constexpr char kNewTag = 'N';
constexpr std::string_view kNewLayout = "si";

// The pages of the destinations first seen at or after `since`, which must outlive the seek.
Seek NewSeek(std::string_view since) {
  return Seek{.select = fmt::format("SELECT a.app_id, a.name, {}", kDestColumns),
              .table = "app_endpoint_usage u",
              .index = "ix_app_usage_first_seen",
              .rest =
                  "CROSS JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
                  "LEFT JOIN domain d ON d.domain_id = u.domain_id "
                  "CROSS JOIN application a ON a.app_id = u.app_id WHERE u.first_seen >= ?1",
              .keys = {"u.first_seen", "u.usage_id"},
              .layout = kNewLayout,
              .descending = true,
              .bind = [since](Statement& stmt) { stmt.Bind(1, since); }};
}

// A page after or before a key is read in two parts, each one range of the order's index: the
// rows that tie with the key on every column but the row id (their ids past the key's), then
// the rows past the key on those columns. (The planner bounds an index range by a row value's
// plain columns but never by the row id, so one row-value condition would read every row of a
// large tie before the first one wanted.)
enum class SeekPart { kWhole, kTies, kRest };

// The statement of one part of a page of `seek` from `cursor` (none: from the offset, ?8).
std::string SeekSql(const Seek& seek, const std::optional<PageCursor>& cursor, SeekPart part) {
  // Backwards (before a row): the order reversed, the rows turned round afterwards.
  const bool backwards = cursor && cursor->side == PageCursor::Side::kBefore;
  const bool down = seek.descending != backwards;
  const std::size_t n = seek.keys.size();
  std::string keys, order, head, params;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view sep = i ? ", " : "";
    keys += fmt::format("{}{}", sep, seek.keys[i]);
    order += fmt::format("{}{} {}", sep, seek.keys[i], down ? "DESC" : "ASC");
    if (i + 1 < n) {
      head += fmt::format("{}{}", sep, seek.keys[i]);
      params += fmt::format("{}?{}", sep, kFirstKeyParam + static_cast<int>(i));
    }
  }
  const char op = down ? '<' : '>';
  std::string where;
  if (part == SeekPart::kTies) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      where += fmt::format(" AND {} = ?{}", seek.keys[i], kFirstKeyParam + static_cast<int>(i));
    }
    where += fmt::format(" AND {} {} ?{}", seek.keys[n - 1], op,
                         kFirstKeyParam + static_cast<int>(n - 1));
    // The other columns are equal: the planner sees the row id's order alone as the index's.
    order = fmt::format("{} {}", seek.keys[n - 1], down ? "DESC" : "ASC");
  } else if (part == SeekPart::kRest) {
    where = n == 2 ? fmt::format(" AND {} {} ?{}", head, op, kFirstKeyParam)
                   : fmt::format(" AND ({}) {} ({})", head, op, params);
  }
  const std::string indexed =
      seek.index.empty() ? std::string() : fmt::format(" INDEXED BY {}", seek.index);
  return fmt::format("{}, {} FROM {}{} {}{} ORDER BY {} LIMIT ?{}{}", seek.select, keys, seek.table,
                     indexed, seek.rest, where, order, kLimitParam, cursor ? "" : " OFFSET ?8");
}

// The statements of a page of `seek` from `cursor`, in the order they are read.
std::vector<std::string> SeekStatements(const Seek& seek, const std::optional<PageCursor>& cursor) {
  if (!cursor || cursor->key.empty()) return {SeekSql(seek, cursor, SeekPart::kWhole)};
  return {SeekSql(seek, cursor, SeekPart::kTies), SeekSql(seek, cursor, SeekPart::kRest)};
}

template <class Row, class ReadRow>
Result<Paged<Row>> RunSeek(sqlite3* db, const Seek& seek, const std::optional<PageCursor>& cursor,
                           std::int64_t limit, std::int64_t offset, ReadRow read_row) {
  const bool backwards = cursor && cursor->side == PageCursor::Side::kBefore;
  const bool keyed = cursor && !cursor->key.empty();
  Paged<Row> paged;
  std::vector<std::vector<SortValue>> row_keys;
  for (const std::string& sql : SeekStatements(seek, cursor)) {
    // One row more than the page tells whether rows follow in the direction read.
    const std::int64_t wanted = limit + 1 - static_cast<std::int64_t>(paged.rows.size());
    if (wanted <= 0) break;
    Statement stmt = TRY(Statement::Prepare(db, sql));
    seek.bind(stmt);
    stmt.Bind(kLimitParam, wanted);
    if (!cursor) stmt.Bind(8, offset);
    if (keyed) {
      for (std::size_t i = 0; i < cursor->key.size(); ++i) {
        const int p = kFirstKeyParam + static_cast<int>(i);
        if (sqlite3_bind_parameter_index(stmt.Get(), fmt::format("?{}", p).c_str()) == 0) continue;
        std::visit([&](const auto& v) { stmt.Bind(p, v); }, cursor->key[i]);
      }
    }
    const int key_at = sqlite3_column_count(stmt.Get()) - static_cast<int>(seek.keys.size());
    TRY(EachRow(stmt, [&] {
      paged.rows.push_back(read_row(stmt));
      row_keys.push_back(KeyAt(stmt, key_at, seek.layout));
    }));
  }
  const bool more = paged.rows.size() > static_cast<std::size_t>(limit);
  if (more) {
    paged.rows.pop_back();
    row_keys.pop_back();
  }
  if (backwards) {
    std::reverse(paged.rows.begin(), paged.rows.end());
    std::reverse(row_keys.begin(), row_keys.end());
  }
  if (row_keys.empty()) return paged;
  // Read forwards, the rows after are known; read backwards, those after the cursor's row.
  if (backwards ? keyed : more) {
    paged.links.next = PageCursor{PageCursor::Side::kAfter, row_keys.back()};
  }
  if (backwards ? more : (cursor.has_value() || offset > 0)) {
    paged.links.prev = PageCursor{PageCursor::Side::kBefore, row_keys.front()};
  }
  return paged;
}

}  // namespace

Result<std::vector<AppSummary>> ReadAppSummaries(Store& store, std::string_view new_since,
                                                 std::string_view first_day) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  std::vector<AppSummary> apps;
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    // The last sighting is one step down the (app_id, last_seen) index per application.
    Statement stmt = TRY(Statement::Prepare(
        db,
        "SELECT a.app_id, a.name, COALESCE(a.bundle_id,''), a.platform, "
        "COALESCE(t.destinations,0), COALESCE(t.observation_count,0), "
        "COALESCE(t.bytes_out,0), COALESCE(t.bytes_in,0), "
        "COALESCE((SELECT MAX(u.last_seen) FROM app_endpoint_usage u "
        "WHERE u.app_id = a.app_id),'') "
        "FROM application a LEFT JOIN app_usage_totals t ON t.app_id = a.app_id "
        "ORDER BY a.name COLLATE NOCASE, a.app_id"));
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
                                .new_destinations = 0,
                                .days = {}});
    }));
  }
  {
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
      db, "SELECT app_id, day, destinations, observation_count, bytes_out, bytes_in "
          "FROM app_day_activity WHERE day >= ?1 ORDER BY day, app_id"));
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
  const Conn conn = store.AcquireReader();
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

  const std::string filter = DestinationFilter(query);
  const std::string pattern = ContainsPattern(query.filter);
  if (filter.empty()) {
    // The kept count, where counting would read every row of a large application.
    Statement stmt = TRY(Statement::Prepare(
        db, "SELECT COALESCE((SELECT destinations FROM app_usage_totals WHERE app_id = ?1), 0)"));
    stmt.Bind(1, query.app_id);
    TRY(stmt.Step());
    page.total = stmt.ColumnInt64(0);
  } else {
    Statement stmt = TRY(Statement::Prepare(
        db, fmt::format("SELECT COUNT(*) {} WHERE u.app_id = ?1{}", kDestTables, filter)));
    stmt.Bind(1, query.app_id);
    if (!filter.empty()) stmt.Bind(2, pattern);
    TRY(stmt.Step());
    page.total = stmt.ColumnInt64(0);
  }
  const Seek seek = DestinationSeek(query, filter, pattern);
  auto paged =
      TRY(RunSeek<Destination>(db, seek, query.cursor, query.limit, query.offset,
                               [](const Statement& stmt) { return DestinationAt(stmt, 0); }));
  page.rows = std::move(paged.rows);
  page.links = std::move(paged.links);
  return page;
}

Result<std::vector<std::string>> DestinationPageSql(Store& store, const DestinationQuery& query) {
  const Conn conn = store.AcquireReader();
  const std::string filter = DestinationFilter(query);
  const std::string pattern = ContainsPattern(query.filter);
  return SeekStatements(DestinationSeek(query, filter, pattern), query.cursor);
}

Result<std::vector<std::string>> NewDestinationPageSql(Store& /*store*/,
                                                       const std::optional<PageCursor>& cursor) {
  return SeekStatements(NewSeek(""), cursor);
}

std::string DestinationCursorToken(DestinationOrder order, const PageCursor& cursor) {
  return EncodeCursor(OrderOf(order).tag, cursor);
}

std::optional<PageCursor> ParseDestinationCursor(DestinationOrder order, std::string_view token) {
  const Order& o = OrderOf(order);
  return DecodeCursor(token, o.tag, o.layout);
}

Result<std::vector<AppMatch>> SearchDestination(Store& store, std::string_view target,
                                                std::int64_t limit) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  // Names and addresses are stored in lower case; the lookups go through their indexes.
  Statement stmt = TRY(Statement::Prepare(
      db,
      fmt::format("SELECT a.app_id, a.name, {} {} JOIN application a ON a.app_id = u.app_id "
                  "WHERE u.domain_id IN (SELECT domain_id FROM domain WHERE fqdn = ?1 "
                  "UNION SELECT domain_id FROM domain WHERE registrable_domain = ?1) "
                  "OR u.endpoint_id IN (SELECT endpoint_id FROM endpoint WHERE ip_address = ?1) "
                  "ORDER BY a.name COLLATE NOCASE, a.app_id, {} LIMIT ?2",
                  kDestColumns, kDestTables, kNameOrder)));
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

std::string NewDestinationCursorToken(const PageCursor& cursor) {
  return EncodeCursor(kNewTag, cursor);
}

std::optional<PageCursor> ParseNewDestinationCursor(std::string_view token) {
  return DecodeCursor(token, kNewTag, kNewLayout);
}

Result<NewDestinationPage> ReadNewDestinations(Store& store, std::string_view since,
                                               std::int64_t limit,
                                               const std::optional<PageCursor>& cursor,
                                               std::int64_t offset,
                                               std::optional<std::int64_t> known_total) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  NewDestinationPage page;
  if (known_total) {
    page.total = *known_total;
  } else {
    Statement stmt =
        TRY(Statement::Prepare(db, "SELECT COUNT(*) FROM app_endpoint_usage WHERE first_seen >= ?"));
    stmt.Bind(1, since);
    TRY(stmt.Step());
    page.total = stmt.ColumnInt64(0);
  }
  const Seek seek = NewSeek(since);
  auto paged =
      TRY(RunSeek<NewDestination>(db, seek, cursor, limit, offset, [](const Statement& stmt) {
        return NewDestination{.app_id = stmt.ColumnInt64(0),
                              .app_name = stmt.ColumnText(1),
                              .destination = DestinationAt(stmt, 2)};
      }));
  page.rows = std::move(paged.rows);
  page.links = std::move(paged.links);
  return page;
}

struct CursorStatements {
  Statement names;
  Statement dests;
};

Result<std::unique_ptr<InventoryCursor>> InventoryCursor::Open(Store& store) {
  std::unique_ptr<InventoryCursor> cursor(new InventoryCursor());
  cursor->conn_.emplace(store.AcquireReader());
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
  // Prepared one at a time: a failure returns with every statement made so far finalized.
  Statement names = TRY(Statement::Prepare(
      db,
      "SELECT process_name, COALESCE(executable_path,'') FROM process WHERE app_id = ? "
      "ORDER BY process_name"));
  Statement dests = TRY(Statement::Prepare(
      db, fmt::format("SELECT {} {} WHERE u.app_id = ? ORDER BY (domain = '') ASC, "
                      "domain COLLATE NOCASE, u.remote_port",
                      kDestColumns, kDestTables)));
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
