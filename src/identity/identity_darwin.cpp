// macOS identity: the outermost application bundle, its property list and its code signature.
#include "identity/bundle_rules.h"

namespace vantrel::identity {

std::unique_ptr<IdentityRules> NewPlatformRules(ProcessInfo& info, CommandRunner& runner) {
  return NewMacOSRules(info, runner);
}

}  // namespace vantrel::identity
