/*
 * Checks how sudo's variables become an identity, and how files are then opened and written with
 * that identity's rights. The parsing cases are rows of one table and need no privileges. The file
 * cases share a fixture that, as root, makes a scratch folder and puts root-owned files in it;
 * OpenAs and DoAs then act on them as uid 65534. Failures are compared by exact message, and in
 * the file cases mostly by error code too.
 */
#include "cli/run_as.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace vantrel::cli {
namespace {

TEST(RunAsFromSudo, TakesTheInvokingUserAndRefusesWhatIsNotAnId) {
  struct Case {
    const char* uid;
    const char* gid;
    const char* user;
    // ok speaks of the outer Result, present of the optional inside it: the "0" row succeeds yet
    // holds no user.
    bool ok;
    bool present;
    uid_t want_uid;
    gid_t want_gid;
    std::string error;
  };
  // 4294967295 fits in 32 bits but equals uid_t(-1), which system calls take to mean no id, so it
  // is refused just as "-1" is.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, false, 0, 0, ""},  // not under sudo
      {"0", "0", "root", true, false, 0, 0, ""},           // sudo from root
      {"1000", "1000", "ann", true, true, 1000, 1000, ""},
      {"1000", "27", nullptr, true, true, 1000, 27, ""},
      {"", "1000", "ann", false, false, 0, 0, "SUDO_UID \"\" is not a user id"},
      {"10x", "1000", "ann", false, false, 0, 0, "SUDO_UID \"10x\" is not a user id"},
      {"-1", "1000", "ann", false, false, 0, 0, "SUDO_UID \"-1\" is not a user id"},
      {"4294967295", "1", "ann", false, false, 0, 0, "SUDO_UID \"4294967295\" is not a user id"},
      {"1000", nullptr, "ann", false, false, 0, 0, "SUDO_UID is set but SUDO_GID is not"},
      {"1000", " 1", "ann", false, false, 0, 0, "SUDO_GID \" 1\" is not a group id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid == nullptr ? "(unset)" : c.uid);
    const auto got = RunAsFromSudo(c.uid, c.gid, c.user);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_EQ(got->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*got)->uid, c.want_uid);
      EXPECT_EQ((*got)->gid, c.want_gid);
    }
  }
}

// Files for the invoking user, opened and written by root with the user's rights: here nobody
// (group nogroup, 65534), in a folder of the test's.
class AsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves dir_ empty, which is how TearDown knows there is nothing to remove.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-as-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the folder 0700; without search permission for others, uid 65534 would be
    // stopped here and never reach the files' own modes.
    ASSERT_EQ(::chmod(tmpl.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A file of root's with `text`, group `gid` and `mode`.
  std::string RootFile(const std::string& name, gid_t gid, mode_t mode) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "secret\n";
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function returning a string
    // cannot do.
    EXPECT_EQ(::chown(path.c_str(), 0, gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  const RunAs nobody_{65534, 65534, "nobody"};
  std::filesystem::path dir_;
};

TEST_F(AsUserTest, OpensOnlyWhatTheUserMay) {
  const std::string own = RootFile("root-only", 0, 0600);
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  // Opening the link is judged by its target's mode, yet the error names the path as it was given.
  for (const std::string& path : {own, link}) {
    Result<UniqueFd> fd = OpenAs(nobody_, path, O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), "open " + path + " as nobody: Permission denied");
    EXPECT_EQ(fd.error().Code(), ErrorCode::kPermission);
  }
  // Through the user's group; the descriptor handed back reads, and is close-on-exec.
  const std::string grouped = RootFile("grouped", 65534, 0640);
  Result<UniqueFd> fd = OpenAs(nobody_, grouped, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  char buf[16] = {};
  // Six letters and the newline make 7; the zeroed buffer keeps the text terminated.
  EXPECT_EQ(::read(fd->Get(), buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "secret\n");
  EXPECT_EQ(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // With no user name, the error falls back on the uid.
  fd = OpenAs(RunAs{65534, 65534, ""}, (dir_ / "missing").string(), O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(),
            "open " + (dir_ / "missing").string() + " as user 65534: No such file or directory");
}

// What DoAs makes is the user's; where the user may not write, its error comes back whole.
TEST_F(AsUserTest, WritesAsTheUser) {
  const std::filesystem::path open_dir = dir_ / "open";
  ASSERT_TRUE(std::filesystem::create_directory(open_dir));
  // Set explicitly because the umask trims the mode at creation; the user has no write permission
  // in dir_ itself, which is root's and 0755.
  ASSERT_EQ(::chmod(open_dir.c_str(), 01777), 0);
  const std::string made = (open_dir / "made").string();
  ASSERT_TRUE(DoAs(nobody_, [&] { return WriteFileAtomic(made, "x\n", 0644); }));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  const std::string own = RootFile("root-only", 0, 0600);
  Status written = DoAs(nobody_, [&] { return WriteFile(own, "x\n", 0644); });
  ASSERT_FALSE(written);
  // Unlike OpenAs, DoAs adds no "as nobody": the text is the one the work returned.
  EXPECT_EQ(written.error().Message(), "open " + own + ": Permission denied");
  EXPECT_EQ(written.error().Code(), ErrorCode::kPermission);
  // Read back as root, to show that the refused write did not truncate the file either.
  std::ifstream in(own);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "secret");
}

}  // namespace
}  // namespace vantrel::cli
