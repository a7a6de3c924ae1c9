// Folding the raw flow rows into the per-application usage table, and pruning the raw rows
// once they are folded in.
//
// The mark that decides which raw rows are new is the greatest flow_id already rolled up
// (kFlowIDMarkKey). Flow ids are assigned under SQLite's single write lock and never reused
// (AUTOINCREMENT), so every row that commits after a rollup gets an id above that rollup's
// mark, whatever its observed_at and however long its batch stayed open. kHWMKey keeps the
// greatest observed_at rolled up so far, for readers of the file; it decides nothing, except
// for files written before the flow-id mark existed: their first rollup takes the rows newer
// than that time, as the earlier version would have.
#ifndef VANTREL_STORE_ROLLUP_H_
#define VANTREL_STORE_ROLLUP_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace vantrel::store {

inline constexpr std::string_view kHWMKey = "rollup_hwm";
inline constexpr std::string_view kFlowIDMarkKey = "rollup_flow_id";
// The greatest change mark of the day rows pruned so far; none when no day row was pruned (an
// upgrade to version 12 sets it to the newest rollup's mark, as it cannot tell). A usage row
// changed after it has a day row of the same mark.
inline constexpr std::string_view kPrunedChangeKey = "daily_pruned_change";

// Folds the raw flow rows committed since the last run into the usage table and into the day
// table (app_endpoint_daily, one row per key and UTC day of observed_at) and the hour rows
// (store/hour_rows.h, one per key and UTC hour of observed_at), in one transaction,
// each raw row exactly once whenever it committed, and returns the number of usage rows inserted or
// updated. A row's observations are the connections of its raw rows (a later part of a
// connection counted before adds only its bytes and last sighting), its first sighting the
// first packet of the earliest of them (a day row's no earlier than its day), its last the
// latest observation. The usage rows' last_aggregated_at takes the store's clock. Must not be called while an Ingest of the
// store is open. Errors: the database error, or "rollup: <cause>" when the fold itself fails;
// nothing is kept then.
Result<std::int64_t> Rollup(Store& store);

// Deletes the raw flow rows that a committed rollup has already folded in and returns their
// number; rows not yet rolled up are kept. Must not be called while an Ingest is open.
Result<std::int64_t> PruneFlowsBeforeHWM(Store& store);

// Deletes the day rows older than the last `keep_days` UTC days, today (by the store's clock)
// counted as the first, and returns their number, with the spans of capture with losses that
// ended before those days (store/capture_loss.h); usage rows are never pruned. The greatest
// change mark of the rows pruned raises kPrunedChangeKey. Errors:
// "keep days N: must be greater than 0" (ErrorCode::kInvalidArgument) for `keep_days` < 1,
// or the database error.
Result<std::int64_t> PruneDailyRows(Store& store, int keep_days);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_ROLLUP_H_
