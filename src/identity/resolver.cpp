/*
 * Answers which application a PID belongs to by asking the platform's rules once and storing their
 * answer under the PID. The two factories differ in what they hand those rules: the live system,
 * or seams that look nothing up and refuse every command.
 */
#include "identity/resolver.h"

namespace vantrel::identity {
namespace {

// Refuses to run anything, as if no program were installed.
class NoCommandRunner final : public CommandRunner {
 public:
  Result<ExecResult> Run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    return Fail(MakeError(ErrorCode::kNotFound, "run {}: not allowed offline",
                          argv.empty() ? std::string() : argv.front()));
  }
};

}  // namespace

void LookUpProcess(ProcessInfo& info, std::int32_t pid, std::string& name, std::string& path) {
  if (!info.Exists(pid)) return;
  if (std::string n = info.Name(pid); !n.empty()) name = std::move(n);
  if (std::string p = info.Executable(pid); !p.empty()) path = std::move(p);
}

Resolved Resolver::Resolve(std::int32_t pid, std::string_view name, std::string_view path,
                           std::string_view cgroup) {
  std::lock_guard lock(mu_);
  if (auto it = by_pid_.find(pid); it != by_pid_.end()) return it->second;
  Resolved r = rules_->Resolve(pid, std::string(name), std::string(path), std::string(cgroup));
  if (r.process_name.empty()) r.process_name = std::string(name);
  // Must come after the line above: when the rules give no name at all, the caller's name reaches
  // app.name through process_name.
  if (r.app.name.empty()) r.app.name = r.process_name;
  by_pid_.emplace(pid, r);
  return r;
}

Resolver NewResolver() {
  // Static because the rules borrow the runner and the returned resolver outlives this call.
  static SystemCommandRunner runner;
  return Resolver(NewPlatformRules(SystemProcessInfo(), runner));
}

Resolver NewOfflineResolver() {
  static NoProcessInfo info;
  static NoCommandRunner runner;
  return Resolver(NewPlatformRules(info, runner));
}

}  // namespace vantrel::identity
