// The plans of the hot reads, and the planner statistics that keep them: every read a report,
// the dashboard, `watch --notify` or a fleet push makes often runs on the index it was written
// for, on a new file and on one upgraded from version 11, whatever the file holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "embedded/schema_v11_sql.h"
#include "store/capture_loss.h"
#include "store/changes.h"
#include "store/inventory.h"
#include "store/notice.h"
#include "store/planner_stats.h"
#include "store/query.h"
#include "store/series.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::TempDir;

// The whole EXPLAIN QUERY PLAN of `sql` on `db`, one step a line, each indented two spaces
// deeper than the step it belongs to.
std::string Plan(sqlite3* db, const std::string& sql) {
  // The prefix makes SQLite describe its plan instead of running the statement, so the parameters
  // can stay unbound, and a statement that writes would change nothing.
  auto stmt = Statement::Prepare(db, "EXPLAIN QUERY PLAN " + sql);
  // A statement that will not prepare gives its error as its plan, so the comparison in
  // ExpectPlans fails with the reason in view. A page read gets here if the index it names after
  // INDEXED BY is gone or cannot serve it, as SQLite refuses such a statement.
  if (!stmt) return "error: " + stmt.error().Message();
  // The depth of each step by its id. A top-level step has parent 0, which no step uses as its id,
  // so the lookup below makes an entry of 0 for it.
  std::map<std::int64_t, int> depth;
  std::string plan;
  // An error while stepping ends the loop as the last row does, and the plan then holds the lines
  // read so far.
  while (stmt->Step().value_or(false)) {
    // Column 1 is the parent's id, column 0 the step's own and column 3 its text. A step with
    // parent 0 gets depth 1 and no indent; a step whose parent has depth 1 gets 2 and two spaces.
    // This relies on a parent's row coming before those of its children: a parent not yet seen
    // would count as depth 0.
    const int d = depth[stmt->ColumnInt64(1)] + 1;
    depth[stmt->ColumnInt64(0)] = d;
    plan += std::string(2 * static_cast<std::size_t>(d - 1), ' ') + stmt->ColumnText(3) + "\n";
  }
  return plan;
}

// A file of version 11 with no rows, as the last release left it.
void MakeVersion11File(const std::string& path) {
  // The file is made through SQLite's own interface and not through Store, so that the Store::Open
  // of the test is the first to meet it as a version 11 file. The function returns void because
  // ASSERT_EQ needs that.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string(embedded::SchemaV11Sql()) + "PRAGMA user_version = 11;";
  // An EXPECT and not an ASSERT, so that a failing script still reaches the close below.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the test opens the path again, so that no second connection is on the file
  // during the upgrade.
  sqlite3_close(db);
}

// The window of the `--new` reads and of the pages of new destinations; by_target is true for the
// read that groups by domain, whose plan gains two correlated subqueries. In a page read the date
// is a bound parameter and not part of the SQL, so another date would give the same statement.
Query NewWindow(bool by_target) {
  Query query = InventoryQuery(
      {.kind = Window::Kind::kNew, .start = "2024-05-01T00:00:00.000Z", .by_target = by_target});
  return query;
}

// A page query that PageConditions accepts. An order within one application needs exactly one id
// in `apps`, as {3} for kName; kFirstSeen also takes an empty list, meaning all applications.
// Without a cursor, PageSql gives one statement, which starts from an offset.
Query Page(DestinationOrder order, std::vector<std::int64_t> apps, Window window = {},
           std::optional<PageCursor> cursor = {}) {
  Query query;
  query.order = order;
  query.filter.app_ids = std::move(apps);
  query.window = std::move(window);
  // PageConditions refuses a limit of zero or less, and the value() calls on PageSql's result
  // count on its success. The number itself is bound as ?9, so it does not show in the SQL.
  query.page.limit = 100;
  query.page.cursor = std::move(cursor);
  return query;
}

