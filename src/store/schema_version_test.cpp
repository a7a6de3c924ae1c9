/*
 * Checks what opening a database file does to it, by the age and form of its schema: a foreign,
 * altered or newer file is refused, an earlier one is upgraded with its rows kept, and a read-only
 * open leaves the bytes alone. Each test writes its file through a plain SQLite connection, then
 * opens it through the store and compares rows, stamps or whole files with expected text. Schema
 * scripts come embedded or are cut from a later script by text edits, so the tests depend on the
 * wording of those scripts as well as on their meaning. Stores and readers are closed before bytes
 * are compared.
 */
#include "store/schema_version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "embedded/schema_sql.h"
#include "embedded/schema_v10_sql.h"
#include "embedded/schema_v11_sql.h"
#include "embedded/schema_v1_sql.h"
#include "embedded/schema_v2_sql.h"
#include "embedded/schema_v9_sql.h"
#include "model/model_testing.h"
#include "store/activity.h"
#include "store/capture_loss.h"
#include "store/dashboard.h"
#include "store/ingest.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/rollup.h"
#include "store/run.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::MustExec;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

std::string Schema() { return std::string(embedded::SchemaSql()); }

// The schema script of version 9, whose triggers kept the per-application sums.
std::string SchemaV9() { return std::string(embedded::SchemaV9Sql()); }

// The schema script as version 8 had it: without the usage rows' sort keys, their indexes and
// their triggers. The scripts of earlier versions are made from it.
std::string SchemaV8() {
  // The match begins at the comma before name_key and takes in SQL comment lines between the two,
  // so the column list stays valid once both columns are gone.
  std::string s = std::regex_replace(
      SchemaV9(), std::regex(",\\s*(--[^\\n]*\\n\\s*)*name_key\\s+TEXT,\\s*group_key\\s+TEXT"), "");
  // An index statement may run over several lines, so the match goes on to its semicolon instead
  // of the end of the line. These indexes have to go with the columns: a script that indexes a
  // missing column fails in MakeFile.
  s = std::regex_replace(
      s, std::regex("CREATE INDEX IF NOT EXISTS ix_app_usage_(name|group|count|bytes)[^;]*;\\n"),
      "");
  // A trigger body holds semicolons of its own, so the end is sought at a line that is just END;.
  // The class [^] matches newlines too, and the lazy *? stops at the first such line; a greedy
  // match would run to the last one in the script and swallow what lies between.
  s = std::regex_replace(
      s, std::regex("CREATE TRIGGER IF NOT EXISTS tr_(app_usage|domain)_keys[^]*?\\nEND;\\n"), "");
  // regex_replace returns its input unchanged when nothing matches, so a reworded script would
  // pass through unnoticed without these two checks. They are EXPECT and not ASSERT because ASSERT
  // returns without a value, which a function returning a string cannot do.
  EXPECT_EQ(s.find("name_key"), std::string::npos);
  EXPECT_EQ(s.find("tr_domain_keys"), std::string::npos);
  return s;
}

