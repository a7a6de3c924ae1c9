#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include "store/query.h"
#include "store/read_rows.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// An order of destinations: its sort key's columns (the row id last), with their types for
// the cursor, and the index that holds the rows in that order. The index of every order but
// the first sighting's starts with the application: its pages are those of one application.
struct Order {
  char tag;
  std::string_view index;
  std::vector<std::string> keys;
  std::string_view layout;
  bool descending;
  bool per_app;
};

// The bytes of a row as ix_app_usage_bytes holds them (the expression must match it).
constexpr std::string_view kBytesKey =
    "(COALESCE(u.total_bytes_out, 0) + COALESCE(u.total_bytes_in, 0))";

const Order& OrderOf(DestinationOrder order) {
  static const auto* const kOrders = new std::vector<Order>{
      {'n', "ix_app_usage_name", {"u.name_key", "u.remote_port", "u.usage_id"}, "sii", false, true},
      {'d',
       "ix_app_usage_group",
       {"u.group_key", "u.name_key", "u.remote_port", "u.usage_id"},
       "ssii",
       false,
       true},
      {'b', "ix_app_usage_bytes", {std::string(kBytesKey), "u.usage_id"}, "ii", true, true},
      {'c', "ix_app_usage_count", {"u.observation_count", "u.usage_id"}, "ii", true, true},
      {'l', "ix_app_usage_app", {"u.last_seen", "u.usage_id"}, "si", true, true},
      {'N', "ix_app_usage_first_seen", {"u.first_seen", "u.usage_id"}, "si", true, false},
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
      return (*kOrders)[4];
    case DestinationOrder::kFirstSeen:
      break;
  }
  return (*kOrders)[5];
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

// The conditions of the rows a page query keeps, each " AND (...)", after its first (which
// bounds the order's index): over the usage row u, its endpoint e and domain d. Without a
// destination filter they name u alone. Errors: kInvalidArgument for a query no index answers.
Result<std::string> PageConditions(const Query& query) {
  const Order& order = OrderOf(query.order);
  const Filter& filter = query.filter;
  if (query.window.kind == Window::Kind::kSeen) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "a page of destinations has no seen-since window: ask for whole "
                          "applications"));
  }
  if (query.page.limit <= 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "a page of destinations needs a limit"));
  }
  if (query.page.per_app != 0 || query.page.apps != 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "a page of destinations is one list: no caps per application"));
  }
  if (!filter.app_names.empty() || (order.per_app && filter.app_ids.size() != 1)) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "a page of destinations in this order is one application's, by id"));
  }
  const std::string start = query.window.kind == Window::Kind::kNew
                                ? fmt::format(" AND u.first_seen >= ?{}", kStartParam)
                                : std::string();
  std::string where;
  if (order.per_app) {
    where = fmt::format("u.app_id = ?{}{}", kAppParam, start);
  } else {
    // The unary + keeps the planner on the first-sighting index.
    where = fmt::format("u.first_seen >= ?{}", kStartParam);
    if (!filter.app_ids.empty()) {
      where += fmt::format(" AND +u.app_id IN ({})", fmt::join(filter.app_ids, ","));
    }
  }
  return where + MatchSql(filter.destination);
}

// Binds the parameters of PageConditions that the statement has; `match` is the value of the
// destination filter (MatchValue).
void BindConditions(Statement& stmt, const Query& query, std::string_view match) {
  if (query.filter.app_ids.size() == 1) BindIfUsed(stmt, kAppParam, query.filter.app_ids[0]);
  BindIfUsed(stmt, kStartParam,
             query.window.kind == Window::Kind::kNew ? std::string_view(query.window.start)
                                                     : std::string_view());
  BindMatch(stmt, match);
}

