// The service's pushes: one every interval on a thread of their own, so that a slow or absent
// server never holds up collection. A push that fails leaves its rows pending, and the next
// interval sends them with whatever changed meanwhile; memory stays one batch.
#ifndef VANTREL_FLEET_PUSH_LOOP_H_
#define VANTREL_FLEET_PUSH_LOOP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/stop.h"
#include "fleet/clickhouse.h"
#include "fleet/host.h"

namespace vantrel::fleet {

class PushLoop {
 public:
  using Say = std::function<void(std::string_view line)>;

  // Starts pushing the database at `db_path` to `target` every `every`, the first time one
  // interval from now. Lines about failures (and the first success after one) go to `say`.
  PushLoop(std::string db_path, Target target, Host host, std::chrono::nanoseconds every, Say say);
  // Stops the loop after one last push of what is pending (the service's last cycle); that
  // push, or one under way, is given `kGrace` to end, and then its request to the server is
  // given up (the rows stay pending). Returns when the loop's thread has ended.
  ~PushLoop();
  PushLoop(const PushLoop&) = delete;
  PushLoop& operator=(const PushLoop&) = delete;

  static constexpr std::chrono::seconds kGrace{3};

  // What the loop's thread shares with its owner.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_PUSH_LOOP_H_