// The schema script with `from` replaced by `to` (which must occur).
std::string SchemaWith(std::string_view from, std::string_view to) {
  // The first occurrence is the one replaced. When the same text stands in several tables, `from`
  // has to carry enough of the lines around it to pick the right one. If it is not found, the test
  // is marked failed and the script comes back unchanged.
  std::string s = Schema();
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Writes a database file with another connection than the store's, in SQLite's default
// (rollback journal) mode.
void MakeFile(const std::string& path, const std::string& sql) {
  // A failed ASSERT here leaves this function and not the test that called it, so the caller goes
  // on and fails again when it opens the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, ("BEGIN;" + sql + "COMMIT;").c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The main database file alone, read whole in binary mode. Pages that still sit in a write-ahead
// log beside it are not part of the result, so callers close the store first when they want to see
// whether it wrote.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file names directly in `dir`, sorted because directory_iterator gives them in no set order.
// A journal, -wal or -shm file left beside a database shows up here as an extra name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One application, process and endpoint with two flows, ids 5 and 9. The gap and the top id
// matter: tests set the rollup mark to 5 so that flow 9 alone is still to come, and expect new ids
// above 9. Most inserts name their columns so that the text fits schemas with different column
// sets; the endpoint insert goes by position and needs eight columns. The time 't' is a
// placeholder that also ends up as the day of a rolled-up flow.
constexpr const char* kSomeRows =
    "INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen) "
    "  VALUES (1, 'name:a', 'a', 'linux', 't', 't');"
    "INSERT INTO process (process_id, app_id, process_name, first_seen, last_seen) "
    "  VALUES (1, 1, 'a', 't', 't');"
    "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't');"
    "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, remote_port, l4_protocol,"
    "  observed_at) VALUES (5, 1, 1, 443, 'tcp', 't'), (9, 1, 1, 80, 'tcp', 't');";

// Files that are not vantrel databases this build may use: each is refused by both ways of
// opening with the same message, and left byte for byte as it was, with nothing beside it.
TEST(SchemaCheckTest, RefusedFilesAreLeftUntouched) {
  // What decides each refusal: the version stamp is judged before the tables, so a newer stamp
  // gives the same message with or without tables. A stamp of this version or an earlier one does
  // not excuse a differing column. An unknown table is refused here in an unstamped file, while
  // the next test shows a stamped file with a table of the user's being taken. The tables of
  // version 2 stamped as 3 fail because a file stamped 3 must have the ech columns.
  const struct {
    const char* name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"newer version", Schema() + fmt::format("PRAGMA user_version = {};", kSchemaVersion + 1),
       fmt::format("database schema v{} is newer than this vantrel (v{})", kSchemaVersion + 1,
                   kSchemaVersion)},
      {"newer, no tables", fmt::format("PRAGMA user_version = {};", kSchemaVersion + 1),
       fmt::format("database schema v{} is newer than this vantrel (v{})", kSchemaVersion + 1,
                   kSchemaVersion)},
      {"extra NOT NULL column",
       SchemaWith("collector_host     TEXT,\n", "collector_host TEXT, extra TEXT NOT NULL,\n"),
       "not a vantrel database: table \"flow_observation\" differs from vantrel's (unknown column "
       "\"extra\")"},
      {"column of another type, stamped",
       SchemaWith("remote_port        INTEGER NOT NULL,\n  l4_protocol        TEXT NOT NULL,\n  l7",
                  "remote_port TEXT NOT NULL,\n  l4_protocol TEXT NOT NULL,\n  l7") +
           "PRAGMA user_version = 1;",
       "not a vantrel database: table \"flow_observation\" differs from vantrel's (column "
       "\"remote_port\" differs)"},
      {"a column missing", SchemaWith("  country_code TEXT,\n", ""),
       "not a vantrel database: table \"endpoint\" differs from vantrel's (no column "
       "\"country_code\")"},
      {"another tool's table of the same name",
       "CREATE TABLE application (id INTEGER PRIMARY KEY, title TEXT);",
       "not a vantrel database: table \"application\" differs from vantrel's (unknown column "
       "\"id\")"},
      {"another tool's table beside ours, unstamped",
       Schema() + "CREATE TABLE moz_places (url TEXT);",
       "not a vantrel database: unknown table \"moz_places\""},
      {"version 3 without the ECH columns",
       std::string(embedded::SchemaV2Sql()) + "PRAGMA user_version = 3;",
       "not a vantrel database: table \"app_endpoint_daily\" differs from vantrel's (no column "
       "\"ech\")"},
      {"only a meta table, unstamped", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);",
       "not a vantrel database: table \"app_endpoint_usage\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "v.db";
    MakeFile(path, c.sql);
    const std::string before = Bytes(path);
    // The writing open goes first, so the read-only one meets whatever the refusal left behind.
    // Both must give the same message and error code.
    for (const bool read_only : {false, true}) {
      auto store = read_only ? Store::OpenReadOnly(path) : Store::Open(path);
      ASSERT_FALSE(store.has_value()) << read_only;
      EXPECT_EQ(store.error().Message(), c.want) << read_only;
      EXPECT_TRUE(store.error().Is(ErrorCode::kInvalidArgument));
    }
    EXPECT_EQ(Bytes(path), before);
    // The name v.db alone means that neither open left a journal, -wal or -shm file, which a
    // switch to write-ahead logging before the check would risk.
    EXPECT_EQ(Listing(tmp / ""), std::vector<std::string>{"v.db"});
  }
}

// Files this build takes: the earlier forms are brought up to date with their rows kept.
TEST(SchemaCheckTest, EarlierFilesAreUpgradedAndStamped) {
  // Each case differs from a current file in one way that the checks below look at: a flow table
  // without AUTOINCREMENT, no stamp, a dropped index, indexes that are no longer wanted, or a
  // table the store does not know. All hold the rows of kSomeRows, so one set of expectations
  // serves them all.
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"unstamped, flow ids reusable",
       SchemaWith("INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER PRIMARY KEY") + kSomeRows},
      {"unstamped, current tables", Schema() + kSomeRows},
      {"stamped, an index dropped",
       Schema() + kSomeRows + "DROP INDEX ix_domain_registrable; PRAGMA user_version = 1;"},
      // Version 2 indexed the raw flow table.
      {"version 2, raw rows indexed",
       Schema() + kSomeRows +
           "CREATE INDEX ix_flow_proc_time ON flow_observation(process_id, observed_at);"
           "CREATE INDEX ix_flow_endpoint ON flow_observation(endpoint_id);"
           "CREATE INDEX ix_flow_rollupkey ON flow_observation(process_id, endpoint_id, "
           "domain_id, remote_port, l4_protocol); PRAGMA user_version = 2;"},
      {"stamped, with a table of the user's",
       Schema() + kSomeRows + "CREATE TABLE my_notes (note TEXT); PRAGMA user_version = 1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "v.db";
    MakeFile(path, c.sql);
    // A reader takes the file as it is and changes nothing.
    const std::string before = Bytes(path);
    {
      // The reader lives in a block of its own so that it is closed before the bytes are compared
      // and before the writing open changes the same file.
      auto reader = Store::OpenReadOnly(path);
      ASSERT_TRUE(reader.has_value()) << reader.error().Message();
      EXPECT_EQ(ReadApps(**reader, {}).value().size(), 1u);
    }
    EXPECT_EQ(Bytes(path), before);

    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    Store& s = **store;
    EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
    // MakeFile leaves the file in rollback journal mode, so "wal" here shows that the writing open
    // made the switch.
    EXPECT_EQ(Scalar(s, "PRAGMA journal_mode"), "wal");
    // Without AUTOINCREMENT, SQLite may give the id of a deleted last row to a new one. The first
    // case starts without the word, and must have it after the upgrade like the others.
    EXPECT_EQ(Scalar(s,
                     "SELECT instr(sql, 'AUTOINCREMENT') > 0 FROM sqlite_master "
                     "WHERE name = 'flow_observation'"),
              "1");
    EXPECT_EQ(Scalar(s, "SELECT count(*) FROM sqlite_master WHERE name = 'ix_domain_registrable'"),
              "1");
    // Zero also for the version 2 case, whose three indexes the upgrade has to drop. The flow id
    // adds none of its own, because an INTEGER PRIMARY KEY is the table's rowid.
    EXPECT_EQ(Scalar(s,
                     "SELECT count(*) FROM sqlite_master "
                     "WHERE type = 'index' AND tbl_name = 'flow_observation'"),
              "0");
    // Giving the table AUTOINCREMENT must not renumber its rows: ids 5 and 9 come through with
    // their ports, since the rollup mark in the meta table refers to flow ids.
    EXPECT_EQ(Rows(s, "SELECT flow_id, remote_port FROM flow_observation ORDER BY flow_id"),
              (std::vector<std::string>{"5|443", "9|80"}));
    // A new flow id lies above every id the file held.
    {
      Ingest in = Ingest::Begin(s).value();
      ASSERT_TRUE(
          in.InsertFlow({.process_id = 1, .endpoint_id = 1, .proto = model::Transport::kUDP})
              .has_value());
      ASSERT_TRUE(in.Commit().has_value());
    }
    // The file's highest id was 9, so the new flow must have 10 or more. An upgrade that lost
    // count of the ids used could hand out one at or below a mark the rollup has already passed.
    EXPECT_EQ(Scalar(s, "SELECT max(flow_id) > 9 FROM flow_observation"), "1");
    // A table of the user's survives the upgrade. Turning one side into std::string makes this a
    // comparison of text; two const char pointers would be compared by address.
    EXPECT_EQ(Scalar(s, "SELECT count(*) FROM sqlite_master WHERE name = 'my_notes'"),
              c.name == std::string("stamped, with a table of the user's") ? "1" : "0");
  }
}

// Files made before the day table existed, by the version-1 script, stamped or not: opening
// one creates the table with one day row per usage row, at its last-seen day, holding the
// row's totals; the rollups after it add to those rows.
TEST(SchemaCheckTest, FilesBeforeTheDayTableGetOneDayRowPerUsageRow) {
  // Two usage rows in the 13 columns of version 1, picked for the edges of the conversion. Row 1
  // was first seen in April and last seen 100 ms before the end of 1 May. Row 2 begins and ends on
  // 2 May and has no domain and NULL byte totals.
  constexpr const char* kUsage =
      "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, 'linux', 't', 't');"
      "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't'),"
      "  (2, '192.0.2.2', 4, NULL, NULL, NULL, 't', 't');"
      "INSERT INTO domain VALUES (1, 'a.example', 'a.example', 't', 't');"
      "INSERT INTO app_endpoint_usage VALUES"
      "  (1, 1, 1, 1, 443, 'tcp', 5, '2024-04-02T08:00:00.000Z', '2024-05-01T23:59:59.900Z',"
      "   12, 1200, 340, 't'),"
      "  (2, 1, NULL, 2, 53, 'udp', 1, '2024-05-02T00:00:00.100Z', '2024-05-02T06:00:00.000Z',"
      "   3, NULL, NULL, 't');";
  // Row 1 lands on 2024-05-01, the day of its last_seen. Its first_seen of 2 April lies before
  // that day, so the day row takes the last-seen time for both ends. Row 2 began on its own last
  // day and keeps its first_seen of 00:00:00.100. Its NULL byte totals become 0, while the NULL
  // domain stays NULL.
  const std::vector<std::string> want = {
      "1|1|1|443|tcp|2024-05-01|5|2024-05-01T23:59:59.900Z|2024-05-01T23:59:59.900Z|12|1200|340",
      "1|NULL|2|53|udp|2024-05-02|1|2024-05-02T00:00:00.100Z|2024-05-02T06:00:00.000Z|3|0|0"};
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"unstamped", std::string(embedded::SchemaV1Sql()) + kUsage},
      {"version 1", std::string(embedded::SchemaV1Sql()) + kUsage + "PRAGMA user_version = 1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "v.db";
    MakeFile(path, c.sql);
    ASSERT_TRUE(Store::OpenReadOnly(path).has_value());
    // Were the day rows made again on the second open, four rows or doubled counts would come back
    // instead of the same two.
    for (int open = 0; open < 2; ++open) {  // the second open changes nothing
      auto store = Store::Open(path);
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      EXPECT_EQ(Scalar(**store, "PRAGMA user_version"), std::to_string(kSchemaVersion));
      EXPECT_EQ(Rows(**store, "SELECT app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
                              "day, best_attr_rank, first_seen, last_seen, observation_count, "
                              "bytes_out, bytes_in FROM app_endpoint_daily ORDER BY daily_id"),
                want);
    }
  }
}

