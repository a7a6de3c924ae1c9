#include "fleet/push_loop.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "base/duration.h"
#include "fleet/push.h"
#include "store/store.h"

namespace vantrel::fleet {

// What the owner and the loop's thread share.
struct PushLoop::State {
  std::string db_path;
  Target target;
  Host host;
  std::chrono::nanoseconds every;
  Say say;
  StopCondition stop;
  // When a request to the server is given up (steady clock, nanoseconds): never until the
  // owner stops the loop.
  std::atomic<std::int64_t> give_up_at{INT64_MAX};
  // The loop's thread has said kOldTablesNote; it says it once.
  bool told_old_tables = false;
};

namespace {

// One push of what is pending; `last` when the service is stopping.
void PushOnce(PushLoop::State& s, std::unique_ptr<store::Store>& store, Server& server,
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
    if (pushed->old_tables && !s.told_old_tables) {
      s.say(fmt::format("push: {}\n", kOldTablesNote));
      s.told_old_tables = true;
    }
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
  server.SetAbort([&s] {
    return std::chrono::steady_clock::now().time_since_epoch().count() >=
           s->give_up_at.load(std::memory_order_acquire);
  });
  bool failing = false;
  while (!s->stop.WaitFor(s->every)) PushOnce(*s, store, server, failing, false);
  // What the service's last cycle stored goes too, within the owner's grace.
  PushOnce(*s, store, server, failing, true);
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
  // libcurl asks whether to give up at least once a second, so a request is given up that
  // much before the grace ends, and the thread has ended when it does.
  const auto give_up = std::chrono::steady_clock::now() + kGrace - std::chrono::seconds(1);
  state_->give_up_at.store(give_up.time_since_epoch().count(), std::memory_order_release);
  state_->stop.Stop();
  thread_.join();
}

}  // namespace vantrel::fleet
