// `vantrel watch`'s own parts beside the recorder that runs its cycles: its flag values, the
// notices of new destinations and the lines of what capture lost.
#ifndef VANTREL_CLI_WATCH_H_
#define VANTREL_CLI_WATCH_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "recorder/recorder.h"
#include "store/notice.h"
#include "store/store.h"

namespace vantrel::cli {

// How long day rows are kept unless `watch --keep-days` says otherwise.
inline constexpr int kDefaultKeepDays = recorder::kDefaultKeepDays;

// The value of `--keep-days`: a whole number of days greater than 0. Errors (one line, naming
// the flag; ErrorCode::kInvalidArgument): "... not a whole number of days", "... must be
// greater than 0".
Result<int> ParseKeepDays(const std::string& text);
// The value of `--keep-hours`, likewise ("... not a whole number of hours").
Result<int> ParseKeepHours(const std::string& text);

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

// Writes to `say` the line of the losses the recorder's last cycle stored (store::LossLine,
// with its line end), when it stored any.
void SayCycleLosses(const recorder::Recorder& rec,
                    const std::function<void(std::string_view)>& say);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_WATCH_H_
