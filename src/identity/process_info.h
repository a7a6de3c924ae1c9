// What identity resolution asks of the operating system about a process.
#ifndef VANTREL_IDENTITY_PROCESS_INFO_H_
#define VANTREL_IDENTITY_PROCESS_INFO_H_

#include <cstdint>
#include <string>

namespace vantrel::identity {

// The sandboxed application a process claims to belong to.
struct SandboxClaim {
  std::string app_id;  // a flatpak application id or a snap name; empty: no claim
  // True when something the process's user cannot write ties the process to that application
  // (its executable is a file of the application's root-owned installation). Everything else
  // the claim rests on (an info file in the process's root, a cgroup name) its user can forge.
  bool verified = false;
};

// The process-information seam. Every query is an enrichment: a failure (no such process, no
// permission, a kernel thread) gives false or the empty text, never an error. Implementations
// must be safe to call from several threads.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // Whether a process with this PID exists now.
  virtual bool Exists(std::int32_t pid) = 0;
  // The process's full name (not a truncated short command name where the system keeps more).
  virtual std::string Name(std::int32_t pid) = 0;
  // The full path of the process's executable.
  virtual std::string Executable(std::int32_t pid) = 0;
  // The sandboxed application the process claims (a flatpak application id, a snap name) and
  // whether the system confirms it; no claim outside a sandbox or where the system has no such
  // notion.
  virtual SandboxClaim Sandbox(std::int32_t pid) = 0;
  // The process's cgroup v2 path below the hierarchy's root ("/system.slice/cron.service");
  // empty where the system has none.
  virtual std::string Cgroup(std::int32_t) { return {}; }
};

// This machine's live process table. Stateless; lives for the whole program.
ProcessInfo& SystemProcessInfo();

// Knows no process at all: for observations replayed from a recording, whose PIDs belong to
// another machine or another time and must never be looked up in this machine's table.
class NoProcessInfo final : public ProcessInfo {
 public:
  bool Exists(std::int32_t) override { return false; }
  std::string Name(std::int32_t) override { return {}; }
  std::string Executable(std::int32_t) override { return {}; }
  SandboxClaim Sandbox(std::int32_t) override { return {}; }
};

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_PROCESS_INFO_H_
