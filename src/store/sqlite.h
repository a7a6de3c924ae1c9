// Small move-only owners of SQLite handles (a prepared statement, a transaction guard) and
// the helpers built on them. Neither owner is thread-safe; the Store's lock serialises their use.
#ifndef VANTREL_STORE_SQLITE_H_
#define VANTREL_STORE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::store {

// The error of the last failed call on `db`: sqlite3_errmsg, with kBusy for a locked database
// and kCorrupt for a file that is no database.
Error SQLiteError(sqlite3* db);
Error SQLiteError(sqlite3* db, int rc);

// Runs one or more statements that return no rows.
Status Exec(sqlite3* db, const char* sql);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_rc_(other.bind_rc_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  // Binders take 1-based parameter indexes. A failed bind is kept and reported by Step.
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view value);  // copied by SQLite
  Statement& BindNull(int index);
  // Binds the text, or NULL when it is empty.
  Statement& BindTextOrNull(int index, std::string_view value);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps a statement that must finish without returning rows.
  Status Run();
  // Makes the statement ready to run again; the bindings are cleared.
  void Reset();
  // Run, then Reset whatever the outcome: for a statement run once per set of bindings.
  Status RunAndReset();

  std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string ColumnText(int column) const;
  bool ColumnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

  sqlite3_stmt* Get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

// Whether the database holds a table `name`: a file of an earlier version, opened for reading
// only, may lack the newer ones.
Result<bool> HasTable(sqlite3* db, std::string_view name);

// A write transaction begun with BEGIN IMMEDIATE (so a busy database is waited for before any
// read, not failed at the first write). Rolls back in its destructor unless committed. Fails
// at once on a connection that can only read (a write-protected file).
class Transaction {
 public:
  static Result<Transaction> Begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  // Ends the transaction without keeping its changes.
  Status Rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A deferred read transaction, so that the queries of one report or answer see one snapshot
// even while another process writes: it takes no write lock and never waits for writers.
// Rolls back in its destructor.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> Begin(sqlite3* db) {
    TRY(Exec(db, "BEGIN"));
    return ReadSnapshot(db);
  }
  ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  explicit ReadSnapshot(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Steps `stmt` to its end, calling `row` for each row; the statement is reset on every way out.
template <class RowFn>
Status EachRow(Statement& stmt, RowFn&& row) {
  Status st = Ok();
  while (true) {
    auto more = stmt.Step();
    if (!more) {
      st = Fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    row();
  }
  stmt.Reset();
  return st;
}

}  // namespace vantrel::store

#endif  // VANTREL_STORE_SQLITE_H_
