/*
 * Creates pipes and sockets that are closed on exec, by setting the flag with fcntl once the
 * descriptor exists. A descriptor that cannot be set up is closed and the call returns -1.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel {
namespace {

bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (nonblocking) {
    // F_SETFL replaces the status flags, so the current ones are read first and kept.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
  }
  return true;
}

int PrepareSocket(int fd) {
  // A failed socket or accept call passes straight through with its errno.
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
  if (::pipe(fds) != 0) return -1;
  if (!SetFlags(fds[0], nonblocking) || !SetFlags(fds[1], nonblocking)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return 0;
}

int SocketCloexec(int domain, int type, int protocol) {
  return PrepareSocket(::socket(domain, type, protocol));
}

int AcceptCloexec(int listener) { return PrepareSocket(::accept(listener, nullptr, nullptr)); }

}  // namespace vantrel
