// `vantrel watch`: the long-running collector. A capture thread (as root) hands what it sees to
// the recorder, which buffers it; the command's own thread runs one recorder cycle at once and
// one per interval, and a last one when stopped and the capture thread has ended.
#include "cli/watch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>

#include "base/duration.h"
#include "base/stop.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/fleet.h"
#include "cli/root.h"
#include "cli/stop_signals.h"
#include "collector/live.h"
#include "collector/savefile.h"
#include "fleet/push_loop.h"
#include "recorder/batch.h"
#include "recorder/capture_thread.h"
#include "recorder/recorder.h"
#include "report/export.h"
#include "report/identity_text.h"
#include "store/capture_loss.h"

namespace vantrel::cli {
namespace {

constexpr const char* kShort =
    "Run continuously: capture domains + snapshot connections into the database";
constexpr const char* kLong =
    "watch is the long-running collector. As root it sniffs DNS/SNI (and QUIC, HTTP Host)\n"
    "for domains; it always takes periodic connection-table snapshots. Observations are\n"
    "rolled up into the per-app summary and its per-day and per-hour activity on each interval;\n"
    "day rows older than --keep-days and hour rows older than --keep-hours are pruned, the\n"
    "summary is kept. Stop with Ctrl-C.";

struct WatchFlags {
  std::string interval = "5s";
  bool keep_raw = false;
  std::string keep_days = std::to_string(kDefaultKeepDays);
  std::string keep_hours = std::to_string(store::kDefaultKeepHours);
  bool once = false;
  std::string pcap;
  FleetTargetFlags push;
  std::string push_every = "5m";
  std::string host_id;
  std::string host_name;
  std::string notify;  // empty when not given
};

// Serialises the lines that the cycle loop and the capture thread write to standard error.
struct ErrLines {
  explicit ErrLines(std::ostream* to) : err(to) {}

  std::mutex mu;
  std::ostream* err;