// The pages of `query`; `where` is its PageConditions and `match` the value of its
// destination filter, both of which must outlive the seek.
Seek PageSeek(const Query& query, const std::string& where, const std::string& match) {
  const Order& order = OrderOf(query.order);
  // A page of one application names it from the lookup of its own (ReadPage): a row costs no
  // join of the application, which a page by offset pays for every row it passes.
  return Seek{.select = fmt::format("SELECT u.app_id, {}, {}", order.per_app ? "''" : "a.name",
                                    kDestColumns),
              .table = "app_endpoint_usage u",
              .index = order.index,
              .rest = fmt::format(
                  "CROSS JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
                  "LEFT JOIN domain d ON d.domain_id = u.domain_id{} WHERE {}",
                  order.per_app ? "" : " CROSS JOIN application a ON a.app_id = u.app_id", where),
              .keys = order.keys,
              .layout = order.layout,
              .descending = order.descending,
              .bind = [&query, &match](Statement& stmt) { BindConditions(stmt, query, match); }};
}

// The number of rows the query keeps, where the caller does not know it.
Result<std::int64_t> CountRows(sqlite3* db, const Query& query, const std::string& where,
                               std::string_view match) {
  if (query.page.known_total) return *query.page.known_total;
  const bool matched = !MatchSql(query.filter.destination).empty();
  if (OrderOf(query.order).per_app && !matched && query.window.kind == Window::Kind::kAll) {
    // The kept count, where counting would read every row of a large application.
    Statement stmt = TRY(Statement::Prepare(
        db, "SELECT COALESCE((SELECT destinations FROM app_usage_totals WHERE app_id = ?1), 0)"));
    stmt.Bind(1, query.filter.app_ids[0]);
    TRY(stmt.Step());
    return stmt.ColumnInt64(0);
  }
  Statement stmt = TRY(Statement::Prepare(
      db, fmt::format("SELECT COUNT(*) FROM app_endpoint_usage u{} WHERE {}",
                      matched ? fmt::format(" {}", kDestJoins) : std::string(), where)));
  BindConditions(stmt, query, match);
  TRY(stmt.Step());
  return stmt.ColumnInt64(0);
}

}  // namespace

Result<DestinationPage> ReadPage(Store& store, const Query& query) {
  const std::string where = TRY(PageConditions(query));
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  DestinationPage page;
  page.found = true;
  std::string app_name;  // of a page of one application
  if (OrderOf(query.order).per_app) {
    const std::int64_t app_id = query.filter.app_ids[0];
    {
      Statement stmt = TRY(Statement::Prepare(db, "SELECT name FROM application WHERE app_id = ?"));
      stmt.Bind(1, app_id);
      page.found = TRY(stmt.Step());
      if (page.found) app_name = stmt.ColumnText(0);
    }
    if (!page.found) return page;
    Statement names = TRY(Statement::Prepare(db, kProcesses));
    TRY(ReadProcesses(names, app_id, page.processes, page.executables));
  }
  const std::string match = TRY(MatchValue(db, query.filter.destination));
  page.total = TRY(CountRows(db, query, where, match));
  auto paged = TRY(RunSeek<AppDestination>(
      db, PageSeek(query, where, match), query.page.cursor, query.page.limit, query.page.offset,
      [&](const Statement& stmt) {
        return AppDestination{.app_id = stmt.ColumnInt64(0),
                              .app_name = app_name.empty() ? stmt.ColumnText(1) : app_name,
                              .destination = DestinationAt(stmt, 2)};
      }));
  page.rows = std::move(paged.rows);
  page.links = std::move(paged.links);
  return page;
}

Result<std::vector<std::string>> PageSql(const Query& query) {
  const std::string where = TRY(PageConditions(query));
  const std::string match;
  return SeekStatements(PageSeek(query, where, match), query.page.cursor);
}

std::string CursorToken(DestinationOrder order, const PageCursor& cursor) {
  return EncodeCursor(OrderOf(order).tag, cursor);
}

std::optional<PageCursor> ParseCursor(DestinationOrder order, std::string_view token) {
  const Order& o = OrderOf(order);
  return DecodeCursor(token, o.tag, o.layout);
}

}  // namespace vantrel::store
