// A move-only owner of a file descriptor.
#ifndef VANTREL_BASE_FD_H_
#define VANTREL_BASE_FD_H_

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace vantrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Portable forms of the close-on-exec descriptor calls (macOS has no pipe2, accept4 or
// SOCK_CLOEXEC). Each returns -1 with errno set on failure.
int OpenPipe(int fds[2], bool nonblocking);
int SocketCloexec(int domain, int type, int protocol);
int AcceptCloexec(int listener);

// Marks every descriptor from `first` up close-on-exec, so that a program executed next gets
// only those below `first`. Async-signal-safe: for a child between fork and exec.
void MarkCloseOnExecFrom(int first);

// Flags for send() on a socket whose peer may have gone: no SIGPIPE, an EPIPE error instead.
// Where the flag does not exist, SocketCloexec and AcceptCloexec set SO_NOSIGPIPE instead.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

}  // namespace vantrel

#endif  // VANTREL_BASE_FD_H_
