// `vantrel capture`: one timed packet capture (or the replay of a capture file), written to
// the database in one batch once the capture has stopped, then what it stored.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/stop.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/root.h"
#include "cli/stop_signals.h"
#include "cli/table_layout.h"
#include "collector/live.h"
#include "collector/savefile.h"
#include "recorder/batch.h"
#include "recorder/recorder.h"
#include "report/table.h"
#include "store/capture_loss.h"
#include "store/changes.h"
#include "store/inventory.h"
#include "store/query.h"

namespace vantrel::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShort =
    "Capture packets to recover domains, then print what was stored (root, or --pcap to replay)";
constexpr const char* kLong =
    "capture sniffs DNS answers, TLS SNI, QUIC Initial server names and HTTP Host headers\n"
    "(the pktap interface on macOS, the \"any\" device with socket owners on Linux) to\n"
    "recover the domains apps contact, joins them to flows by IP + PID, and persists\n"
    "the result. Live capture requires root; --pcap replays a file without it.";

// The observations of one batch of a replay: large enough that a batch's fixed costs (its
// commit, its rollup's look at the marks) stay small beside its rows, small enough that the
// batches in flight hold a few tens of megabytes.
constexpr std::size_t kReplayBatch = 8192;

// How often the terminal status line is redrawn.
constexpr std::chrono::milliseconds kStatusPeriod{500};

struct CaptureFlags {
  std::string for_text = "30s";
  std::string pcap;
};

