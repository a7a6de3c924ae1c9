/*
 * Runs child programs through posix_spawnp, with or without capturing their output. RunProgram
 * connects two pipes, reads both until they close or the deadline passes, then polls for the exit
 * status. RunAttached leaves the output descriptors alone and waits without a limit. In both, a
 * Child takes over the pid right after the spawn, so early returns reap the process too.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the read end first, then the write end. Both are close-on-exec, so the program gets its
// outputs through the dup2 copies made at spawn.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (OpenPipe(fds, /*nonblocking=*/false) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns a started child; kills and reaps it unless it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The destructor skips a negative pid, so it does not signal a reaped pid, which the system
    // may have reused.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reaps the child if it has ended, setting its exit code (-1 after a signal).
  bool TryWait(int& exit_code) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, and exit_code is then left
    // untouched.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<ExecResult> RunProgram(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  if (argv.empty()) return Fail(MakeError(ErrorCode::kInvalidArgument, "run: no program given"));
  const std::string& program = argv.front();

  auto [out_read, out_write] = TRY(MakePipe());
  auto [err_read, err_write] = TRY(MakePipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to argv's own strings, which outlive the spawn call; the list must end in a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return Fail(Error::FromErrno(rc, fmt::format("run {}", Quote(program))));
  Child child(pid);
  // The parent must drop its write ends: while it held them, read would not return 0 and the loop
  // below would run to the deadline.
  out_write.Reset();
  err_write.Reset();

  ExecResult result;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  pollfd fds[2] = {{out_read.Get(), POLLIN, 0}, {err_read.Get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are served in one loop, so a program that fills one of them does not block while
  // the other is awaited.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The time left was cut to whole milliseconds, so one is added to sleep past the deadline
    // rather than wake just before it: 199.7 ms left becomes 199, and poll waits up to 200.
    const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("run {}: poll", Quote(program))));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe can stay in the array. After EINTR
        // the pipe stays open and is tried again in the next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (timed_out) {
    child.Kill();
    child.Wait();
    return Fail(MakeError(ErrorCode::kTimeout, "run {}: timed out after {}ms", Quote(program),
                          timeout.count()));
  }
  // Both pipes are closed, so the program has ended or closed its output; waiting for it
  // cannot take longer than its own exit, but a program that closed its output and keeps
  // running is still bound by the deadline.
  while (!child.TryWait(result.exit_code)) {
    if (Clock::now() >= deadline) {
      // No explicit kill is needed here, because the destructor of child kills and reaps on
      // return.
      return Fail(MakeError(ErrorCode::kTimeout, "run {}: timed out after {}ms", Quote(program),
                            timeout.count()));
    }
    ::usleep(1000);
  }
  return result;
}

Status RunAttached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(MakeError(ErrorCode::kInvalidArgument, "run: no program given"));
  const std::string& program = argv.front();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, fmt::format("run {}", program)));
  Child child(pid);
  const int code = child.Wait();
  // A program ended by a signal gives -1 and so fails here too.
  if (code != 0) {
    return Fail(MakeError(ErrorCode::kIO, "{} exited with status {}", program, code));
  }
  return Ok();
}

}  // namespace vantrel
