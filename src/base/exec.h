// Running another program: argv only (never a shell), standard input from /dev/null, its
// output captured, killed when it outlives its time-out.
#ifndef VANTREL_BASE_EXEC_H_
#define VANTREL_BASE_EXEC_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel {

struct ExecResult {
  int exit_code = -1;  // the program's exit status; -1 when a signal ended it
  std::string out;     // everything it wrote to standard output
  std::string err;     // everything it wrote to standard error
};

// Runs argv[0] (looked up in PATH when it holds no slash) with the arguments argv[1..] and
// waits at most `timeout`. Fails with kNotFound when the program cannot be started, with
// kTimeout when it was killed for running too long. A non-zero exit status is not an error:
// it is reported in the result.
Result<ExecResult> RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Runs argv[0] (looked up in PATH) with this process's standard output and standard error and
// waits for it. Fails when it cannot start ("run <name>: <reason>") or exits non-zero
// ("<name> exited with status N").
Status RunAttached(const std::vector<std::string>& argv);

// The absolute path of the running program's executable file, or empty when the system
// cannot tell.
std::string ExecutablePath();

// The seam for code that runs programs, so tests can answer in their place.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<ExecResult> Run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) = 0;
};

// Runs real programs with RunProgram.
class SystemCommandRunner final : public CommandRunner {
 public:
  Result<ExecResult> Run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) override {
    return RunProgram(argv, timeout);
  }
};

}  // namespace vantrel

#endif  // VANTREL_BASE_EXEC_H_
