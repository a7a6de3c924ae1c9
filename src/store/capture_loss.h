// The spans of capture in which the capturer lost what it should have seen (capture_loss):
// written by the recorder with the batch of the span, read back by the report and the
// dashboard, which say that the counts of such a span are incomplete. The one text that says
// so is LossLine.
#ifndef VANTREL_STORE_CAPTURE_LOSS_H_
#define VANTREL_STORE_CAPTURE_LOSS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::store {

// One span of capture with losses, between two timestamp texts (FormatTimestamp).
struct CaptureLoss {
  std::string started_at{};
  std::string ended_at{};
  model::CaptureLosses lost{};
  std::string host{};  // the collector host; none when empty
};

// The spans of capture with losses that overlap a window, taken together.
struct LossSummary {
  std::int64_t spans = 0;  // 0: the window's counts are complete
  std::string started_at{};  // the earliest start of those spans
  std::string ended_at{};    // the latest end
  model::CaptureLosses lost{};
};

// What was lost, as a phrase: "5 packet(s) dropped by libpcap, 2 kernel event(s) (ring buffer
// full)", the figures that are not 0 in this order: libpcap, ring buffer, connection map,
// socket map. Empty when nothing was lost.
std::string DescribeLosses(const model::CaptureLosses& lost);

// The line that tells a person that counts are incomplete: "capture lost <DescribeLosses>
// between <from> and <to>: counts are incomplete". Empty when nothing was lost.
std::string LossLine(const model::CaptureLosses& lost, std::string_view from, std::string_view to);
// The same for the spans of a summary.
std::string LossLine(const LossSummary& summary);

// Reads the spans with losses that end at or after `from` and begin at or before `to` (each
// a timestamp text; empty: no bound). Errors are the database error unchanged.
Result<LossSummary> ReadCaptureLosses(Store& store, std::string_view from = {},
                                      std::string_view to = {});
// The statement ReadCaptureLosses runs (?1 from, ?2 to): for tests of its plan.
std::string_view CaptureLossSql();

}  // namespace vantrel::store

#endif  // VANTREL_STORE_CAPTURE_LOSS_H_
