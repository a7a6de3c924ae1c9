// Test fakes for the identity seams.
#ifndef VANTREL_IDENTITY_IDENTITY_TESTING_H_
#define VANTREL_IDENTITY_IDENTITY_TESTING_H_

#include <map>
#include <string>
#include <vector>

#include "base/exec.h"
#include "identity/process_info.h"

namespace vantrel::identity {

// A process table held in memory; counts every query.
class FakeProcessInfo final : public ProcessInfo {
 public:
  struct Proc {
    std::string name;
    std::string exe;
    std::string app_id;
    bool verified = false;  // whether the system confirms app_id
    std::string cgroup;     // its cgroup v2 path
  };
  std::map<std::int32_t, Proc> procs;
  int queries = 0;

  bool Exists(std::int32_t pid) override {
    ++queries;
    return procs.contains(pid);
  }
  std::string Name(std::int32_t pid) override {
    ++queries;
    return procs.contains(pid) ? procs[pid].name : "";
  }
  std::string Executable(std::int32_t pid) override {
    ++queries;
    return procs.contains(pid) ? procs[pid].exe : "";
  }
  SandboxClaim Sandbox(std::int32_t pid) override {
    ++queries;
    if (!procs.contains(pid)) return {};
    return {procs[pid].app_id, procs[pid].verified};
  }
  std::string Cgroup(std::int32_t pid) override {
    ++queries;
    return procs.contains(pid) ? procs[pid].cgroup : "";
  }
};

// Answers commands from a table keyed by the whole argument list joined with single blanks;
// an unknown command fails as if the program were missing. Records every call.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::string command;
    std::chrono::milliseconds timeout;
  };
  std::map<std::string, Result<ExecResult>> answers;
  std::vector<Call> calls;

  void Answer(const std::string& command, std::string out, int exit_code = 0,
              std::string err = "") {
    answers.insert_or_assign(command, ExecResult{exit_code, std::move(out), std::move(err)});
  }
  void Fails(const std::string& command, ErrorCode code) {
    answers.insert_or_assign(command, Fail(MakeError(code, "run {}: failed", command)));
  }

  Result<ExecResult> Run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) override {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    calls.push_back({command, timeout});
    if (auto it = answers.find(command); it != answers.end()) return it->second;
    return Fail(MakeError(ErrorCode::kNotFound, "run {}: not found", command));
  }
};

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_IDENTITY_TESTING_H_
