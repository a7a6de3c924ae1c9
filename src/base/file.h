// Writing whole files.
#ifndef VANTREL_BASE_FILE_H_
#define VANTREL_BASE_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace vantrel {

// How a file that did not exist gets its mode.
enum class NewFileMode {
  kExact,      // exactly the mode asked for (the umask does not narrow it)
  kLessUmask,  // the mode less the umask, as a shell's redirection makes it
};

// Opens `path`, a file the user named for a command's output, for writing from its start: an
// existing regular file is truncated, a missing one is created with `mode` (by `how`), and
// anything else (a terminal, a FIFO, /dev/null) is written as it is. In a folder where every
// user may create files and only owners delete them (sticky, like /tmp), what belongs neither
// to this user nor to the folder's owner is refused rather than written through: a symbolic
// link, which would point the write at a file of the link owner's choice, and a file or FIFO,
// whose owner would read what is written (the rules of the kernel's protected_symlinks and
// protected_regular, kept also where those are off). Every link of a chain is checked so, and
// the file at its end is opened without following a link planted after the check (a link of
// Linux's /proc, which names an open file, as /dev/stdout leads to, is left to the kernel). Errors name the operation and the path: "open /x: Permission denied", or
// (ErrorCode::kPermission) "open /tmp/x: a symbolic link of another user in a shared folder;
// remove it or write elsewhere" and "... a file of another user ...".
Result<UniqueFd> OpenOutputFile(const std::string& path, mode_t mode, NewFileMode how);

// Writes all of `content` to `fd`, again after a signal; errors "write <path>: <strerror>".
Status WriteAll(int fd, std::string_view content, const std::string& path);

// Writes `content` to `path` as OpenOutputFile opens it; errors also "write <path>: ..." and
// "close <path>: ...".
Status WriteFile(const std::string& path, std::string_view content, mode_t mode,
                 NewFileMode how = NewFileMode::kExact);

// Writes `content` to a temporary file beside `path` and renames it into place, so readers
// see the old file or the whole new one, never a part. The file gets exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vantrel

#endif  // VANTREL_BASE_FILE_H_
