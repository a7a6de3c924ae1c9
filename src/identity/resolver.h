// Turning a process into an application identity, with the caches that make it cheap.
#ifndef VANTREL_IDENTITY_RESOLVER_H_
#define VANTREL_IDENTITY_RESOLVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/exec.h"
#include "identity/process_info.h"
#include "model/app.h"

namespace vantrel::identity {

// The answer for one PID.
struct Resolved {
  model::App app;            // the application identity
  std::string process_name;  // the process's own name
  std::string
      process_exe;  // the process's own executable (inside the bundle, if any); may be empty
};

// One platform's rules for the uncached lookup. Called only under the resolver's lock, so an
// implementation's own caches need no lock of their own.
class IdentityRules {
 public:
  virtual ~IdentityRules() = default;
  // Never fails: whatever cannot be learned stays empty. `name`, `path` and `cgroup` (the
  // process's cgroup v2 path where the caller knows it, as the kernel recorded it when the
  // process made a socket) are the caller's values, the fallback for what the system cannot
  // tell.
  virtual Resolved Resolve(std::int32_t pid, std::string name, std::string path,
                           std::string cgroup) = 0;
};

// The rules of the platform the program was built for ("macos" or "linux"). Both seams are
// borrowed and must outlive the rules.
std::unique_ptr<IdentityRules> NewPlatformRules(ProcessInfo& info, CommandRunner& runner);

// Replaces `name` and `path` with the system's values for `pid` where it has non-empty ones.
void LookUpProcess(ProcessInfo& info, std::int32_t pid, std::string& name, std::string& path);

// A caching resolver. Thread-safe: one lock is held for the whole of each Resolve, external
// commands included, so concurrent callers are served one at a time. Its caches only grow, so
// its life is meant to be one batch of observations: a PID reused by another process while the
// resolver lives keeps the first process's answer.
class Resolver {
 public:
  explicit Resolver(std::unique_ptr<IdentityRules> rules) : rules_(std::move(rules)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The identity of `pid`; `name`, `path` and `cgroup` (any may be empty) are used where the
  // system knows nothing better. A PID already answered gets the stored answer, whatever the
  // other arguments say. Never fails.
  Resolved Resolve(std::int32_t pid, std::string_view name, std::string_view path,
                   std::string_view cgroup = {});

 private:
  std::mutex mu_;
  std::unique_ptr<IdentityRules> rules_;              // guarded by mu_
  std::unordered_map<std::int32_t, Resolved> by_pid_;  // guarded by mu_
};

// A resolver over this machine's live processes, running the platform's real commands.
Resolver NewResolver();

// A resolver that looks nothing up and runs nothing: for observations replayed from a
// recording, whose identity comes from the recorded name alone.
Resolver NewOfflineResolver();

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_RESOLVER_H_
