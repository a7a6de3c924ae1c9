// An application identity and the key under which the store keeps it.
#ifndef VANTREL_MODEL_APP_H_
#define VANTREL_MODEL_APP_H_

#include <string>
#include <string_view>

namespace vantrel::model {

// The container a Linux process ran in, read from its cgroup path (and the runtime's local
// state for the name and image). All empty: none.
struct Container {
  std::string runtime;  // "docker", "podman", "containerd", "cri-o"
  std::string id;       // the container id, lower-case hex
  std::string name;     // from the runtime's state; empty when unknown
  std::string image;    // from the runtime's state; empty when unknown
  std::string pod_uid;  // the Kubernetes pod's uid; empty outside Kubernetes

  bool empty() const { return runtime.empty() && id.empty(); }
  bool operator==(const Container&) const = default;
};

// All fields are text; empty means "none".
struct App {
  std::string name;          // display name
  std::string bundle_id;     // bundle identifier, or a sandboxed Linux application's id
  std::string vendor;        // signing authority text
  std::string exe_path;      // outermost bundle folder, else the executable's full path
  std::string signature_id;  // code-signing team identifier
  std::string platform;      // "macos" or "linux"
  // A sandboxed application's id the process claims but nothing the system wrote confirms;
  // such an application is kept apart from the verified one of the same id.
  std::string claimed_id;
  // Linux: the systemd unit whose cgroup the process ran in ("nginx.service", a user's
  // "app-gnome-org.gnome.Evince-4242.scope"); empty when none is known.
  std::string unit;
  // Linux: the Debian package whose file list holds exe_path; empty when none does.
  std::string package;
  Container container;
  // Linux: `unit` is a unit of the system's service manager (not a user's), whose cgroup only
  // the system can make; such a unit can name the application (UnitIsIdentity).
  bool system_unit = false;
};

// Whether the executable at `exe_path` runs programs other than itself (an interpreter or a
// shell: python3, perl, node, bash ...), so that it alone does not tell one application from
// another.
bool SharesExecutable(std::string_view exe_path);

// Whether the application is its system unit: it runs in a service of the system's manager
// (system_unit, a ".service"; a scope such as a login session's is not one), has no sandbox or
// signing identity, and its executable is shared (SharesExecutable). A python3 run by
// backup.service is then "backup.service", apart from a python3 run in a terminal.
bool UnitIsIdentity(const App& app);

// The application's unique key, the first that applies, most trusted first:
// "bundle:<BundleID>" (a verified sandbox id, a desktop application id, a macOS bundle),
// "unverified:<claimed_id>", "sig:<SignatureID>|<Name>", "unit:<unit>" (UnitIsIdentity),
// "path:<ExePath>", "name:<Name>"; the last three inside a container followed by
// "|container:<name>" (its id when the name is not known).
std::string IdentityKey(const App& app);

// The name an application without a name of its own is shown under: its bundle or sandbox id,
// a claimed id marked " (unverified)", its unit when that is its identity, else its executable's
// file name without a minor version ("python3" for /usr/bin/python3.11), else `process_name`.
// So every process of one executable, however it is named (a thread's name, a renamed
// process), shows the same name.
std::string DisplayName(const App& app, std::string_view process_name);

// What follows an unverified claim in its display name.
inline constexpr std::string_view kUnverifiedSuffix = " (unverified)";

}  // namespace vantrel::model

#endif  // VANTREL_MODEL_APP_H_
