#include "collector/cgroup_paths_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "collector/cgroup_linux.h"

namespace vantrel::collector {
namespace {

// A tree of cgroups made below the hierarchy's root for one test, removed after it.
class CgroupTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto root = OpenCgroupRoot();
    if (!root) GTEST_SKIP() << root.error().Message();
    root_ = std::move(*root);
    top_ = "vantrel-paths-" + std::to_string(::getpid());
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      ::unlinkat(root_.Get(), it->c_str(), AT_REMOVEDIR);
    }
  }
  // Makes the cgroup `rel` below the root and returns its id.
  std::uint64_t Make(const std::string& rel) {
    EXPECT_EQ(::mkdirat(root_.Get(), rel.c_str(), 0755), 0) << rel;
    made_.push_back(rel);
    struct stat st {};
    EXPECT_EQ(::fstatat(root_.Get(), rel.c_str(), &st, 0), 0);
    return st.st_ino;
  }
  CgroupPaths Paths() {
    return CgroupPaths(UniqueFd(::openat(root_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  }

  UniqueFd root_;
  std::string top_;
  std::vector<std::string> made_;
};

TEST_F(CgroupTreeTest, IdsBecomePathsWithOneWalkForWhatIsKnown) {
  const std::uint64_t top = Make(top_);
  const std::uint64_t service = Make(top_ + "/vt-test.service");
  CgroupPaths paths = Paths();
  const auto t0 = CgroupPaths::Clock::now();
  EXPECT_EQ(paths.PathOf(service, t0), "/" + top_ + "/vt-test.service");
  EXPECT_EQ(paths.PathOf(top, t0), "/" + top_);
  struct stat st {};
  ASSERT_EQ(::fstat(root_.Get(), &st), 0);
  EXPECT_EQ(paths.PathOf(st.st_ino, t0), "/");
  EXPECT_EQ(paths.Walks(), 1);

  // A cgroup made later is found by a walk of its own, once the interval has passed.
  const std::uint64_t scope = Make(top_ + "/vt-test.service/payload.scope");
  EXPECT_EQ(paths.PathOf(scope, t0 + CgroupPaths::kWalkInterval / 2), "");
  EXPECT_EQ(paths.PathOf(scope, t0 + CgroupPaths::kWalkInterval),
            "/" + top_ + "/vt-test.service/payload.scope");
  EXPECT_EQ(paths.Walks(), 2);

  // An id of no cgroup costs one walk, then none.
  const auto later = t0 + 10 * CgroupPaths::kWalkInterval;
  constexpr std::uint64_t kNone = ~std::uint64_t{0} - 1;
  EXPECT_EQ(paths.PathOf(kNone, later), "");
  EXPECT_EQ(paths.PathOf(kNone, later + 10 * CgroupPaths::kWalkInterval), "");
  EXPECT_EQ(paths.Walks(), 3);
  EXPECT_EQ(paths.PathOf(0, later), "");
}

TEST(CgroupPathsTest, WithoutAHierarchyNothingIsKnown) {
  CgroupPaths paths{UniqueFd(-1)};
  EXPECT_EQ(paths.PathOf(1), "");
  EXPECT_EQ(paths.Walks(), 0);
}

}  // namespace
}  // namespace vantrel::collector
