// Traffic over time: per application (and, with a destination filter, per destination) the
// connections begun and the bytes each way in each UTC hour or day, read from the hour rows
// (store/hour_rows.h) or the day rows and their per-application sums.
#ifndef VANTREL_STORE_TIME_BUCKETS_H_
#define VANTREL_STORE_TIME_BUCKETS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/query.h"
#include "store/store.h"

namespace vantrel::store {

enum class BucketSize { kHour, kDay };

struct BucketQuery {
  BucketSize size = BucketSize::kHour;
  // The first bucket read: its hour 'YYYY-MM-DDTHH' or day 'YYYY-MM-DD' (an hour names its day
  // too, and the reverse). Empty: every bucket the store keeps.
  std::string from{};
  // The applications read; with a destination match, only the matching destinations count,
  // and each of them comes with its own buckets.
  Filter filter{};
};

// One bucket with traffic.
struct Bucket {
  std::string start;  // 'YYYY-MM-DDTHH' (an hour) or 'YYYY-MM-DD' (a day), UTC
  std::int64_t connections = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;

  bool operator==(const Bucket&) const = default;
};

// A destination as the inventory keys it, with its buckets.
struct DestinationBuckets {
  std::string domain;  // empty when the destination has no name
  std::string ip;
  std::int64_t port = 0;
  std::string protocol;
  std::vector<Bucket> buckets{};  // oldest first
};

struct AppBuckets {
  std::int64_t app_id = 0;
  std::string name;
  std::vector<Bucket> buckets{};  // oldest first; with a destination match, theirs summed
  // With a destination match only: named ones first, by name regardless of ASCII case, then
  // by address, port and protocol.
  std::vector<DestinationBuckets> destinations{};
};

// The applications the query keeps that have a row in a bucket from `from` on, by name
// regardless of ASCII case (then id), each with the buckets it has rows in (a bucket without
// traffic has none, and is left out), read in one snapshot on a reader of its own. The database
// error unchanged.
Result<std::vector<AppBuckets>> ReadTimeBuckets(Store& store, const BucketQuery& query);

// The statements ReadTimeBuckets runs for `query`, in order: for tests of their plans.
std::vector<std::string> TimeBucketSql(const BucketQuery& query);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_TIME_BUCKETS_H_
