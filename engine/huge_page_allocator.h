// HugePageAllocator: a std::allocator for the engine's large arrays (the order index,
// and the queue entries where they grow by copying, growable_array.h) that asks the OS
// to back big blocks with huge pages.
//
// A deep book spreads its orders over tens of megabytes that every event reaches at
// random; with 4 KiB pages nearly every such access also misses the TLB. Blocks of at
// least kHugePageBytes are aligned to it and, on Linux, mapped on their own (so freeing
// one returns it to the system at once) and marked with madvise(MADV_HUGEPAGE) before
// anything touches them, so the first touch can fault in huge pages where the system
// allows it (transparent huge pages in "madvise" mode or "always"). Elsewhere, or when
// the hint is refused, the memory is ordinary memory: the hint changes speed only.

#ifndef MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_
#define MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mbo::detail {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20U;

/// Asks the OS to back [block, block + bytes) with huge pages (Linux); a refused hint
/// leaves ordinary pages, so nothing is reported. Call it before the range is touched.
inline void advise_huge_pages(void* block, std::size_t bytes) {
#if defined(__linux__)
  static_cast<void>(madvise(block, bytes, MADV_HUGEPAGE));
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
#endif
}

#if defined(__linux__)
/// Reserves `bytes` (whole pages) of address space at a kHugePageBytes boundary,
/// inaccessible and committing no memory; nullptr when the address space is short. The
/// caller maps or moves memory onto it, or unmaps it.
inline void* reserve_huge_page_aligned(std::size_t bytes) {
  if (bytes > SIZE_MAX - kHugePageBytes) return nullptr;
  std::size_t span = bytes + kHugePageBytes;
  void* const raw = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // A page-aligned `raw` is less than kHugePageBytes short of the next boundary, so the
  // span holds `bytes` from there; the slack either side goes back.
  void* start = raw;
  static_cast<void>(std::align(kHugePageBytes, bytes, start, span));
  char* const head = static_cast<char*>(raw);
  char* const aligned = static_cast<char*>(start);
  char* const tail = aligned + bytes;
  char* const end = head + bytes + kHugePageBytes;
  if (aligned != head) static_cast<void>(munmap(head, static_cast<std::size_t>(aligned - head)));
  if (tail != end) static_cast<void>(munmap(tail, static_cast<std::size_t>(end - tail)));
  return aligned;
}

/// Maps `bytes` (whole pages) of zeroed, writable memory at a kHugePageBytes boundary,
/// hinted for huge pages when it holds one; nullptr when the system refuses. Memory is
/// accounted as for any private mapping (under strict overcommit, here, not at first
/// touch). munmap() returns it to the system at once.
inline void* map_huge_page_aligned(std::size_t bytes) {
  void* const target = reserve_huge_page_aligned(bytes);
  if (target == nullptr) return nullptr;
  // MAP_FIXED replaces the reservation just made, nothing else.
  void* const block =
      mmap(target, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (block == MAP_FAILED) {
    static_cast<void>(munmap(target, bytes));
    return nullptr;
  }
  if (bytes >= kHugePageBytes) advise_huge_pages(block, bytes);
  return block;
}
#endif

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  explicit HugePageAllocator(const HugePageAllocator<U>& /*other*/) {}

  // Out of line: a rare call whose mapping code would otherwise make the tables that
  // grow through it (the order index's insert) too large to inline into the hot paths.
  [[gnu::noinline]] T* allocate(std::size_t n) {
    if (n > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>{})) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return std::allocator<T>{}.allocate(n);
    const std::size_t rounded = rounded_bytes(n);
#if defined(__linux__)
    // A mapping of its own rather than malloc's: malloc keeps a freed block this size
    // resident for reuse once its threshold for mapping blocks has risen past it, so
    // each array a growing table left behind would stay counted.
    void* const block = map_huge_page_aligned(rounded);
#else
    void* const block = std::aligned_alloc(kHugePageBytes, rounded);
    if (block != nullptr) advise_huge_pages(block, rounded);
#endif
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  [[gnu::noinline]] void deallocate(T* block, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePageBytes) {
      std::allocator<T>{}.deallocate(block, n);
      return;
    }
#if defined(__linux__)
    static_cast<void>(munmap(block, rounded_bytes(n)));
#else
    std::free(block);
#endif
  }

  template <typename U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) {
    return true;
  }

 private:
  static std::size_t rounded_bytes(std::size_t n) {
    return (n * sizeof(T) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  }
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_HUGE_PAGE_ALLOCATOR_H_
