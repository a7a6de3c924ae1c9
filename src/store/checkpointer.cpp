#include "store/checkpointer.h"

#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// Called by SQLite after every commit of the writer, with the log's size in pages.
int AfterCommit(void* arg, sqlite3* writer, const char* schema, int pages) {
  if (pages >= kLogBoundPages) {
    // Its failure (a reader still needs the pages) is no failure of the commit.
    (void)sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    static_cast<Checkpointer*>(arg)->Request();
  }
  return SQLITE_OK;
}

}  // namespace

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& uri) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  sqlite3_busy_timeout(db, 5000);
  // As the writer's: the checkpoint syncs the file once it has copied the pages.
  if (Status st = Exec(db, "PRAGMA synchronous = NORMAL"); !st) {
    sqlite3_close_v2(db);
    return Fail(st.error());
  }
  std::unique_ptr<Checkpointer> c(new Checkpointer(db));
  c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

Checkpointer::~Checkpointer() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close_v2(db_);
}

void Checkpointer::Request() {
  {
    const std::lock_guard lock(mu_);
    requested_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::Serve(sqlite3* writer) { sqlite3_wal_hook(writer, AfterCommit, this); }

void Checkpointer::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // A checkpoint that cannot finish (a reader holds an old snapshot) is taken up again by
    // the next request.
    (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

}  // namespace vantrel::store
