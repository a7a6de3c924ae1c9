// Ctrl-C and the terminate signal as a stop condition, for the commands that run until told
// to stop.
#ifndef VANTREL_CLI_STOP_SIGNALS_H_
#define VANTREL_CLI_STOP_SIGNALS_H_

#include <signal.h>

#include "base/stop.h"

namespace vantrel::cli {

// While alive, SIGINT and SIGTERM fire `stop` instead of ending the process; destruction puts
// the previous handlers back. One at a time per process; `stop` must outlive it.
class StopOnSignals {
 public:
  explicit StopOnSignals(StopCondition& stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_STOP_SIGNALS_H_