  void Say(std::string_view line) {
    const std::lock_guard lock(mu);
    *err << line;
    err->flush();
  }
};

Status Run(Globals& g, const WatchFlags& f) {
  const Duration interval = TRY_WRAP(ParseDuration(f.interval),
                                     "invalid argument {} for \"--interval\" flag", Quote(f.interval));
  // A single cycle has no interval; a loop needs one that moves time forward.
  if (!f.once && interval <= Duration::zero()) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "invalid argument {} for \"--interval\" flag: must be greater than 0",
                          Quote(f.interval)));
  }
  const recorder::Pruning prune{.raw_rows = !f.keep_raw,
                                .keep_days = TRY(ParseKeepDays(f.keep_days)),
                                .keep_hours = TRY(ParseKeepHours(f.keep_hours))};
  // The fleet settings are checked before anything starts, so a wrong one fails at once.
  std::optional<fleet::Target> push_target;
  fleet::Host push_host;
  Duration push_every{};
  if (!f.push.url.empty()) {
    push_every = TRY_WRAP(ParseDuration(f.push_every), "invalid argument {} for \"--push-every\" flag",
                          Quote(f.push_every));
    if (push_every <= Duration::zero()) {
      return Fail(MakeError(ErrorCode::kInvalidArgument,
                            "invalid argument {} for \"--push-every\" flag: must be greater than 0",
                            Quote(f.push_every)));
    }
    push_target = TRY(FleetTarget(f.push));
    push_host = TRY(FleetHost(f.host_id, f.host_name));
  }
  const NotifyMode notify = f.notify.empty() ? NotifyMode::kOff : TRY(ParseNotify(f.notify));
  const std::unique_ptr<store::Store> store = TRY(OpenStore(g.db));
  // A replay (a recording, or a pipe that a generator feeds) needs no rights, and its process
  // IDs mean nothing here: identity comes from the recorded names alone, and its rows carry
  // the times of its packets.
  const bool replay = !f.pcap.empty();
  recorder::Recorder rec(
      *store, {.new_resolver = replay ? recorder::OfflineResolvers() : recorder::LiveResolvers(),
               .host = recorder::LocalHostName(),
               .seen_time = replay ? store::SeenTime::kObserved : store::SeenTime::kBatch});
  // A replay's data is the recording's alone: this machine's connection table is no part of it.
  const recorder::SnapshotSource snapshots =
      replay ? recorder::SnapshotSource([] { return Result<std::vector<model::Connection>>(); })
             : recorder::LiveSnapshots();
  if (f.once) {
    const Status cycle = rec.Cycle(snapshots, prune);
    AnnounceNewPairs(*store, notify, [&g](std::string_view line) { *g.err << line << std::flush; });
    return cycle;
  }

  ErrLines lines(g.err);
  const auto say = [&lines](std::string_view line) { lines.Say(line); };
  StopCondition stop;
  const StopOnSignals signals(stop);
  collector::EngineOptions options;
  // A replay is announced once its file has opened, and only to a person watching a terminal.
  if (replay && g.err == &std::cerr && ::isatty(STDERR_FILENO) == 1) {
    options.started = [&lines, path = f.pcap] {
      lines.Say(fmt::format("capture: replaying {}\n", Quote(path)));
    };
  }
  const std::unique_ptr<collector::Capturer> capturer =
      replay ? collector::NewReplayCapturer(f.pcap, std::move(options)) : collector::NewCapturer();

  std::optional<recorder::CaptureThread> capture;
  if (replay || ::geteuid() == 0) {
    capture.emplace(*capturer, stop, rec, [&lines, &stop, replay](Status s) {
      // A replay ends with its file (or its pipe's writer): the watch then stores what it
      // read and ends too.
      if (replay) stop.Stop();
      if (s) return;
      // What a recording held before a damaged record is already with the recorder, and the
      // next cycle stores it.
      const std::string& message = s.error().Message();
      lines.Say(s.error().Code() == ErrorCode::kPartial
                    ? fmt::format("capture: {}; storing what was read\n", message)
                    : fmt::format("capture stopped: {}\n", message));
    });
    if (!replay) lines.Say("capture: ON (domains via DNS/SNI)\n");
  } else {
    lines.Say("capture: OFF (needs root) \u2014 connection snapshots only, no domains\n");
  }
  lines.Say(fmt::format("watching every {} (Ctrl-C to stop)\u2026\n", FormatDuration(interval)));
  std::optional<fleet::PushLoop> pusher;
  if (push_target) {
    lines.Say(fmt::format("push: to {} every {}\n", push_target->Display(),
                          FormatDuration(push_every)));
    pusher.emplace(store->Path(), *push_target, push_host, push_every, say);
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + interval;
  while (true) {
    if (Status s = rec.Cycle(snapshots, prune); !s) {
      lines.Say(fmt::format("tick error: {}\n", s.error().Message()));
    }
    SayCycleLosses(rec, say);
    AnnounceNewPairs(*store, notify, say);
    const Clock::time_point now = Clock::now();
    if (now >= next) {
      // Ticks that fell due during a long cycle are not queued: they make one cycle, now, and
      // the rhythm goes on from the start.
      next += ((now - next) / interval + 1) * interval;
      if (stop.Stopped()) break;
      continue;
    }
    if (stop.WaitFor(next - now)) break;
    next += interval;
  }

  // The capturer hands over every flow it still holds when it stops; the last cycle runs once
  // it has (every capturer ends soon after its stop), so flows open at the stop reach the
  // database. What that cycle cannot store is said in its error, and watch fails with it.
  if (capture) capture->Join();
  const Status last = rec.LastCycle(snapshots, prune);
  SayCycleLosses(rec, say);
  AnnounceNewPairs(*store, notify, say);
  pusher.reset();
  lines.Say("\nstopped.\n");
  return last;
}

// What tells the pair's application from another of its name, after " \u2014 ": where its
// executable comes from, its units, its container; empty when none of them is known.
std::string NoticeFacts(const store::NewPair& pair) {
  const store::AppFacts& f = pair.facts;
  std::vector<std::string> parts;
  if (std::string hint = report::PackageHint(pair.app, f.executables, f.package, f.package_checked);
      !hint.empty()) {
    parts.push_back(std::move(hint));
  }
  if (!f.units.empty()) {
    parts.push_back(fmt::format("{} {}", report::UnitsLabel(f.units), report::JoinComma(f.units)));
  }
  if (!f.container.empty()) parts.push_back("container " + report::ContainerText(f.container));
  if (parts.empty()) return {};
  return " \u2014 " + EscapeForTerminal(report::JoinComma(parts));
}

}  // namespace

