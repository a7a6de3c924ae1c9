// The seam between the commands and packet capture: a Capturer runs until told to stop and
// hands what it learns to a Sink.
#ifndef VANTREL_COLLECTOR_CAPTURER_H_
#define VANTREL_COLLECTOR_CAPTURER_H_

#include "base/error.h"
#include "base/stop.h"
#include "model/model.h"

namespace vantrel::collector {

// What a capture lost (model/model.h), here as the sink hears it.
using CaptureLosses = model::CaptureLosses;

// Receives the observations of one capture run. Every call comes from the capture thread, one
// at a time; an implementation shared with other threads guards itself.
class Sink {
 public:
  virtual ~Sink() = default;
  // One DNS answer, delivered as soon as its packet is processed.
  virtual void OnDNS(const model::DNSAnswer& answer) = 0;
  // One finished flow, delivered when the flow table lets it go.
  virtual void OnFlow(const model::Flow& flow) = 0;
  // The run's losses so far, whenever the capturer learns that they grew (and may be called
  // with unchanged figures); each call's figures are at least the last call's. A capturer
  // that cannot lose anything (a replay) never calls it.
  virtual void OnLosses(const CaptureLosses& since_start) { (void)since_start; }
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Captures until `stop` fires (a replay also ends at the end of its file), calling `sink` on
  // the way, and emits every flow still open before it returns. An error means the capture
  // could not start, or, for a replay, that the file turned out to be malformed; flows seen
  // before that have been emitted.
  [[nodiscard]] virtual Status Run(StopCondition& stop, Sink& sink) = 0;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CAPTURER_H_
