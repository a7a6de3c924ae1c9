#include "cli/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Writes errno to the report pipe and ends the child. Async-signal-safe.
[[noreturn]] void ChildFailed(int report_fd) {
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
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
    if (opener > 0) ::_exit(0);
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
  // The pipe closes on a successful exec; otherwise it carries the child's errno.
  int err = 0;
  ssize_t got;
  while ((got = ::read(report_read.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    return Fail(Error::FromErrno(err, "start " + std::string(kOpener)));
  }
  return Ok();
}

}  // namespace vantrel::cli
