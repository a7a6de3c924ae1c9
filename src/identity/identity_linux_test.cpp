/*
 * Tests the Linux identity rules, from their text parsers up to live processes. Table tests give
 * the name, flatpak and snap readers plain strings. Rule tests put invented processes into a
 * FakeProcessInfo, resolve them and compare identity key, name and facts, some of them against
 * package lists and container state that a fixture writes. Live tests start real children and read
 * them through SystemProcessInfo; two of these skip themselves unless run as root, because they
 * change file owners or a process's root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "identity/identity_linux.h"
#include "identity/identity_testing.h"
#include "identity/process_info_linux.h"
#include "identity/resolver.h"

extern char** environ;

namespace vantrel::identity {
namespace {

namespace fs = std::filesystem;

// Linux keeps 15 bytes of a process name, so a name of 15 bytes may be a cut one. A longer file
// name from the exe link or argv[0] replaces it when it begins with those bytes: gnome-shell-cal
// becomes gnome-shell-calendar-server. Isolated Web Co also has 15 bytes, but firefox does not
// begin with it, so it stays.
TEST(FullProcessNameTest, TruncatedCommTakesTheLongName) {
  const struct {
    const char* comm;
    const char* exe;
    const char* argv0;
    const char* want;
  } cases[] = {
      {"curl", "/usr/bin/curl", "curl", "curl"},
      {"python3", "/usr/bin/python3.11", "python3", "python3"},  // not cut: kept
      {"gnome-shell-cal", "/usr/libexec/gnome-shell-calendar-server", "",
       "gnome-shell-calendar-server"},
      {"gnome-shell-cal", "", "/usr/libexec/gnome-shell-calendar-server",
       "gnome-shell-calendar-server"},
      {"gnome-shell-cal", "/usr/bin/other", "gnome-shell-calendar-server --x",
       "gnome-shell-calendar-server --x"},
      {"Isolated Web Co", "/usr/lib/firefox/firefox", "/usr/lib/firefox/firefox",
       "Isolated Web Co"},
      {"", "/usr/bin/x", "x", ""},
  };
  // python3 has 7 bytes and so was not cut, which is why python3.11 does not replace it though it
  // begins the same way.
  for (const auto& c : cases) EXPECT_EQ(FullProcessName(c.comm, c.exe, c.argv0), c.want) << c.comm;
}

// The id is the name key of the [Application] group alone: the same key under [Instance] or
// [Runtime] does not count, nor does a longer key such as namespace. Blanks around key and value
// are dropped.
TEST(SandboxIDTest, FlatpakInfo) {
  const struct {
    const char* info;
    const char* want;
  } cases[] = {
      {"", ""},
      {"[Application]\nname=org.sample.Editor\nruntime=runtime/org.x/x86_64/1\n",
       "org.sample.Editor"},
      {"[Instance]\nname=not-this\n[Application]\nruntime=r\nname = org.sample.Two \n",
       "org.sample.Two"},
      {"[Runtime]\nname=org.sample.Platform\n", ""},
      {"[Application]\nnamespace=x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FlatpakAppId(c.info), c.want) << c.info;
}

// The reader gets the whole text of /proc/PID/cgroup and takes the part between snap. and the next
// dot, from a v1 line too: snap.lxd.daemon.service gives lxd. snapd.service has no dot after snap,
// and the capital in snap.Bad is refused.
TEST(SandboxIDTest, SnapCgroup) {
  const struct {
    const char* cgroup;
    const char* want;
  } cases[] = {
      {"", ""},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "snap.firefox.firefox-4a1b.scope\n",
       "firefox"},
      {"0::/user.slice/user-1000.slice/user@1000.service/snap.code.code.7c0e2f.scope\n", "code"},
      {"12:pids:/system.slice/snap.lxd.daemon.service\n0::/\n", "lxd"},
      {"0::/user.slice/snap.my_instance.app-1.scope\n", "my_instance"},
      {"0::/system.slice/snapd.service\n", ""},
      {"0::/user.slice/snap.Bad.Name.scope\n", ""},
      {"0::/user.slice/app-flatpak-org.sample.Editor-1234.scope\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapName(c.cgroup), c.want) << c.cgroup;
}

TEST(LinuxRulesTest, SandboxedProcessesFormOneApplication) {
  FakeProcessInfo info;
  FakeRunner runner;
  // The fields are the process name, its executable, the sandbox id it claims and whether that
  // claim is verified; a fifth, the cgroup, is left out here.
  info.procs[1] = {"firefox", "/app/lib/firefox/firefox", "org.mozilla.firefox", true};
  info.procs[2] = {"Socket Process", "/app/lib/firefox/firefox", "org.mozilla.firefox", true};
  info.procs[3] = {"curl", "/usr/bin/curl", ""};
  Resolver resolver(NewPlatformRules(info, runner));

  const Resolved main = resolver.Resolve(1, "", "");
  const Resolved helper = resolver.Resolve(2, "", "");
  EXPECT_EQ(IdentityKey(main.app), "bundle:org.mozilla.firefox");
  EXPECT_EQ(IdentityKey(helper.app), "bundle:org.mozilla.firefox");
  // The application takes the sandbox id as its name, while the helper's own name and file stay in
  // the process fields, so helpers can still be told apart.
  EXPECT_EQ(helper.app.name, "org.mozilla.firefox");
  EXPECT_EQ(helper.process_name, "Socket Process");
  EXPECT_EQ(helper.process_exe, "/app/lib/firefox/firefox");

  const Resolved curl = resolver.Resolve(3, "", "");
  EXPECT_EQ(IdentityKey(curl.app), "path:/usr/bin/curl");
  EXPECT_EQ(curl.app.name, "curl");
  EXPECT_EQ(curl.app.platform, "linux");
  EXPECT_EQ(curl.app.signature_id, "");
  EXPECT_EQ(curl.app.vendor, "");

  // Process 4 is not in the table, so the name handed in is used, and with no executable known the
  // key falls back to that name.
  const Resolved gone = resolver.Resolve(4, "gone", "");
  EXPECT_EQ(IdentityKey(gone.app), "name:gone");
  EXPECT_TRUE(runner.calls.empty());  // no signing tools on Linux
}

const std::string kContainer(64, 'c');
const std::string kUser = "/user.slice/user-1000.slice/user@1000.service";

// The identity of processes in cgroups of every kind, against package lists and container
// state written here.
class LinuxFactsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-facts-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "info");
    // These four lists are all the packages the rules can see here, so /usr/bin/bash, which is in
    // none of them, has no package even on a machine whose dpkg knows it.
    std::ofstream(dir_ / "info/python3.11-minimal.list") << "/usr/bin/python3.11\n";
    std::ofstream(dir_ / "info/curl.list") << "/usr/bin/curl\n";
    std::ofstream(dir_ / "info/nginx-core.list") << "/usr/sbin/nginx\n";
    std::ofstream(dir_ / "info/bind9-dnsutils.list") << "/usr/bin/dig\n";
    fs::create_directories(dir_ / "state/docker/containers" / kContainer);
    std::ofstream(dir_ / "state/docker/containers" / kContainer / "config.v2.json")
        << R"({"Name":"/api","Config":{"Image":"python:3.12-slim"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The rules hold references to info_ and packages_. Each call replaces packages_, so a resolver
  // from an earlier call must not be used after the next one is made.
  Resolver NewTestResolver() {
    packages_ = std::make_unique<DpkgPackages>((dir_ / "info").string());
    return Resolver(NewLinuxRules(info_, *packages_, ContainerState((dir_ / "state").string())));
  }

  fs::path dir_;
  FakeProcessInfo info_;
  std::unique_ptr<DpkgPackages> packages_;
};

// Sets the sources of an identity against each other: sandbox claim, desktop application, system
// service, executable. The key shows which one won. Unit, package and container are checked beside
// it, since they are recorded even when they do not decide the key.
TEST_F(LinuxFactsTest, EachProcessTheIdentityItsFactsAllow) {
  const struct {
    FakeProcessInfo::Proc proc;
    // The prefix says what decided the identity. A process in a container gets |container:api
    // added, so /usr/bin/python3.11 in that container and on the host are two applications.
    const char* key;
    const char* name;
    const char* unit;
    const char* package;
    model::Container container;
  } cases[] = {
      // A shared interpreter is its system unit, and only there.
      {{"python3", "/usr/bin/python3.11", "", false, "/system.slice/backup.service"},
       "unit:backup.service", "backup.service", "backup.service", "python3.11-minimal", {}},
      {{"python3", "/usr/bin/python3.11", "", false, "/user.slice/user-1000.slice/session-2.scope"},
       "path:/usr/bin/python3.11", "python3", "session-2.scope", "python3.11-minimal", {}},
      {{"bash", "/usr/bin/bash", "", false, kUser + "/app.slice/backup.service"},
       "path:/usr/bin/bash", "bash", "backup.service", "", {}},
      // A daemon with an executable of its own stays that executable, its unit beside it.
      {{"nginx", "/usr/sbin/nginx", "", false, "/system.slice/nginx.service"},
       "path:/usr/sbin/nginx", "nginx", "nginx.service", "nginx-core", {}},
      // A desktop application is its id, whatever runs in its scope.
      {{"editor", "/usr/bin/python3.11", "", false,
        kUser + "/app.slice/app-gnome-org.example.Editor-4242.scope"},
       "bundle:org.example.Editor", "org.example.Editor",
       "app-gnome-org.example.Editor-4242.scope", "python3.11-minimal", {}},
      // A sandbox claim comes first: verified, it is the id; forged, the scope's id does not
      // rescue it.
      {{"firefox", "/app/lib/firefox/firefox", "org.mozilla.firefox", true,
        kUser + "/app.slice/app-flatpak-org.mozilla.firefox-88.scope"},
       "bundle:org.mozilla.firefox", "org.mozilla.firefox",
       "app-flatpak-org.mozilla.firefox-88.scope", "", {}},
      {{"python3", "/usr/bin/python3.11", "org.mozilla.firefox", false,
        kUser + "/app.slice/app-gnome-org.mozilla.firefox-9.scope"},
       "unverified:org.mozilla.firefox", "org.mozilla.firefox (unverified)",
       "app-gnome-org.mozilla.firefox-9.scope", "python3.11-minimal", {}},
      // Inside a container: its own executable, the container beside it, no host package.
      {{"python3", "/usr/bin/python3.11", "", false,
        "/system.slice/docker-" + std::string(64, 'c') + ".scope"},
       "path:/usr/bin/python3.11|container:api", "python3", "", "",
       {"docker", std::string(64, 'c'), "api", "python:3.12-slim", ""}},
      // A thread's name and a copy named like another program.
      {{"isc-net-0000", "/usr/bin/dig", "", false, ""}, "path:/usr/bin/dig", "dig", "",
       "bind9-dnsutils", {}},
      {{"curl", "/tmp/x/curl", "", false, ""}, "path:/tmp/x/curl", "curl", "", "", {}},
      {{"curl", "/usr/bin/curl", "", false, ""}, "path:/usr/bin/curl", "curl", "", "curl", {}},
  };
  for (const auto& c : cases) {
    // Every case reuses pid 1 with a new resolver, so nothing learnt about it in one case reaches
    // the next.
    info_.procs = {{1, c.proc}};
    Resolver resolver = NewTestResolver();
    const Resolved r = resolver.Resolve(1, "", "");
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IdentityKey(r.app), c.key);
    EXPECT_EQ(r.app.name, c.name);
    EXPECT_EQ(r.app.unit, c.unit);
    EXPECT_EQ(r.app.package, c.package);
    EXPECT_EQ(r.app.container, c.container);
    // The process keeps its own name where the application has another: isc-net-0000 stays the
    // process name while the application is dig, after its file.
    EXPECT_EQ(r.process_name, c.proc.name);
    EXPECT_EQ(r.process_exe, c.proc.exe);
  }
}

TEST_F(LinuxFactsTest, WhatTheKernelRecordedStandsForAProcessGone) {
  info_.procs[1] = {"python3", "/usr/bin/python3.11", "", false, "/user.slice/session-1.scope"};
  Resolver resolver = NewTestResolver();
  // The cgroup the socket was made in wins over where the process is now.
  const Resolved moved = resolver.Resolve(1, "python3", "", "/system.slice/backup.service");
  EXPECT_EQ(IdentityKey(moved.app), "unit:backup.service");
  // Process 2 is unknown to info_, so name, path and cgroup all come from the caller; they suffice
  // for the unit and, through the path, for the package.
  const Resolved gone =
      resolver.Resolve(2, "python3", "/usr/bin/python3.11", "/system.slice/backup.service");
  EXPECT_EQ(IdentityKey(gone.app), "unit:backup.service");
  EXPECT_EQ(gone.app.package, "python3.11-minimal");
  // With no cgroup from either side there is no unit, and the interpreter stands for itself.
  const Resolved bare = resolver.Resolve(3, "python3", "/usr/bin/python3.11");
  EXPECT_EQ(IdentityKey(bare.app), "path:/usr/bin/python3.11");
}

TEST(LinuxRulesTest, UnverifiedClaimsStayVisibleButApart) {
  FakeProcessInfo info;
  FakeRunner runner;
  info.procs[1] = {"firefox", "/app/lib/firefox/firefox", "org.mozilla.firefox", true};
  info.procs[2] = {"python3", "/usr/bin/python3", "org.mozilla.firefox", false};
  info.procs[3] = {"curl", "/home/u/curl", "org.mozilla.firefox", false};
  info.procs[4] = {"python3", "/usr/bin/python3", "", false};
  Resolver resolver(NewPlatformRules(info, runner));

  const Resolved real = resolver.Resolve(1, "", "");
  const Resolved forged = resolver.Resolve(2, "", "");
  const Resolved other = resolver.Resolve(3, "", "");
  const Resolved plain = resolver.Resolve(4, "", "");
  EXPECT_EQ(IdentityKey(real.app), "bundle:org.mozilla.firefox");
  EXPECT_EQ(real.app.name, "org.mozilla.firefox");

  EXPECT_EQ(IdentityKey(forged.app), "unverified:org.mozilla.firefox");
  EXPECT_EQ(forged.app.name, "org.mozilla.firefox (unverified)");
  // The rules put an unconfirmed id in claimed_id; in bundle_id it would share the real
  // application's key.
  EXPECT_EQ(forged.app.bundle_id, "");
  EXPECT_EQ(forged.app.exe_path, "/usr/bin/python3");
  EXPECT_EQ(forged.process_name, "python3");
  EXPECT_EQ(forged.process_exe, "/usr/bin/python3");
  // Every unverified claim to one id is one application, never the verified one nor the
  // executable's own.
  EXPECT_EQ(IdentityKey(other.app), "unverified:org.mozilla.firefox");
  EXPECT_EQ(IdentityKey(plain.app), "path:/usr/bin/python3");
}

// A copy of /bin/sleep under a long name, started for the test and killed at its end.
class LiveProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("identity-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // argv0 is passed apart from the program because Linux does not tie the two together: the exe
  // link follows the file started, while cmdline begins with whatever the caller chose. The 30 is
  // sleep's argument, the seconds after which a child ends by itself.
  pid_t Start(const fs::path& program, const std::string& argv0) {
    std::vector<char*> argv = {const_cast<char*>(argv0.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children_.push_back(pid);
    // Wait (bounded) until the child has replaced its image and set up its arguments, which
    // the kernel does a moment after it switches the exe link.
    const std::string proc = "/proc/" + std::to_string(pid);
    // At most 200 tries 10 ms apart, about 2 seconds; after that the pid is returned anyway, and
    // it is left to the caller's checks to notice.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      std::ifstream cmdline(proc + "/cmdline");
      std::string first;
      std::getline(cmdline, first, '\0');
      // cmdline ends each argument with a zero byte, so the getline above yields argv[0]. The
      // program is made canonical because exe names the file a link leads to, not the link.
      if (fs::read_symlink(proc + "/exe", ec) == fs::canonical(program) && first == argv0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }

  fs::path dir_;
  std::vector<pid_t> children_;
};

TEST_F(LiveProcessTest, OwnProcess) {
  ProcessInfo& info = SystemProcessInfo();
  const std::int32_t self = ::getpid();
  EXPECT_TRUE(info.Exists(self));
  EXPECT_EQ(info.Executable(self), fs::read_symlink("/proc/self/exe").string());
  // The test binary must be built under this name; at 13 bytes it fits the kernel's 15 and is not
  // cut.
  EXPECT_EQ(info.Name(self), "identity_test");
  EXPECT_EQ(info.Sandbox(self).app_id, "");
  EXPECT_FALSE(info.Exists(INT_MAX));
  EXPECT_FALSE(info.Exists(0));
  EXPECT_EQ(info.Name(INT_MAX), "");
  EXPECT_EQ(info.Executable(INT_MAX), "");

  Resolver resolver = NewResolver();
  // For a living process, what the system says replaces the name and path the caller gives, so
  // neither of these words may show up in the result.
  const Resolved r = resolver.Resolve(self, "ignored", "/ignored");
  EXPECT_EQ(r.process_name, "identity_test");
  EXPECT_EQ(IdentityKey(r.app), "path:" + fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(r.app.platform, "linux");
}

TEST_F(LiveProcessTest, LongNamesAndDeletedExecutables) {
  const fs::path program = dir_ / "vantrel-long-process-name";
  fs::copy_file("/bin/sleep", program);
  const pid_t pid = Start(program, program.string());
  ProcessInfo& info = SystemProcessInfo();
  // The kernel keeps only vantrel-long-pr, the first 15 of 25 bytes, so the full name has to come
  // from the exe link or argv[0].
  EXPECT_EQ(info.Name(pid), "vantrel-long-process-name");
  EXPECT_EQ(info.Executable(pid), program.string());

  // Removed while running: the kernel adds " (deleted)" to the link, which is not part of it.
  fs::remove(program);
  EXPECT_EQ(info.Executable(pid), program.string());
  EXPECT_EQ(info.Name(pid), "vantrel-long-process-name");
}

TEST_F(LiveProcessTest, LongNameFromArgvZero) {
  // Started through a link: the kernel names the process after the link, the exe link names
  // the target, and only argv[0] holds the long name.
  const fs::path target = dir_ / "target";
  const fs::path link = dir_ / "vantrel-started-through-link";
  fs::copy_file("/bin/sleep", target);
  fs::create_symlink(target, link);
  const pid_t pid = Start(link, link.string());
  // The kernel's own name is vantrel-started, 15 bytes; target does not begin with it, but the
  // file name in argv[0] does.
  EXPECT_EQ(SystemProcessInfo().Name(pid), "vantrel-started-through-link");
  EXPECT_EQ(SystemProcessInfo().Executable(pid), target.string());
}

// A fake system installation, built by root in the test's folder, with one deployed
// application and one snap; each case spoils one thing the check relies on.
TEST_F(LiveProcessTest, ExecutablesAreCheckedAgainstRootsInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the installation";
  const fs::path install = dir_ / "flatpak";
  // The folders below app are id, architecture, branch and commit, and what the sandbox shows as
  // /app/bin/editor is bin/editor below files. The active link made further down, beside the
  // commit folder, points at the deployed commit.
  const fs::path files = install / "app/org.sample.Editor/x86_64/stable/0a1b2c/files";
  const fs::path snaps = dir_ / "snap";
  fs::create_directories(files / "bin");
  fs::create_directories(snaps / "editor/12/usr/bin");
  fs::create_directory_symlink("0a1b2c", files.parent_path().parent_path() / "active");
  fs::copy_file("/bin/true", files / "bin/editor");
  fs::copy_file("/bin/true", snaps / "editor/12/usr/bin/editor");
  fs::copy_file("/bin/true", dir_ / "elsewhere");
  // The test folder may sit anywhere; the check walks from /, so make its own chain root's.
  fs::permissions(dir_, fs::perms(0755));
  // Pairs a file's device and inode with the path a process shows for it. The two are given apart
  // so that a case can put an honest path over the wrong file.
  auto file_of = [](const fs::path& p, std::string shown) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return ExeFile{st.st_dev, st.st_ino, std::move(shown)};
  };
  const ExeFile editor = file_of(files / "bin/editor", "/app/bin/editor");
  const ExeFile snapped =
      file_of(snaps / "editor/12/usr/bin/editor", "/snap/editor/12/usr/bin/editor");
  const ExeFile forged = file_of(dir_ / "elsewhere", "/app/bin/editor");
  const ExeFile forged_snap = file_of(dir_ / "elsewhere", "/snap/editor/12/usr/bin/editor");

  EXPECT_TRUE(ExeOfFlatpakApp(editor, "org.sample.Editor", install.string()));
  EXPECT_TRUE(ExeOfSnap(snapped, "editor", snaps.string()));
  const struct {
    const char* what;
    ExeFile exe;
    std::string id;
  } refused[] = {
      {"another file at the path", forged, "org.sample.Editor"},
      {"another application's claim", editor, "org.sample.Other"},
      {"a path outside /app", ExeFile{editor.dev, editor.ino, "/usr/bin/editor"},
       "org.sample.Editor"},
      {"a path with ..", ExeFile{editor.dev, editor.ino, "/app/bin/../bin/editor"},
       "org.sample.Editor"},
      {"an id that climbs", editor, "../app/org.sample.Editor"},
  };
  // Each case differs from the accepted call in one thing: the file, the claimed id or the shown
  // path. /app/bin/../bin/editor comes with the right inode and would lead to the right file, yet
  // the .. in it is enough for a refusal.
  for (const auto& c : refused) {
    EXPECT_FALSE(ExeOfFlatpakApp(c.exe, c.id, install.string())) << c.what;
  }
  EXPECT_FALSE(ExeOfSnap(forged_snap, "editor", snaps.string()));
  EXPECT_FALSE(ExeOfSnap(snapped, "other", snaps.string()));
  EXPECT_FALSE(ExeOfSnap(ExeFile{snapped.dev, snapped.ino, "/snap/editor/12/usr/bin/editor"}, "..",
                         snaps.string()));

  // Anything on the way that another user could change spoils the match.
  const struct {
    const char* what;
    fs::path path;
    // mend must undo spoil completely, since the cases share one tree and each begins from the
    // accepted state.
    std::function<void()> spoil, mend;
  } spoiled[] = {
      {"the file owned by nobody", files / "bin/editor",
       [&] { ASSERT_EQ(::chown((files / "bin/editor").c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown((files / "bin/editor").c_str(), 0, 0), 0); }},
      {"the file writable by its group", files / "bin/editor",
       [&] { fs::permissions(files / "bin/editor", fs::perms(0775)); },
       [&] { fs::permissions(files / "bin/editor", fs::perms(0755)); }},
      {"a folder on the way owned by nobody", files / "bin",
       [&] { ASSERT_EQ(::chown((files / "bin").c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown((files / "bin").c_str(), 0, 0), 0); }},
      {"a folder above the installation writable by all", install,
       [&] { fs::permissions(install, fs::perms(0777)); },
       [&] { fs::permissions(install, fs::perms(0755)); }},
  };
  // The check after mend proves that the refusal came from the one change made and not from damage
  // left behind by an earlier case.
  for (const auto& c : spoiled) {
    c.spoil();
    EXPECT_FALSE(ExeOfFlatpakApp(editor, "org.sample.Editor", install.string())) << c.what;
    c.mend();
    EXPECT_TRUE(ExeOfFlatpakApp(editor, "org.sample.Editor", install.string())) << c.what;
  }

  // A deployment reached through a link is not looked at.
  const fs::path linked = dir_ / "linked";
  // The branch folder is the one part replaced by a link here. It leads to the very tree accepted
  // above, with the same files and owners, so the link alone explains the refusal.
  fs::create_directories(linked / "app/org.sample.Editor/x86_64");
  fs::create_directory_symlink(files.parent_path().parent_path(),
                               linked / "app/org.sample.Editor/x86_64/stable");
  EXPECT_FALSE(ExeOfFlatpakApp(editor, "org.sample.Editor", linked.string()));
}

TEST_F(LiveProcessTest, FlatpakInfoInTheProcessRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a process's root";
  const fs::path outside = dir_ / "outside-info";
  // A well-formed file outside the new root: if the link were followed, the claim would come out
  // as org.sample.Planted.
  std::ofstream(outside) << "[Application]\nname=org.sample.Planted\n";
  // Whoever made the root wrote the file, and the test's own executable is no file of an
  // installed application: the claim is kept, unverified.
  const struct {
    const char* kind;
    const char* want;
  } cases[] = {
      {"file", "org.sample.Editor"},
      {"link", ""},  // a link planted in the sandbox is not followed
      {"fifo", ""},  // nor is a FIFO waited on
      {"none", ""},
  };
  for (const auto& c : cases) {
    const fs::path root = dir_ / (std::string("root-") + c.kind);
    fs::create_directory(root);
    const fs::path info = root / ".flatpak-info";
    if (std::string(c.kind) == "file") {
      std::ofstream(info) << "[Application]\nname=org.sample.Editor\nruntime=x\n";
    } else if (std::string(c.kind) == "link") {
      fs::create_symlink(outside, info);
    } else if (std::string(c.kind) == "fifo") {
      // Nobody opens this FIFO for writing, so a plain blocking open to read it would hang the
      // test.
      ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
    }
    // The child writes one byte once its root has changed, and the parent reads it before asking
    // for the claim; otherwise the parent could look while the child still has the machine's root.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // No exec follows the fork, so the child remains this test binary: its process name and exe
    // link are the test's own, which the last checks rely on.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chroot(root.c_str()) != 0) ::_exit(1);
      char b = 'r';
      (void)!::write(ready[1], &b, 1);
      ::pause();
      ::_exit(0);
    }
    children_.push_back(pid);
    ::close(ready[1]);
    char b = 0;
    // Had chroot failed, the child would be gone and, with the parent's write end closed, this
    // would read 0 bytes and fail instead of waiting for ever.
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << c.kind;
    ::close(ready[0]);
    const SandboxClaim claim = SystemProcessInfo().Sandbox(pid);
    EXPECT_EQ(claim.app_id, c.want) << c.kind;
    EXPECT_FALSE(claim.verified) << c.kind;
    if (std::string(c.kind) == "file") {
      Resolver resolver = NewResolver();
      const Resolved r = resolver.Resolve(pid, "", "");
      EXPECT_EQ(IdentityKey(r.app), "unverified:org.sample.Editor");
      EXPECT_EQ(r.app.name, "org.sample.Editor (unverified)");
      EXPECT_EQ(r.process_name, "identity_test");
      EXPECT_EQ(r.process_exe, fs::read_symlink("/proc/self/exe").string());
    }
  }
}

}  // namespace
}  // namespace vantrel::identity
