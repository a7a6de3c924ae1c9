#include "base/large_alloc.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace vantrel {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller blocks start on a cache line, so that entries of a power-of-two size share none.
constexpr std::align_val_t kLine{64};

bool Huge(std::size_t bytes) { return bytes >= kHugePage; }

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  if (!Huge(bytes)) return ::operator new(bytes, kLine);
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the block is ordinary memory.
  (void)madvise(block, rounded, MADV_HUGEPAGE);
#endif
  return block;
}

void FreeLarge(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!Huge(bytes)) {
    ::operator delete(block, kLine);
    return;
  }
  std::free(block);
}

}  // namespace vantrel
