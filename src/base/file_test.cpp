#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, leaving the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vantrel-file-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_umask_ = ::umask(077);  // a strict umask must not narrow the requested mode
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileTest, WriteFileCreatesWithModeAndReplacesContents) {
  const std::string path = dir_ + "/unit";
  ASSERT_TRUE(WriteFile(path, "long first contents\n", 0644).has_value());
  EXPECT_EQ(ModeOf(path), 0644u);
  // The second text is shorter on purpose: without truncation the tail of the first would remain
  // after it.
  ASSERT_TRUE(WriteFile(path, "short\n", 0644).has_value());
  EXPECT_EQ(Slurp(path), "short\n");
}

TEST_F(FileTest, WriteFileAtomicLeavesNoTemporaryFiles) {
  const std::string path = dir_ + "/unit";
  ASSERT_TRUE(WriteFileAtomic(path, "a\n", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(path, "b\n", 0644).has_value());
  EXPECT_EQ(Slurp(path), "b\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  // The one entry is the target; a leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, ErrorsNameOperationAndPath) {
  const std::string path = dir_ + "/missing/unit";
  auto st = WriteFile(path, "x", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + path + ": No such file or directory");
  auto at = WriteFileAtomic(path, "x", 0644);
  ASSERT_FALSE(at.has_value());
  // The temporary name ends in characters chosen by mkstemp, so the test compares just the part
  // before them.
  EXPECT_TRUE(at.error().Message().starts_with("create " + path + ".tmp-")) << at.error().Message();
}

// What lies at an output's place in a sticky folder all may write to (as /tmp), by its owner:
// another user's link or file is neither followed nor written, this user's is, and so is one of
// the folder's owner, as the kernel's protected_symlinks and protected_regular allow.
TEST_F(FileTest, OutputInASharedFolderIsNeverWrittenThroughAnotherUsersEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  constexpr uid_t kOther = 65534;
  const std::string shared = dir_ + "/shared";
  const std::string precious = dir_ + "/precious";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  enum class Entry { kLink, kFile, kFifo, kHardLink };
  const struct {
    const char* what;
    Entry entry;
    uid_t owner;
    uid_t folder_owner;
    mode_t folder_mode;
    std::string error;  // empty: written
  } cases[] = {
      {"another user's link", Entry::kLink, kOther, 0, 01777,
       "a symbolic link of another user in a shared folder; remove it or write elsewhere"},
      {"another user's file", Entry::kFile, kOther, 0, 01777,
       "a file of another user in a shared folder; remove it or write elsewhere"},
      {"another user's FIFO", Entry::kFifo, kOther, 0, 01777,
       "a file of another user in a shared folder; remove it or write elsewhere"},
      {"a second name of the precious file", Entry::kHardLink, 0, 0, 01777,
       "a file with other hard links in a shared folder; remove it or write elsewhere"},
      {"own link", Entry::kLink, 0, 0, 01777, ""},
      {"the folder owner's link", Entry::kLink, kOther, kOther, 01777, ""},
      {"another user's link, folder not sticky", Entry::kLink, kOther, 0, 0777, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(precious) << "precious\n"; }
    const std::string path = shared + "/out";
    ::unlink(path.c_str());
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    switch (c.entry) {
      case Entry::kLink:
        ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
        break;
      case Entry::kFile: {
        std::ofstream(path) << "theirs\n";
      } break;
      case Entry::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Entry::kHardLink:
        ASSERT_EQ(::link(precious.c_str(), path.c_str()), 0);
        break;
    }
    ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    const Status written = WriteFile(path, "report\n", 0644);
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().Message();
      EXPECT_EQ(Slurp(precious), "report\n");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().Message(), "open " + path + ": " + c.error);
      EXPECT_EQ(written.error().Code(), ErrorCode::kPermission);
      EXPECT_EQ(Slurp(precious), "precious\n");
      if (c.entry == Entry::kFile) {
        EXPECT_EQ(Slurp(path), "theirs\n");
      }
    }
  }
}

// A chain of links is checked link by link: this user's own link that leads on to another
// user's link in a shared folder is not followed past it.
TEST_F(FileTest, EveryLinkOfAChainIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  const std::string shared = dir_ + "/shared";
  const std::string precious = dir_ + "/precious";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  { std::ofstream(precious) << "precious\n"; }
  ASSERT_EQ(::symlink((shared + "/hop").c_str(), (dir_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(precious.c_str(), (shared + "/hop").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/hop").c_str(), 65534, 65534), 0);
  const Status written = WriteFile(dir_ + "/out", "report\n", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "open " + shared +
                                           "/hop: a symbolic link of another user in a shared "
                                           "folder; remove it or write elsewhere");
  EXPECT_EQ(Slurp(precious), "precious\n");
  // Once the link is this user's, the chain leads to the file.
  ASSERT_EQ(::lchown((shared + "/hop").c_str(), 0, 0), 0);
  ASSERT_TRUE(WriteFile(dir_ + "/out", "report\n", 0644).has_value());
  EXPECT_EQ(Slurp(precious), "report\n");
}

// Outputs that are not regular files are written as they are; a regular file is truncated only
// once it is known to be the file looked at, and a new one follows the umask when asked to.
TEST_F(FileTest, OpenOutputFileTruncatesFilesAndKeepsOtherKinds) {
  const std::string path = dir_ + "/out";
  ::umask(022);
  auto fd = OpenOutputFile(path, 0666, NewFileMode::kLessUmask);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(WriteFile(path, "a long first text\n", 0666, NewFileMode::kLessUmask).has_value());
  ASSERT_TRUE(WriteFile(path, "b\n", 0600).has_value());
  EXPECT_EQ(Slurp(path), "b\n");
  EXPECT_EQ(ModeOf(path), 0644u) << "an existing file keeps its mode";
  ASSERT_TRUE(WriteFile("/dev/null", "x", 0644).has_value());
  // /dev/stdout leads through /proc's link to whatever the descriptor is, even a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  const Status to_stdout = WriteFile("/dev/stdout", "piped", 0644);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  char got[8] = {};
  EXPECT_EQ(::read(fds[0], got, sizeof got), 5);
  ::close(fds[0]);
  ASSERT_TRUE(to_stdout.has_value()) << to_stdout.error().Message();
  EXPECT_STREQ(got, "piped");
  // An own link in a private folder is followed, as a shell's redirection would.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFile(link, "through\n", 0644).has_value());
  EXPECT_EQ(Slurp(path), "through\n");
}

}  // namespace
}  // namespace vantrel
