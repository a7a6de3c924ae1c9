// An application identity and the key under which the store keeps it.
#ifndef VANTREL_MODEL_APP_H_
#define VANTREL_MODEL_APP_H_

#include <string>

namespace vantrel::model {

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
};

// The application's unique key: "bundle:<BundleID>", else "unverified:<claimed_id>", else
// "sig:<SignatureID>|<Name>", else "path:<ExePath>", else "name:<Name>".
std::string IdentityKey(const App& app);

}  // namespace vantrel::model

#endif  // VANTREL_MODEL_APP_H_
