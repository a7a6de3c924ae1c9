/*
 * Asks dyld for the running program's path and resolves its symbolic links, falling back to the
 * unresolved path, or to an empty string when dyld gives none.
 */
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exec.h"

namespace vantrel {

std::string ExecutablePath() {
  std::uint32_t size = 0;
  // With a size of 0 this call only stores the size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return std::string(buf.data());
  return std::string(resolved);
}

}  // namespace vantrel
