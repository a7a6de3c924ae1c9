// Memory for large tables read at random (a hash index, a pool of entries). A block of 2 MiB
// or more starts on a 2 MiB boundary and, where the system has transparent huge pages, asks to
// be backed by them: one TLB entry then covers 2 MiB of the table instead of 4 KiB, and a
// random lookup stops paying a page walk on top of its cache miss. Smaller blocks come from
// the ordinary heap, on a cache line.
#ifndef VANTREL_BASE_LARGE_ALLOC_H_
#define VANTREL_BASE_LARGE_ALLOC_H_

#include <cstddef>
#include <utility>

namespace vantrel {

// Uninitialised memory of at least `bytes`, aligned to a cache line at least; throws
// std::bad_alloc.
void* AllocateLarge(std::size_t bytes);
// Gives back a block from AllocateLarge of the same `bytes`; null is allowed.
void FreeLarge(void* block, std::size_t bytes) noexcept;

// Owns one block from AllocateLarge (none when default-made).
class LargeBlock {
 public:
  LargeBlock() = default;
  explicit LargeBlock(std::size_t bytes) : data_(AllocateLarge(bytes)), bytes_(bytes) {}
  LargeBlock(LargeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  LargeBlock& operator=(LargeBlock&& other) noexcept {
    if (this != &other) {
      FreeLarge(data_, bytes_);
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~LargeBlock() { FreeLarge(data_, bytes_); }

  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// An allocator for the standard containers over AllocateLarge.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // the rebinding the containers use

  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vantrel

#endif  // VANTREL_BASE_LARGE_ALLOC_H_
