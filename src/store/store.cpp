#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "store/sqlite.h"
#include "store/upgrade.h"

namespace vantrel::embedded {
std::string_view schema_sql();
}

namespace vantrel::store {

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

std::string Now() { return FormatTimestamp(std::chrono::system_clock::now()); }

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  // Walk every prefix that ends before a slash, then the whole path.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(Error::FromErrno(ENOTDIR, fmt::format("mkdir {}", prefix)));
    }
    return Fail(Error::FromErrno(err, fmt::format("mkdir {}", prefix)));
  }
  return Ok();
}

Result<std::string> DefaultDBPath() {
  const std::string dir = TRY(UserConfigDir()) + "/vantrel";
  TRY(MakeDirs(dir));
  return dir + "/vantrel.db";
}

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

Result<std::unique_ptr<Store>> Store::Open(std::string_view path_arg) {
  std::string path(path_arg);
  if (path.empty()) {
    path = TRY(DefaultDBPath());
  } else {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) TRY(MakeDirs(slash == 0 ? "/" : path.substr(0, slash)));
  }

  sqlite3* db = nullptr;
  const std::string uri = FileURI(path);
  const int rc = sqlite3_open_v2(uri.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  const auto fail = [&](Error cause) {
    sqlite3_close_v2(db);
    return Fail(Wrap(std::move(cause), "migrate schema"));
  };
  if (rc != SQLITE_OK) return fail(SQLiteError(db, rc));
  sqlite3_extended_result_codes(db, 1);
  // The busy time-out first, so that switching to WAL also waits for other writers.
  sqlite3_busy_timeout(db, 5000);
  if (auto st = Exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !st) {
    return fail(std::move(st).error());
  }
  const std::string schema(embedded::schema_sql());
  if (auto st = Exec(db, schema.c_str()); !st) return fail(std::move(st).error());
  if (auto st = upgradeFlowTable(db, schema); !st) return fail(std::move(st).error());
  return std::unique_ptr<Store>(new Store(db, std::move(path)));
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::lock_guard lock(mu_);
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

Result<std::string> Store::getMeta(std::string_view key) {
  const Conn conn = Acquire();
  Statement stmt = TRY(Statement::Prepare(conn.db(), "SELECT value FROM meta WHERE key = ?"));
  stmt.Bind(1, key);
  if (!TRY(stmt.Step())) return std::string();
  return stmt.ColumnText(0);
}

Status Store::setMeta(const Conn& conn, std::string_view key, std::string_view value) {
  Statement stmt = TRY(Statement::Prepare(
      conn.db(),
      "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  stmt.Bind(1, key).Bind(2, value);
  return stmt.Run();
}

}  // namespace vantrel::store
