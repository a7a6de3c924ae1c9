// The Linux identity rules with their package lists and container state given: for tests,
// which point them at fixtures of their own. NewPlatformRules uses the system's.
#ifndef VANTREL_IDENTITY_IDENTITY_LINUX_H_
#define VANTREL_IDENTITY_IDENTITY_LINUX_H_

#include <memory>

#include "identity/container_state_linux.h"
#include "identity/dpkg_packages_linux.h"
#include "identity/resolver.h"

namespace vantrel::identity {

// `info` and `packages` are borrowed and must outlive the rules.
std::unique_ptr<IdentityRules> NewLinuxRules(ProcessInfo& info, DpkgPackages& packages,
                                             ContainerState containers);

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_IDENTITY_LINUX_H_
