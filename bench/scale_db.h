// Long-kept inventories for the benchmarks that measure how a cost grows with the database's
// size: `rows` usage rows of 200 applications with ten day rows each, made with recursive SQL
// in one transaction through the store's own schema, sums included.
#ifndef VANTREL_BENCH_SCALE_DB_H_
#define VANTREL_BENCH_SCALE_DB_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::bench {

inline constexpr std::int64_t kScaleApps = 200;

// Makes the database at `path` (which must not exist). Usage row u (0 .. rows-1) belongs to
// application u % 200 + 1 and goes to address u / 50 % (rows / 50) + 1 (rows / 50 addresses),
// name u % (rows / 10) + 1 (rows / 10 names under rows / 100 registrable domains), port 443 or
// 53 (every 17th row, UDP), first seen (u * 7919) % 400 days and u % 1440 minutes ago, last
// seen u % 1440 minutes ago. Its ten day rows lie (u + 37 k) % 400 days back, k = 0 .. 9.
// Raw flow rows: none (the marks say every row is rolled up).
Status MakeScaleDb(const std::string& path, std::int64_t rows);

// The same inventory in a file of an earlier version: `schema` is that version's schema script
// (e.g. src/store/testdata/schema_v11.sql), stamped `version`. For the benchmarks of upgrades.
Status MakeScaleDbOfSchema(const std::string& path, std::int64_t rows, std::string_view schema,
                           int version);

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_SCALE_DB_H_
