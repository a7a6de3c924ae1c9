#include "cli/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/platform.h"

extern char** environ;

namespace vantrel::cli {
namespace {

// The desktop's opener: it hands a file or URL to the application the user chose for it.
constexpr std::string_view kOpener = kBuildOS == "darwin" ? "open" : "xdg-open";

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks `name` up in $PATH as a shell would; empty when it is nowhere.
std::string LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return IsExecutableFile(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// How long the opener's exit is waited for. Openers hand the page over and exit at once; one
// still running after this is taken to be the browser itself, started in the foreground.
constexpr int kOpenerWaitMs = 3000;
constexpr int kOpenerPollMs = 10;

// What the children tell through the report pipe: the errno of a failed start, or the
// opener's wait status. Each is one write far below PIPE_BUF, so it arrives whole.
struct Report {
  enum Kind : int { kStartFailed = 1, kExited = 2 } kind;
  int value;
};

[[noreturn]] void ChildFailed(int report_fd) {
  const Report r{Report::kStartFailed, errno};
  (void)!::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

// Waits for `opener` up to kOpenerWaitMs and reports its wait status when it ended by then.
// Async-signal-safe: runs in a child of a process that may have other threads.
void ReportExit(int report_fd, pid_t opener) {
  const struct timespec pause = {0, kOpenerPollMs * 1000000L};
  for (int waited = 0; waited < kOpenerWaitMs; waited += kOpenerPollMs) {
    int status = 0;
    const pid_t got = ::waitpid(opener, &status, WNOHANG);
    if (got == opener) {
      const Report r{Report::kExited, status};
      (void)!::write(report_fd, &r, sizeof r);
      return;
    }
    if (got < 0 && errno != EINTR) return;
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

Status OpenBrowser(const std::string& target) {
  const std::string program = LookPath(kOpener);
  if (program.empty()) {
    return Fail(MakeError(ErrorCode::kNotFound, "exec: \"{}\": executable file not found in $PATH",
                          kOpener));
  }
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed, since other threads (the dashboard's) may hold locks.
  std::string arg0(kOpener);
  std::string arg1 = target;
  char* const argv[] = {arg0.data(), arg1.data(), nullptr};

  int report[2];
  if (::pipe(report) != 0) return Fail(Error::FromErrno(errno, "start " + std::string(kOpener)));
  UniqueFd report_read(report[0]), report_write(report[1]);
  // Close-on-exec, so that a successful exec closes the child's end and the read below ends.
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);

  // Fork twice: the middle child exits at once and is reaped here, so the opener becomes the
  // child of init and is never left as our zombie, however long it runs.
  const pid_t middle = ::fork();
  if (middle < 0) return Fail(Error::FromErrno(errno, "start " + std::string(kOpener)));
  if (middle == 0) {
    ::close(report[0]);
    const pid_t opener = ::fork();
    if (opener < 0) ChildFailed(report[1]);
    if (opener > 0) {
      ReportExit(report[1], opener);
      ::_exit(0);
    }
    // Its own session: no terminal, and Ctrl-C on ours does not reach it or the browser.
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) ChildFailed(report[1]);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(devnull, fd) < 0) ChildFailed(report[1]);
    }
    if (devnull > 2) ::close(devnull);
    ::execve(program.c_str(), argv, environ);
    ChildFailed(report[1]);
  }
  report_write.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The opener's end closes on a successful exec, the middle child's when it exits; before
  // that they write what went wrong: the start's errno first, then the exit status.
  Report r{};
  ssize_t got;
  while ((got = ::read(report_read.Get(), &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof r)) return Ok();
  if (r.kind == Report::kStartFailed)
    return Fail(Error::FromErrno(r.value, "start " + std::string(kOpener)));
  if (WIFEXITED(r.value) && WEXITSTATUS(r.value) != 0) {
    return Fail(
        MakeError(ErrorCode::kIO, "{} exited with status {}", kOpener, WEXITSTATUS(r.value)));
  }
  if (WIFSIGNALED(r.value)) {
    return Fail(
        MakeError(ErrorCode::kIO, "{} was killed by signal {}", kOpener, WTERMSIG(r.value)));
  }
  return Ok();
}

}  // namespace vantrel::cli