// The sums as the rows give them, to compare with app_usage_totals and app_day_activity.
constexpr const char* kTotalsOfRows =
    "SELECT app_id, COUNT(*), SUM(observation_count), SUM(COALESCE(total_bytes_out, 0)), "
    "SUM(COALESCE(total_bytes_in, 0)) FROM app_endpoint_usage GROUP BY app_id ORDER BY app_id";
// The star leans on the table's columns standing in the order that kTotalsOfRows selects:
// application, destinations, observations, bytes out, bytes in. The grouped query gives no line
// for an application without usage rows, so a sum row left behind at zero makes the comparison
// fail.
constexpr const char* kTotals = "SELECT * FROM app_usage_totals ORDER BY app_id";
constexpr const char* kDaysOfRows =
    "SELECT day, app_id, COUNT(*), SUM(observation_count), SUM(bytes_out), SUM(bytes_in) "
    "FROM app_endpoint_daily GROUP BY day, app_id ORDER BY day, app_id";
// Compared line by line with kDaysOfRows, so this table too must have its columns in the order of
// that query, with day before app_id.
constexpr const char* kDays = "SELECT * FROM app_day_activity ORDER BY day, app_id";

// Raw rows over three days, flow ids from `id`, of the processes from `process` on: `processes`
// of them (process 1 is application 1's, process 2 application 2's).
std::string FlowsFrom(int id, int process = 1, int processes = 2) {
  // Port and day both follow i % 3, so port 80 falls on 1 May, 81 on 2 May and 82 on 3 May. With
  // two processes, even i goes to the first and odd i to the second. For 3 May that is i = 2 and 8
  // for process 1, 10 bytes out and 20 in, and i = 5 and 11 for process 2, 16 out and 32 in.
  // Twelve ids are used from `id` on, so calls on one store need starts at least 12 apart.
  std::string sql =
      "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, remote_port, "
      "l4_protocol, observed_at, bytes_out, bytes_in) VALUES ";
  for (int i = 0; i < 12; ++i) {
    sql += fmt::format("{}({}, {}, 1, {}, 'tcp', '2024-05-0{}T10:00:0{}.000Z', {}, {})",
                       i ? "," : "", id + i, process + i % processes, 80 + i % 3, 1 + i % 3, i % 10, i, 2 * i);
  }
  return sql + ";";
}

// A file of version 6 has no per-application sums: opening it sums the usage and day rows it
// holds.
TEST(SchemaCheckTest, FilesBeforeActivitySumsGetThem) {
  // The cut runs from the first sums table to the end of the last trigger; the 4 is the length of
  // "END;". It works because SchemaV8 has already taken out the sort-key triggers, and the two
  // checks after it confirm that nothing of the sums is left. The script's text after that trigger
  // stays.
  std::string v6 = SchemaV8();
  const std::size_t sums = v6.find("CREATE TABLE IF NOT EXISTS app_usage_totals");
  ASSERT_NE(sums, std::string::npos);
  v6.erase(sums, v6.rfind("END;") + 4 - sums);
  ASSERT_EQ(v6.find("app_day_activity"), std::string::npos);
  ASSERT_EQ(v6.find("app_usage_totals"), std::string::npos);
  TempDir tmp;
  const std::string path = tmp / "v.db";
  MakeFile(path, v6 + kSomeRows +
                     "INSERT INTO app_endpoint_usage VALUES (1, 1, NULL, 1, 80, 'tcp', 1, "
                     "'2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z', 1, 0, 0, 't', 0, 0),"
                     "(2, 1, NULL, 1, 443, 'tcp', 1, '2024-05-01T00:00:00.000Z', "
                     "'2024-05-01T00:00:00.000Z', 6, NULL, 9, 't', 0, 0);"
                     "INSERT INTO app_endpoint_daily (app_id, endpoint_id, remote_port, "
                     "l4_protocol, day, first_seen, last_seen, observation_count, bytes_out, "
                     "bytes_in) VALUES (1, 1, 80, 'tcp', '2024-05-01', 'x', 'x', 3, 10, 20), "
                     "(1, 1, 443, 'tcp', '2024-05-01', 'x', 'x', 4, 1, 2), "
                     "(1, 1, 80, 'tcp', '2024-05-02', 'x', 'x', 5, 0, 0);"
                     "PRAGMA user_version = 6;");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  // Two usage rows with 1 + 6 = 7 observations. Bytes out are 0 and NULL, which sum to 0 and not
  // NULL; bytes in are 0 + 9 = 9.
  EXPECT_EQ(Rows(s, kTotals), std::vector<std::string>{"1|2|7|0|9"});
  // On 1 May two day rows give 3 + 4 = 7 observations, 10 + 1 = 11 bytes out and 20 + 2 = 22 in. 2
  // May has one row of 5 observations and no bytes. These come from the day rows, and need not
  // agree with the usage totals.
  EXPECT_EQ(Rows(s, kDays),
            (std::vector<std::string>{"2024-05-01|1|2|7|11|22", "2024-05-02|1|1|5|0|0"}));
}

