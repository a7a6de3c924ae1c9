/*
 * Does work under another user's identity while the calling process keeps its own. InChildAs forks
 * a child that takes on the user's groups, gid and uid, runs the work and sends the outcome over a
 * socket pair; the parent rebuilds it with ReceiveResult and reaps the child. OpenAs brings an
 * open descriptor back this way, DoAs only a status. RunAsFromSudo derives the identity from the
 * values sudo sets.
 */
#include "cli/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "base/strings.h"

namespace vantrel::cli {
namespace {

// A whole decimal id below the "no id" value (uid_t(-1)).
std::optional<std::uint32_t> ParseId(const char* text) {
  const char* end = text + std::strlen(text);
  std::uint32_t id = 0;
  auto [p, ec] = std::from_chars(text, end, id);
  // "12x" stops short of the end, "-1" and the empty text hold no unsigned number, and 4294967296
  // overflows; 4294967295 parses but is the "no id" value.
  if (ec != std::errc() || p != end || p == text ||
      id == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return id;
}

// What the child of InChildAs sends first: its result's code (-1: success) and the length
// of the message that follows; a descriptor, when there is one, comes with it.
struct ChildHeader {
  int code;
  std::uint32_t length;
};
// Must differ from every ErrorCode, since the receiver tells success from failure by this value
// alone.
constexpr int kSucceeded = -1;

// Reports no failure of its own: if sending breaks off, the parent sees a short stream and returns
// its "ended early" error.
void SendResult(int channel, const Result<UniqueFd>& result) {
  const std::string text = result ? std::string() : result.error().Message();
  ChildHeader header{result ? kSucceeded : static_cast<int>(result.error().Code()),
                     static_cast<std::uint32_t>(text.size())};
  iovec io{&header, sizeof header};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // A success without a descriptor, as DoAs produces, sends the bare header.
  if (result && result->Valid()) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = result->Get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The descriptor travels with the header's bytes. MSG_NOSIGNAL turns a vanished parent into an
  // error return instead of a SIGPIPE.
  if (::sendmsg(channel, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header)) return;
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::send(channel, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The result the child sent on `channel`; an error when it sent none whole.
Result<UniqueFd> ReceiveResult(int channel, const RunAs& who) {
  ChildHeader header{};
  iovec io{&header, sizeof header};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives, leaving no gap
    // in which another thread's exec could inherit it.
    n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  UniqueFd fd;
  // The descriptor is taken into `fd` before the header is checked, so every error return below
  // closes it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      fd.Reset(got);
    }
  }
  const Error lost = MakeError(ErrorCode::kIO, "as {}: the helper process ended early", UserName(who));
  if (n != static_cast<ssize_t>(sizeof header)) return Fail(lost);
  if (header.code == kSucceeded) return fd;
  std::string text(header.length, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::recv(channel, text.data() + have, text.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the child closed its end before the whole message arrived.
    if (got <= 0) return Fail(lost);
    have += static_cast<std::size_t>(got);
  }
  return Fail(Error(std::move(text), static_cast<ErrorCode>(header.code)));
}

// Runs `work` in a child process that has taken who's identity and hands back its result,
// with the descriptor it returns (if any).
Result<UniqueFd> InChildAs(const RunAs& who, const std::function<Result<UniqueFd>()>& work) {
  // Looked up before the fork, while the process still has its original identity; the child only
  // has to apply the list.
  const std::vector<gid_t> groups = SupplementaryGroups(who);
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("as {}: socketpair", UserName(who))));
  }
  UniqueFd ours(channel[0]);
  UniqueFd theirs(channel[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, fmt::format("as {}: fork", UserName(who))));
  if (pid == 0) {
    ours.Reset();
    Result<UniqueFd> result = UniqueFd();
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. If any step fails, `work` is not run.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      result = Fail(Error::FromErrno(errno, fmt::format("switch to {}", UserName(who))));
    } else {
      // An exception must not unwind into the child's copy of the caller's stack, where the
      // caller's code would run a second time.
      try {
        result = work();
      } catch (const std::exception& e) {
        result = Fail(MakeError("{}", e.what()));
      }
    }
    // The _exit that follows skips exit handlers and stdio flushing, so output the parent had
    // buffered before the fork isn't written twice.
    SendResult(theirs.Get(), result);
    ::_exit(0);
  }
  // While the parent held this end open, a child that died silently would never show as end of
  // stream, and the read below would wait forever.
  theirs.Reset();
  // Read before waiting: a child blocked on sending a long message would never exit.
  Result<UniqueFd> result = ReceiveResult(ours.Get(), who);
  // Only reaps the child; its exit status is ignored because the outcome came over the channel.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

// An empty optional means there is no one to switch to: either sudo was not used or root itself
// called it. Half-set or malformed ids are errors rather than a silent run as the current user.
Result<std::optional<RunAs>> RunAsFromSudo(const char* sudo_uid, const char* sudo_gid,
                                           const char* sudo_user) {
  if (sudo_uid == nullptr) return std::optional<RunAs>();
  const std::optional<std::uint32_t> uid = ParseId(sudo_uid);
  if (!uid) {
    return Fail(
        MakeError(ErrorCode::kInvalidArgument, "SUDO_UID {} is not a user id", Quote(sudo_uid)));
  }
  if (sudo_gid == nullptr) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "SUDO_UID is set but SUDO_GID is not"));
  }
  const std::optional<std::uint32_t> gid = ParseId(sudo_gid);
  if (!gid) {
    return Fail(
        MakeError(ErrorCode::kInvalidArgument, "SUDO_GID {} is not a group id", Quote(sudo_gid)));
  }
  // Tested after the gid is parsed, so a malformed SUDO_GID is reported even for root.
  if (*uid == 0) return std::optional<RunAs>();
  return std::optional<RunAs>(RunAs{*uid, *gid, sudo_user != nullptr ? sudo_user : ""});
}

