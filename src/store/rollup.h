// The rollup's bookkeeping in table meta. Store::Rollup and Store::PruneFlowsBeforeHWM
// (store.h) are defined in rollup.cpp.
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

#include <string_view>

namespace vantrel::store {

inline constexpr std::string_view kHWMKey = "rollup_hwm";
inline constexpr std::string_view kFlowIDMarkKey = "rollup_flow_id";

}  // namespace vantrel::store

#endif  // VANTREL_STORE_ROLLUP_H_
