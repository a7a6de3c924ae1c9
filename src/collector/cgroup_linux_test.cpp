#include "collector/cgroup_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "collector/capture_engine.h"
#include "collector/kernel_maps_linux.h"

namespace vantrel::collector {
namespace {

TEST(OwnCgroupPathTest, TakesTheUnifiedLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"0::/\n", "/"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      // Hybrid layout: the v1 lines come first.
      {"9:name=systemd:/\n4:memory:/x\n0::/a b\n", "/a b"},
      {"0::/last-without-newline", "/last-without-newline"},
      {"12:cpu:/\n1:name=systemd:/\n", ""},  // v1 only
      {"0::\n", ""},
      {"10::/not-the-unified-line\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(OwnCgroupPath(text), want) << text;
}

// A child that joins the cgroup through ProcsFd makes a socket there and sends from it: the
// kernel programs record the child and the cgroup's id as the socket's owner, and this
// process's own cgroup for a socket of ours. The cgroup is empty once the child has gone, and
// is removed.
TEST(RunCgroupTest, ProcessesJoinAndTheirSocketsCarryItsId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto maps = LoadKernelPrograms(DebugLog{});
  ASSERT_TRUE(maps) << maps.error().Message();
  auto made = RunCgroup::Create("vantrel-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(made) << made.error().Message();
  RunCgroup& cgroup = *made;
  EXPECT_FALSE(cgroup.Populated());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    const bool ok = ::write(cgroup.ProcsFd(), "0", 1) == 1;
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // One datagram from the unconnected socket, to a loopback port nobody reads.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const bool sent =
        ok && ::sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 &&
        ::getsockname(u, reinterpret_cast<sockaddr*>(&from), &from_size) == 0 &&
        ::getsockopt(u, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 &&
        ::write(pipe_fds[1], &cookie, sizeof cookie) == sizeof cookie &&
        ::write(pipe_fds[1], &from.sin_port, sizeof from.sin_port) == sizeof from.sin_port;
    ::pause();  // until the test kills it
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::uint64_t cookie = 0;
  ASSERT_EQ(::read(pipe_fds[0], &cookie, sizeof cookie), static_cast<ssize_t>(sizeof cookie));
  std::uint16_t port = 0;
  ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(cgroup.Populated());
  EXPECT_NE(port, 0);
  EXPECT_EQ(cgroup.Pids(), std::vector<pid_t>{child});
  EXPECT_FALSE(cgroup.WaitEmpty(-1, std::chrono::milliseconds(50)));

  const auto created = (*maps)->Owner(cookie);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(created->cgroup, cgroup.Id());
  UniqueFd ours(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t our_cookie = 0;
  socklen_t size = sizeof our_cookie;
  ASSERT_EQ(::getsockopt(ours.Get(), SOL_SOCKET, SO_COOKIE, &our_cookie, &size), 0);
  const auto ours_created = (*maps)->Owner(our_cookie);
  ASSERT_TRUE(ours_created.has_value());
  EXPECT_NE(ours_created->cgroup, 0u);
  EXPECT_NE(ours_created->cgroup, cgroup.Id());

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(cgroup.WaitEmpty(-1, std::chrono::seconds(5)));
}

// A process still inside when the cgroup is removed goes on in this process's own cgroup; the
// runs' folder goes with the last run.
TEST(RunCgroupTest, RemoveMovesWhatIsLeftToOurCgroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto made = RunCgroup::Create("vantrel-test-left-" + std::to_string(::getpid()));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path(), "/vantrel.runs/vantrel-test-left-" + std::to_string(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::write(made->ProcsFd(), "0", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  for (int i = 0; i < 100 && !made->Populated(); ++i) ::usleep(10000);
  ASSERT_TRUE(made->Populated());
  EXPECT_EQ(CgroupOfProcess(child), made->Path());
  made->Remove();
  EXPECT_EQ(::kill(child, 0), 0) << "the process lives on";
  EXPECT_EQ(CgroupOfProcess(child), CgroupOfProcess(::getpid()));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto root = OpenCgroupRoot();
  ASSERT_TRUE(root);
  struct stat st {};
  // Another run (a test beside this one) may hold the runs' folder; this run's cgroup is gone.
  const std::string own =
      std::string(kRunsFolder) + "/vantrel-test-left-" + std::to_string(::getpid());
  EXPECT_NE(::fstatat(root->Get(), own.c_str(), &st, 0), 0) << "the run's cgroup is left";
}

// The start time tells a process from a later one with its PID; none for one that is gone.
TEST(ProcessStartTimeTest, OfALiveProcessAndOfNone) {
  EXPECT_NE(ProcessStartTime(::getpid()), 0u);
  EXPECT_EQ(ProcessStartTime(::getpid()), ProcessStartTime(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ProcessStartTime(child), 0u);
  EXPECT_EQ(CgroupOfProcess(child), "");
}

// The attack on a run started from a cgroup its user owns (a desktop terminal's, under
// user@UID.service): this process is put in such a cgroup (owned by nobody) and makes a run;
// a process of the run, as nobody, writes its PID into that cgroup's cgroup.procs. The kernel
// refuses, since the run's cgroup is not below it.
TEST(RunCgroupTest, AProcessCannotMoveToACgroupItsUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto root = OpenCgroupRoot();
  ASSERT_TRUE(root) << root.error().Message();
  const std::string own = CgroupOfProcess(::getpid());
  ASSERT_FALSE(own.empty());
  const std::string delegated = "vantrel-test-delegated-" + std::to_string(::getpid());
  const std::string delegated_procs = delegated + "/cgroup.procs";
  ASSERT_EQ(::mkdirat(root->Get(), delegated.c_str(), 0755), 0);
  ASSERT_EQ(::fchownat(root->Get(), delegated.c_str(), 65534, 65534, 0), 0);
  ASSERT_EQ(::fchownat(root->Get(), delegated_procs.c_str(), 65534, 65534, 0), 0);
  // Moves this process into `path` (below the root) and says whether that worked.
  const auto move_to = [&](const std::string& path) {
    const std::string procs = (path == "/" ? "" : path.substr(1) + "/") + "cgroup.procs";
    const UniqueFd fd(::openat(root->Get(), procs.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.Valid() && ::write(fd.Get(), "0", 1) == 1;
  };
  ASSERT_TRUE(move_to("/" + delegated));
  int escape_error = -1;
  {
    auto made = RunCgroup::Create("vantrel-test-escape-" + std::to_string(::getpid()));
    ASSERT_TRUE(made) << made.error().Message();
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int error = 0;
      if (::write(made->ProcsFd(), "0", 1) != 1 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        error = -2;
      } else {
        const int fd = ::openat(root->Get(), delegated_procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
          error = -3;
        } else if (::write(fd, "0", 1) != 1) {
          error = errno;
        }
      }
      (void)!::write(pipe_fds[1], &error, sizeof error);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    EXPECT_EQ(::read(pipe_fds[0], &escape_error, sizeof escape_error),
              static_cast<ssize_t>(sizeof escape_error));
    ::close(pipe_fds[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  EXPECT_TRUE(move_to(own));
  EXPECT_EQ(::unlinkat(root->Get(), delegated.c_str(), AT_REMOVEDIR), 0);
  EXPECT_EQ(escape_error, EACCES) << "0: the process left the run";
}

// Look finds a process of the run alive in another cgroup (here moved out by root, the one user
// who can); one that exits is no escape, as a zombie or once reaped.
TEST(RunCgroupTest, LookFindsAProcessThatMovedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto made = RunCgroup::Create("vantrel-test-look-" + std::to_string(::getpid()));
  ASSERT_TRUE(made) << made.error().Message();
  const std::string home = "/proc/self/fd/" + std::to_string(made->DirFd()) + "/../../" +
                           CgroupOfProcess(::getpid()).substr(1) + "/cgroup.procs";
  // `leaves`: moves itself home after a moment; otherwise exits.
  const auto start = [&](bool leaves) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::write(made->ProcsFd(), "0", 1) != 1) ::_exit(1);
      ::usleep(100000);
      if (!leaves) ::_exit(0);
      const int fd = ::open(home.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(2);
      ::pause();
      ::_exit(0);
    }
    for (int i = 0; i < 100 && made->Pids().empty(); ++i) ::usleep(5000);
    made->Look();
    return child;
  };
  const pid_t exits = start(false);
  ASSERT_GT(exits, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exits), &info, WEXITED | WNOWAIT), 0);
  made->Look();  // a zombie
  ASSERT_EQ(::waitpid(exits, nullptr, 0), exits);
  made->Look();
  EXPECT_EQ(made->Escaped(), 0);

  const pid_t leaves = start(true);
  ASSERT_GT(leaves, 0);
  for (int i = 0; i < 100 && !made->Pids().empty(); ++i) ::usleep(10000);
  made->Look();
  EXPECT_EQ(made->Escaped(), leaves);
  ::kill(leaves, SIGKILL);
  ASSERT_EQ(::waitpid(leaves, nullptr, 0), leaves);
}

}  // namespace
}  // namespace vantrel::collector