// A file of version 9 kept its sums by triggers: upgrading drops them and keeps the sums, and
// from then on the sums are those of the rows after any mix of rollups, prunes of day rows,
// deletes and moves of rows through the store.
TEST(SchemaCheckTest, SumsAreThoseOfTheRowsAfterRollupsPrunesAndDeletes) {
  TempDir tmp;
  const std::string path = tmp / "v.db";
  // Applications 1 and 2 start with raw flows that are not rolled up yet. Application 3 has a
  // usage row and a day row but no process, so no rollup adds to it, and its sums of 4, 5 and 6
  // come from the file's own triggers.
  MakeFile(path, SchemaV9() +
                     "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, "
                     "'linux', 't', 't'), (2, 'name:b', 'b', NULL, NULL, NULL, NULL, 'linux', "
                     "'t', 't'), (3, 'name:c', 'c', NULL, NULL, NULL, NULL, 'linux', 't', 't');"
                     "INSERT INTO process VALUES (1, 1, 'a', NULL, NULL, 't', 't'), "
                     "(2, 2, 'b', NULL, NULL, 't', 't');"
                     "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't');" +
                     FlowsFrom(1) +
                     // Rows written as version 9 wrote them, its triggers adding them up.
                     "INSERT INTO app_endpoint_usage (app_id, endpoint_id, remote_port, "
                     "l4_protocol, first_seen, last_seen, observation_count, total_bytes_out, "
                     "total_bytes_in, last_aggregated_at) VALUES "
                     "(3, 1, 22, 'tcp', 'x', 'x', 4, 5, 6, 'x');"
                     "INSERT INTO app_endpoint_daily (app_id, endpoint_id, remote_port, "
                     "l4_protocol, day, first_seen, last_seen, observation_count, bytes_out, "
                     "bytes_in) VALUES (3, 1, 22, 'tcp', '2024-05-02', 'x', 'x', 4, 5, 6);"
                     "PRAGMA user_version = 9;");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  Store& s = **opened;
  // The sort-key triggers are the two that remain. Had the old sum triggers stayed as well, each
  // change would be added once by them and once by the store's code.
  EXPECT_EQ(Scalar(s, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                      "name NOT IN ('tr_app_usage_keys', 'tr_domain_keys')"),
            "0");
  // Pruning counts days back from the clock. Fixing it at 3 May 2024, the last day FlowsFrom
  // writes, makes the result the same whenever the test runs.
  s.SetClock([] { return std::chrono::sys_days{std::chrono::year{2024} / 5 / 3}; });
  // Compares both sum tables with sums taken afresh from the rows, so a step needs no expected
  // numbers of its own. The trace names the step that broke them.
  const auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Rows(s, kTotals), Rows(s, kTotalsOfRows));
    EXPECT_EQ(Rows(s, kDays), Rows(s, kDaysOfRows));
  };
  check("upgraded");
  // Just application 3 so far: the flows of the other two wait for the first rollup. This also
  // shows that the sums came through the upgrade, and that the check before it did not compare two
  // empty tables.
  EXPECT_EQ(Rows(s, kTotals), (std::vector<std::string>{"3|1|4|5|6"}));
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Ids start at 100, 120 and 140, above those already rolled up, because a rollup takes up
    // flows after its mark. The first rollup also takes the twelve flows the file came with.
    MustExec(s, FlowsFrom(100 + cycle * 20).c_str());
    ASSERT_TRUE(Rollup(s).has_value());
    check("rollup");
    // Keeps 3, then 2, then 1 days, so the rollups in between add to days that were pruned before
    // as well as to days still there.
    ASSERT_TRUE(PruneDailyRows(s, 3 - cycle).has_value());
    check("prune");
  }
  // After the last prune just the clock's own day is left. Four batches were rolled up, the file's
  // and three more, with two flows per application on 3 May in each: 8 observations. Application 1
  // has 4 × 10 = 40 bytes out and application 2 has 4 × 16 = 64, with twice as many in.
  EXPECT_EQ(Rows(s, kDays),
            (std::vector<std::string>{"2024-05-03|1|1|8|40|80", "2024-05-03|2|1|8|64|128"}));
  // Handed to each ChangeUsageRows call below. A change that moves rows touches the sums of both
  // the application they leave and the one they join, so both ids have to be in the list.
  const std::int64_t apps[] = {1, 2, 3};
  // Takes usage rows away and leaves the day rows alone, so the totals have to change while the
  // sums by day stay as they are.
  ASSERT_TRUE(ChangeUsageRows(s, "DELETE FROM app_endpoint_usage WHERE remote_port = 81", apps)
                  .has_value());
  check("usage rows deleted");
  // The moved rows collide with none of application 3's, which has port 22 while application 2 has
  // 80 and 82 left. Both statements run in one call.
  ASSERT_TRUE(ChangeUsageRows(s, "UPDATE app_endpoint_daily SET app_id = 3 WHERE app_id = 2; "
                                 "UPDATE app_endpoint_usage SET app_id = 3 WHERE app_id = 2",
                              apps)
                  .has_value());
  check("application 2 merged into 3");
  // Applications 1 and 3. The sum row of application 2 is gone, not left at zero.
  EXPECT_EQ(Rows(s, kTotals).size(), 2u);
  // The statement names the application row and no usage or day row, so the sums must also follow
  // what the delete takes with it.
  ASSERT_TRUE(ChangeUsageRows(s, "DELETE FROM application WHERE app_id = 1", apps).has_value());
  check("application 1 deleted");
  // All twelve flows go to process 2, as application 1 with its process 1 was deleted above. The
  // merge moved application 2's usage and day rows but not its process, so this rollup has to
  // build sums for application 2 again from nothing.
  MustExec(s, FlowsFrom(200, 2, 1).c_str());
  ASSERT_TRUE(Rollup(s).has_value());
  check("rollup after the deletes");
}

// Files made before usage and day rows carried their change mark: opening one adds the column
// (0: changed before marks were kept), and the next rollup marks what it changes.
TEST(SchemaCheckTest, FilesBeforeChangeMarksGetThem) {
  // Takes the change_seq column out of the tables along with the comma before it and any comment
  // lines between, and puts back the line break so that the closing bracket stays on its own line.
  // The result is stamped version 4 below.
  std::string v2 = std::regex_replace(
      SchemaV8(), std::regex(",\\s*(--[^\\n]*\\n\\s*)*change_seq[^\\n]*\\n"), "\n");
  // The indexes on the column go too, or the script would fail on a missing column. The pattern
  // stays within one line, so it relies on each of these statements being written on one; the
  // check after it catches what is left.
  v2 = std::regex_replace(v2, std::regex("CREATE INDEX[^\\n]*change_seq[^\\n]*\\n"), "");
  ASSERT_EQ(v2.find("change_seq"), std::string::npos);
  TempDir tmp;
  const std::string path = tmp / "v.db";
  MakeFile(path, v2 + kSomeRows +
                     "INSERT INTO app_endpoint_usage VALUES (1, 1, NULL, 1, 80, 'tcp', 1, "
                     "'2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z', 1, 0, 0, 't', 0);"
                     "INSERT INTO app_endpoint_daily VALUES (1, 1, NULL, 1, 80, 'tcp', "
                     "'2024-05-01', 1, '2024-05-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z', "
                     "1, 0, 0, 0);"
                     "INSERT INTO meta VALUES ('rollup_flow_id', '5');"
                     "PRAGMA user_version = 4;");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(Rows(s, "SELECT remote_port, change_seq FROM app_endpoint_usage"),
            std::vector<std::string>{"80|0"});
  EXPECT_EQ(Rows(s, "SELECT remote_port, change_seq FROM app_endpoint_daily"),
            std::vector<std::string>{"80|0"});
  // Flow 9 (port 80) is rolled up now: its rows carry the new mark, 9.
  ASSERT_TRUE(Rollup(s).has_value());
  // The mark in the meta table was 5, so flow 5 counts as done and flow 9 is the one rolled up. It
  // has the key of the row already there, so that row is updated in place and its mark goes from 0
  // to 9.
  EXPECT_EQ(Rows(s, "SELECT remote_port, change_seq FROM app_endpoint_usage"),
            std::vector<std::string>{"80|9"});
  // Flow 9 was observed at 't', which becomes its day. It therefore gets a day row of its own with
  // mark 9, and the row of 1 May, which this rollup did not change, keeps 0.
  EXPECT_EQ(Rows(s, "SELECT day, change_seq FROM app_endpoint_daily ORDER BY day"),
            (std::vector<std::string>{"2024-05-01|0", "t|9"}));
}

