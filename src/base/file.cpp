#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
    // write may take fewer bytes than asked; the rest goes in the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<UniqueFd> OpenOutputFile(const std::string& path, mode_t mode, NewFileMode how) {
  const std::string open_what = fmt::format("open {}", path);
  // A chain of links is walked here, one link at a time, so that every link on it is checked
  // as the first, and the file at its end is opened without following anything.
  std::string at = path;
  int links = 0;
  // A few rounds at most: one is spent only when the entry changed between the look and the open.
  for (int round = 0; round < 4;) {
    struct stat entry {};
    if (::lstat(at.c_str(), &entry) != 0) {
      if (errno != ENOENT) return Fail(Error::FromErrno(errno, open_what));
      // Nothing there: made here and now, or, when something appeared meanwhile, looked at again.
      UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd.Valid() && errno == EEXIST) {
        ++round;
        continue;
      }
      if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
      if (how == NewFileMode::kExact && ::fchmod(fd.Get(), mode) != 0) {
        return Fail(Error::FromErrno(errno, fmt::format("chmod {}", path)));
      }
      return fd;
    }
    TRY(CheckSharedFolderEntry(at, entry));
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return Fail(Error::FromErrno(ELOOP, open_what));
      // A link of Linux's /proc (as /dev/stdout's /proc/self/fd/1) names an open file, not a
      // path: only the kernel can follow it.
      std::error_code ec;
      const std::filesystem::path where = std::filesystem::absolute(at, ec).lexically_normal();
      if (where.string().starts_with("/proc/")) {
        UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
        return fd;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
      if (n < 0) return Fail(Error::FromErrno(errno, open_what));
      target.resize(static_cast<std::size_t>(n));
      at = (std::filesystem::path(at).parent_path() / target).string();
      continue;
    }
    // Not truncated before it is known to be the file looked at.
    UniqueFd fd(::open(at.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (fd.Valid() && ::fstat(fd.Get(), &opened) != 0) {
      return Fail(Error::FromErrno(errno, open_what));
    }
    const bool moved = fd.Valid() ? opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino
                                  : errno == ENOENT || errno == ELOOP;
    if (moved) {
      ++round;
      continue;
    }
    if (!fd.Valid()) return Fail(Error::FromErrno(errno, open_what));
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
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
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
