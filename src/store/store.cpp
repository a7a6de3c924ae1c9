#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "embedded/schema_sql.h"
#include "store/checkpointer.h"
#include "store/db_file.h"
#include "store/planner_stats.h"
#include "store/schema_version.h"
#include "store/sqlite.h"

namespace vantrel::store {

Result<std::string> DefaultDBPath() { return TRY(UserConfigDir()) + "/vantrel/vantrel.db"; }

std::string FileURI(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (keep) {
      uri.push_back(c);
    } else {
      uri += fmt::format("%{:02X}", b);
    }
  }
  return uri;
}

namespace {

// Owns a connection until a Store takes it.
using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// SQLite's process-wide settings, made once before its first use (later they are refused, and
// the defaults stay): no memory statistics, which would take a global mutex on every
// allocation; nothing here reads them.
void ConfigureSqlite() {
  static const bool kConfigured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)kConfigured;
}

// A Store's one connection is only ever used under the Store's own mutex (Acquire), and every
// statement is finalized while that is held: SQLite's per-connection mutex would only be taken
// again on every bind, step and column read (a tenth of a capture batch's time), so it is off.
Result<Connection> Connect(const std::string& uri, int flags) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  sqlite3_extended_result_codes(db, 1);
  // The busy time-out first, so that the first read and the switch to WAL wait for writers.
  sqlite3_busy_timeout(db, 5000);
  TRY(Exec(db, "PRAGMA foreign_keys = ON"));
  return conn;
}

// The writer's settings. In WAL mode, NORMAL syncs at checkpoints only: every commit stays
// atomic, so a killed process leaves whole batches, and a power cut may lose the last commits
// but never part of one. A batch of a long capture touches far more pages than SQLite's
// default cache of 2 MiB holds, and a page evicted before the commit is written to the WAL once
// more each time it changes again: the cache may grow to 64 MiB, as far as a batch needs.
// Temporary data stays in memory: an upsert keeps the pages it may have to undo in a
// statement journal, which SQLite would otherwise spill to a temporary file, a dozen page
// writes per upserted row.
constexpr const char* kWriterPragmas =
    "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY";

// True when the file at `path` is missing, or a folder above it is.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// True when no file can be made in the folder of `path`: a read-only file system, or a folder
// this user may not write to.
bool FolderUnwritable(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EROFS || errno == EPERM);
}

// True when the database at `path` has no -wal, or an empty one: nothing waits to be checkpointed.
bool WalEmpty(const std::string& path) {
  struct stat wal {};
  return ::stat((path + "-wal").c_str(), &wal) != 0 ? errno == ENOENT : wal.st_size == 0;
}

