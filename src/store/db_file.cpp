#include "store/db_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"

namespace vantrel::store {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::optional<unsigned> ParseID(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Sets the mode of what `fd` holds, just made inside the folder `parent`, exactly (the umask
// applied at creation is undone), and gives it to the sudo user when `parent` is theirs.
Status MakePrivate(int fd, int parent, mode_t mode, const std::string& context) {
  if (const std::optional<SudoUser> sudo = SudoUserOf()) {
    struct stat st {};
    if (::fstat(parent, &st) != 0) return Fail(Error::FromErrno(errno, context));
    if (st.st_uid == sudo->uid && ::fchown(fd, sudo->uid, sudo->gid) != 0) {
      return Fail(Error::FromErrno(errno, context));
    }
  }
  if (::fchmod(fd, mode) != 0) return Fail(Error::FromErrno(errno, context));
  return Ok();
}

// Opens the folder `dir`, making what is missing of it. Each component is opened or made
// relative to its parent's descriptor, and a folder made here is set up through a descriptor
// of that very folder (opened without following a link), so swapping a path component
// meanwhile cannot turn the mode or owner change onto something else.
Result<UniqueFd> OpenOrMakeDirs(const std::string& dir) {
  const std::string start = dir.starts_with('/') ? "/" : ".";
  UniqueFd at(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return Fail(Error::FromErrno(errno, "open " + start));
  std::size_t pos = 0;
  while (pos < dir.size()) {
    std::size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(pos, end - pos);
    const std::string context = "mkdir " + dir.substr(0, end);
    pos = end + 1;
    if (name.empty() || name == ".") continue;

    UniqueFd next(::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.Valid()) {
      if (errno != ENOENT) return Fail(Error::FromErrno(errno, context));
      if (::mkdirat(at.Get(), name.c_str(), kDirMode) == 0) {
        next.Reset(
            ::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) return Fail(Error::FromErrno(errno, context));
        TRY(MakePrivate(next.Get(), at.Get(), kDirMode, context));
      } else if (errno == EEXIST) {
        // Another process made it first; it is theirs to have set up.
        next.Reset(::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next.Valid()) return Fail(Error::FromErrno(errno, context));
      } else {
        return Fail(Error::FromErrno(errno, context));
      }
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::optional<SudoUser> SudoUserOf() {
  if (::geteuid() != 0) return std::nullopt;
  const std::optional<unsigned> uid = ParseID(std::getenv("SUDO_UID"));
  const std::optional<unsigned> gid = ParseID(std::getenv("SUDO_GID"));
  if (!uid || !gid || *uid == 0) return std::nullopt;
  return SudoUser{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  TRY(OpenOrMakeDirs(dir));
  return Ok();
}

Status CreateDBFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const UniqueFd dir = TRY(OpenOrMakeDirs(slash == std::string::npos ? std::string(".")
                                          : slash == 0               ? std::string("/")
                                                                     : path.substr(0, slash)));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return Fail(Error::FromErrno(EISDIR, "create " + path));
  const UniqueFd file(::openat(dir.Get(), name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!file.Valid()) {
    if (errno == EEXIST) return Ok();
    return Fail(Error::FromErrno(errno, "create " + path));
  }
  if (Status st = MakePrivate(file.Get(), dir.Get(), kFileMode, "create " + path); !st) {
    ::unlinkat(dir.Get(), name.c_str(), 0);  // nothing half set up is left behind
    return st;
  }
  return Ok();
}

}  // namespace vantrel::store
