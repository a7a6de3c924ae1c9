#include "collector/kernel_maps_linux.h"

#include "collector/capture_engine.h"

namespace vantrel::collector {

// Stands in until the programs' loader is built here.
Result<std::unique_ptr<KernelMaps>> LoadKernelPrograms(const DebugLog& /*debug*/) {
  return Fail(MakeError(ErrorCode::kNotFound, "kernel capture programs not built"));
}

}  // namespace vantrel::collector
