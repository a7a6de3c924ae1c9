// Whom `vantrel run` starts its command as: under sudo, the user who invoked sudo (never root
// then), as sudo's SUDO_UID, SUDO_GID and SUDO_USER name them.
#ifndef VANTREL_CLI_RUN_AS_H_
#define VANTREL_CLI_RUN_AS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vantrel::cli {

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;  // SUDO_USER; empty when unset
};

// The invoking user from sudo's variables (each null when unset): nullopt when SUDO_UID is
// unset (not under sudo) or names root. Errors (kInvalidArgument): a SUDO_UID or SUDO_GID that
// is not a whole decimal id, or SUDO_UID without SUDO_GID.
Result<std::optional<RunAs>> RunAsFromSudo(const char* sudo_uid, const char* sudo_gid,
                                           const char* sudo_user);

// The supplementary groups of `who`: those of its user in the group database, else its group
// alone.
std::vector<gid_t> SupplementaryGroups(const RunAs& who);

// How errors name `who`: its user name, else "user UID".
std::string UserName(const RunAs& who);

// Files opened and written for the invoking user are opened with the user's rights, not root's:
// in a child process that has taken its groups (SupplementaryGroups), group and user. The child
// may allocate memory; call these while this process has one thread.

// Opens `path` with `flags` (close-on-exec added) as `who`, and hands back the descriptor.
// Errors: "open PATH as USER: REASON" with the code of the child's errno.
Result<UniqueFd> OpenAs(const RunAs& who, const std::string& path, int flags);

// Runs `work` as `who` and returns its result (its message and code; not the causes).
Status DoAs(const RunAs& who, const std::function<Status()>& work);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_RUN_AS_H_