std::vector<gid_t> SupplementaryGroups(const RunAs& who) {
  std::string user = who.user;
  if (user.empty()) {
    if (const passwd* pw = ::getpwuid(who.uid); pw != nullptr) user = pw->pw_name;
  }
  // A uid without a passwd entry has no name to look groups up by, so it gets its primary group
  // alone.
  if (user.empty()) return {who.gid};
  std::vector<gid_t> groups(64);
  for (int round = 0; round < 4; ++round) {
    int n = static_cast<int>(groups.size());
    // When the buffer is too small, the call fails and puts the needed count in `n`: with 70
    // groups the first round fails at 64, the buffer grows to 86, and the second round succeeds.
    // After four failed rounds only the primary group is returned.
    if (::getgrouplist(user.c_str(), who.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(n) + 16);
  }
  return {who.gid};
}

std::string UserName(const RunAs& who) {
  return who.user.empty() ? fmt::format("user {}", who.uid) : who.user;
}

Result<UniqueFd> OpenAs(const RunAs& who, const std::string& path, int flags) {
  return InChildAs(who, [&]() -> Result<UniqueFd> {
    // No mode is passed, so `flags` must not include O_CREAT.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.Valid()) {
      return Fail(Error::FromErrno(
          errno, fmt::format("open {} as {}", EscapeForTerminal(path), UserName(who))));
    }
    return fd;
  });
}

// `work` runs in the child, so whatever it changes in memory is lost to the caller; only its
// effects outside the process and its status remain.
Status DoAs(const RunAs& who, const std::function<Status()>& work) {
  Result<UniqueFd> done = InChildAs(who, [&]() -> Result<UniqueFd> {
    TRY(work());
    return UniqueFd();
  });
  if (!done) return Fail(std::move(done).error());
  return Ok();
}

}  // namespace vantrel::cli
