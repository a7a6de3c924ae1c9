// The rows a fleet push sends, read from one snapshot of the file: the applications, and the
// usage and day rows whose change mark lies in a range; and the per-target mark of the last
// complete push. The readers hold no knowledge of the fleet's tables: they hand the rows over
// as the file holds them, typed, with what cannot be read as its type kept apart.
#ifndef VANTREL_STORE_CHANGES_H_
#define VANTREL_STORE_CHANGES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store {

// A stored timestamp: its text as the file holds it (to name it when it is wrong), and the time
// it reads as by ParseTimestamp; nullopt when the text is no timestamp.
struct StoredTime {
  std::string text;
  std::optional<std::chrono::system_clock::time_point> time;

  static StoredTime Read(std::string text);
};

struct ChangedApplication {
  std::string key, name, bundle_id, platform;
  std::vector<std::string> processes = {};    // distinct names, in name order
  std::vector<std::string> executables = {};  // one per process that has one, in that order
  // Its Linux facts as AppFacts reads them (app_facts.h).
  std::vector<std::string> units = {};  // distinct, byte order
  std::string package = {};
  bool package_checked = false;
  model::Container container = {};
};

// One usage or day row. A number column that holds something other than an integer is nullopt.
struct ChangedDestination {
  std::string app_key, app, domain, registrable_domain, ip, protocol;
  std::optional<std::int64_t> port, attribution_rank, count, bytes_out, bytes_in;
  StoredTime first_seen, last_seen;
  std::optional<std::string> day;  // day rows only: "YYYY-MM-DD" as stored
};

// One read transaction on a connection of the store, held until destroyed. Not thread-safe.
class ChangeSnapshot {
 public:
  static Result<ChangeSnapshot> Begin(Store& store);

  // The mark kept under `key`; -1 when there is none. Errors: kCorrupt when it is no number.
  Result<std::int64_t> Mark(std::string_view key);
  // The change mark of the newest rollup (no usage or day row carries a greater one); 0 before
  // the first.
  Result<std::int64_t> NewestChange();

  // Every application with its processes, in id order.
  Result<std::vector<ChangedApplication>> Applications();

  // Calls `each` for every usage (day) row whose change mark is in (after, upto], stopping at
  // its first error. The usage rows are found through the day rows changed in the range, unless
  // day rows changed after `after` have been pruned since (kPrunedChangeKey, store/rollup.h):
  // then every usage row is read.
  using EachDestination = std::function<Status(const ChangedDestination& row)>;
  Status Usage(std::int64_t after, std::int64_t upto, const EachDestination& each);
  Status Daily(std::int64_t after, std::int64_t upto, const EachDestination& each);

 private:
  ChangeSnapshot(Conn conn, ReadSnapshot snapshot)
      : conn_(std::move(conn)), snapshot_(std::move(snapshot)) {}
  Status Destinations(bool daily, std::int64_t after, std::int64_t upto,
                      const EachDestination& each);

  Conn conn_;  // declared first: the snapshot ends before the connection goes back
  ReadSnapshot snapshot_;
};

// The statement that reads the usage (day) rows whose change mark is in (?1, ?2]: for tests of
// its plan.
std::string_view ChangeScanSql(bool daily);

// Keeps `mark` under `key`, in a transaction of its own.
Status SetChangeMark(Store& store, std::string_view key, std::int64_t mark);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_CHANGES_H_
