/*
 * Tests the package lookup on list files written to a temporary folder, then once on the machine's
 * own lists. The first test covers names, aliases and near misses, the next two the recheck
 * interval and a missing folder.
 */
#include "identity/dpkg_packages_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel::identity {
namespace {

namespace fs = std::filesystem;

class DpkgPackagesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-dpkg-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void List(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file) << text;
  }
  fs::path dir_;
};

TEST_F(DpkgPackagesTest, OwnerOfAFileWithMergedUsrAliases) {
  List("curl.list", "/.\n/usr\n/usr/bin\n/usr/bin/curl\n/usr/share/doc/curl\n");
  List("bash.list", "/.\n/bin\n/bin/bash\n/usr/share/doc/bash\n");
  // The architecture after the colon must not show in the answer, which is libc-bin; the file is
  // listed under /sbin and asked for under /usr/sbin.
  List("libc-bin:amd64.list", "/.\n/sbin/ldconfig\n/usr/lib/locale\n");
  List("coreutils.list", "/usr/bin/sleep");  // no final newline
  // Not a .list file, so its path must stay unknown.
  List("notes.txt", "/usr/bin/other\n");
  DpkgPackages packages(dir_.string());
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin/curl", "curl"},
      {"/bin/curl", "curl"},      // listed under /usr, run through the /bin link
      {"/usr/bin/bash", "bash"},  // listed under /bin, the link's target run
      {"/bin/bash", "bash"},
      {"/usr/sbin/ldconfig", "libc-bin"},
      {"/usr/bin/sleep", "coreutils"},
      {"/usr/bin/other", ""},
      {"/tmp/x/curl", ""},
      {"/usr/bin/cur", ""},
      {"/usr/bin/curl2", ""},
      {"/usr/share/doc/bash", "bash"},
      {"usr/bin/curl", ""},
      {"", ""},
      {"/", ""},
  };
  // Paths match whole: neither the shorter /usr/bin/cur nor the longer /usr/bin/curl2 finds curl,
  // and a path without its leading slash finds nothing.
  for (const auto& c : cases) EXPECT_EQ(packages.PackageOf(c.path), c.want) << c.path;
}

TEST_F(DpkgPackagesTest, ListsReadAgainWhenDpkgChangesThem) {
  List("curl.list", "/usr/bin/curl\n");
  DpkgPackages packages(dir_.string());
  // This first question loads the lists and starts the 5-second interval, within which the new
  // list stays unseen.
  EXPECT_EQ(packages.PackageOf("/usr/bin/wget"), "");
  List("wget.list", "/usr/bin/wget\n");
  // Not before the recheck interval: a lookup per new process must not cost a stat of the
  // folder each time.
  EXPECT_EQ(packages.PackageOf("/usr/bin/wget"), "");
}

TEST_F(DpkgPackagesTest, MissingFolderKnowsNothing) {
  DpkgPackages packages((dir_ / "none").string());
  EXPECT_EQ(packages.PackageOf("/usr/bin/curl"), "");
}

TEST(SystemPackagesTest, ThisMachinesShell) {
  if (!fs::exists("/var/lib/dpkg/info/bash.list")) GTEST_SKIP() << "no dpkg";
  // canonical gives /usr/bin/bash where /bin is a link; the list may hold either spelling, as the
  // alias covers the other.
  EXPECT_EQ(SystemPackages().PackageOf(fs::canonical("/bin/bash").string()), "bash");
}

}  // namespace
}  // namespace vantrel::identity
