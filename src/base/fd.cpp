/*
 * Creates pipes and sockets that a program executed later does not inherit, and marks descriptors
 * already open the same way. New and accepted sockets both pass through PrepareSocket, which sets
 * close-on-exec even where the kernel already did and turns off SIGPIPE where SO_NOSIGPIPE exists.
 * Pipes need one call on Linux and SetFlags on each end elsewhere.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>

namespace vantrel {
namespace {

bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (nonblocking) {
    const int fl = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
  }
  return true;
}

int PrepareSocket(int fd) {
  // A failed socket or accept passes straight through, with errno still giving its reason.
  if (fd < 0) return fd;
  if (!SetFlags(fd, false)) {
    ::close(fd);
    return -1;
  }
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

}  // namespace

int OpenPipe(int fds[2], bool nonblocking) {
#if defined(__linux__)
  // Atomically close-on-exec: no fork in another thread can catch the descriptors without it.
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#else
  if (::pipe(fds) != 0) return -1;
  if (!SetFlags(fds[0], nonblocking) || !SetFlags(fds[1], nonblocking)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return 0;
#endif
}

int SocketCloexec(int domain, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  type |= SOCK_CLOEXEC;
#endif
  return PrepareSocket(::socket(domain, type, protocol));
}

int AcceptCloexec(int listener) {
#if defined(__linux__)
  return PrepareSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  return PrepareSocket(::accept(listener, nullptr, nullptr));
#endif
}

void MarkCloseOnExecFrom(int first) {
#if defined(__linux__)
  // close_range(2) with CLOSE_RANGE_CLOEXEC (Linux 5.11); older kernels take the loop.
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0) {
    return;
  }
#endif
  rlimit limit{};
  int end = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    end = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  // Numbers that are not open fail with EBADF, which is ignored: with a soft limit of 1024 and
  // first = 3, this tries 3 to 1023.
  for (int fd = first; fd < end; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace vantrel
