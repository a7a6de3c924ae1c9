// The (application, registrable domain) pairs that the inventory holds for the first time,
// for `watch --notify`. Which usage rows have been looked at is kept in the database
// (kNoticeMarkKey, the greatest usage_id looked at), so a pair is announced once, across
// restarts and whichever process wrote its rows.
#ifndef VANTREL_STORE_NOTICE_H_
#define VANTREL_STORE_NOTICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::store {

inline constexpr std::string_view kNoticeMarkKey = "notice_usage_id";

// A pair new to the inventory, with one destination that brought it: the best attributed one.
struct NewPair {
  std::string app;     // the application's name
  std::string target;  // the registrable domain; the address for a destination without one
  model::Attribution attribution = model::Attribution::kNone;
  std::string ip;
  std::int64_t port = 0;
  std::string protocol;
};

// Returns the pairs of the usage rows added since the last call (in the order their first rows
// were added) that no earlier usage row had, and moves the mark past them, in one write
// transaction. The first call on a file (no mark yet) takes every usage row present: with
// `announce_first` unset it returns none of them and only sets the mark, so that what the
// inventory held before is learned silently. Must not be called while an Ingest of the store
// is open. Errors: the database error; the mark is not moved then.
Result<std::vector<NewPair>> TakeNewPairs(Store& store, bool announce_first);

// The statement TakeNewPairs reads the new pairs with (?1 the mark, ?2 the newest usage row):
// for tests of its plan.
std::string_view NewPairsSql();

}  // namespace vantrel::store

#endif  // VANTREL_STORE_NOTICE_H_