// The report's read of the destinations `pattern` keeps, of the applications `apps` (none: all).
Query Matching(std::string_view pattern, std::vector<std::int64_t> apps = {}) {
  Query query;
  // The form of the pattern decides how the rows are found, which is why a name, `*.` name,
  // address, address range and `as:` number each have a plan of their own below. value() takes it
  // for granted that the pattern parses, so pass well-formed ones.
  query.filter.destination = ParseDomainPattern(pattern).value();
  // A list with ids adds a subquery over json_each to the plan, as in `report APP --domain NAME`;
  // an empty list adds no such condition.
  query.filter.app_ids = std::move(apps);
  return query;
}

// One hot read and its plan. A change to the index set changes some of these rows: each new
// plan is read and kept only when the read still reaches its rows through an index (a SCAN of
// a large table, or a TEMP B-TREE over all of its rows, is a fault).
struct HotRead {
  // Printed when the plans differ, to tell which read it was.
  const char* name;
  // The connection it runs on: a reader of the pool, or the store's own (writers' reads).
  bool reader;
  // Builds the SQL when ExpectPlans asks for it, not when the table is made, so a builder that
  // fails does so while its own row is being checked.
  std::function<std::string()> sql;
  // Its whole plan (after a first line break, so that the text lines up).
  const char* plan;
};