namespace {

// The value of a --keep-UNITS flag: a whole number of `units` greater than 0.
Result<int> ParseKeepCount(const std::string& text, std::string_view flag,
                           std::string_view units) {
  int count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  const bool whole = end == text.data() + text.size();
  if (whole && ec == std::errc::result_out_of_range && !text.starts_with('-')) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "invalid argument {} for \"{}\" flag: too large",
                          Quote(text), flag));
  }
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "invalid argument {} for \"{}\" flag: not a whole number of {}",
                          Quote(text), flag, units));
  }
  if (ec != std::errc() || count <= 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "invalid argument {} for \"{}\" flag: must be greater than 0", Quote(text),
                          flag));
  }
  return count;
}

}  // namespace

Result<int> ParseKeepDays(const std::string& text) {
  return ParseKeepCount(text, "--keep-days", "days");
}

Result<int> ParseKeepHours(const std::string& text) {
  return ParseKeepCount(text, "--keep-hours", "hours");
}

Result<NotifyMode> ParseNotify(const std::string& text) {
  if (text == "new") return NotifyMode::kNew;
  if (text == "all") return NotifyMode::kAll;
  return Fail(MakeError(ErrorCode::kInvalidArgument,
                        "invalid argument {} for \"--notify\" flag: want --notify or --notify=all",
                        Quote(text)));
}

std::string NoticeLine(const store::NewPair& pair) {
  const std::string ip = EscapeForTerminal(pair.ip);
  return fmt::format("new destination: {} \u2192 {} ({}, {}:{}/{}){}\n",
                     EscapeForTerminal(pair.app), EscapeForTerminal(pair.target),
                     model::AttributionLabel(pair.attribution),
                     ip.find(':') == std::string::npos ? ip : "[" + ip + "]", pair.port,
                     EscapeForTerminal(pair.protocol), NoticeFacts(pair));
}

void SayCycleLosses(const recorder::Recorder& rec,
                    const std::function<void(std::string_view)>& say) {
  const store::CaptureLoss& loss = rec.LastCycleLoss();
  if (loss.lost.Total() == 0) return;
  say(store::LossLine(loss.lost, loss.started_at, loss.ended_at) + "\n");
}

void AnnounceNewPairs(store::Store& store, NotifyMode mode,
                      const std::function<void(std::string_view)>& say) {
  if (mode == NotifyMode::kOff) return;
  auto pairs = store::TakeNewPairs(store, mode == NotifyMode::kAll);
  if (!pairs) {
    say(fmt::format("notice error: {}\n", pairs.error().Message()));
    return;
  }
  for (const store::NewPair& pair : *pairs) say(NoticeLine(pair));
}

Command NewWatchCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("watch", kShort);
  cmd->footer(kLong);
  auto flags = std::make_shared<WatchFlags>();
  cmd->add_option("--interval", flags->interval, "snapshot + rollup interval")
      ->option_text("DURATION")
      ->default_str("5s");
  cmd->add_flag("--keep-raw", flags->keep_raw,
                "keep raw flow rows after rollup (default: prune to bound the DB)");
  cmd->add_option("--keep-days", flags->keep_days,
                  "keep the per-day activity rows of this many days (usage totals are kept for good)")
      ->option_text("N")
      ->default_str(std::to_string(kDefaultKeepDays));
  cmd->add_option("--keep-hours", flags->keep_hours,
                  "keep the per-hour traffic rows of this many hours (the current one counted)")
      ->option_text("N")
      ->default_str(std::to_string(store::kDefaultKeepHours));
  cmd->add_flag("--once", flags->once, "do a single collection cycle and exit (cron-friendly)");
  CLI::Option* notify =
      cmd->add_option("--notify", flags->notify,
                      "print a line on stderr for each app and registrable domain seen for the "
                      "first time (after a silent first cycle on a database; =all: from the start)")
          ->expected(0, 1)
          ->option_text("[=all]");
  cmd->add_option("--pcap", flags->pcap,
                  "replay this pcap/pcapng file or pipe instead of capturing live (no root needed)")
      ->option_text("FILE");
  AddFleetTargetFlags(*cmd, flags->push, "--push");
  cmd->add_option("--push-every", flags->push_every, "how often --push sends what changed")
      ->option_text("DURATION")
      ->default_str("5m");
  cmd->add_option("--host-id", flags->host_id, "this host's id in the fleet (default: the machine id)")
      ->option_text("ID");
  cmd->add_option("--host-name", flags->host_name, "this host's name in the fleet (default: its host name)")
      ->option_text("NAME");
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags, notify]() {
            // Given without a value, the flag asks for the notices after the silent first cycle.
            if (notify->count() > 0 && flags->notify.empty()) flags->notify = "new";
            return Run(globals, *flags);
          }};
}

}  // namespace vantrel::cli