std::string Seconds(Clock::duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// The helper thread of one capture: fires `stop` when the time limit passes and, on a
// terminal, redraws a one-line status about twice a second. Joined and its line erased by
// finish().
class CaptureClock {
 public:
  CaptureClock(StopCondition& stop, Duration limit, const std::atomic<std::uint64_t>& packets,
               const recorder::Recorder& counts, bool terminal)
      : stop_(stop),
        limit_(limit),
        packets_(packets),
        counts_(counts),
        terminal_(terminal),
        start_(Clock::now()) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~CaptureClock() { Finish(); }

  void Finish() {
    if (!thread_.joinable()) return;
    done_.Stop();
    thread_.join();
    if (drawn_) {
      std::cerr << "\r\x1b[K" << std::flush;
    }
  }

 private:
  void Loop() {
    const bool timed = limit_ > Duration::zero();
    const Clock::time_point deadline = start_ + limit_;
    while (true) {
      auto wait = Clock::duration(kStatusPeriod);
      if (timed && !stop_.Stopped()) wait = std::min(wait, deadline - Clock::now());
      if (done_.WaitFor(std::max(wait, Clock::duration::zero()))) return;
      const Clock::time_point now = Clock::now();
      if (timed && now >= deadline) stop_.Stop();
      if (terminal_) Draw(now);
    }
  }

  void Draw(Clock::time_point now) {
    drawn_ = true;
    std::string line = Seconds(now - start_) + " elapsed";
    if (stop_.Stopped()) {
      line += ", finishing";
    } else if (limit_ > Duration::zero()) {
      line += ", " + Seconds(start_ + limit_ - now + std::chrono::milliseconds(999)) + " left";
    }
    line += fmt::format(" \u00b7 {} packet(s) \u00b7 {} flow(s) \u00b7 {} DNS answer(s)",
                        packets_.load(std::memory_order_relaxed), counts_.FlowsArrived(),
                        counts_.AnswersArrived());
    if (const model::CaptureLosses lost = counts_.Losses(); lost.Total() > 0) {
      line += " \u00b7 lost " + store::DescribeLosses(lost);
    }
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
  }

  StopCondition& stop_;
  const Duration limit_;
  const std::atomic<std::uint64_t>& packets_;
  const recorder::Recorder& counts_;
  const bool terminal_;
  const Clock::time_point start_;
  StopCondition done_;
  bool drawn_ = false;  // written by the thread; read by finish() after the join
  std::thread thread_;
};

// The change mark of the newest rollup: the usage rows a later rollup writes carry a greater one.
Result<std::int64_t> NewestChange(store::Store& store) {
  store::ChangeSnapshot snapshot = TRY(store::ChangeSnapshot::Begin(store));
  return snapshot.NewestChange();
}

// What one capture stored: its applications with the destinations it wrote or added to, and
// how many other applications the database holds.
struct Captured {
  std::vector<store::AppRow> apps;
  std::int64_t other_apps = 0;
};

// The usage rows whose change mark is above `before` (those the rollups of this capture's
// batches changed; a watch service writing the same file meanwhile may add its own), each
// with its application as the inventory reads it.
Result<Captured> ReadCaptured(store::Store& store, std::int64_t before) {
  using Key = std::tuple<std::string, std::string, std::string, std::int64_t, std::string>;
  std::set<Key> keys;  // application name, domain, address, port, protocol
  std::set<std::string> names;
  {
    store::ChangeSnapshot snapshot = TRY(store::ChangeSnapshot::Begin(store));
    const std::int64_t upto = TRY(snapshot.NewestChange());
    if (upto > before) {
      TRY(snapshot.Usage(before, upto, [&](const store::ChangedDestination& d) -> Status {
        keys.emplace(d.app, d.domain, d.ip, d.port.value_or(-1), d.protocol);
        names.insert(d.app);
        return Ok();
      }));
    }
  }
  Captured captured;
  if (!keys.empty()) {
    store::Query query;
    query.filter.app_names.assign(names.begin(), names.end());
    for (store::AppRow& app : TRY(store::ReadApps(store, query))) {
      // The filter ignores case; another application whose name differs only in case stays out.
      if (!names.contains(app.name)) continue;
      std::erase_if(app.destinations, [&](const store::Destination& d) {
        return !keys.contains(Key(app.name, d.domain, d.ip, d.port, d.protocol));
      });
      if (!app.destinations.empty()) captured.apps.push_back(std::move(app));
    }
  }
  const store::Counts counts = TRY(store::ReadCounts(store));
  captured.other_apps = counts.apps - static_cast<std::int64_t>(captured.apps.size());
  return captured;
}

// The line under the capture's own table: the rest of the inventory and how to see it.
std::string OthersLine(const Globals& g, std::int64_t others) {
  if (others <= 0) return "No other applications in the inventory.";
  std::string command = "vantrel";
  if (!g.db.empty()) command += " --db " + Quote(g.db);
  return fmt::format("{} other application{} in the inventory: {} report", others,
                     others == 1 ? "" : "s", command);
}

Status Run(Globals& g, const CaptureFlags& f) {
  const Duration limit = TRY_WRAP(ParseDuration(f.for_text),
                                  "invalid argument {} for \"--for\" flag", Quote(f.for_text));
  const bool replay = !f.pcap.empty();
  // A replay reads what another machine (or this one, earlier) recorded: it needs no rights,
  // and its process IDs mean nothing here, so identity comes from the recorded names alone.
  collector::EngineOptions options;
  options.packets = std::make_shared<std::atomic<std::uint64_t>>(0);
  const bool terminal = g.err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  // Said once the file has opened, so that a file that cannot be read gives one line, and only
  // to a person watching a terminal.
  if (replay && terminal) {
    options.started = [&g, path = f.pcap] {
      *g.err << fmt::format("replaying {} (Ctrl-C to stop early)\u2026\n", Quote(path));
      g.err->flush();
    };
  }
  std::unique_ptr<collector::Capturer> capturer =
      replay ? collector::NewReplayCapturer(f.pcap, options) : collector::NewCapturer(options);
  if (!replay && ::geteuid() != 0) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "capture requires root for packet access \u2014 re-run with sudo"));
  }
  const std::unique_ptr<store::Store> store = TRY(OpenStore(g.db));
  // This capture's rows are those its rollups mark above the newest mark of now.
  const std::int64_t before = TRY(NewestChange(*store));
  StopCondition stop;
  // A recording's rows carry the times of its packets, not the time of the replay. A replay is
  // stored while it is read, in bounded batches on a thread of their own, so that reading the
  // file and writing the database take turns on two cores instead of one after the other; a
  // batch that fails ends the replay.
  recorder::Recorder rec(
      *store, {.new_resolver = replay ? recorder::OfflineResolvers() : recorder::LiveResolvers(),
               .host = recorder::LocalHostName(),
               .seen_time = replay ? store::SeenTime::kObserved : store::SeenTime::kBatch,
               .overlap_batch = replay ? kReplayBatch : 0,
               .on_store_failure = [&stop] { stop.Stop(); }});
  const StopOnSignals signals(stop);
  if (!replay) {
    *g.err << (limit.count() > 0 ? fmt::format("capturing for {} (Ctrl-C to stop early)\u2026\n",
                                               FormatDuration(limit))
                                 : std::string("capturing until Ctrl-C\u2026\n"));
    g.err->flush();
  }

  // A live capture is only buffered while it runs: the database is written once, in one short
  // batch after the capture stops, so other writers of the file (a watch service) keep
  // working meanwhile, and a process killed before the end leaves nothing behind. A replay
  // killed midway leaves the whole batches stored before the kill.
  Status ran;
  {
    CaptureClock clock(stop, replay ? Duration::zero() : limit, *options.packets, rec, terminal);
    ran = capturer->Run(stop, rec);
  }
  // A recording that ends in a damaged record is kept up to that record, as a packet tool
  // would list it; only a file with nothing readable fails.
  const bool partial = !ran && ran.error().Code() == ErrorCode::kPartial;
  if (!ran && !partial) return ran;

  // A live capture is stored whole or not at all: one that lost an observation, in the buffer
  // or at its write, fails and leaves the database as it was. A replay is stored in whole
  // batches up to the first that fails, which fails the command.
  recorder::Committed stored = TRY(rec.CommitAll());
  if (partial) {
    *g.err << fmt::format("vantrel: {}; stored what was read\n", ran.error().Message());
    g.err->flush();
  }
  TRY(std::move(stored.rollup));
  if (stored.loss.lost.Total() > 0) {
    *g.err << store::LossLine(stored.loss.lost, stored.loss.started_at, stored.loss.ended_at)
           << "\n";
    g.err->flush();
  }

  const Captured captured = TRY(ReadCaptured(*store, before));
  *g.out << fmt::format("Captured {} flow(s), {} DNS answer(s)", stored.flows, stored.answers);
  if (captured.apps.empty()) {
    *g.out << "; no destination stored.\n";
  } else {
    *g.out << "; what this capture stored:\n";
    report::TableOptions table = TableLayout(g.out_is_terminal, false);
    table.overview = report::OverviewOf(captured.apps, table.now);
    report::WriteTable(*g.out, captured.apps, table);
    *g.out << "\n";
  }
  *g.out << OthersLine(g, captured.other_apps) << "\n";
  g.out->flush();
  return Ok();
}

}  // namespace

Command NewCaptureCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("capture", kShort);
  cmd->footer(kLong);
  auto flags = std::make_shared<CaptureFlags>();
  cmd->add_option("--for", flags->for_text, "how long to capture (e.g. 30s, 5m); 0 = until Ctrl-C")
      ->option_text("DURATION")
      ->default_str("30s");
  cmd->add_option("--pcap", flags->pcap,
                  "replay this pcap/pcapng file instead of capturing live (no root needed)")
      ->option_text("FILE");
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags]() { return Run(globals, *flags); }};
}

}  // namespace vantrel::cli