// Both plan tests compare with this one table, so a new file and an upgraded one must give the
// same plans to the letter. Where a builder returns several statements, the number in brackets
// picks one: ReadSql gives the applications at 0, their processes at 1 and their destinations at
// 2. A new plan text must keep the line break at its start and at its end.
const std::vector<HotRead>& HotReads() {
  // Made on the first call and never freed, so no destructor runs at exit.
  static const auto* const kReads = new std::vector<HotRead>{
      {"report: the applications", true, [] { return ReadSql(InventoryQuery())[0]; }, R"(
SCAN a
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report: an application's processes", true, [] { return ReadSql(InventoryQuery())[1]; },
       R"(
SEARCH process USING INDEX ux_process_unit (app_id=?)
)"},
      {"report: an application's destinations", true, [] { return ReadSql(InventoryQuery())[2]; },
       R"(
SEARCH u USING INDEX ix_app_usage_name (app_id=?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
)"},
      {"report --since", true,
       [] {
         // A seen-since window starts from the day rows: w gathers those past the start day
         // through ux_app_daily_by_day, then each of its rows finds its usage row by the full key
         // of ux_app_usage. The temporary B-trees therefore hold rows of the window, not the whole
         // table.
         return ReadSql(InventoryQuery({.kind = Window::Kind::kSeen,
                                        .start = "2024-05-01T00:00:00.000Z",
                                        .by_target = false}))[2];
       },
       R"(
MATERIALIZE w
  SEARCH app_endpoint_daily USING INDEX ux_app_daily_by_day (day>?)
  USE TEMP B-TREE FOR GROUP BY
SCAN w
SEARCH u USING INDEX ux_app_usage (app_id=? AND endpoint_id=? AND <expr>=? AND remote_port=? AND l4_protocol=?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report --new", true, [] { return ReadSql(NewWindow(false))[2]; }, R"(
SEARCH u USING INDEX ix_app_usage_first_seen (first_seen>?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
USE TEMP B-TREE FOR RIGHT PART OF ORDER BY
)"},
      {"report --new --group-domains", true, [] { return ReadSql(NewWindow(true))[2]; }, R"(
SEARCH u USING INDEX ix_app_usage_first_seen (first_seen>?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
CORRELATED SCALAR SUBQUERY 1
  SEARCH od USING COVERING INDEX ix_domain_registrable (registrable_domain=?)
  SEARCH o USING COVERING INDEX ix_app_usage_domain (domain_id=?)
CORRELATED SCALAR SUBQUERY 2
  SEARCH o USING INDEX ux_app_usage (app_id=? AND endpoint_id=?)
  SEARCH od USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
USE TEMP B-TREE FOR RIGHT PART OF ORDER BY
)"},
      {"/api/apps: the applications", true, [] { return AppSummarySql(NewWindow(false))[0]; }, R"(
SCAN a USING INDEX ix_application_path
SEARCH t USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
CORRELATED SCALAR SUBQUERY 1
  SEARCH u USING COVERING INDEX ix_app_usage_app (app_id=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"/api/apps: new in the window", true, [] { return AppSummarySql(NewWindow(false))[1]; },
       R"(
SEARCH app_endpoint_usage USING INDEX ix_app_usage_first_seen (first_seen>?)
USE TEMP B-TREE FOR GROUP BY
)"},
      {"/api/apps: the days", true, [] { return AppSummarySql(NewWindow(false))[2]; }, R"(
SEARCH app_day_activity USING PRIMARY KEY (day>?)
)"},
      {"charts: every application by the hour", true,
       [] { return SeriesSql(BucketSize::kHour)[0]; }, R"(
SEARCH app_hour_activity USING PRIMARY KEY (hour>? AND hour<?)
)"},
      {"charts: every application by the day", true, [] { return SeriesSql(BucketSize::kDay)[0]; },
       R"(
SEARCH app_day_activity USING PRIMARY KEY (day>? AND day<?)
)"},
      {"charts: one application by the hour", true,
       [] { return SeriesSql(BucketSize::kHour)[1]; }, R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
BLOOM FILTER ON a (hour=? AND app_id=?)
SEARCH a USING PRIMARY KEY (hour=? AND app_id=?)
)"},
      {"charts: one application by the day", true, [] { return SeriesSql(BucketSize::kDay)[1]; },
       R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
BLOOM FILTER ON a (day=? AND app_id=?)
SEARCH a USING PRIMARY KEY (day=? AND app_id=?)
)"},
      {"charts: an application's destinations by the hour", true,
       [] { return SeriesSql(BucketSize::kHour)[2]; }, R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
BLOOM FILTER ON h (hour=? AND app_id=?)
SEARCH h USING PRIMARY KEY (hour=? AND app_id=?)
)"},
      {"charts: an application's destinations by the day", true,
       [] { return SeriesSql(BucketSize::kDay)[2]; }, R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
SEARCH d USING INDEX ux_app_daily_by_day (day=? AND app_id=?)
)"},
      {"charts: one destination by the hour", true, [] { return SeriesSql(BucketSize::kHour)[3]; },
       R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
BLOOM FILTER ON h (hour=? AND app_id=? AND endpoint_id=? AND domain_id=? AND remote_port=? AND l4_protocol=?)
SEARCH h USING PRIMARY KEY (hour=? AND app_id=? AND endpoint_id=? AND domain_id=? AND remote_port=? AND l4_protocol=?)
)"},
      {"charts: one destination by the day", true, [] { return SeriesSql(BucketSize::kDay)[3]; },
       R"(
MATERIALIZE k
  SETUP
    SCAN CONSTANT ROW
  RECURSIVE STEP
    SCAN k
SCAN k
SEARCH d USING INDEX ux_app_daily_by_day (day=? AND app_id=? AND endpoint_id=? AND <expr>=? AND remote_port=? AND l4_protocol=?)
)"},
      {"/api/apps: capture losses", true, [] { return std::string(CaptureLossSql()); }, R"(
SEARCH capture_loss USING INDEX ix_capture_loss_end (ended_at>?)
)"},
      {"/api/stats: the usage rows", true, [] { return CountSql()[5]; }, R"(
SCAN app_endpoint_usage USING COVERING INDEX ix_app_usage_endpoint
)"},
      {"/api/app: a page by name", true,
       [] { return PageSql(Page(DestinationOrder::kName, {3})).value()[0]; }, R"(
SEARCH u USING INDEX ix_app_usage_name (app_id=?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
)"},
      {"/api/new: the first page", true,
       [] {
         // This order spans applications, so the statement joins `application` for the name, the
         // last step of the plan; the page by name above has no such step. No sort step may appear
         // here: the index gives the rows by first_seen and then by row id, which is the page's
         // whole sort key.
         return PageSql(Page(DestinationOrder::kFirstSeen, {}, NewWindow(false).window)).value()[0];
       },
       R"(
SEARCH u USING INDEX ix_app_usage_first_seen (first_seen>?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
)"},
      {"/api/new: the window's oldest (the answer's tag)", true,
       [] {
         // A cursor before nothing, with an empty key, asks for the far end of the list. SeekSql
         // reverses the order: descending is true and backwards is true, so `down` is false and
         // the rows are read ascending, oldest first. With no key to tie with, SeekStatements
         // returns one statement instead of two. The plan is that of the first page, as SQLite can
         // walk the same index from either end.
         return PageSql(Page(DestinationOrder::kFirstSeen, {}, NewWindow(false).window,
                             PageCursor{PageCursor::Side::kBefore, {}}))
             .value()[0];
       },
       R"(
SEARCH u USING INDEX ix_app_usage_first_seen (first_seen>?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
)"},
      {"/api/search, report --domain NAME", true,
       [] {
         Query query;
         // The target is matched in two ways, which the plan shows as a union: the domain's full
         // name equals the text, or its registrable domain does. Each half has an index of its
         // own, so neither scans the domains.
         query.filter.destination =
             DestinationMatch{.kind = DestinationMatch::Kind::kTarget, .text = "example.com"};
         // The sort at the end of this plan is accepted because it covers just the rows of the
         // matched domains, which the index on domain_id has already picked out.
         return ReadSql(query)[2];
       },
       R"(
SEARCH u USING INDEX ix_app_usage_domain (domain_id=?)
LIST SUBQUERY 2
  COMPOUND QUERY
    LEFT-MOST SUBQUERY
      SEARCH domain USING COVERING INDEX ux_domain_fqdn (fqdn=?)
    UNION USING TEMP B-TREE
      SEARCH domain USING COVERING INDEX ix_domain_registrable (registrable_domain=?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report --domain ADDRESS", true, [] { return ReadSql(Matching("192.0.2.1"))[2]; }, R"(
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
LIST SUBQUERY 1
  SEARCH endpoint USING COVERING INDEX ux_endpoint_ip (ip_address=?)
REUSE LIST SUBQUERY 1
SEARCH u USING INDEX ix_app_usage_endpoint (endpoint_id=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report --domain *.NAME", true, [] { return ReadSql(Matching("*.example.com"))[2]; }, R"(
SEARCH u USING INDEX ix_app_usage_domain (domain_id=?)
LIST SUBQUERY 1
  SCAN domain USING COVERING INDEX ux_domain_fqdn
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report --domain ADDRESS/BITS", true, [] { return ReadSql(Matching("192.0.2.0/24"))[2]; },
       R"(
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
LIST SUBQUERY 1
  SCAN json_each VIRTUAL TABLE INDEX 1:
REUSE LIST SUBQUERY 1
SEARCH u USING INDEX ix_app_usage_endpoint (endpoint_id=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report --domain as:NUMBER", true, [] { return ReadSql(Matching("as:64500"))[2]; }, R"(
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
LIST SUBQUERY 1
  SCAN endpoint
REUSE LIST SUBQUERY 1
SEARCH u USING INDEX ix_app_usage_endpoint (endpoint_id=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report APP --domain NAME", true,
       [] { return ReadSql(Matching("example.com", {7}))[2]; }, R"(
SEARCH u USING INDEX ix_app_usage_domain (domain_id=?)
LIST SUBQUERY 2
  COMPOUND QUERY
    LEFT-MOST SUBQUERY
      SEARCH domain USING COVERING INDEX ux_domain_fqdn (fqdn=?)
    UNION USING TEMP B-TREE
      SEARCH domain USING COVERING INDEX ix_domain_registrable (registrable_domain=?)
LIST SUBQUERY 3
  SCAN json_each VIRTUAL TABLE INDEX 1:
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report APP --since", true,
       [] {
         Query query = InventoryQuery({.kind = Window::Kind::kSeen,
                                       .start = "2024-05-01T00:00:00.000Z",
                                       .by_target = false});
         // No application 7 has to exist, since the read is planned and never run. The id list
         // appears twice in the plan: inside w, where it keeps other applications' day rows out of
         // the grouping, and again on the usage rows.
         query.filter.app_ids = {7};
         return ReadSql(query)[2];
       },
       R"(
MATERIALIZE w
  SEARCH app_endpoint_daily USING INDEX ux_app_daily_by_day (day>?)
  LIST SUBQUERY 1
    SCAN json_each VIRTUAL TABLE INDEX 1:
  USE TEMP B-TREE FOR GROUP BY
SCAN w
SEARCH u USING INDEX ux_app_usage (app_id=? AND endpoint_id=? AND <expr>=? AND remote_port=? AND l4_protocol=?)
LIST SUBQUERY 3
  SCAN json_each VIRTUAL TABLE INDEX 1:
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
USE TEMP B-TREE FOR ORDER BY
)"},
      {"report APP --new", true,
       [] {
         // Adding an application must not move this read off the first-sighting index: the ids are
         // a check on the rows the window has already bounded. The sort of the right part of the
         // order works within rows of equal leading key, as the index supplies that key in order.
         Query query = NewWindow(false);
         query.filter.app_ids = {7};
         return ReadSql(query)[2];
       },
       R"(
SEARCH u USING INDEX ix_app_usage_first_seen (first_seen>?)
LIST SUBQUERY 1
  SCAN json_each VIRTUAL TABLE INDEX 1:
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
USE TEMP B-TREE FOR RIGHT PART OF ORDER BY
)"},
      {"watch --notify: new pairs", false, [] { return std::string(NewPairsSql()); }, R"(
SEARCH u USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
CORRELATED SCALAR SUBQUERY 1
  SEARCH od USING COVERING INDEX ix_domain_registrable (registrable_domain=?)
  SEARCH o USING COVERING INDEX ix_app_usage_domain (domain_id=?)
CORRELATED SCALAR SUBQUERY 2
  SEARCH o USING INDEX ux_app_usage (app_id=? AND endpoint_id=?)
  SEARCH od USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
)"},
      {"fleet push: changed usage rows", false, [] { return std::string(ChangeScanSql(false)); },
       R"(
MATERIALIZE k
  SEARCH app_endpoint_daily USING INDEX ix_app_daily_change (change_seq>? AND change_seq<?)
  USE TEMP B-TREE FOR DISTINCT
SCAN k
SEARCH u USING INDEX ux_app_usage (app_id=? AND endpoint_id=? AND <expr>=? AND remote_port=? AND l4_protocol=?)
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
)"},
      {"fleet push: changed day rows", false, [] { return std::string(ChangeScanSql(true)); },
       R"(
SEARCH u USING INDEX ix_app_daily_change (change_seq>? AND change_seq<?)
SEARCH e USING INTEGER PRIMARY KEY (rowid=?)
SEARCH a USING INTEGER PRIMARY KEY (rowid=?)
SEARCH d USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN
)"},
  };
  return *kReads;
}

// Checks each row of the table with an EXPECT, so one run reports all the plans a change has
// altered.
void ExpectPlans(Store& store) {
  for (const HotRead& read : HotReads()) {
    // Each connection loads the schema and the planner statistics for itself, so a plan is taken
    // on the kind of connection that makes the read. It is held for one turn of the loop, so no
    // two are out at once.
    const Conn conn = read.reader ? store.AcquireReader() : store.Acquire();
    const std::string plan = Plan(conn.Db(), read.sql());
    // The line break matches the one that opens each raw string. The comparison is exact, with
    // step order, indents and SQLite's own wording, so a SQLite release that words its plans
    // differently needs new texts here even if the plans are as good.
    EXPECT_EQ("\n" + plan, read.plan) << read.name;
  }
}

// The file has just been made and holds no usage, so these plans come from the schema and the
// statistics rows that an open writes, which PlannerStatsTest checks.
TEST(QueryPlanTest, HotReadsOnANewFile) {
  TempDir tmp;
  auto store = Store::Open(tmp / "new.db");
  // Ends the test before the dereference below, which needs an open store.
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  ExpectPlans(**store);
}

// Catches an upgrade that leaves out an index, or leaves it in another shape than a new file has:
// some read would then show another plan or fail to prepare.
TEST(QueryPlanTest, HotReadsOnAnUpgradedFile) {
  TempDir tmp;
  // Must come before the open, which would otherwise find no file at this path.
  MakeVersion11File(tmp / "v11.db");
  auto store = Store::Open(tmp / "v11.db");
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  ExpectPlans(**store);
}

// Every table and index of the file has its row after an open for writing, whatever was done
// to the file since the last: the shaped rows of the store's own indexes, a default for any
// other (or for one of the store's names made again with other columns), and rows someone
// else wrote (an ANALYZE) kept.
TEST(PlannerStatsTest, EveryIndexHasItsRowAfterAnOpen) {
  // Each row is table|index|stat. The first number of a stat is the table's row count, and each
  // one after it is the average number of rows that share one more leading column: "80000 200 1"
  // means 80000 rows, 200 to a day and one to a day and application. A table with a primary key
  // but no row id has its own name as the index; a row about a table alone has NULL there and just
  // the count.
  const std::vector<std::string> fresh = {
      "app_day_activity|app_day_activity|80000 200 1",
      "app_endpoint_daily|ux_app_daily_by_day|10000000 25000 125 2 1 1 1",
      "app_endpoint_usage|ix_app_usage_first_seen|1000000 2",
      "flow_observation|NULL|10000",
  };
  // The changes are the things that can happen to a file between two opens; each case names the
  // rows the second open must leave.
  const struct {
    const char* name;
    const char* change;  // made between the first open and the second
    // In the order of the query below. A default keeps the table's row count, then takes 10 rows
    // to the first column and 1 to the full key, so the two-column ix_extra gets "1000000 10 1".
    // The index remade on two columns gets the same, as its old "1000000 2" describes one column.
    // The "5 5" of the ANALYZE case still fits its one-column index and stays.
    std::vector<std::string> rows;
  } cases[] = {
      {"unchanged", "", fresh},
      {"the statistics deleted", "DELETE FROM sqlite_stat1", fresh},
      {"an index and a table of its own",
       "CREATE INDEX ix_extra ON app_endpoint_usage(ech, last_aggregated_at); "
       "CREATE TABLE notes (x)",
       {fresh[0], fresh[1], "app_endpoint_usage|ix_app_usage_first_seen|1000000 2",
        "app_endpoint_usage|ix_extra|1000000 10 1", fresh[3], "notes|NULL|1000"}},
      {"an ANALYZE's numbers",
       "UPDATE sqlite_stat1 SET stat = '5 5' WHERE idx = 'ix_app_usage_first_seen'",
       {fresh[0], fresh[1], "app_endpoint_usage|ix_app_usage_first_seen|5 5", fresh[3]}},
      {"an index made again with other columns",
       "DROP INDEX ix_app_usage_first_seen; "
       "CREATE INDEX ix_app_usage_first_seen ON app_endpoint_usage(first_seen, app_id)",
       {fresh[0], fresh[1], "app_endpoint_usage|ix_app_usage_first_seen|1000000 10 1", fresh[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that no change carries over into the next.
    TempDir tmp;
    const std::string path = tmp / "v.db";
    {
      // The inner block closes this store before the second open, which then has to work from what
      // the file holds.
      auto store = Store::Open(path);
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      // Runs after the first open has written its statistics, so the change acts on a complete
      // set.
      testing::MustExec(**store, c.change);
    }
    // The open under test: it has to put back or add whatever rows the change left wanting.
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    // Reads just the tables and indexes the cases touch. The two lists are joined by OR because a
    // row about a table alone has a NULL idx, which an IN list never matches, so `notes` and
    // `flow_observation` must be found by table. The ORDER BY makes the result comparable with the
    // list.
    EXPECT_EQ(Rows(**store,
                   "SELECT tbl, idx, stat FROM sqlite_stat1 WHERE tbl IN ('app_day_activity', "
                   "'flow_observation', 'notes') OR idx IN ('ix_app_usage_first_seen', "
                   "'ix_extra', 'ux_app_daily_by_day') ORDER BY tbl, idx"),
              c.rows);
    const Conn conn = (*store)->Acquire();
    const auto missing = MissingPlannerStats(conn.Db());
    ASSERT_TRUE(missing.has_value()) << missing.error().Message();
    // Covers the tables and indexes the query above does not name: an empty list means that none
    // is left without its row.
    EXPECT_EQ(*missing, std::vector<PlannerStat>());
  }
}

}  // namespace
}  // namespace vantrel::store
