// An application identity and the key under which the store keeps it.
#ifndef VANTREL_MODEL_APP_H_
#define VANTREL_MODEL_APP_H_

#include <string>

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
};

// The application's unique key: "bundle:<BundleID>", else "unverified:<claimed_id>", else
// "sig:<SignatureID>|<Name>", else "path:<ExePath>", else "name:<Name>".
std::string IdentityKey(const App& app);

}  // namespace vantrel::model

#endif  // VANTREL_MODEL_APP_H_
