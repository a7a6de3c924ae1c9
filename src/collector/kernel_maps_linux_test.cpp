#include "collector/kernel_maps_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "collector/capture_engine.h"

namespace vantrel::collector {
namespace {

TEST(KernelMapsTest, LoadsAndChecksItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto maps = LoadKernelPrograms(DebugLog{true, stderr});
  ASSERT_TRUE(maps) << maps.error().Message();
}

}  // namespace
}  // namespace vantrel::collector
