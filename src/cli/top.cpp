// `vantrel top`: who uses the network now. The capture's live counts (collector/live_counts.h)
// are read every second, on a thread of their own, into the rate model
// (collector/live_rates.h); on a terminal, a full-screen view redrawn from it with keys to sort,
// filter and quit; elsewhere, tab-separated lines every second. Nothing is written to the
// database: the command runs a capture of its own (on Linux the kernel capture programs, attached
// beside a running watch's, or libpcap where they cannot load; PKTAP on macOS) and keeps what
// it learns only in memory.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/stop.h"
#include "cli/command.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "cli/top_view.h"
#include "collector/capture_engine.h"
#include "collector/live.h"
#include "collector/live_rates.h"
#include "identity/resolver.h"
#include "model/model.h"
#include "recorder/recorder.h"

namespace vantrel::cli {
namespace {

using collector::LiveConnection;
using collector::LiveSnapshot;
using collector::RateOrder;

struct TopFlags {
  std::string sort = "rate";
  std::string filter;
};

// How long the capture may take to start (its programs loaded and checked).
constexpr std::chrono::seconds kStartLimit{30};
// The names of processes remembered; past it, the memory starts over.
constexpr std::size_t kMaxNames = 4096;

// Receives what the capture emits for the database, and drops it: top keeps no record.
class Discard final : public collector::Sink {
 public:
  void OnDNS(const model::DNSAnswer&) override {}
  void OnFlow(const model::Flow&) override {}
};

// The application names of connections' owners, as the inventory names them. A PID seen
// again under another process's name (reused) starts the memory over, since the resolver
// keeps its first answer for a PID.
class AppNames {
 public:
  std::string Of(const LiveConnection& c) {
    if (c.pid == 0) return c.process_name;
    auto key = std::make_tuple(c.pid, c.process_name, c.exe_path);
    if (const auto it = names_.find(key); it != names_.end()) return it->second;
    if (resolver_ == nullptr || names_.size() >= kMaxNames || pids_.contains(c.pid)) {
      resolver_ = recorder::LiveResolvers()();
      names_.clear();
      pids_.clear();
    }
    const identity::Resolved resolved =
        resolver_->Resolve(c.pid, c.process_name, c.exe_path, c.cgroup);
    std::string name = resolved.app.name.empty() ? c.process_name : resolved.app.name;
    pids_.insert(c.pid);
    names_.emplace(std::move(key), name);
    return name;
  }

 private:
  std::unique_ptr<identity::Resolver> resolver_;
  std::map<std::tuple<std::int32_t, std::string, std::string>, std::string> names_;
  std::set<std::int32_t> pids_;
};

// What the capture thread hands to the view's: the latest snapshot, whether it has started
// or ended, and a pipe written to wake the view.
class Handover {
 public:
  static Result<std::unique_ptr<Handover>> Create() {
    int fds[2];
    if (OpenPipe(fds, /*nonblocking=*/true) != 0) return Fail(Error::FromErrno(errno, "pipe"));
    auto h = std::unique_ptr<Handover>(new Handover());
    h->read_.Reset(fds[0]);
    h->write_.Reset(fds[1]);
    return h;
  }

  int Fd() const { return read_.Get(); }

  void Put(const LiveSnapshot& snapshot) {
    {
      const std::lock_guard lock(mu_);
      latest_ = snapshot;
    }
    Wake();
  }
  void Started() {
    {
      const std::lock_guard lock(mu_);
      started_ = true;
    }
    Wake();
  }
  void Ended(Status status) {
    {
      const std::lock_guard lock(mu_);
      ended_ = std::move(status);
    }
    Wake();
  }

  struct Taken {
    std::optional<LiveSnapshot> snapshot;
    bool started = false;
    std::optional<Status> ended;
  };
  // Empties the pipe and takes what has come.
  Taken Take() {
    char buffer[64];
    while (::read(read_.Get(), buffer, sizeof(buffer)) > 0) {
    }
    const std::lock_guard lock(mu_);
    Taken t;
    t.snapshot = std::exchange(latest_, std::nullopt);
    t.started = started_;
    t.ended = ended_;
    return t;
  }

 private:
  Handover() = default;
  // A full pipe already wakes the reader: the byte may be dropped.
  void Wake() { [[maybe_unused]] const ssize_t n = ::write(write_.Get(), "x", 1); }

