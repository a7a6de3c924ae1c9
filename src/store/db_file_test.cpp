/*
 * Checks the modes and owners that opening a store or making folders leaves on disk, and the
 * messages when that fails. The tests work on real files in temporary folders and compare what
 * Describe reads back. The umask and the SUDO_ variables belong to the whole process, so guards
 * set them and put them back. What depends on a sudo user takes effect only when the tests run as
 * root.
 */
#include "store/db_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/base_testing.h"
#include "model/model_testing.h"
#include "store/ingest.h"
#include "store/inventory.h"
#include "store/rollup.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::TempDir;

// Sets the process's umask for a scope. The destructor restores the old one even when a failed
// ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

using ::vantrel::testing::EnvGuard;

// "mode uid:gid" of `path`, or "missing".
std::string Describe(const std::string& path) {
  // lstat describes a link itself, not its target. The mask drops the file type bits, so a regular
  // file's 0100600 prints as "600".
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
}

// One committed row, so that the -wal file holds something while the store is open.
void WriteOneRow(Store& store) {
  Ingest in = Ingest::Begin(store).value();
  // A failed ASSERT leaves only this helper: the test counts as failed, but its caller runs on.
  ASSERT_TRUE(in.UpsertEndpoint(model::testing::Ip("192.0.2.1")).has_value());
  ASSERT_TRUE(in.Commit().has_value());
}

TEST(FileModesTest, WhatOpenMakesIsPrivateWhateverTheUmask) {
  // Umask 0 is the telling case: a folder made with 0777 would come out as 700 under 077 and pass
  // unnoticed.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir tmp;
    const UmaskGuard guard(mask);
    const std::string me = fmt::format("{}:{}", ::geteuid(), ::getegid());
    auto store = Store::Open(tmp / "a/b/v.db");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    // The store must stay open until the checks are done, since SQLite removes the -wal and -shm
    // files when the last connection closes.
    WriteOneRow(**store);
    EXPECT_EQ(Describe(tmp / "a"), "700 " + me);
    EXPECT_EQ(Describe(tmp / "a/b"), "700 " + me);
    EXPECT_EQ(Describe(tmp / "a/b/v.db"), "600 " + me);
    EXPECT_EQ(Describe(tmp / "a/b/v.db-wal"), "600 " + me);
    EXPECT_EQ(Describe(tmp / "a/b/v.db-shm"), "600 " + me);
  }
}

TEST(FileModesTest, ExistingFilesAndFoldersKeepTheirModes) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir tmp;
    const UmaskGuard guard(mask);
    ASSERT_EQ(::mkdir((tmp / "shared").c_str(), 0755), 0);
    // mkdir's mode is cut by the umask (0755 becomes 0700 under 077), chmod's is not.
    ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0755), 0);
    // This store is closed at the end of the statement, so the second open below meets an existing
    // file whose mode has been changed in between.
    ASSERT_TRUE(Store::Open(tmp / "shared/v.db").has_value());
    ASSERT_EQ(::chmod((tmp / "shared/v.db").c_str(), 0644), 0);
    auto store = Store::Open(tmp / "shared/v.db");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    WriteOneRow(**store);
    // The trailing space pins the whole mode: "2755 " would not match. Owners are left out of this
    // test.
    EXPECT_EQ(Describe(tmp / "shared").substr(0, 4), "755 ");
    EXPECT_EQ(Describe(tmp / "shared/v.db").substr(0, 4), "644 ");
    // SQLite gives the -wal and -shm files the database's mode.
    EXPECT_EQ(Describe(tmp / "shared/v.db-wal").substr(0, 4), "644 ");
    EXPECT_EQ(Describe(tmp / "shared/v.db-shm").substr(0, 4), "644 ");
  }
}

