// The inventory database: where it lies, how it is opened, and the one connection through
// which all of a process's database work runs. What is done with the connection lives in the
// parts built on it: writing (ingest.h, record.h), folding and pruning (rollup.h) and reading
// (inventory.h).
#ifndef VANTREL_STORE_STORE_H_
#define VANTREL_STORE_STORE_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/when.h"

namespace vantrel::names {
class AddressOwners;  // names/address_owner.h
}  // namespace vantrel::names

namespace vantrel::store {

// The per-user default database path (nothing is created). macOS:
// $HOME/Library/Application Support/vantrel/vantrel.db. Linux: $XDG_CONFIG_HOME (when set and
// absolute) or $HOME/.config, then vantrel/vantrel.db. Fails with "$HOME is not defined".
Result<std::string> DefaultDBPath();

// The user's configuration folder, by the platform's rule.
Result<std::string> UserConfigDir();

// The "file:" URI of a path, percent-encoded as one URI path segment.
std::string FileURI(std::string_view path);

class Store;
class Checkpointer;  // store/checkpointer.h

// Exclusive use of a connection, held for one statement or one transaction: the store's own
// (Acquire), or one of its readers (AcquireReader), which goes back to the store's pool when
// this is destroyed. Movable, not copyable.
class Conn {
 public:
  sqlite3* Db() const { return db_; }

  Conn(Conn&& other) noexcept
      : lock_(std::move(other.lock_)),
        pool_(std::exchange(other.pool_, nullptr)),
        db_(std::exchange(other.db_, nullptr)) {}
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

 private:
  friend class Store;
  Conn(std::unique_lock<std::mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}
  Conn(Store* pool, sqlite3* db) : pool_(pool), db_(db) {}
  std::unique_lock<std::mutex> lock_;  // the store's own connection's
  Store* pool_ = nullptr;              // the store a reader goes back to
  sqlite3* db_;
};

// The open database. Thread-safe: writes go through Acquire, which waits for the one
// connection that writes; reads may instead take a reader of their own (AcquireReader), so that
// readers never wait for each other or for the writer. Between processes, SQLite's WAL mode and
// 5000 ms busy time-out apply.
class Store {
 public:
  // Opens the database at `path` (the default path when empty) for reading and writing. A
  // missing file is created, private to its owner (see db_file.h, which also says what
  // happens under sudo), and its folders with it. The file must be a vantrel database no
  // newer than this build (see CheckSchema); an older one is brought up to date. Errors:
  //   db_file.h's errors, when the folder or the file cannot be made;
  //   "open database: <cause>" when the file cannot be opened or read (damaged, locked, no
  //   database), or its journal cannot be switched to WAL;
  //   CheckSchema's refusals, unwrapped; a refused file is left untouched;
  //   "migrate schema: <cause>" when bringing an older file up to date fails.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);

  // Opens the database at `path` for reading only; nothing on disk is created or changed, so
  // a user who may read but not write the file can still use it. An empty `path` reads the
  // default database, and when that does not exist yet, an empty inventory held in memory.
  // A file that holds no tables yet reads as an empty inventory too. A file of an earlier
  // schema is not upgraded: every connection to it reads the current schema through TEMP
  // objects of its own (PresentationSql), so readers never ask which version a file is.
  // Errors:
  //   "no database at <path>" (ErrorCode::kNotFound) for a missing file named by `path`;
  //   "open database: <cause>" and CheckSchema's refusals, as for Open.
  static Result<std::unique_ptr<Store>> OpenReadOnly(std::string_view path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection; later calls are no-ops.
  Status Close();

  // Waits for and returns exclusive use of the connection.
  Conn Acquire();

  // A read-only connection to the store's file for the caller alone: an idle one of the
  // store's pool, or a new one. It sees what was committed when its first read began (WAL
  // mode), holds nothing of the store's own connection and so waits for no other reader or
  // writer. At most kMaxIdleReaders stay open once returned. Where no reader can be opened (a
  // store held in memory, or an open that fails), this is Acquire: reads are then serialised,
  // never refused. Must not outlive the store.
  Conn AcquireReader();
  static constexpr std::size_t kMaxIdleReaders = 16;

  // The time source of this store's batches and rollups (the system clock unless replaced).
  // Replace it before the store is shared between threads.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // FormatTimestamp of the store's clock.
  std::string Now() const { return FormatTimestamp(clock_()); }

  // The value stored under `key`, empty when there is none.
  Result<std::string> GetMeta(std::string_view key);
  // Stores `value` under `key`; must run inside the caller's open transaction on `conn`.
  static Status SetMeta(const Conn& conn, std::string_view key, std::string_view value);

  const std::string& Path() const { return path_; }

  // The address-owner databases that this store's batches look the endpoints they store up in
  // (none unless set: the owner columns are then left as they are). Set or replace them only
  // where no Ingest of the store is open and no other thread may begin one (before the store
  // is shared, or on the one thread that writes); the store keeps them open.
  void SetOwners(std::shared_ptr<const names::AddressOwners> owners) { owners_ = std::move(owners); }
  // The databases set, or null.
  const names::AddressOwners* Owners() const { return owners_.get(); }

 private:
  Store(sqlite3* db, std::string path, std::string reader_uri, std::string presentation = {});
  friend class Conn;
  // Takes a reader back into the pool (or closes it, past kMaxIdleReaders or after Close).
  void ReturnReader(sqlite3* db);

  // An empty inventory held in memory, read-only, standing for the database at `path`.
  static Result<std::unique_ptr<Store>> OpenEmpty(std::string path);

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
  // The checkpoints of a store opened for writing (none when it could not be started: SQLite
  // then checkpoints in the commits, as it does by default). Ends before db_ closes.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::string path_;
  // How a reader opens the file ("file:...?mode=ro..."); empty for a store held in memory.
  const std::string reader_uri_;
  // What every connection to a file of an earlier schema, opened for reading only, runs first
  // so that it reads the current one (PresentationSql); empty for a file of the current form.
  const std::string presentation_;
  std::mutex pool_mu_;
  std::vector<sqlite3*> idle_readers_;  // guarded by pool_mu_
  bool closed_ = false;                 // guarded by pool_mu_
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<const names::AddressOwners> owners_;
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_STORE_H_
