// The database's folder and file on disk: private to their owner from the moment they exist
// (folders 0700, the file 0600, whatever the umask; SQLite gives the -wal and -shm files the
// database's mode), and, when root runs on behalf of a user through sudo, that user's.
#ifndef VANTREL_STORE_DB_FILE_H_
#define VANTREL_STORE_DB_FILE_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace vantrel::store {

// The user on whose behalf root runs.
struct SudoUser {
  uid_t uid;
  gid_t gid;
};

// SUDO_UID and SUDO_GID when the effective user is root and both are decimal ids, the user's
// not 0; nullopt otherwise.
std::optional<SudoUser> SudoUserOf();

// Creates `dir` and every missing parent with mode 0700; folders that exist are left as they
// are. Under sudo (SudoUserOf), a folder made inside a folder that belongs to the sudo user is
// given to that user. Errors: "mkdir <the folder that failed>: <strerror>".
Status MakeDirs(const std::string& dir);

// Makes sure the database file `path` exists: creates its folder with MakeDirs and, when the
// file is missing, an empty file with mode 0600, given to the sudo user when its folder is
// theirs. Whatever lies at `path` already (a database, a link, a folder) is left as it is for
// SQLite to judge. Errors: MakeDirs's, or "create <path>: <strerror>".
Status CreateDBFile(const std::string& path);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_DB_FILE_H_
