/*
 * Maps SQLite result codes to the store's errors and does the work of the statement and
 * transaction owners. A statement is prepared, bound through chained calls and then stepped; a
 * failed bind stays in the statement until Step returns it, so the chain itself needs no checks.
 * Commit and Rollback take the connection pointer out of the transaction before they do anything
 * else, so a second call fails and the destructor finds nothing to end.
 */
#include "store/sqlite.h"

namespace vantrel::store {

Error SQLiteError(sqlite3* db, int rc) {
  // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY, so it maps to kBusy.
  const int primary = rc & 0xff;
  ErrorCode code = ErrorCode::kIO;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) code = ErrorCode::kBusy;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) code = ErrorCode::kCorrupt;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_READONLY) {
    code = ErrorCode::kPermission;
  }
  if (primary == SQLITE_CONSTRAINT) code = ErrorCode::kInvalidArgument;
  // The message belongs to the latest call on the connection, so the error must be built before db
  // is used again.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg, code);
}

Error SQLiteError(sqlite3* db) { return SQLiteError(db, sqlite3_extended_errcode(db)); }

Status Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  return Ok();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dangling pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in NUL. With no tail pointer, anything
  // after the first statement in sql is ignored unnoticed.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(SQLiteError(db, rc));
  }
  return Statement(db, stmt);
}

Statement& Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // The first failure wins; a later successful bind does not hide it.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  // A non-null pointer even for the empty text, so it binds as '' and not as NULL.
  const int rc = sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::BindTextOrNull(int index, std::string_view value) {
  return value.empty() ? BindNull(index) : Bind(index, value);
}

Result<bool> Statement::Step() {
  // An unbound parameter reads as NULL, so the statement must not run after a failed bind.
  if (bind_rc_ != SQLITE_OK) return Fail(SQLiteError(db_, bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SQLiteError(db_, rc));
}

Status Statement::Run() {
  while (TRY(Step())) {
  }
  return Ok();
}

Status Statement::RunAndReset() {
  Status st = Run();
  Reset();
  return st;
}

void Statement::Reset() {
  // sqlite3_reset returns the last step's error again, which Step has already reported. It keeps
  // the bindings, hence the separate clear.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

std::string Statement::ColumnText(int column) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // byte count.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<bool> HasTable(sqlite3* db, std::string_view name) {
  Statement stmt =
      TRY(Statement::Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  stmt.Bind(1, name);
  return stmt.Step();
}

Result<Transaction> Transaction::Begin(sqlite3* db) {
  // SQLite opens a write-protected file read-only without a word, and BEGIN IMMEDIATE still
  // succeeds on it; a write batch must fail here rather than statement by statement, where a
  // sink would only note the errors and the batch would commit nothing as a success.
  if (sqlite3_db_readonly(db, "main") == 1) {
    return Fail(Error(sqlite3_errstr(SQLITE_READONLY), ErrorCode::kPermission));
  }
  TRY(Exec(db, "BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // Autocommit is back on when SQLite has itself rolled back after an error, and a ROLLBACK would
  // then fail.
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Transaction::Commit() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return Fail("commit: transaction already ended");
  if (auto st = Exec(db, "COMMIT"); !st) {
    // A failed COMMIT (e.g. busy) leaves the transaction open: end it here.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  return Ok();
}

Status Transaction::Rollback() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return Fail("rollback: transaction already ended");
  if (sqlite3_get_autocommit(db)) return Ok();  // SQLite already ended it after an error
  return Exec(db, "ROLLBACK");
}

}  // namespace vantrel::store
