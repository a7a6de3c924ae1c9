// The macOS identity rules: an executable inside an application bundle belongs to the outermost
// bundle, whose identifier and display name come from its Info property list (through the
// `defaults` tool) and whose team and vendor come from its code signature (through `codesign`).
// Platform-free: everything outside goes through the ProcessInfo and CommandRunner seams.
#ifndef VANTREL_IDENTITY_BUNDLE_RULES_H_
#define VANTREL_IDENTITY_BUNDLE_RULES_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "identity/process_info.h"
#include "identity/resolver.h"

namespace vantrel::identity {

inline constexpr std::chrono::milliseconds kDefaultsTimeout{2000};
inline constexpr std::chrono::milliseconds kCodesignTimeout{3000};

// The macOS rules, with their cache of bundle identities. Both seams are borrowed.
std::unique_ptr<IdentityRules> NewMacOSRules(ProcessInfo& info, CommandRunner& runner);

// The outermost folder of `path` whose name ends in ".app" (case-sensitive), as an absolute
// path with empty pieces collapsed; empty when there is none.
std::string OutermostAppBundle(std::string_view path);

// One value of the bundle's Info property list, trimmed; empty when the key is missing or the
// tool fails, cannot start or outlives its 2 s.
std::string PlistValue(CommandRunner& runner, std::string_view bundle, std::string_view key);

// CFBundleDisplayName, else CFBundleName, else the folder's name without ".app".
std::string BundleDisplayName(CommandRunner& runner, std::string_view bundle);

struct CodeSignature {
  std::string team;    // TeamIdentifier; empty when "not set"
  std::string vendor;  // the first qualifying Authority, without "Authority="
};

// Reads `codesign -dv --verbose=4` output: the last TeamIdentifier line wins; the vendor is the
// first Authority line that names "Developer ID Application:" or "Apple".
CodeSignature ParseCodesign(std::string_view text);

// The code signature of `path`; empty values for an empty path (nothing is run), an unsigned
// file, or a `codesign` that fails, cannot start or outlives its 3 s.
CodeSignature CodesignInfo(CommandRunner& runner, std::string_view path);

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_BUNDLE_RULES_H_
