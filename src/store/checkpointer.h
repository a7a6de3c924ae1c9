// The checkpoints of a writing store's write-ahead log, run on a thread of their own so that no
// commit waits for one. Without them SQLite checkpoints on the committing connection, inside the
// commit that takes the log past 1,000 pages: a batch of a large inventory then copies every
// page it changed into the file and syncs it before its commit returns.
#ifndef VANTREL_STORE_CHECKPOINTER_H_
#define VANTREL_STORE_CHECKPOINTER_H_

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace vantrel::store {

// The log's size, in pages, past which a commit asks for a checkpoint (SQLite's own default).
inline constexpr int kCheckpointPages = 1000;
// The log's size past which the committing connection checkpoints itself, as SQLite would,
// when the thread has not kept up: 256 MiB of 4 KiB pages, twice what a cycle of 10,000
// revisits writes into an inventory of a million destinations.
inline constexpr int kLogBoundPages = 65536;

// Owns a connection of its own to the database and the thread that checkpoints through it.
// Thread-safe.
class Checkpointer {
 public:
  // Opens `uri` (an existing WAL database) for writing and starts the thread. Errors: the
  // database error.
  static Result<std::unique_ptr<Checkpointer>> Start(const std::string& uri);

  // Lets a checkpoint that runs finish, then stops the thread and closes the connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a checkpoint (PASSIVE: it copies what no reader still needs and waits for no
  // one); returns at once. Requests made while one runs are served by one more.
  void Request();

  // Makes `writer` (a connection to the same file) ask this for its checkpoints instead of
  // running them, up to kLogBoundPages. `this` must outlive the connection's commits.
  void Serve(sqlite3* writer);

 private:
  explicit Checkpointer(sqlite3* db) : db_(db) {}
  void Run();

  sqlite3* const db_;  // used by the thread alone
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_CHECKPOINTER_H_
