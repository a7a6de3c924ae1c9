/*
 * Checks both writers against real files. The fixture gives each test a fresh temporary directory
 * and a strict umask, then restores the old umask and deletes the directory.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vantrel
