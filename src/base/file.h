// Writing whole files.
#ifndef VANTREL_BASE_FILE_H_
#define VANTREL_BASE_FILE_H_

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vantrel {

// Writes `content` to `path`, replacing an existing file's contents; a file that did not exist
// is created with exactly `mode` (the umask does not narrow it). Errors name the operation and
// the path: "open /x: Permission denied".
Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Writes `content` to a temporary file beside `path` and renames it into place, so readers
// see the old file or the whole new one, never a part. The file gets exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vantrel

#endif  // VANTREL_BASE_FILE_H_
