// The hour rows: per application, destination key and UTC hour, the connections begun and the
// bytes each way (app_endpoint_hourly), and their sums per application and hour
// (app_hour_activity). The rollup fills them from the raw rows it folds, in its own transaction
// and under its own mark, so each raw row counts in exactly one hour row once; pruning by age
// (watch --keep-hours) is their only other writer.
#ifndef VANTREL_STORE_HOUR_ROWS_H_
#define VANTREL_STORE_HOUR_ROWS_H_

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "store/store.h"

namespace vantrel::store {

// How long hour rows are kept unless `watch --keep-hours` says otherwise: 14 days.
inline constexpr int kDefaultKeepHours = 14 * 24;

// The hour rows of one rollup's raw rows, gathered one raw row at a time and written at once.
// Not thread-safe.
class HourFold {
 public:
  // Adds a raw row of `app_id` to the hour of its `observed_at` (timestamp text; its first 13
  // characters, 'YYYY-MM-DDTHH', are the hour). `domain_id` 0 stands for none.
  void Add(std::int64_t app_id, std::int64_t domain_id, std::int64_t endpoint_id,
           std::int64_t port, std::string_view protocol, std::string_view observed_at,
           std::int64_t connections, std::int64_t bytes_out, std::int64_t bytes_in);

  // Adds what was gathered to the hour rows and to their sums per application and hour, in key
  // order. Runs inside the caller's write transaction; errors are the database error.
  Status Write(sqlite3* db) const;

  std::size_t size() const { return rows_.size(); }

 private:
  struct Key {
    std::array<char, 13> hour{};
    std::int64_t app_id = 0;
    std::int64_t endpoint_id = 0;
    std::int64_t domain_id = 0;
    std::int64_t port = 0;
    std::string protocol;

    bool operator==(const Key&) const = default;
    // The order of the table's key: the hour first.
    auto operator<=>(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Sums {
    std::int64_t connections = 0;
    std::int64_t bytes_out = 0;
    std::int64_t bytes_in = 0;
  };

  Key scratch_;  // reused, so that a row whose key is there already allocates nothing
  std::unordered_map<Key, Sums, KeyHash> rows_;
};

// Gives a file whose hour rows were added by an upgrade the hour rows of the raw rows it still
// holds that were rolled up before (those at or below the flow-id mark, or, before that mark
// existed, observed at or before the time mark), so that its hours agree with its day rows as
// far as the raw rows tell; the rows not yet rolled up get theirs from the next rollup. Runs
// inside the caller's write transaction; errors are the database error.
Status FillHourRows(sqlite3* db);

// Deletes the hour rows (and their sums) older than the last `keep_hours` UTC hours, the
// current hour (by the store's clock) counted as the first, and returns the number of hour rows
// deleted. Errors: "keep hours N: must be greater than 0" (ErrorCode::kInvalidArgument) for
// `keep_hours` < 1, or the database error.
Result<std::int64_t> PruneHourRows(Store& store, int keep_hours);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_HOUR_ROWS_H_