// A folder where the file should be. SQLite's words for it differ between opening to read and
// to write ("disk I/O error", "unable to open database file"), so it is named here, once for both.
Status RefuseFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno(EISDIR, "open database"));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::string_view path_arg) {
  ConfigureSqlite();
  std::string path(path_arg);
  if (path.empty()) path = TRY(DefaultDBPath());
  TRY(CreateDBFile(path));
  TRY(RefuseFolder(path));
  const std::string schema(embedded::SchemaSql());
  const SchemaFacts want = TRY_WRAP(ReferenceSchemaFacts(schema), "open database");
  Connection conn = TRY_WRAP(Connect(FileURI(path), SQLITE_OPEN_READWRITE), "open database");
  const SchemaFacts facts = TRY_WRAP(ReadSchemaFacts(conn.get()), "open database");
  const SchemaState state = TRY(CheckSchema(facts, want));
  // Only a file known to be ours, and not newer, is written to from here on.
  TRY_WRAP(Exec(conn.get(), "PRAGMA journal_mode = WAL"), "open database");
  TRY_WRAP(Exec(conn.get(), kWriterPragmas), "open database");
  if (state != SchemaState::kCurrent) {
    TRY_WRAP(MigrateSchema(conn.get(), schema), "migrate schema");
  } else {
    // A current file whose planner statistics someone deleted, or one made before they were
    // written, gets them here.
    TRY_WRAP(EnsurePlannerStats(conn.get()), "open database");
  }
  std::string reader_uri = FileURI(path) + "?mode=ro";
  auto checkpointer = Checkpointer::Start(FileURI(path));
  std::unique_ptr<Store> store(new Store(conn.release(), std::move(path), std::move(reader_uri)));
  if (checkpointer) {
    store->checkpointer_ = std::move(*checkpointer);
    store->checkpointer_->Serve(store->db_);
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(std::string_view path_arg) {
  ConfigureSqlite();
  std::string path(path_arg);
  const bool named = !path.empty();
  if (!named) path = TRY(DefaultDBPath());
  if (Missing(path)) {
    if (named) return Fail(MakeError(ErrorCode::kNotFound, "no database at {}", path));
    return OpenEmpty(std::move(path));
  }
  TRY(RefuseFolder(path));
  const std::string schema(embedded::SchemaSql());
  const SchemaFacts want = TRY_WRAP(ReferenceSchemaFacts(schema), "open database");
  std::string uri = FileURI(path) + "?mode=ro";
  Connection conn = TRY_WRAP(Connect(uri, SQLITE_OPEN_READONLY), "open database");
  auto facts = ReadSchemaFacts(conn.get());
  // A reader of a WAL database needs its -wal and -shm files, which SQLite cannot make in a
  // folder it may not write to (a read-only file system, or another user's folder). When the
  // -wal is missing or empty (no writer has the file open, or its last one checkpointed it on
  // closing), the file alone holds the whole database: it is read as immutable, without them.
  // A -wal with commits in it is read where a -shm lies beside it (SQLite reads the -wal itself
  // then); without one, those commits cannot be read, and the file alone may hold a checkpoint
  // cut halfway, so it is refused rather than read without them.
  if (!facts && FolderUnwritable(path)) {
    if (WalEmpty(path)) {
      uri += "&immutable=1";
      conn = TRY_WRAP(Connect(uri, SQLITE_OPEN_READONLY), "open database");
      facts = ReadSchemaFacts(conn.get());
    } else if (Missing(path + "-shm")) {
      return Fail(MakeError(ErrorCode::kPermission,
                            "open database: {0}-wal holds changes not yet in {0}, and reading "
                            "them needs {0}-shm, which cannot be made in the read-only folder; "
                            "open the database once where its folder can be written",
                            path));
    }
  }
  if (!facts) return Fail(Wrap(std::move(facts).error(), "open database"));
  const SchemaState state = TRY(CheckSchema(*facts, want));
  if (state == SchemaState::kEmpty) return OpenEmpty(std::move(path));
  // A file of an earlier schema is not upgraded here: its readers see the current one through
  // TEMP objects of their own connection.
  std::string presentation;
  if (state == SchemaState::kOutdated) presentation = PresentationSql(*facts, want);
  if (!presentation.empty()) {
    TRY_WRAP(Exec(conn.get(), presentation.c_str()), "open database");
  }
  TRY_WRAP(Exec(conn.get(), "PRAGMA query_only = ON"), "open database");
  return std::unique_ptr<Store>(
      new Store(conn.release(), std::move(path), std::move(uri), std::move(presentation)));
}

Result<std::unique_ptr<Store>> Store::OpenEmpty(std::string path) {
  ConfigureSqlite();
  Connection conn =
      TRY_WRAP(Connect(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open database");
  TRY_WRAP(Exec(conn.get(), std::string(embedded::SchemaSql()).c_str()), "open database");
  TRY_WRAP(WritePlannerStats(conn.get()), "open database");
  TRY_WRAP(Exec(conn.get(), "PRAGMA query_only = ON"), "open database");
  return std::unique_ptr<Store>(new Store(conn.release(), std::move(path), std::string()));
}

Store::Store(sqlite3* db, std::string path, std::string reader_uri, std::string presentation)
    : db_(db),
      path_(std::move(path)),
      reader_uri_(std::move(reader_uri)),
      presentation_(std::move(presentation)) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  {
    std::lock_guard pool(pool_mu_);
    closed_ = true;
    for (sqlite3* reader : idle_readers_) sqlite3_close_v2(reader);
    idle_readers_.clear();
  }
  std::lock_guard lock(mu_);
  // First, so that the writer's connection is the last and leaves the log checkpointed.
  checkpointer_.reset();
  if (db_ == nullptr) return Ok();
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc), ErrorCode::kIO));
  return Ok();
}

Conn Store::Acquire() {
  std::unique_lock lock(mu_);
  return Conn(std::move(lock), db_);
}

Conn Store::AcquireReader() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_readers_.empty()) {
      sqlite3* db = idle_readers_.back();
      idle_readers_.pop_back();
      return Conn(this, db);
    }
    if (closed_ || reader_uri_.empty()) return Acquire();
  }
  // A reader sees only committed pages, reads through its own cache (8 MiB: the pages of a
  // few screens of a large inventory) and can never write, whatever its SQL says.
  auto conn = Connect(reader_uri_, SQLITE_OPEN_READONLY);
  if (!conn || (!presentation_.empty() && !Exec(conn->get(), presentation_.c_str())) ||
      !Exec(conn->get(), "PRAGMA query_only = ON; PRAGMA cache_size = -8192")) {
    return Acquire();
  }
  return Conn(this, conn->release());
}

void Store::ReturnReader(sqlite3* db) {
  {
    std::lock_guard lock(pool_mu_);
    // A reader is returned at rest: a read transaction left open would pin its snapshot.
    if (!closed_ && idle_readers_.size() < kMaxIdleReaders && sqlite3_get_autocommit(db)) {
      idle_readers_.push_back(db);
      return;
    }
  }
  sqlite3_close_v2(db);
}

Conn::~Conn() {
  if (pool_ != nullptr && db_ != nullptr) pool_->ReturnReader(db_);
}

Result<std::string> Store::GetMeta(std::string_view key) {
  const Conn conn = Acquire();
  Statement stmt = TRY(Statement::Prepare(conn.Db(), "SELECT value FROM meta WHERE key = ?"));
  stmt.Bind(1, key);
  if (!TRY(stmt.Step())) return std::string();
  return stmt.ColumnText(0);
}

Status Store::SetMeta(const Conn& conn, std::string_view key, std::string_view value) {
  Statement stmt = TRY(Statement::Prepare(conn.Db(),
                                          "INSERT INTO meta(key,value) VALUES(?,?) ON "
                                          "CONFLICT(key) DO UPDATE SET value=excluded.value"));
  stmt.Bind(1, key).Bind(2, value);
  return stmt.Run();
}

}  // namespace vantrel::store