  UniqueFd read_;
  UniqueFd write_;
  std::mutex mu_;
  std::optional<LiveSnapshot> latest_;
  bool started_ = false;
  std::optional<Status> ended_;
};

// Waits for readable descriptors among `fds` (and the stop condition's), up to `wait`.
void WaitFor(std::vector<pollfd>& fds, const StopCondition& stop, std::chrono::milliseconds wait) {
  for (pollfd& p : fds) p.revents = 0;
  fds.push_back({stop.Fd(), POLLIN, 0});
  ::poll(fds.data(), static_cast<nfds_t>(stop.Fd() >= 0 ? fds.size() : fds.size() - 1),
         static_cast<int>(wait.count()));
  fds.pop_back();
}

RateOrder OrderOf(std::string_view sort) {
  if (sort == "connections") return RateOrder::kConnections;
  if (sort == "name") return RateOrder::kName;
  return RateOrder::kRate;
}

// The full-screen view until `q` or a stop; returns how the capture ended, if it did.
std::optional<Status> RunScreen(Handover& handover, StopCondition& stop,
                                collector::LiveRates& rates, TopView view,
                                const TerminalScreen& screen) {
  std::vector<collector::AppRate> shown;
  const auto draw = [&] {
    const TerminalSize size = screen.Size();
    screen.Write(view.Frame(rates.Rows(view.Order(), view.Filter()), size.width, size.height));
  };
  draw();
  std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {handover.Fd(), POLLIN, 0}};
  while (!stop.Stopped()) {
    // The wait is bounded so that a resized window is redrawn within a second.
    WaitFor(fds, stop, std::chrono::seconds(1));
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return std::nullopt;
    if ((fds[0].revents & POLLIN) != 0) {
      char keys[64];
      const ssize_t n = ::read(STDIN_FILENO, keys, sizeof(keys));
      if (n == 0) return std::nullopt;  // the terminal went away
      bool changed = false;
      for (ssize_t i = 0; i < n; ++i) {
        const TopView::Key key = view.Press(keys[i]);
        if (key == TopView::Key::kQuit) return std::nullopt;
        changed = changed || key == TopView::Key::kChanged;
      }
      if (changed) draw();
    }
    Handover::Taken taken = handover.Take();
    if (taken.snapshot) rates.Update(*taken.snapshot);
    if (taken.ended) return taken.ended;
    draw();
  }
  return std::nullopt;
}

// One block of lines a second until a stop or a failed write.
std::optional<Status> RunPlain(Handover& handover, StopCondition& stop,
                               collector::LiveRates& rates, RateOrder order,
                               const std::string& filter, std::ostream& out) {
  out << PlainHead() << '\n';
  out.flush();
  std::vector<pollfd> fds = {{handover.Fd(), POLLIN, 0}};
  while (!stop.Stopped() && out) {
    WaitFor(fds, stop, std::chrono::seconds(1));
    Handover::Taken taken = handover.Take();
    if (taken.snapshot) {
      rates.Update(*taken.snapshot);
      for (const std::string& line :
           PlainLines(rates.Rows(order, filter), std::chrono::system_clock::now())) {
        out << line << '\n';
      }
      out.flush();
    }
    if (taken.ended) return taken.ended;
  }
  return std::nullopt;
}

Status RunTop(Globals& g, const TopFlags& flags) {
  if (::geteuid() != 0) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "top requires root to count each connection's traffic \u2014 "
                          "re-run with sudo"));
  }
  const std::unique_ptr<Handover> handover = TRY(Handover::Create());
  StopCondition stop;
  const StopOnSignals signals(stop);

  collector::EngineOptions options;
  options.tick = std::chrono::seconds(1);
  options.live = [h = handover.get()](const LiveSnapshot& s) { h->Put(s); };
  options.started = [h = handover.get()] { h->Started(); };
  std::unique_ptr<collector::Capturer> capturer = collector::NewCapturer(options);
  Discard discard;
  // Declared last, so that it is stopped and joined before everything it uses goes.
  std::jthread capture([&] {
    Status ran = capturer->Run(stop, discard);
    handover->Ended(std::move(ran));
  });
  struct StopFirst {
    StopCondition& stop;
    std::jthread& thread;
    ~StopFirst() {
      stop.Stop();
      if (thread.joinable()) thread.join();
    }
  } stop_first{stop, capture};

  // The screen is taken only once the capture runs, so that one that cannot start says so
  // on an ordinary terminal.
  std::vector<pollfd> fds = {{handover->Fd(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const Handover::Taken taken = handover->Take();
    if (taken.ended) return *taken.ended;
    if (taken.started) break;
    if (stop.Stopped()) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(MakeError(ErrorCode::kTimeout, "the capture did not start within {}s",
                            kStartLimit.count()));
    }
    WaitFor(fds, stop, std::chrono::milliseconds(200));
  }

  AppNames names;
  collector::LiveRates rates([&names](const LiveConnection& c) { return names.Of(c); });
  const RateOrder order = OrderOf(flags.sort);
  const bool interactive = g.out == &std::cout && ::isatty(STDOUT_FILENO) == 1 &&
                           ::isatty(STDIN_FILENO) == 1;
  std::optional<Status> ended;
  if (interactive) {
    const TerminalScreen screen = TRY(TerminalScreen::Open(STDIN_FILENO, STDOUT_FILENO));
    ended = RunScreen(*handover, stop, rates, TopView(order, flags.filter), screen);
  } else {
    ended = RunPlain(*handover, stop, rates, order, flags.filter, *g.out);
  }
  if (ended) return *ended;
  return Ok();
}

}  // namespace

Command NewTopCmd(CLI::App& root, Globals& g) {
  CLI::App* cmd = root.add_subcommand(
      "top", "Show which applications use the network now, refreshed every second (root)");
  cmd->footer(
      "Keys: r, c, n sort by rate, connections, name; / filters by name (Enter keeps the "
      "filter, Escape drops it); q quits. When standard output is not a terminal, writes one "
      "tab-separated line per application every second. Nothing is written to the database.");
  auto flags = std::make_shared<TopFlags>();
  cmd->add_option("--sort", flags->sort, "the first order: rate, connections or name")
      ->check(CLI::IsMember({"rate", "connections", "name"}))
      ->capture_default_str();
  cmd->add_option("--filter", flags->filter, "show only applications whose name contains TEXT");
  AddDbFlag(*cmd, g);
  return {cmd, [&g, flags] { return RunTop(g, *flags); }};
}

}  // namespace vantrel::cli
