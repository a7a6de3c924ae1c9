#include "fleet/push_loop.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "fleet/push.h"
#include "store/store.h"

namespace vantrel::fleet {

// Shared with the thread, so that a thread left behind at the end still owns what it uses.
struct PushLoop::State {
  std::string db_path;
  Target target;
  Host host;
  std::chrono::nanoseconds every;
  Say say;
  StopCondition stop;
  StopCondition finished;
};

namespace {

// One push of what is pending; `last` when the service is stopping.
void PushOnce(PushLoop::State& s, std::unique_ptr<store::Store>& store, ClickHouse& server,
              bool& failing, bool last) {
  if (!store) {
    auto opened = store::Store::Open(s.db_path);
    if (!opened) {
      s.say(fmt::format("push: {}\n", opened.error().Message()));
      return;
    }
    store = std::move(*opened);
  }
  const auto pushed = Push(*store, server, PushOptions{.host = s.host});
  if (pushed) {
    for (const std::string& line : pushed->skipped.Lines()) s.say("push: " + line + "\n");
  }
  if (!pushed) {
    s.say(last ? fmt::format("push: {}; the rows stay pending for the next push\n",
                             pushed.error().Message())
               : fmt::format("push: {}; the rows stay pending, retrying in {}\n",
                             pushed.error().Message(), FormatDuration(s.every)));
    failing = true;
  } else if (failing) {
    s.say(fmt::format("push: {} reachable again, {} usage row(s) sent\n", s.target.Display(),
                      pushed->usage_rows));
    failing = false;
  }
}

void Loop(const std::shared_ptr<PushLoop::State>& s) {
  std::unique_ptr<store::Store> store;
  ClickHouse server(s->target);
  bool failing = false;
  while (!s->stop.WaitFor(s->every)) PushOnce(*s, store, server, failing, false);
  // What the service's last cycle stored goes too, within the owner's grace.
  PushOnce(*s, store, server, failing, true);
  s->finished.Stop();
}

}  // namespace

PushLoop::PushLoop(std::string db_path, Target target, Host host, std::chrono::nanoseconds every,
                   Say say)
    : state_(std::make_shared<State>()) {
  state_->db_path = std::move(db_path);
  state_->target = std::move(target);
  state_->host = std::move(host);
  state_->every = every;
  state_->say = std::move(say);
  thread_ = std::thread([s = state_] { Loop(s); });
}

PushLoop::~PushLoop() {
  state_->stop.Stop();
  if (state_->finished.WaitFor(kGrace)) {
    thread_.join();
  } else {
    thread_.detach();  // a push stuck on the network; it owns its share of the state
  }
}

}  // namespace vantrel::fleet
