// Conditional answers for the dashboard's data routes: an entity tag of what an answer shows,
// 304 for a client that holds it, a cache of whole answers and gzip for clients that take it.
//
// The tag comes from the database's change marks (store::ChangeProbe's token) and, for the
// answers that depend on the time, from the time only as far as it changes what they show,
// never from the wall clock as such:
//  - "new" (first seen within the last 24 hours: the marks of /api/app and /api/search, the
//    counts of /api/apps, the default list of /api/new): the database being unchanged, the
//    destinations inside the window only leave it, oldest first sighting first, so the set is
//    told by the oldest first sighting still inside (the window's edge). The tag carries that
//    edge; it changes the moment a destination ages out, and only then.
//  - the 30-day activity of /api/apps: the tag carries the first day of the window, which moves
//    at midnight UTC.
//  - the charts (the machine chart of /api/apps, /api/activity): their buckets end with now's
//    hour, so the tag carries that hour (and with it the day).
// Each answer is computed for the time of the request that makes it. A whole answer is kept
// under its tag and served to every request with the same tag, so a kept answer's "new_since"
// is the window's start when it was made: a time that puts the same destinations inside.
#ifndef VANTREL_WEB_CONDITIONAL_H_
#define VANTREL_WEB_CONDITIONAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/dashboard.h"
#include "store/store.h"
#include "web/http_server.h"

namespace vantrel::web {

// How long a destination counts as new, and how many days the activity series covers.
inline constexpr std::chrono::hours kNewDuration{24};
inline constexpr int kActivityDays = 30;

// The most answers (and counts of new destinations) kept at one state.
inline constexpr std::size_t kMaxCachedAnswers = 64;

// The time an answer is made for, from the store's clock.
struct AnswerTime {
  std::chrono::system_clock::time_point now;
  std::string new_since;  // the timestamp of now - kNewDuration
  std::string first_day;  // YYYY-MM-DD, kActivityDays - 1 days before now's day
  std::string hour;       // YYYY-MM-DDTHH, now's UTC hour: the charts' last bucket
};

// The time `now` as an AnswerTime.
AnswerTime AnswerTimeAt(std::chrono::system_clock::time_point now);

// What of the time a route's answer shows.
enum class TimeUse {
  kNone,           // nothing: the answer depends on the data alone
  kNewWindow,      // which destinations are new
  kNewWindowDays,  // which are new, the activity's days and the charts' buckets
  kCharts,         // the charts' buckets (the hour and the day of now)
};

// The state behind every data answer: the store, a probe of its change state, the answers made
// since the state last changed, and the new window's edge at that state.
struct DataContext {
  explicit DataContext(store::Store& s);
  store::Store& store;
  std::unique_ptr<store::ChangeProbe> probe;
  std::string nonce;  // tells this process's tags from those of an earlier one

  // One lock per answer being made, by encoding and target: requests for the same answer
  // that miss the cache at once wait for the first one's instead of each running the same
  // queries; requests for different answers run at once, each on a reader of its own.
  std::map<std::string, std::weak_ptr<std::mutex>> making;  // guarded by mu
  std::mutex mu;
  std::string cached_tag;                   // guarded by mu
  std::map<std::string, Response> answers;  // guarded by mu; by encoding and target
  // The counts of new destinations at the state `totals_token`, by their `since`: the pages of
  // one list share one count, which reads the whole first-seen range.
  std::string totals_token;                        // guarded by mu
  std::map<std::string, std::int64_t> new_totals;  // guarded by mu
  // The new window's edge (the oldest first sighting inside it; empty when none is) read at
  // the state `edge_token` for a window starting at `edge_since`. It holds for every later
  // start up to the edge itself.
  std::string edge_token;                            // guarded by mu
  std::chrono::system_clock::time_point edge_since;  // guarded by mu
  std::string edge;                                  // guarded by mu
};

// The database's change token; nullopt when it cannot be read.
std::optional<std::string> ChangeToken(DataContext& ctx);

// A data route: given the request and the time it is answered for.
using DataFunc = std::function<Response(const Request&, const AnswerTime& time)>;

// Wraps a data route whose answer uses the time as `use` says. Every answer carries the tag of
// what it shows (see above); a request whose If-None-Match names it gets 304 without a query.
// A 200 answer made whole is kept until the tag changes, and sent gzip-compressed to a client
// that accepts it (a streamed one is compressed while it is sent). Without a readable change
// token the answer goes without a tag and is not kept.
HandlerFunc Conditional(std::shared_ptr<DataContext> ctx, TimeUse use, DataFunc next);

// True when an If-None-Match list names `tag` (weak comparison) or is "*".
bool MatchesTag(std::string_view header, std::string_view tag);

// True when Accept-Encoding admits gzip (named, without q=0).
bool AcceptsGzip(const Request& req);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_CONDITIONAL_H_
