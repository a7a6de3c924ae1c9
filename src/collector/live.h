// The live capturer of this platform: PKTAP on macOS, the "any" device with socket-owner
// attribution on Linux. Needs root; a capturer that cannot open its device returns the error
// from Run, before calling the sink.
#ifndef VANTREL_COLLECTOR_LIVE_H_
#define VANTREL_COLLECTOR_LIVE_H_

#include <memory>

#include "collector/capture_engine.h"
#include "collector/capturer.h"

namespace vantrel::collector {

std::unique_ptr<Capturer> NewCapturer(EngineOptions options = {});

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_LIVE_H_
