/*
 * Prefers an absolute XDG_CONFIG_HOME, then .config under $HOME.
 */
#include <cstdlib>
#include <string>

#include "store/store.h"

namespace vantrel::store {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value falls through to $HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Fail(MakeError(ErrorCode::kNotFound, "$HOME is not defined"));
  return std::string(home) + "/.config";
}

}  // namespace vantrel::store
