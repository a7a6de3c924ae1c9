#include "model/app.h"

namespace vantrel::model {

std::string IdentityKey(const App& app) {
  if (!app.BundleID.empty()) return "bundle:" + app.BundleID;
  if (!app.claimed_id.empty()) return "unverified:" + app.claimed_id;
  if (!app.SignatureID.empty()) return "sig:" + app.SignatureID + "|" + app.Name;
  if (!app.ExePath.empty()) return "path:" + app.ExePath;
  return "name:" + app.Name;
}

}  // namespace vantrel::model
