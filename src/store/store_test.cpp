/*
 * Runs the store against real SQLite files in temporary folders and checks how databases are
 * created, opened, refused, read and shared between connections. Tests of the finished file close
 * the store first and then ask the sqlite3 command-line tool, while tests of connection settings
 * and visibility go through the store's own connections. Where traffic is needed it takes the real
 * path: an Ingest writes and commits flows, Rollup derives the usage rows, and a reader looks at
 * the result. Expected error texts are compared whole, so a change of wording in the store shows
 * up here.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/base_testing.h"
#include "base/exec.h"
#include "model/model_testing.h"
#include "store/ingest.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/rollup.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;

// Locals are destroyed in reverse order, so a test declares its TempDir first: the store then
// closes its files before the folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vantrel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Joins text only: nothing is created or normalised, and the plain string can be compared with
  // the paths inside error messages.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the sqlite3 command-line tool on `db`, so the file is checked by a reader other than ours.
std::string SQLite3(const std::string& db, const std::string& sql) {
  // A failed run marks the test as failed but does not end it; the caller goes on with empty text.
  auto r = RunProgram({"sqlite3", db, sql}, std::chrono::seconds(10));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? r->out : "";
}

// The exact output of the schema query in OpenTest, one name per line with a final newline.
// Sorting by type descending puts triggers before tables and tables before indexes, and names
// ascend within a type; only indexes carry a prefix. Adjacent literals are joined, so "run_" and
// "destination" on two source lines are one name. A new schema object must be added here at its
// sorted place.
constexpr const char* kSchemaObjects =
    "tr_app_usage_keys\ntr_domain_keys\n"
    "app_day_activity\napp_endpoint_daily\napp_endpoint_hourly\napp_endpoint_usage\n"
    "app_hour_activity\napp_usage_totals\napplication\n"
    "capture_loss\ndomain\ndomain_resolution\nendpoint\nflow_observation\nmeta\nprocess\nrun\nrun_"
    "destination\n"
    "run_lookup\n"
    "index ix_app_daily_change\nindex ix_app_usage_app\n"
    "index ix_app_usage_bytes\nindex ix_app_usage_count\n"
    "index ix_app_usage_domain\nindex ix_app_usage_endpoint\nindex ix_app_usage_first_seen\nindex ix_app_usage_group\n"
    "index ix_app_usage_name\n"
    "index ix_application_path\n"
    "index ix_application_sig\nindex ix_capture_loss_end\nindex ix_domain_registrable\nindex "
    "ix_resolution_by_endpoint\n"
    "index ux_app_daily_by_day\nindex ux_app_usage\n"
    "index ux_application_identity\nindex ux_domain_fqdn\nindex ux_endpoint_ip\n"
    "index ux_process_unit\nindex ux_resolution\nindex ux_run_destination\nindex "
    "ux_run_lookup\n";

// In an SQLite file URI, '?' starts the parameters, '#' starts a fragment and '%' starts an
// escape, so a raw one would cut short or change the file name. The slash is escaped as well:
// "/tmp" becomes "%2Ftmp".
TEST(FileURITest, EncodesEverythingButTheSafeSet) {
  EXPECT_EQ(FileURI("/tmp/a b#c?d%e/x.db"), "file:%2Ftmp%2Fa%20b%23c%3Fd%25e%2Fx.db");
  EXPECT_EQ(FileURI("x.db"), "file:x.db");
  EXPECT_EQ(FileURI("A-_.~$&+:=@z"), "file:A-_.~$&+:=@z");
  // Encoding goes byte by byte: the last letter is two UTF-8 bytes, C3 and A9, and gives two
  // escapes.
  EXPECT_EQ(FileURI("caf\xC3\xA9"), "file:caf%C3%A9");
}

TEST(OpenTest, AwkwardPathCreatesExactlyThatFolderAndFileWithTheWholeSchema) {
  TempDir tmp;
  const std::string dir = tmp / "a b#c?d%e";
  const std::string db = dir + "/x.db";
  {
    // The store is closed at the end of this block, so the checks below see the file as it is left
    // on disk.
    auto store = Store::Open(db);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains says that only the owner may enter the new
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_TRUE(fs::exists(db));
  // Nothing else was created beside the folder (a truncated name such as "a b").
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp.Path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"a b#c?d%e"});

  // Names starting with "sqlite_" belong to SQLite itself, such as automatic indexes, and are left
  // out of the comparison.
  const std::string list =
      "SELECT CASE type WHEN 'index' THEN 'index ' ELSE '' END || name FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type DESC, name;";
  EXPECT_EQ(SQLite3(db, list), kSchemaObjects);
  // WAL mode is stored in the database file, so a separate process sees it too.
  EXPECT_EQ(SQLite3(db, "PRAGMA journal_mode;"), "wal\n");

  // Opening again changes nothing: same objects, same rows.
  SQLite3(db, "INSERT INTO meta VALUES('k','v');");
  // The dump holds both the schema and the rows as SQL text, so one comparison catches a changed
  // object, a lost row or an added one.
  const std::string before = SQLite3(db, ".dump");
  // The store is a temporary and is closed again before the second dump.
  ASSERT_TRUE(Store::Open(db).has_value());
  EXPECT_EQ(SQLite3(db, ".dump"), before);
}

TEST(OpenTest, ConnectionSettings) {
  TempDir tmp;
  auto store = Store::Open(tmp / "s.db");
  ASSERT_TRUE(store.has_value());
  // Foreign keys and the busy time-out are settings of a connection, not of the file, so they have
  // to be asked on the store's own connection; the command-line tool would report its own.
  const Conn conn = (*store)->Acquire();
  const auto scalar = [&](const char* sql) {
    auto stmt = Statement::Prepare(conn.Db(), sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->Step().value());
    return stmt->ColumnText(0);
  };
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
}

// A name without a slash has no parent folder to create, and that must not count as an error.
TEST(OpenTest, BareFileNameOpensInTheWorkingFolder) {
  TempDir tmp;
  const auto old = fs::current_path();
  fs::current_path(tmp.Path());
  auto store = Store::Open("x.db");
  // The working folder belongs to the whole process. It is put back before the assertion, because
  // a failed ASSERT returns at once and would leave later tests in a deleted folder.
  fs::current_path(old);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE(fs::exists(tmp / "x.db"));
}

TEST(OpenTest, Failures) {
  TempDir tmp;
  {
    // The stream is a temporary, so the text is flushed and the file closed before Open reads it.
    std::ofstream(tmp / "not.db") << "this is not an SQLite database, just some text that is long enough";
    auto store = Store::Open(tmp / "not.db");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), "open database: file is not a database");
    EXPECT_TRUE(store.error().Is(ErrorCode::kCorrupt));
  }
  {
    std::ofstream(tmp / "file") << "x";
    // The message names the path component that is in the way, here the regular file, and not the
    // whole path asked for.
    auto store = Store::Open(tmp / "file/sub/x.db");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), "mkdir " + (tmp / "file") + ": Not a directory");
  }
  {
    fs::create_directory(tmp / "dir.db");
    // The parent folder exists, so this gets past folder creation and fails at the database file
    // itself, with the same text for both ways of opening.
    auto store = Store::Open(tmp / "dir.db");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), "open database: Is a directory");
    EXPECT_EQ(Store::OpenReadOnly(tmp / "dir.db").error().Message(),
              "open database: Is a directory");
  }
  // Root is not held back by permission bits, so this case would not fail for it.
  if (::geteuid() != 0) {
    fs::create_directory(tmp / "ro");
    // These permissions replace the old ones: the owner can list and enter the folder but create
    // nothing in it. Being empty, it can still be removed by TempDir.
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto store = Store::Open(tmp / "ro/sub/x.db");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), "mkdir " + (tmp / "ro/sub") + ": Permission denied");
  }
}

using ::vantrel::testing::EnvGuard;

TEST(DefaultDBPathTest, FollowsXDGThenHome) {
  TempDir tmp;
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  ::setenv("HOME", tmp.Path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME the base is ".config" under HOME.
  EXPECT_EQ(DefaultDBPath().value(), tmp / ".config/vantrel/vantrel.db");
  EXPECT_FALSE(fs::exists(tmp / ".config")) << "naming the path creates nothing";

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(DefaultDBPath().value(), tmp / ".config/vantrel/vantrel.db");

  ::setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  EXPECT_EQ(DefaultDBPath().value(), tmp / "xdg/vantrel/vantrel.db");

  // An empty path opens the default database.
  auto store = Store::Open("");
  ASSERT_TRUE(store.has_value());
  // Path gives the resolved file, not the empty argument.
  EXPECT_EQ((*store)->Path(), tmp / "xdg/vantrel/vantrel.db");
  EXPECT_TRUE(fs::exists(tmp / "xdg/vantrel/vantrel.db"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as undefined, and Open passes on the same error unchanged.
  ASSERT_FALSE(DefaultDBPath().has_value());
  EXPECT_EQ(DefaultDBPath().error().Message(), "$HOME is not defined");
  EXPECT_EQ(Store::Open("").error().Message(), "$HOME is not defined");
}

// A lock held past the busy time-out, and a damaged file, fail where the file is first read.
TEST(OpenTest, LockedFileFailsAtOpenNotAtMigration) {
  TempDir tmp;
  const std::string db = tmp / "locked.db";
  ASSERT_TRUE(Store::Open(db).has_value());
  // In WAL mode an exclusive transaction does not keep readers out. With a rollback journal it
  // does, so even the first read made by Open meets the lock.
  SQLite3(db, "PRAGMA journal_mode = DELETE;");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto store = Store::Open(db);
  // The lock is released and the second connection closed before any assertion can leave the test.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(store.has_value());
  // The "open database" prefix shows that opening failed, before any schema work was reported.
  EXPECT_EQ(store.error().Message(), "open database: database is locked");
  EXPECT_TRUE(store.error().Is(ErrorCode::kBusy));
}

TEST(OpenReadOnlyTest, MissingFilesAreNamedAndNothingIsCreated) {
  TempDir tmp;
  std::ofstream(tmp / "plain") << "x";
  // A missing file, a missing folder and a parent that is a regular file give different system
  // errors, but the caller gets one message and one code for all three.
  for (const std::string rel : {"no.db", "no/such/dir/x.db", "plain/x.db"}) {
    auto store = Store::OpenReadOnly(tmp / rel);
    ASSERT_FALSE(store.has_value()) << rel;
    EXPECT_EQ(store.error().Message(), "no database at " + (tmp / rel));
    EXPECT_TRUE(store.error().Is(ErrorCode::kNotFound));
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp.Path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"plain"});
}

TEST(OpenReadOnlyTest, NoDefaultDatabaseYetIsAnEmptyInventory) {
  TempDir tmp;
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  ::setenv("HOME", tmp.Path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  {
    // Unlike a missing file that was named, a missing default database is not an error. It reads
    // as having no applications, yet a write is still refused.
    auto store = Store::OpenReadOnly("");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    EXPECT_EQ((*store)->Path(), tmp / ".config/vantrel/vantrel.db");
    EXPECT_TRUE(ReadApps(**store, {}).value().empty());
    EXPECT_FALSE(Ingest::Begin(**store).has_value());
  }
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
  // A file that holds no tables yet (made, and left before its first write) reads the same.
  fs::create_directories(tmp / ".config/vantrel");
  // Creates a file of zero bytes, which SQLite accepts as an empty database.
  std::ofstream(tmp / ".config/vantrel/vantrel.db");
  auto store = Store::OpenReadOnly("");
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE(ReadApps(**store, {}).value().empty());
  // SQLite would write a header with its first change, so a size of zero proves that reading left
  // the file alone.
  EXPECT_EQ(fs::file_size(tmp / ".config/vantrel/vantrel.db"), 0u);
}

TEST(OpenReadOnlyTest, ReadsWhatAWriterCommittedAndWritesNothing) {
  TempDir tmp;
  const std::string db = tmp / "r.db";
  auto writer = Store::Open(db).value();
  {
    // The Ingest ends with this block, before Rollup is given the same store.
    Ingest in = Ingest::Begin(*writer).value();
    const std::int64_t proc = testing::CurlProcess(in);
    const std::int64_t ep = in.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
    ASSERT_TRUE(in.InsertFlow({.process_id = proc,
                               .endpoint_id = ep,
                               .remote_port = 443,
                               .proto = model::Transport::kTCP}));
    ASSERT_TRUE(in.Commit().has_value());
  }
  ASSERT_TRUE(Rollup(*writer).has_value());
  // The writer is still open, so its rows may lie in the -wal file alone.
  auto reader = Store::OpenReadOnly(db);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  const auto apps = ReadApps(**reader, {}).value();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "curl");
  // Begin itself is refused, with SQLite's own message, so no caller gets as far as inserting a
  // row.
  auto in = Ingest::Begin(**reader);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().Message(), "attempt to write a readonly database");
}

TEST(MetaTest, GetAndSetInsideATransaction) {
  TempDir tmp;
  auto store = Store::Open(tmp / "m.db").value();
  // A key that was never set reads as an empty string and not as an error.
  EXPECT_EQ(store->GetMeta("rollup_hwm").value(), "");
  {
    // SetMeta takes the connection, so it joins the transaction the caller has open on it. The
    // second value replaces the first under the same key.
    const Conn conn = store->Acquire();
    auto tx = Transaction::Begin(conn.Db()).value();
    ASSERT_TRUE(Store::SetMeta(conn, "rollup_hwm", "a").has_value());
    ASSERT_TRUE(Store::SetMeta(conn, "rollup_hwm", "b").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  EXPECT_EQ(store->GetMeta("rollup_hwm").value(), "b");
  {
    const Conn conn = store->Acquire();
    // Declared after the connection, the transaction is destroyed first and rolls back while the
    // connection is still held.
    auto tx = Transaction::Begin(conn.Db()).value();
    ASSERT_TRUE(Store::SetMeta(conn, "rollup_hwm", "c").has_value());
    // Not committed: rolled back when the guard ends.
  }
  EXPECT_EQ(store->GetMeta("rollup_hwm").value(), "b");
}

// Each reader has a connection of its own beside the writer's: it reads while the writer holds
// the store's connection inside a write transaction, sees only what was committed, and goes
// back to the pool for the next reader. The rollup gives the usage rows it writes their sort
// keys.
TEST(ReaderTest, ReadersHaveConnectionsOfTheirOwnAndSeeWhatWasCommitted) {
  TempDir tmp;
  auto store = Store::Open(tmp / "r.db").value();
  {
    Ingest in = Ingest::Begin(*store).value();
    const std::int64_t proc = testing::CurlProcess(in);
    const std::int64_t ep = in.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
    // The capitals are deliberate: the sort key checked at the end must come out in lower case.
    // The second flow has no domain, to give the key of an unnamed destination.
    const std::int64_t named = in.UpsertDomain("API.Example.org", "example.org", "").value();
    ASSERT_TRUE(in.InsertFlow({.process_id = proc,
                               .endpoint_id = ep,
                               .domain_id = named,
                               .remote_port = 443,
                               .proto = model::Transport::kTCP}));
    ASSERT_TRUE(in.InsertFlow({.process_id = proc,
                               .endpoint_id = ep,
                               .remote_port = 53,
                               .proto = model::Transport::kUDP}));
    ASSERT_TRUE(in.Commit().has_value());
  }
  ASSERT_TRUE(Rollup(*store).has_value());
  const auto count = [](const Conn& conn) {
    Statement stmt =
        Statement::Prepare(conn.Db(), "SELECT count(*) FROM app_endpoint_usage").value();
    EXPECT_TRUE(stmt.Step().value_or(false));
    return stmt.ColumnInt64(0);
  };
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  {
    const Conn writer = store->Acquire();
    // The delete stays uncommitted while the readers count, so they must still find both rows.
    ASSERT_TRUE(Exec(writer.Db(), "BEGIN IMMEDIATE; DELETE FROM app_endpoint_usage").has_value());
    const Conn reader = store->AcquireReader();
    // Holding two readers at once forces two connections; one taken after the other could be the
    // same one.
    const Conn other = store->AcquireReader();
    // The handles are kept only to compare addresses after the readers have gone back.
    first = reader.Db();
    second = other.Db();
    EXPECT_NE(reader.Db(), writer.Db());
    EXPECT_NE(reader.Db(), other.Db());
    EXPECT_EQ(count(reader), 2);
    EXPECT_EQ(count(other), 2);
    EXPECT_FALSE(Exec(reader.Db(), "DELETE FROM app_endpoint_usage").has_value());
    // The transaction has to end before the connection is given back, or the next holder would
    // find it still open.
    ASSERT_TRUE(Exec(writer.Db(), "ROLLBACK").has_value());
  }
  const Conn again = store->AcquireReader();
  // An idle reader is taken again, not a new one opened.
  EXPECT_TRUE(again.Db() == first || again.Db() == second);
  EXPECT_EQ(count(again), 2);
  const Conn writer = store->Acquire();
  Statement keys = Statement::Prepare(writer.Db(),
                                      "SELECT remote_port || ' ' || name_key || ' ' || group_key "
                                      "FROM app_endpoint_usage ORDER BY remote_port")
                       .value();
  std::vector<std::string> got;
  while (keys.Step().value_or(false)) got.push_back(keys.ColumnText(0));
  // Named destinations get "0" and the lower-case name, or the registrable domain for the group;
  // unnamed ones get "1". As text, "0api.example.org" sorts before "1", so named rows come first.
  // The rows stand in numeric port order, 53 before 443.
  EXPECT_EQ(got, (std::vector<std::string>{"53 1 1", "443 0api.example.org 0example.org"}));
}

}  // namespace
}  // namespace vantrel::store