TEST(SchemaCheckTest, NewFilesAreStampedAndCurrentFilesNotWrittenOnOpen) {
  TempDir tmp;
  const std::string path = tmp / "v.db";
  // The store is a temporary that ends with the statement, so the new file is closed before its
  // bytes are read.
  ASSERT_TRUE(Store::Open(path).has_value());
  const std::string before = Bytes(path);
  {
    // The block closes the store before the comparison. On the last close SQLite moves the
    // write-ahead log into the main file, so a write made on open would show in its bytes.
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(Scalar(**store, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  }
  EXPECT_EQ(Bytes(path), before);
}

// A version-2 file has no ECH columns: a reader sees its destinations unmarked and changes
// nothing; a writer adds the columns (0 for every row it holds), and the rollups after that
// keep the mark of any connection that used ECH in the usage and day rows.
TEST(SchemaCheckTest, VersionTwoFilesGetTheEchColumns) {
  // One flow that is already part of the usage and day rows. The rollup mark of 5 keeps it from
  // being counted a second time later on. Inserts by position match the tables of version 2, which
  // end before the ech column.
  constexpr const char* kRows =
      "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, 'linux', 't', "
      "'t');"
      "INSERT INTO process VALUES (1, 1, 'a', NULL, NULL, 't', 't');"
      "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't');"
      "INSERT INTO domain VALUES (1, 'a.example', 'a.example', 't', 't');"
      "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, domain_id, remote_port,"
      "  l4_protocol, observed_at) VALUES (5, 1, 1, 1, 443, 'tcp', '2024-05-01T10:00:00.000Z');"
      "INSERT INTO app_endpoint_usage VALUES"
      "  (1, 1, 1, 1, 443, 'tcp', 5, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z',"
      "   1, 10, 20, 't');"
      "INSERT INTO app_endpoint_daily VALUES"
      "  (1, 1, 1, 1, 443, 'tcp', '2024-05-01', 5, '2024-05-01T10:00:00.000Z',"
      "   '2024-05-01T10:00:00.000Z', 1, 10, 20);"
      "INSERT INTO meta VALUES ('rollup_flow_id', '5');"
      "PRAGMA user_version = 2;";
  TempDir tmp;
  const std::string path = tmp / "v.db";
  MakeFile(path, std::string(embedded::SchemaV2Sql()) + kRows);
  const std::string before = Bytes(path);
  {
    auto reader = Store::OpenReadOnly(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    const auto apps = ReadApps(**reader, {});
    ASSERT_TRUE(apps.has_value()) << apps.error().Message();
    ASSERT_EQ(apps->at(0).destinations.size(), 1u);
    EXPECT_FALSE(apps->at(0).destinations[0].ech);
  }
  EXPECT_EQ(Bytes(path), before);

  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  // The label and id in front of each mark tell from the result which table a wrong value came
  // from.
  constexpr const char* kMarks =
      "SELECT 'flow', flow_id, ech FROM flow_observation UNION ALL "
      "SELECT 'usage', usage_id, ech FROM app_endpoint_usage UNION ALL "
      "SELECT 'day', daily_id, ech FROM app_endpoint_daily";
  EXPECT_EQ(Rows(s, kMarks), (std::vector<std::string>{"flow|5|0", "usage|1|0", "day|1|0"}));

  // One connection with ECH and one without, to the same destination on the same day.
  {
    Ingest in = Ingest::Begin(s).value();
    // The flow with ECH goes in first and the one without last, so a rollup that simply took over
    // the latest flow's value would lose the mark.
    for (const bool ech : {true, false}) {
      ASSERT_TRUE(in.InsertFlow({.process_id = 1,
                                 .endpoint_id = 1,
                                 .domain_id = 1,
                                 .remote_port = 443,
                                 .proto = model::Transport::kTCP,
                                 .observed_at = "2024-05-01T11:00:00.000Z",
                                 .ech = ech})
                      .has_value());
    }
    ASSERT_TRUE(in.Commit().has_value());
  }
  ASSERT_TRUE(Rollup(s).has_value());
  // One observation from the file plus two new flows makes 3 in both tables, with ech at 1
  // although two of the three connections did not use it. One row each shows that all three share
  // a destination and a day.
  EXPECT_EQ(Rows(s,
                 "SELECT ech, observation_count FROM app_endpoint_usage UNION ALL "
                 "SELECT ech, observation_count FROM app_endpoint_daily"),
            (std::vector<std::string>{"1|3", "1|3"}));
  const auto apps = ReadApps(s, {});
  ASSERT_TRUE(apps.has_value());
  EXPECT_TRUE(apps->at(0).destinations.at(0).ech);
}

// Everything the inventory, the dashboard and the runs answer of a store, as text.
std::vector<std::string> Answers(Store& s) {
  // Lines are kept in the order the reads return them, so two stores with the same rows in a
  // different order give different answers. Sorting them would hide just what the sort keys are
  // there for.
  std::vector<std::string> out;
  // Prints every field that the callers compare for a destination, ech included, so a file without
  // that column must still yield a value for it.
  const auto dest = [](const Destination& d) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", d.domain, d.registrable_domain,
                       d.ip, d.port, d.protocol, d.l7, model::AttributionLabel(d.attribution),
                       d.first_seen, d.last_seen, d.count, d.bytes_out, d.bytes_in, d.ech);
  };
  const auto apps = [&](const char* what, const std::vector<AppRow>& rows) {
    for (const AppRow& app : rows) {
      out.push_back(fmt::format("{}: app {} {} {}", what, app.app_id, app.name,
                                fmt::join(app.processes, ",")));
      for (const Destination& d : app.destinations) out.push_back("  " + dest(d));
    }
  };
  apps("all", ReadApps(s, {}).value());
  apps("seen", ReadApps(s, InventoryQuery(
                               {.kind = Window::Kind::kSeen, .start = "2024-05-02T00:00:00.000Z"}))
                   .value());
  apps(
      "new",
      ReadApps(s, InventoryQuery({.kind = Window::Kind::kNew, .start = "2024-05-01T00:00:00.000Z"}))
          .value());
  apps("new targets", ReadApps(s, InventoryQuery({.kind = Window::Kind::kNew,
                                                  .start = "2024-05-01T00:00:00.000Z",
                                                  .by_target = true}))
                          .value());
  Query summary_query =
      InventoryQuery({.kind = Window::Kind::kNew, .start = "2024-05-01T00:00:00.000Z"});
  // Asks for the activity by day from 1 April on, so the summaries also bring in the sums by day,
  // and not just the totals.
  summary_query.days_from = "2024-04-01";
  const std::vector<AppSummary> summaries = ReadAppSummaries(s, summary_query).value();
  for (const AppSummary& a : summaries) {
    out.push_back(fmt::format("summary {} {} {} {} {} {} {} {}", a.app_id, a.name, a.destinations,
                              a.count, a.bytes_out, a.bytes_in, a.last_seen, a.new_destinations));
    for (const DayActivity& d : a.days) {
      out.push_back(fmt::format("  day {} {} {} {} {}", d.day, d.destinations, d.count,
                                d.bytes_out, d.bytes_in));
    }
  }
  for (const DestinationOrder order :
       {DestinationOrder::kName, DestinationOrder::kDomain, DestinationOrder::kBytes,
        DestinationOrder::kCount, DestinationOrder::kLastSeen}) {
    for (const char* filter : {"", "example"}) {
      // Built anew in each round, since the cursor set further down must not carry over to the
      // next order or filter. The limit of 2 is below the three usage rows application 1 has in
      // the test that follows, so a full list needs a second page.
      Query query{
          .filter = {.app_ids = {1},
                     .app_names = {},
                     .destination = DestinationMatch{.text = filter}},
          .order = order,
          .window = {},
          .page =
              {.limit = 2, .cursor = {}, .offset = 0, .known_total = {}, .per_app = 0, .apps = 0},
          .days_from = {}};
      const DestinationPage page = ReadPage(s, query).value();
      out.push_back(fmt::format("page {} {} of {}", static_cast<int>(order), filter, page.total));
      for (const AppDestination& d : page.rows) out.push_back("  " + dest(d.destination));
      // A list that fits on one page has no next link and is done. Otherwise the link is followed
      // once, which checks that a cursor built from the sort keys goes on at the same place in
      // both stores.
      if (!page.links.next) continue;
      query.page.cursor = page.links.next;
      const DestinationPage next = ReadPage(s, query).value();
      for (const AppDestination& d : next.rows) out.push_back("  next " + dest(d.destination));
    }
  }
  Query fresh_query =
      InventoryQuery({.kind = Window::Kind::kNew, .start = "2024-04-01T00:00:00.000Z"});
  fresh_query.page.limit = 10;
  const DestinationPage fresh = ReadPage(s, fresh_query).value();
  for (const AppDestination& n : fresh.rows) {
    out.push_back("new " + n.app_name + " " + dest(n.destination));
  }
  Query search;
  search.filter.destination =
      DestinationMatch{.kind = DestinationMatch::Kind::kTarget, .text = "a.example"};
  search.page.limit = 10;
  const std::vector<AppRow> found = ReadApps(s, search).value();
  for (const AppRow& m : found) {
    for (const Destination& d : m.destinations) out.push_back("found " + m.name + " " + dest(d));
  }
  out.push_back(fmt::format("runs {}", ReadRuns(s).value().size()));
  out.push_back(fmt::format("capture losses {}", ReadCaptureLosses(s).value().spans));
  // The error is read without first asking for success, so this function is for stores that hold
  // no run. The message is then part of what the two stores must agree on.
  out.push_back(FindRun(s, "last").error().Message());
  return out;
}

// A file of each earlier schema, opened for reading only, answers every read as the same file
// upgraded does, and is left as it was.
TEST(SchemaCheckTest, EarlierFilesReadOnlyAnswerAsTheirUpgrades) {
  // The usage insert names its columns, so the same text fits each schema from version 1 to 11.
  // The rows cover a destination without a name, NULL byte totals, a domain with an upper-case
  // letter, which sort keys hold in lower case, and one domain and endpoint shared by two
  // applications.
  constexpr const char* kRows =
      "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, 'linux', 't', 't'),"
      "  (2, 'name:b', 'b', NULL, NULL, NULL, NULL, 'linux', 't', 't');"
      "INSERT INTO process VALUES (1, 1, 'a', NULL, NULL, 't', 't'), (2, 2, 'b', '/bin/b', NULL, "
      "  't', 't');"
      "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't'),"
      "  (2, '192.0.2.2', 4, NULL, NULL, NULL, 't', 't');"
      "INSERT INTO domain VALUES (1, 'A.example', 'a.example', 't', 't'),"
      "  (2, 'www.b.example', 'b.example', 't', 't');"
      "INSERT INTO app_endpoint_usage (usage_id, app_id, domain_id, endpoint_id, remote_port, "
      "  l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, "
      "  total_bytes_in, last_aggregated_at) VALUES"
      "  (1, 1, 1, 1, 443, 'tcp', 5, '2024-04-02T08:00:00.000Z', '2024-05-01T23:59:59.900Z',"
      "   12, 1200, 340, 't'),"
      "  (2, 1, NULL, 2, 53, 'udp', 1, '2024-05-02T00:00:00.100Z', '2024-05-02T06:00:00.000Z',"
      "   3, NULL, NULL, 't'),"
      "  (3, 1, 2, 2, 443, 'tcp', 3, '2024-05-01T10:00:00.000Z', '2024-05-03T10:00:00.000Z',"
      "   7, 70, 700, 't'),"
      "  (4, 2, 1, 1, 8443, 'tcp', 5, '2024-03-01T10:00:00.000Z', '2024-05-02T10:00:00.000Z',"
      "   1, 5, 6, 't');";
  // The day rows add up to the usage rows: usage row 1 has 12 observations and 1200 bytes out,
  // here 10 + 2 and 1000 + 200. Version 1 has no table for them, so that case goes without.
  constexpr const char* kDayRows =
      "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
      "  day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in) VALUES"
      "  (1, 1, 1, 443, 'tcp', '2024-04-02', 5, '2024-04-02T08:00:00.000Z', "
      "   '2024-04-02T09:00:00.000Z', 10, 1000, 300),"
      "  (1, 1, 1, 443, 'tcp', '2024-05-01', 5, '2024-05-01T23:00:00.000Z', "
      "   '2024-05-01T23:59:59.900Z', 2, 200, 40),"
      "  (1, NULL, 2, 53, 'udp', '2024-05-02', 1, '2024-05-02T00:00:00.100Z', "
      "   '2024-05-02T06:00:00.000Z', 3, 0, 0),"
      "  (1, 2, 2, 443, 'tcp', '2024-05-03', 3, '2024-05-01T10:00:00.000Z', "
      "   '2024-05-03T10:00:00.000Z', 7, 70, 700),"
      "  (2, 1, 1, 8443, 'tcp', '2024-05-02', 5, '2024-05-02T10:00:00.000Z', "
      "   '2024-05-02T10:00:00.000Z', 1, 5, 6);";
  // The same cut as in the test of the activity sums: the sums tables and their triggers go, from
  // the first table to the last END;.
  std::string v6 = SchemaV8();
  const std::size_t sums = v6.find("CREATE TABLE IF NOT EXISTS app_usage_totals");
  ASSERT_NE(sums, std::string::npos);
  v6.erase(sums, v6.rfind("END;") + 4 - sums);
  // How a case gets its sums depends on its schema. Versions 8 and 9 have triggers that add the
  // rows up as they are inserted, while versions 10 and 11 need them written out, here with the
  // store's own queries under a condition that holds for each row. Versions 1, 2 and 6 have no
  // sums, and a reader must answer the summaries all the same.
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"unstamped, version 1's tables", std::string(embedded::SchemaV1Sql()) + kRows},
      {"version 2",
       std::string(embedded::SchemaV2Sql()) + kRows + kDayRows + "PRAGMA user_version = 2;"},
      {"version 6", v6 + kRows + kDayRows + "PRAGMA user_version = 6;"},
      {"version 8", SchemaV8() + kRows + kDayRows + "PRAGMA user_version = 8;"},
      {"version 9", SchemaV9() + kRows + kDayRows + "PRAGMA user_version = 9;"},
      // Version 10 kept its sums by the store's code alone: here as its rollup left them.
      {"version 10", std::string(embedded::SchemaV10Sql()) + kRows + kDayRows +
                         "INSERT INTO app_usage_totals (app_id, destinations, observation_count, "
                         "bytes_out, bytes_in) " +
                         UsageTotalsQuery("true") +
                         "; INSERT INTO app_day_activity (day, app_id, destinations, "
                         "observation_count, bytes_out, bytes_in) " +
                         DayActivityQuery("true") + "; PRAGMA user_version = 10;"},
      {"version 11", std::string(embedded::SchemaV11Sql()) + kRows + kDayRows +
                         "INSERT INTO app_usage_totals (app_id, destinations, observation_count, "
                         "bytes_out, bytes_in) " +
                         UsageTotalsQuery("true") +
                         "; INSERT INTO app_day_activity (day, app_id, destinations, "
                         "observation_count, bytes_out, bytes_in) " +
                         DayActivityQuery("true") + "; PRAGMA user_version = 11;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "v.db";
    MakeFile(path, c.sql);
    // Copied before either open, so both stores start from the same bytes.
    fs::copy_file(path, tmp / "upgraded.db");
    const std::string before = Bytes(path);
    // Declared outside the block so that the answers outlast the reader, which has to be closed
    // before the bytes are compared.
    std::vector<std::string> read_only;
    {
      auto reader = Store::OpenReadOnly(path);
      ASSERT_TRUE(reader.has_value()) << reader.error().Message();
      read_only = Answers(**reader);
      // The readers of the pool see the same, each through its own connection.
      const Conn a = (*reader)->AcquireReader();
      // Both are held at the same time, so the pool cannot hand out one connection twice.
      const Conn b = (*reader)->AcquireReader();
      for (const Conn* conn : {&a, &b}) {
        // SQLite refuses to prepare a statement whose INDEXED BY names an index that does not
        // exist or cannot be used. Version 8 and earlier files have no such index, and version 1
        // has no ech column either, so success shows that each reading connection is given both,
        // while the file itself stays unchanged.
        Statement stmt = Statement::Prepare(conn->Db(), "SELECT COUNT(*), SUM(ech) FROM "
                                                        "app_endpoint_usage INDEXED BY "
                                                        "ix_app_usage_name")
                             .value();
        ASSERT_TRUE(stmt.Step().value());
        EXPECT_EQ(stmt.ColumnInt64(0), 4);
      }
    }
    EXPECT_EQ(Bytes(path), before);
    auto upgraded = Store::Open(tmp / "upgraded.db");
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Message();
    EXPECT_EQ(read_only, Answers(**upgraded));
    // Two empty answers would also be equal; the minimum makes sure that the reads returned
    // something to compare.
    EXPECT_GT(read_only.size(), 40u);
  }
}

}  // namespace
}  // namespace vantrel::store

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// Files made before runs were kept (version 6, and 7 with the same tables): opening one adds
// the run tables and the run column of the flow rows (NULL for every earlier flow), and a run
// can be stored in it at once.
TEST(SchemaCheckTest, FilesBeforeRunsGetTheRunTables) {
  // Drops the run_id column of the flow rows with the comma before it, so that the column before
  // becomes the last one. The pattern wants the line to end right after INTEGER.
  std::string before = std::regex_replace(
      SchemaV8(), std::regex(",\\s*(--[^\\n]*\\n\\s*)*run_id\\s+INTEGER\\n"), "\n");
  // Cuts the script from the comment that heads the run tables to its end, so this test depends on
  // that comment's wording. The check below looks for run_id in what is left, and so covers both
  // edits.
  before = before.substr(0, before.find("-- One `vantrel run`"));
  ASSERT_EQ(before.find("run_id"), std::string::npos);
  for (const int version : {6, 7}) {
    SCOPED_TRACE(version);
    TempDir tmp;
    const std::string path = tmp / "v.db";
    MakeFile(path, before + kSomeRows + fmt::format("PRAGMA user_version = {};", version));
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    Store& s = **store;
    EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(Rows(s, "SELECT flow_id, run_id FROM flow_observation ORDER BY flow_id"),
              (std::vector<std::string>{"5|NULL", "9|NULL"}));
    EXPECT_EQ(Scalar(s, "SELECT count(*) FROM run"), "0");
    // A run can be written straight after the upgrade, in the same store and without opening it
    // again.
    auto in = Ingest::Begin(s);
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    auto id = in->InsertRun(RunRecord{.command = "true", .started_at = "a", .ended_at = "b"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(in->Commit().has_value());
    // The batch wrote no flow: the earlier flows stay outside the run.
    EXPECT_EQ(Rows(s, "SELECT count(*) FROM flow_observation WHERE run_id IS NOT NULL"),
              std::vector<std::string>{"0"});
  }
}

// Files made before the raw flow rows carried their connection count and first packet time
// (version 10): read-only and upgraded alike, every earlier row is one connection begun when
// it was observed, and the file has no span with losses; the upgraded file's rollup counts
// connections from then on, and it keeps spans with losses.
TEST(SchemaCheckTest, FilesBeforeConnectionCountsGetThem) {
  TempDir tmp;
  const std::string path = tmp / "v.db";
  // The file has no usage rows and no rollup mark, so the rollup at the end starts from the
  // beginning and takes flows 5 and 9 as well as the new one.
  MakeFile(path, std::string(embedded::SchemaV10Sql()) +
                     "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, "
                     "'linux', 't', 't');"
                     "INSERT INTO process VALUES (1, 1, 'a', NULL, NULL, 't', 't');"
                     "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't');"
                     "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, remote_port,"
                     "  l4_protocol, observed_at, bytes_out) VALUES "
                     "(5, 1, 1, 443, 'tcp', '2026-01-02T10:00:00.000Z', 10),"
                     "(9, 1, 1, 443, 'tcp', '2026-01-02T11:00:00.000Z', 20);"
                     "PRAGMA user_version = 10;");
  constexpr const char* kFlows =
      "SELECT flow_id, connections, first_at FROM flow_observation ORDER BY flow_id";
  // The same expectation serves the reader and the upgraded store. The reader's file has neither
  // column, so the values 1 and NULL have to be supplied without writing to it.
  const std::vector<std::string> flows = {"5|1|NULL", "9|1|NULL"};
  const std::string before = Bytes(path);
  {
    auto reader = Store::OpenReadOnly(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    EXPECT_EQ(Rows(**reader, kFlows), flows);
    EXPECT_EQ(ReadCaptureLosses(**reader).value().spans, 0);
  }
  EXPECT_EQ(Bytes(path), before);

  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(Rows(s, kFlows), flows);
  // SQLite adds a NOT NULL column to a table only with a default other than NULL. The default of 1
  // is also what makes each earlier row count as one connection, while first_at may be NULL and
  // has no default.
  EXPECT_EQ(Rows(s,
                 "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info("
                 "'flow_observation') WHERE name IN ('connections', 'first_at') ORDER BY name"),
            (std::vector<std::string>{"connections|INTEGER|1|1", "first_at|TEXT|0|NULL"}));
  {
    Ingest in = Ingest::Begin(s).value();
    // A later part of the connection of flow 9: its bytes, not another connection.
    ASSERT_TRUE(in.InsertFlow({.process_id = 1,
                               .endpoint_id = 1,
                               .remote_port = 443,
                               .bytes_out = 5,
                               .observed_at = "2026-01-02T12:00:00.000Z",
                               .connections = 0,
                               .first_at = "2026-01-02T11:00:00.000Z"})
                    .has_value());
    ASSERT_TRUE(in.InsertCaptureLoss({.started_at = "2026-01-02T11:55:00.000Z",
                                      .ended_at = "2026-01-02T12:00:00.000Z",
                                      .lost = {.ring = 2}})
                    .has_value());
    ASSERT_TRUE(in.Commit().has_value());
  }
  ASSERT_TRUE(Rollup(s).has_value());
  // Connections are 1 + 1 + 0 = 2, not the three flow rows, and bytes out are 10 + 20 + 5 = 35.
  // The span runs from the first flow at 10:00 to the later part at 12:00.
  EXPECT_EQ(Rows(s,
                 "SELECT observation_count, first_seen, last_seen, total_bytes_out "
                 "FROM app_endpoint_usage"),
            std::vector<std::string>{
                "2|2026-01-02T10:00:00.000Z|2026-01-02T12:00:00.000Z|35"});
  EXPECT_EQ(LossLine(ReadCaptureLosses(s).value()),
            "capture lost 2 kernel event(s) (ring buffer full) between 2026-01-02T11:55:00.000Z "
            "and 2026-01-02T12:00:00.000Z: counts are incomplete");
}

// Files made before the usage rows carried their sort keys (version 8): opening one fills them
// from the domain rows (named first, lower case; '1' for no name), and the triggers keep them for
// rows inserted and domains renamed from then on.
TEST(SchemaCheckTest, FilesBeforeSortKeysGetThem) {
  TempDir tmp;
  const std::string path = tmp / "v.db";
  // Three usage rows for the three kinds of key: a domain with a registrable domain, no domain at
  // all, and a domain whose registrable domain is NULL.
  MakeFile(path, SchemaV8() + kSomeRows +
                     "INSERT INTO domain VALUES (1, 'API.Example.org', 'example.org', 't', 't'),"
                     "(2, 'localhost', NULL, 't', 't');"
                     "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
                     "l4_protocol, first_seen, last_seen, last_aggregated_at) VALUES "
                     "(1, 1, 1, 443, 'tcp', 't', 't', 't'), (1, NULL, 1, 80, 'tcp', 't', 't', 't'),"
                     "(1, 2, 1, 53, 'udp', 't', 't', 't');"
                     "PRAGMA user_version = 8;");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Scalar(s, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  constexpr const char* kKeys =
      "SELECT remote_port, name_key, group_key FROM app_endpoint_usage ORDER BY usage_id";
  // The leading 0 or 1 puts named rows before unnamed ones in a plain text sort, and lower case
  // makes it ignore the case of names. The two keys are decided separately: localhost has a name,
  // hence 0localhost, but no registrable domain, hence 1.
  EXPECT_EQ(Rows(s, kKeys), (std::vector<std::string>{"443|0api.example.org|0example.org", "80|1|1",
                                                      "53|0localhost|1"}));
  // Neither statement sets a key. The insert has to get its keys from domain 1, and the rename of
  // domain 2 has to reach the usage row on port 53 that points to it, lower-casing Example.NET on
  // the way. The other rows must stay as they are.
  MustExec(s,
           "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, first_seen, last_seen, last_aggregated_at) VALUES "
           "(1, 1, 1, 8443, 'tcp', 't', 't', 't');"
           "UPDATE domain SET fqdn = 'b.example.net', registrable_domain = 'Example.NET' "
           "WHERE domain_id = 2");
  EXPECT_EQ(Rows(s, kKeys), (std::vector<std::string>{"443|0api.example.org|0example.org", "80|1|1",
                                                      "53|0b.example.net|0example.net",
                                                      "8443|0api.example.org|0example.org"}));
}

}  // namespace
}  // namespace vantrel::store

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// A file of version 11 holds the indexes that version 12 replaced: upgrading leaves it with
// exactly the indexes of a new file, its day rows under the new key (an upsert of an existing
// day row finds it there), and a push from before the upgrade reading every usage row.
TEST(SchemaCheckTest, Version11FilesTradeTheirReplacedIndexes) {
  TempDir tmp;
  // With no statements between BEGIN and COMMIT, the database has no tables, and the store sets it
  // up as a new one. Its indexes are the measure for the upgraded file.
  MakeFile(tmp / "new.db", "");
  const std::string path = tmp / "v11.db";
  MakeFile(path,
           std::string(embedded::SchemaV11Sql()) +
               "INSERT INTO application VALUES (1, 'name:a', 'a', NULL, NULL, NULL, NULL, "
               "'linux', 't', 't');"
               "INSERT INTO endpoint VALUES (1, '192.0.2.1', 4, NULL, NULL, NULL, 't', 't');"
               "INSERT INTO app_endpoint_daily (app_id, endpoint_id, remote_port, l4_protocol, "
               "day, first_seen, last_seen, observation_count, change_seq) VALUES "
               "(1, 1, 443, 'tcp', '2026-01-02', '2026-01-02T10:00:00.000Z', "
               "'2026-01-02T10:00:00.000Z', 2, 7);"
               "INSERT INTO meta VALUES ('rollup_flow_id', '7');"
               "PRAGMA user_version = 11;");
  // Leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY, whose names begin
  // with sqlite. The rest are the ones the schema creates by name.
  constexpr const char* kIndexes =
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite%' "
      "ORDER BY name";
  // The opened store is a temporary that lives until the end of this statement, long enough for
  // Rows to read from it and return its own copies.
  const std::vector<std::string> fresh = Rows(*Store::Open(tmp / "new.db").value(), kIndexes);
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(Rows(s, kIndexes), fresh);
  // The file was rolled up as far as flow 7, and its day row carries the change mark 7, so the
  // upgrade records 7 here. A push whose mark is older then has to read every usage row.
  EXPECT_EQ(Scalar(s, "SELECT value FROM meta WHERE key = 'daily_pruned_change'"), "7");
  // SQLite accepts an ON CONFLICT target only if a unique index covers exactly these columns and
  // expressions, so the statement fails outright if the new key is missing. COALESCE turns a
  // missing domain into 0, because NULLs count as different in a unique index and two rows without
  // a domain would not meet.
  MustExec(s,
           "INSERT INTO app_endpoint_daily (app_id, endpoint_id, remote_port, l4_protocol, day, "
           "first_seen, last_seen, observation_count) VALUES (1, 1, 443, 'tcp', '2026-01-02', "
           "'2026-01-02T11:00:00.000Z', '2026-01-02T11:00:00.000Z', 3) "
           "ON CONFLICT (day, app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, "
           "l4_protocol) DO UPDATE SET observation_count = observation_count + "
           "excluded.observation_count");
  // The row that came from the version 11 file is found and added to, 2 + 3 = 5, instead of a
  // second row appearing for the same day.
  EXPECT_EQ(Rows(s, "SELECT day, observation_count FROM app_endpoint_daily"),
            std::vector<std::string>{"2026-01-02|5"});
}

}  // namespace
}  // namespace vantrel::store
