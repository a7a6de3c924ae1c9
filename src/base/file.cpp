#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"

namespace vantrel {
namespace {

// In a folder where everyone may add entries but only their owners remove them, an entry that
// neither this user nor the folder's owner made is refused, and so is a second name of a file
// (a hard link made there need not be its owner's).
Status CheckSharedFolderEntry(const std::string& path, const struct stat& entry) {
  const bool regular = S_ISREG(entry.st_mode);
  if (entry.st_uid == ::geteuid() && !(regular && entry.st_nlink > 1)) return Ok();
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  }
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return Ok();
  if (regular && entry.st_nlink > 1) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: a file with other hard links in a shared folder; remove it or "
                          "write elsewhere",
                          path));
  }
  if (entry.st_uid == dir.st_uid) return Ok();
  if (S_ISLNK(entry.st_mode)) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: a symbolic link of another user in a shared folder; remove it "
                          "or write elsewhere",
                          path));
  }
  if (regular || S_ISFIFO(entry.st_mode)) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: a file of another user in a shared folder; remove it or write "
                          "elsewhere",
                          path));
  }
  return Ok();
}

}  // namespace

Status WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("write {}", path)));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<UniqueFd> OpenOutputFile(const std::string& path, mode_t mode, NewFileMode how) {
  const std::string open_what = fmt::format("open {}", path);
  // A few rounds at most: each one ends unless the entry changed between the look and the open.
  for (int round = 0; round < 4; ++round) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
      if (errno != ENOENT) return Fail(Error::FromErrno(errno, open_what));
      // Nothing there: made here and now, or, when something appeared meanwhile, looked at again.
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd.Valid() && errno == EEXIST) continue;
      if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
      if (how == NewFileMode::kExact && ::fchmod(fd.Get(), mode) != 0) {
        return Fail(Error::FromErrno(errno, fmt::format("chmod {}", path)));
      }
      return fd;
    }
    TRY(CheckSharedFolderEntry(path, entry));
    if (S_ISLNK(entry.st_mode)) {
      // A link the kernel's rule would follow.
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
      if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
      return fd;
    }
    // Not truncated before it is known to be the file looked at.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid() && (errno == ENOENT || errno == ELOOP)) continue;
    if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0) return Fail(Error::FromErrno(errno, open_what));
    if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) continue;
    if (S_ISREG(opened.st_mode) && ::ftruncate(fd.Get(), 0) != 0) {
      return Fail(Error::FromErrno(errno, fmt::format("truncate {}", path)));
    }
    return fd;
  }
  return Fail(
      MakeError(ErrorCode::kBusy, "open {}: the file kept changing while it was opened", path));
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode, NewFileMode how) {
  UniqueFd fd = TRY(OpenOutputFile(path, mode, how));
  TRY(WriteAll(fd.Get(), content, path));
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno(errno, fmt::format("close {}", path)));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, fmt::format("create {}", tmp)));
  struct Cleanup {
    std::string* name;
    ~Cleanup() {
      if (name != nullptr) ::unlink(name->c_str());
    }
  } cleanup{&tmp};
  if (::fchmod(fd.Get(), mode) != 0) return Fail(Error::FromErrno(errno, fmt::format("chmod {}", tmp)));
  TRY(WriteAll(fd.Get(), content, tmp));
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno(errno, fmt::format("sync {}", tmp)));
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno(errno, fmt::format("close {}", tmp)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("rename {} to {}", tmp, path)));
  }
  cleanup.name = nullptr;
  return Ok();
}

}  // namespace vantrel
