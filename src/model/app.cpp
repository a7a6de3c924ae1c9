/*
 * Builds an application's key from the first identifying field that is not empty, with a prefix
 * that keeps equal texts from different fields apart.
 */
#include "model/app.h"

namespace vantrel::model {

std::string IdentityKey(const App& app) {
  if (!app.bundle_id.empty()) return "bundle:" + app.bundle_id;
  if (!app.claimed_id.empty()) return "unverified:" + app.claimed_id;
  if (!app.signature_id.empty()) return "sig:" + app.signature_id + "|" + app.name;
  if (!app.exe_path.empty()) return "path:" + app.exe_path;
  return "name:" + app.name;
}

}  // namespace vantrel::model
