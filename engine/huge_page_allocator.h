// HugePageAllocator: a std::allocator for the engine's large arrays (queue entries, the
// order index) that asks the OS to back big blocks with huge pages.
//
// A deep book spreads its orders over tens of megabytes that every event reaches at
// random; with 4 KiB pages nearly every such access also misses the TLB. Blocks of at
// least kHugePageBytes are aligned to it and, on Linux, marked with
// madvise(MADV_HUGEPAGE) before anything touches them, so the first touch can fault in
// huge pages where the system allows it (transparent huge pages in "madvise" mode or
// "always"). Elsewhere, or when the hint is refused, the memory is ordinary memory:
// the hint changes speed only.

#ifndef MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_
#define MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mbo::detail {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20U;

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  explicit HugePageAllocator(const HugePageAllocator<U>& /*other*/) {}

  T* allocate(std::size_t n) {
    if (n > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>{})) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return std::allocator<T>{}.allocate(n);
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* block = std::aligned_alloc(kHugePageBytes, rounded);
    if (block == nullptr) throw std::bad_alloc();
#if defined(__linux__)
    // A refused hint leaves ordinary pages; nothing to report.
    static_cast<void>(madvise(block, rounded, MADV_HUGEPAGE));
#endif
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePageBytes) {
      std::allocator<T>{}.deallocate(block, n);
    } else {
      std::free(block);
    }
  }

  template <typename U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) {
    return true;
  }
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_
