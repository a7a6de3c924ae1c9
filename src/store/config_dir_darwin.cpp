/*
 * Builds the macOS per-user support folder from $HOME; an unset or empty value fails rather than
 * yield a path under the root.
 */
#include <cstdlib>
#include <string>

#include "store/store.h"

namespace vantrel::store {

Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Fail(MakeError(ErrorCode::kNotFound, "$HOME is not defined"));
  return std::string(home) + "/Library/Application Support";
}

}  // namespace vantrel::store