// The rejected texts each fail differently: "1000x" leaves a character unread, "-1" has a sign
// that an unsigned parse does not take, and "99999999999" overflows 32 bits.
TEST(SudoUserTest, ReadsBothIDsOfAnotherUserUnderRootOnly) {
  const struct {
    const char* uid;
    const char* gid;
    bool want;
  } cases[] = {
      {"1000", "1000", true},   {"1000", "50", true},     {"0", "0", false},
      {"1000", nullptr, false}, {nullptr, "1000", false}, {"", "1000", false},
      {"1000x", "1000", false}, {"-1", "1000", false},    {"99999999999", "1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.uid ? c.uid : "unset", c.gid ? c.gid : "unset"));
    const EnvGuard uid("SUDO_UID", c.uid), gid("SUDO_GID", c.gid);
    const std::optional<SudoUser> user = SudoUserOf();
    // Without root every row expects nullopt, so the table's `want` column is put to the test only
    // under root.
    EXPECT_EQ(user.has_value(), c.want && ::geteuid() == 0);
    if (user) {
      EXPECT_EQ(user->uid, static_cast<uid_t>(std::atoi(c.uid)));
      EXPECT_EQ(user->gid, static_cast<gid_t>(std::atoi(c.gid)));
    }
  }
}

// Root running for user 4242 through sudo (no such user needs to exist to own files).
TEST(SudoUserTest, WhatIsMadeInTheUsersFolderBecomesTheirs) {
  // Giving files to another user takes root, and SudoUserOf answers nullopt for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The two ids differ so that a swap of user and group would show.
  const EnvGuard uid("SUDO_UID", "4242"), gid("SUDO_GID", "4343");
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // Ownership passes down one level at a time: .config is given away because home is the user's,
  // then vantrel because .config now is, then the database file.
  ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::mkdir((tmp / "rootdir").c_str(), 0755), 0);
  {
    auto store = Store::Open(home + "/.config/vantrel/vantrel.db");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    WriteOneRow(**store);
    for (const char* made : {"/.config", "/.config/vantrel"}) {
      EXPECT_EQ(Describe(home + made), "700 4242:4343") << made;
    }
    // Only the database file is handed over by CreateDBFile; SQLite, when it runs as root, gives
    // the other two the database's owner.
    for (const char* made : {"", "-wal", "-shm"}) {
      EXPECT_EQ(Describe(home + "/.config/vantrel/vantrel.db" + made), "600 4242:4343") << made;
    }
    // Outside the user's folders, what root makes stays root's.
    auto other = Store::Open(tmp / "rootdir/sub/x.db");
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    EXPECT_EQ(Describe(tmp / "rootdir/sub"), "700 0:0");
    EXPECT_EQ(Describe(tmp / "rootdir/sub/x.db"), "600 0:0");
  }
  // A folder that exists is left to its owner, even inside the user's folder.
  TempDir tmp2;
  const std::string home2 = tmp2 / "home";
  ASSERT_EQ(::mkdir(home2.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home2.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::mkdir((home2 + "/.config").c_str(), 0755), 0);  // root's, as an old run left it
  ASSERT_TRUE(Store::Open(home2 + "/.config/v.db").has_value());
  EXPECT_EQ(Describe(home2 + "/.config"), "755 0:0");
  // The direct parent decides: .config is root's, so the file stays root's although home2 is the
  // user's.
  EXPECT_EQ(Describe(home2 + "/.config/v.db"), "600 0:0");
}

TEST(MakeDirsTest, FailuresNameTheFolder) {
  TempDir tmp;
  // Empty and "." components are skipped, so this makes x, x/y and x/y/z.
  ASSERT_TRUE(MakeDirs(tmp / "x/./y//z").has_value());
  EXPECT_EQ(Describe(tmp / "x/y/z").substr(0, 4), "700 ");
  ASSERT_EQ(::close(::creat((tmp / "file").c_str(), 0600)), 0);
  // The message names the path up to the component that failed, not the whole path asked for.
  EXPECT_EQ(MakeDirs(tmp / "file/sub").error().Message(),
            "mkdir " + (tmp / "file") + ": Not a directory");
  // Opening the link gives ENOENT, mkdirat then finds the name taken (EEXIST), and the second open
  // fails with ENOENT again, which is the error reported.
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  EXPECT_EQ(MakeDirs(tmp / "dangling/sub").error().Message(),
            "mkdir " + (tmp / "dangling") + ": No such file or directory");
  // The trailing slash leaves an empty file name, which is refused with EISDIR after the folder
  // has been opened.
  EXPECT_EQ(CreateDBFile(tmp / "x/y/z/").error().Message(),
            "create " + (tmp / "x/y/z/") + ": Is a directory");
}

}  // namespace
}  // namespace vantrel::store
