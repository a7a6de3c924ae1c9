// `vantrel run -- COMMAND`: COMMAND and everything it starts, in a cgroup of its own, with the
// traffic of that cgroup captured while it runs; then what it contacted, stored as a run, and
// optionally written as an allowlist or checked against one.
#include "store/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/root.h"
#include "cli/owners.h"
#include "cli/run_as.h"
#include "collector/cgroup_linux.h"
#include "collector/live.h"
#include "recorder/batch.h"
#include "recorder/capture_thread.h"
#include "recorder/recorder.h"
#include "report/allowlist.h"
#include "report/run_table.h"

namespace vantrel::cli {
namespace {

constexpr const char* kShort =
    "Run a command and list every destination its process tree contacts (root)";
constexpr const char* kLong =
    "run starts COMMAND in a cgroup of its own, as the user who invoked sudo, and captures\n"
    "the traffic of every process in it (children that outlive COMMAND included) until the\n"
    "cgroup is empty (or, with --no-wait, until COMMAND exits). The run is stored; \"vantrel\n"
    "report --runs\" lists runs and \"report --run last\" shows one again. vantrel exits with\n"
    "COMMAND's status, or 3 when --check found destinations outside the allowlist.";

// How long capture goes on after the last process has left, for packets still under way.
constexpr std::chrono::seconds kGrace{1};
// How long the capture may take to open before the command is given up.
constexpr std::chrono::seconds kOpenLimit{15};
// The exit status when --check finds destinations the allowlist does not hold.
constexpr int kCheckFailed = 3;
// How often the cgroup's processes are looked at while the command runs.
constexpr std::chrono::milliseconds kLookEvery{100};

struct RunFlags {
  bool no_wait = false;
  std::string allowlist_out;
  std::string format = "names";
  bool group_domains = false;
  std::string check;
  std::vector<std::string> command;
};

// ---- signals: SIGINT and SIGTERM go to the command ----------------------------------------
std::atomic<pid_t> relay_to{0};
std::atomic<int> relay_pipe{-1};

void OnRelayedSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // Ctrl-C at a terminal reaches the whole foreground process group, the command included:
  // only signals sent to vantrel alone are passed on.
  if (const pid_t child = relay_to.load(); child > 0 && info->si_code != SI_KERNEL) {
    ::kill(child, sig);
  }
  if (const int fd = relay_pipe.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// While alive, SIGINT and SIGTERM are passed to the process in relay_to and noted on a pipe.
class RelaySignals {
 public:
  RelaySignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.Reset(fds[0]);
      write_.Reset(fds[1]);
      relay_pipe.store(fds[1]);
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnRelayedSignal;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait returns EINTR
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~RelaySignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    relay_pipe.store(-1);
    relay_to.store(0);
  }
  RelaySignals(const RelaySignals&) = delete;
  RelaySignals& operator=(const RelaySignals&) = delete;

  int Fd() const { return read_.Get(); }
  // The signals noted since the last call.
  std::vector<int> Take() {
    std::vector<int> sigs;
    unsigned char buf[16];
    for (ssize_t n; (n = ::read(read_.Get(), buf, sizeof buf)) > 0;) {
      sigs.insert(sigs.end(), buf, buf + n);
    }
    return sigs;
  }

 private:
  UniqueFd read_, write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// ---- the command's process -------------------------------------------------------------------
struct StartFailure {
  int stage;  // 1 join the cgroup, 2 take the user's identity, 3 exec
  int error;
};

// Starts `argv` in the cgroup whose cgroup.procs is `procs_fd`, as `who` when given. Between
// fork and exec the child makes only async-signal-safe calls (the capture thread runs). Errors
// say which step failed in the child.
Result<pid_t> Start(const std::vector<std::string>& words, int procs_fd,
                    const std::optional<RunAs>& who) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const std::vector<gid_t> groups = who ? SupplementaryGroups(*who) : std::vector<gid_t>{};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "start command"));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours runs in the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    StartFailure failure{1, 0};
    if (::write(procs_fd, "0", 1) == 1) {
      failure.stage = 2;
      if (!who || (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(who->gid) == 0 &&
                   ::setuid(who->uid) == 0)) {
        failure.stage = 3;
        // The command gets standard input, output and error and nothing else of ours: not the
        // capture's packet socket, the cgroup folders or the database (the report pipe, too,
        // closes on exec).
        MarkCloseOnExecFrom(3);
        ::execvp(argv[0], argv.data());
      }
    }
    failure.error = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  const UniqueFd reader(report[0]);
  if (pid < 0) return Fail(Error::FromErrno(fork_error, "start command: fork"));
  StartFailure failure{};
  ssize_t n;
  do {
    n = ::read(reader.Get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // exec succeeded
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  static constexpr const char* kStage[] = {"", "join the run's cgroup",
                                           "switch to the invoking user", "execute"};
  return Fail(Error::FromErrno(
      failure.error, fmt::format("start {}: {}", Quote(words[0]), kStage[failure.stage])));
}

// Waits for the command to end and returns its status (128 + N for signal N), looking at the
// cgroup's processes as it goes, and at the command itself once it has exited but is not yet
// reaped. The process is no longer a target of relayed signals before it is reaped, so a
// signal never reaches a process that took its PID.
int WaitForExit(pid_t pid, collector::RunCgroup& cgroup) {
  // Readable once the process has exited (the descriptor is always close-on-exec); without
  // one (a kernel before 5.3), the loop wakes up on its own.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc != 0 && errno != EINTR) break;
    if (rc == 0 && info.si_pid == pid) break;
    cgroup.Look();
    pollfd fd{exited.Get(), POLLIN, 0};
    ::poll(&fd, exited.Valid() ? 1 : 0, static_cast<int>(kLookEvery.count()));
  }
  cgroup.Look();
  relay_to.store(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// ---- the run -------------------------------------------------------------------------------
// The command line as stored: each word as it is when plain, else quoted.
std::string CommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    const bool plain =
        !w.empty() && w.find_first_of(" \t\n\"'\\$`;&|<>()*?[]{}~#!") == std::string::npos;
    line += plain ? w : Quote(w);
  }
  return line;
}

Status Run(Globals& g, const RunFlags& f) {
  if (f.command.empty()) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "no command given (vantrel run [flags] -- COMMAND [ARGS...])"));
  }
  report::AllowlistOptions list_options;
  list_options.format = TRY(report::ParseAllowlistFormat(f.format));
  list_options.group_domains = f.group_domains;
  // Everything that can refuse the run does so before the command starts.
  if (::geteuid() != 0) {
    return Fail(
        MakeError(ErrorCode::kPermission,
                  "run requires root to capture and to make a cgroup \u2014 re-run with sudo"));
  }
  const std::optional<RunAs> who = TRY(
      RunAsFromSudo(std::getenv("SUDO_UID"), std::getenv("SUDO_GID"), std::getenv("SUDO_USER")));
  std::optional<report::Allowlist> allowed;
  // The files named for the run are the invoking user's business: opened with its rights.
  if (!f.check.empty() && who) {
    const UniqueFd fd = TRY(OpenAs(*who, f.check, report::kAllowlistOpenFlags));
    allowed = TRY(report::Allowlist::Read(fd.Get(), f.check));
  } else if (!f.check.empty()) {
    allowed = TRY(report::Allowlist::Load(f.check));
  }
  // From here a Ctrl-C is held until COMMAND runs, so that the cgroup is always removed; one
  // that comes before COMMAND has started ends the run without starting it.
  RelaySignals signals;
  collector::RunCgroup cgroup =
      TRY_WRAP(collector::RunCgroup::Create(fmt::format("vantrel-run-{}", ::getpid())),
               "run needs a cgroup v2 cgroup of its own");
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForRecording(g));
  recorder::Recorder rec(*store, {.host = recorder::LocalHostName()});

  collector::EngineOptions options;
  options.only_cgroup = cgroup.Id();
  StopCondition opened;
  std::atomic<bool> capturing{false};
  options.started = [&] {
    capturing.store(true);
    opened.Stop();
  };
  std::unique_ptr<collector::Capturer> capturer = collector::NewCapturer(options);
  StopCondition stop;
  Status ran;
  recorder::CaptureThread capture(*capturer, stop, rec, [&](Status s) {
    ran = std::move(s);
    opened.Stop();
  });
  opened.WaitFor(kOpenLimit);
  if (!capturing.load()) {
    stop.Stop();
    capture.Join();
    if (!ran) return ran;
    return Fail(
        MakeError(ErrorCode::kTimeout, "capture did not start within {}s", kOpenLimit.count()));
  }

  if (!signals.Take().empty()) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "interrupted before {} started",
                          Quote(f.command[0])));
  }
  const std::string started_at = FormatTimestamp(std::chrono::system_clock::now());
  const pid_t pid = TRY(Start(f.command, cgroup.ProcsFd(), who));
  relay_to.store(pid);
  cgroup.Track(pid);
  const int status = WaitForExit(pid, cgroup);
  if (!f.no_wait && cgroup.Populated()) {
    *g.err << fmt::format(
        "vantrel: {} exited; waiting for the {} process(es) it left running "
        "(Ctrl-C passes on to them, twice stops waiting)\n",
        Quote(f.command[0]), cgroup.Pids().size());
    g.err->flush();
    int interrupts = 0;
    while (!cgroup.WaitEmpty(signals.Fd(), std::chrono::hours(24))) {
      for (const int sig : signals.Take()) {
        if (++interrupts == 1) {
          for (const pid_t p : cgroup.Pids()) ::kill(p, sig);
        }
      }
      if (interrupts >= 2) break;
    }
  }
  if (const std::size_t left = cgroup.Pids().size(); left > 0) {
    *g.err << fmt::format(
        "note: {} process(es) of the run still running; their traffic from now on is not in it\n",
        left);
  }
  std::this_thread::sleep_for(kGrace);
  stop.Stop();
  capture.Join();
  const std::string ended_at = FormatTimestamp(std::chrono::system_clock::now());
  cgroup.Look();
  const pid_t escaped = cgroup.Escaped();
  cgroup.Remove();
  if (!ran && ran.error().Code() != ErrorCode::kPartial) return Fail(Wrap(ran.error(), "capture"));

  store::RunRecord record{.command = CommandLine(f.command),
                          .started_at = started_at,
                          .ended_at = ended_at,
                          .exit_status = status};
  recorder::Committed stored = TRY(rec.CommitAll(&record));
  TRY(std::move(stored.rollup));
  const std::int64_t run_id = record.id;

  const std::vector<store::RunDestination> destinations =
      TRY(store::ReadRunDestinations(*store, run_id));
  report::WriteRun(*g.out, record, destinations, TRY(store::ReadRunLookups(*store, run_id)));
  const std::vector<report::Contact> contacts = report::RunContacts(destinations);
  // What a process contacted once out of the cgroup is not in the run: the run fails, and no
  // allowlist is made from it.
  if (escaped != 0) {
    g.out->flush();
    return Fail(MakeError(ErrorCode::kCorrupt,
                          "process {} moved out of the run's cgroup: the run is incomplete",
                          escaped));
  }
  if (!f.allowlist_out.empty() && who) {
    // Made by the user (its file, in a folder it may write): a file of root's at the path,
    // or behind a link there, is not written.
    const std::string text = report::FormatAllowlist(contacts, list_options);
    TRY_WRAP(DoAs(*who,
                  [&] { return WriteFileAtomic(f.allowlist_out, text, report::kAllowlistMode); }),
             "write allowlist as {}", UserName(*who));
    *g.err << "wrote " << f.allowlist_out << "\n";
  } else if (!f.allowlist_out.empty()) {
    TRY(report::WriteAllowlistFile(f.allowlist_out, contacts, list_options));
    *g.err << "wrote " << f.allowlist_out << "\n";
  }
  bool violations = false;
  if (allowed) {
    const std::vector<std::string> lines = report::CheckAllowlist(*allowed, contacts);
    for (const std::string& line : lines) *g.out << line << "\n";
    violations = !lines.empty();
  }
  g.out->flush();
  g.exit_status = status != 0 ? status : violations ? kCheckFailed : 0;
  return Ok();
}

}  // namespace

Command NewRunCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("run", kShort);
  cmd->footer(kLong);
  auto flags = std::make_shared<RunFlags>();
  cmd->add_flag("--no-wait", flags->no_wait,
                "end the run when COMMAND exits, not when its last process does");
  cmd->add_option("--allowlist-out", flags->allowlist_out,
                  "write what the run contacted as an allowlist to FILE")
      ->option_text("FILE");
  cmd->add_option("--format", flags->format,
                  "allowlist format: names (name:port/proto lines) or nft (an nftables set of "
                  "the addresses)")
      ->capture_default_str();
  cmd->add_flag("--group-domains", flags->group_domains,
                "allowlist: one *.registrable-domain entry in place of the names under it");
  cmd->add_option("--check", flags->check,
                  "compare the run with the allowlist in FILE; destinations outside it are "
                  "listed and vantrel exits 3 (COMMAND's own failure status wins)")
      ->option_text("FILE");
  cmd->add_option("command", flags->command, "the command and its arguments, after --")
      ->option_text("-- COMMAND [ARGS...]");
  AddDbFlag(*cmd, globals);
  AddGeoipFlag(*cmd, globals);
  return {cmd, [&globals, flags]() { return Run(globals, *flags); }};
}

}  // namespace vantrel::cli
