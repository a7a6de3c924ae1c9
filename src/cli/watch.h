// One collection cycle of `vantrel watch`: a snapshot, the capture observations buffered since
// the last cycle, the rollup and the pruning of raw rows.
#ifndef VANTREL_CLI_WATCH_H_
#define VANTREL_CLI_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/daemon_sink.h"
#include "identity/resolver.h"
#include "store/notice.h"
#include "store/record.h"
#include "store/store.h"

namespace vantrel::cli {

// What a cycle takes from the machine; tests replace it.
struct CycleHooks {
  // Takes and writes one connection-table snapshot, rolled up (collectSnapshot).
  std::function<Result<int>(store::Store&)> snapshot;
  // A fresh resolver for the cycle's capture batch.
  std::function<std::unique_ptr<identity::Resolver>()> new_resolver;
  // The collector host of the cycle's flow rows.
  std::string host;
  // The time the cycle's capture rows carry: the batch's, or the packets' own for a recording.
  store::SeenTime seen_time = store::SeenTime::kBatch;
};

// How long day rows are kept unless `watch --keep-days` says otherwise.
inline constexpr int kDefaultKeepDays = 400;

// The value of `--keep-days`: a whole number of days greater than 0. Errors (one line, naming
// the flag; ErrorCode::kInvalidArgument): "... not a whole number of days", "... must be
// greater than 0".
Result<int> ParseKeepDays(const std::string& text);

// What a cycle prunes after its rollup.
struct CyclePruning {
  bool raw_rows = true;                 // the rolled-up raw flow rows
  int keep_days = kDefaultKeepDays;     // day rows older than this many days (store::PruneDailyRows)
};

// What `watch --notify` announces: nothing, new pairs after the first cycle on a file (kNew),
// or new pairs from the first cycle on (kAll).
enum class NotifyMode { kOff, kNew, kAll };

// The value of `--notify`: "new" (the flag without a value) or "all". Errors (one line, naming
// the flag; ErrorCode::kInvalidArgument): `invalid argument "x" for "--notify" flag: want
// --notify or --notify=all`.
Result<NotifyMode> ParseNotify(const std::string& text);

// The notice line of a new pair, with its line end: "new destination: APP → DOMAIN (LABEL,
// IP:PORT/PROTO)", an IPv6 address in brackets. Outside text (the names) is shown with its
// control and invisible characters escaped, as in the table.
std::string NoticeLine(const store::NewPair& pair);

// Takes the new pairs of the store (store::TakeNewPairs; the first look on a file is silent
// unless `mode` is kAll) and writes a NoticeLine for each to `say`. A failure is one line too.
void AnnounceNewPairs(store::Store& store, NotifyMode mode,
                      const std::function<void(std::string_view)>& say);

// The live machine: collectSnapshot, a live resolver, this machine's host name.
CycleHooks LiveCycleHooks();

// Runs one cycle: the snapshot; then, if the sink holds anything, its observations written in
// one batch through a captureSink; then the rollup, the pruning of the day rows older than
// `prune.keep_days` and, when `prune.raw_rows` is set, the pruning of the rolled-up raw rows. The batch is whole or nothing: when any observation cannot be written
// the batch is rolled back and the cycle fails with "nothing stored: <the first write error>".
// A failed snapshot leaves the observations in the sink; so does a batch that cannot begin,
// be written or commit (they are put back for the next cycle). Observations the sink dropped
// because it was full make the cycle fail with their number, after everything else has run;
// any other failure has their number added to its message.
Status PersistTick(store::Store& store, DaemonSink& sink, const CyclePruning& prune,
                   const CycleHooks& hooks = LiveCycleHooks());

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_WATCH_H_
