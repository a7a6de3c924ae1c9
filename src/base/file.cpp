/*
 * Writes whole files, either in place or through a temporary file renamed over the target. Both
 * routes send the bytes through WriteAll and check close as well.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fd.h"

namespace vantrel {
namespace {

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

}  // namespace

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  bool created = true;
  // O_EXCL tells a new file from an existing one, which keeps its own mode. For a new file with
  // mode 0644 under umask 077, open gives 0600 and fchmod then sets 0644.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.Valid() && errno == EEXIST) {
    created = false;
    fd.Reset(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  if (created && ::fchmod(fd.Get(), mode) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("chmod {}", path)));
  }
  TRY(WriteAll(fd.Get(), content, path));
  // Release gives up ownership first, so the destructor does not close the descriptor again.
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno(errno, fmt::format("close {}", path)));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, fmt::format("create {}", tmp)));
  // Removes the temporary file on a failed return; clearing name after the rename turns this off.
  struct Cleanup {
    std::string* name;
    ~Cleanup() {
      if (name != nullptr) ::unlink(name->c_str());
    }
  } cleanup{&tmp};
  if (::fchmod(fd.Get(), mode) != 0) return Fail(Error::FromErrno(errno, fmt::format("chmod {}", tmp)));
  TRY(WriteAll(fd.Get(), content, tmp));
  // The contents are flushed before the rename, so the final name is not given to data still
  // waiting to be written.
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno(errno, fmt::format("sync {}", tmp)));
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno(errno, fmt::format("close {}", tmp)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("rename {} to {}", tmp, path)));
  }
  cleanup.name = nullptr;
  return Ok();
}

}  // namespace vantrel
