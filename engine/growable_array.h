// GrowableArray: a flat array of trivially copyable elements that grows without copying
// them where the system allows it.
//
// Growth::kRemap (Linux): the array is an anonymous private mapping that starts at a
// kHugePageBytes boundary and grows with mremap(): in place when the address space
// after it is free, otherwise the kernel moves its page tables to a fresh range, again
// at a kHugePageBytes boundary so that huge pages move whole. No element is copied, and
// the old and new arrays are never resident together: only pages already touched are
// resident, before and after. Arrays of at least kHugePageBytes are marked
// madvise(MADV_HUGEPAGE) over their whole range after each growth, before the new part
// is touched.
//
// Growth::kCopy (the only one elsewhere): growth allocates a new block through
// HugePageAllocator, copies the elements and frees the old block, so both are resident
// while it copies.
//
// A range reserved up front and committed as the array grows would keep addresses
// fixed, but each array would have to reserve its largest size at once (128 GiB for
// 2^32 queue entries), which address-space limits (ulimit -v) and many engines in one
// process do not allow; the engine reaches elements by index, so a move costs it
// nothing. Memory is accounted as usual: under strict overcommit (vm.overcommit_memory
// 2) a growth the system cannot back fails here, with std::bad_alloc, not at first touch.
//
// Invariants:
//  1. data() is null exactly when capacity() is 0.
//  2. Growth keeps the bytes of elements [0, old capacity()).
//  3. Elements added by growth are storage only: the owner constructs each before its
//     first use (kRemap's new pages read as zero bytes, kCopy's are indeterminate).
// data() may change at every grow_to(): pointers into the array are valid until the
// next grow_to(), indices always. Not thread-safe; one owner grows it.

#ifndef MATCHING_ENGINE_GROWABLE_ARRAY_H_
#define MATCHING_ENGINE_GROWABLE_ARRAY_H_

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "huge_page_allocator.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mbo::detail {

enum class Growth {
  kRemap,  // mremap(): no copy, no double residency (Linux)
  kCopy,   // a new block and a copy: anywhere
};

#if defined(__linux__)
inline constexpr bool kRemapGrowthAvailable = true;
#else
inline constexpr bool kRemapGrowthAvailable = false;
#endif
inline constexpr Growth kDefaultGrowth = kRemapGrowthAvailable ? Growth::kRemap : Growth::kCopy;

/// The message of GrowthRefused.
inline constexpr const char* kGrowthRefusedMessage =
    "growable array: the system refused memory for a larger array";

/// Thrown when the system cannot give an array the memory to grow (mmap or mremap
/// failed, or the size overflows); the array is left as it was.
class GrowthRefused : public std::bad_alloc {
 public:
  [[nodiscard]] const char* what() const noexcept override { return kGrowthRefusedMessage; }
};

template <typename T>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are moved as bytes and never destroyed");
  static_assert(alignof(T) <= alignof(std::max_align_t), "mappings and blocks align to this");

 public:
  /// An empty array. kRemap where it is not available means kCopy.
  explicit GrowableArray(Growth growth = kDefaultGrowth)
      : growth_(kRemapGrowthAvailable ? growth : Growth::kCopy) {}

  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  GrowableArray(GrowableArray&& other) noexcept
      : growth_(other.growth_),
        data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowableArray& operator=(GrowableArray&& other) noexcept {
    GrowableArray moved(std::move(other));
    std::swap(growth_, moved.growth_);
    std::swap(data_, moved.data_);
    std::swap(capacity_, moved.capacity_);
    return *this;
  }
  ~GrowableArray() { release(); }

  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  /// The growth in use (kCopy when kRemap was asked for where it is not available).
  [[nodiscard]] Growth growth() const { return growth_; }

  /// Makes room for `new_capacity` elements, keeping the first capacity(); data() may
  /// change. REQUIRES: new_capacity > capacity(). Throws GrowthRefused (a
  /// std::bad_alloc) when the system refuses the memory, or std::bad_alloc from the
  /// allocator (kCopy); the array is then unchanged.
  void grow_to(std::size_t new_capacity) {
    if (new_capacity > kMaxCapacity) throw GrowthRefused();
#if defined(__linux__)
    if (growth_ == Growth::kRemap) {
      data_ = static_cast<T*>(remap(data_, mapped_bytes(capacity_), mapped_bytes(new_capacity)));
      capacity_ = new_capacity;
      return;
    }
#endif
    HugePageAllocator<T> allocator;
    T* block = allocator.allocate(new_capacity);
    if (capacity_ != 0) {
      std::memcpy(static_cast<void*>(block), data_, capacity_ * sizeof(T));
      allocator.deallocate(data_, capacity_);
    }
    data_ = block;
    capacity_ = new_capacity;
  }

 private:
  // Beyond any address space; below it, the byte counts below cannot overflow.
  static constexpr std::size_t kMaxCapacity =
      std::numeric_limits<std::size_t>::max() / 4 / sizeof(T);

  void release() noexcept {
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (growth_ == Growth::kRemap) {
      static_cast<void>(munmap(data_, mapped_bytes(capacity_)));
      return;
    }
#endif
    HugePageAllocator<T>{}.deallocate(data_, capacity_);
  }

#if defined(__linux__)
  // The bytes mapped for `elements`: whole pages.
  static std::size_t mapped_bytes(std::size_t elements) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (elements * sizeof(T) + page - 1) / page * page;
  }

  // Returns the mapping of `new_bytes` that holds the `old_bytes` at `old` (none when
  // `old` is null). Throws GrowthRefused, leaving the old mapping as it was.
  static void* remap(void* old, std::size_t old_bytes, std::size_t new_bytes) {
    if (old == nullptr) {
      void* const mapped = map_huge_page_aligned(new_bytes);
      if (mapped == nullptr) throw GrowthRefused();
      return mapped;
    }
    // In place first (it keeps the boundary); then a move of the page tables.
    void* grown = mremap(old, old_bytes, new_bytes, 0);
    if (grown == MAP_FAILED) {
      void* const target = reserve_huge_page_aligned(new_bytes);
      if (target == nullptr) throw GrowthRefused();
      // MREMAP_FIXED unmaps the reservation at `target` as it moves the array there.
      grown = mremap(old, old_bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (grown == MAP_FAILED) {
        static_cast<void>(munmap(target, new_bytes));
        throw GrowthRefused();
      }
    }
    // The hint covers the whole range: an array that was smaller than a huge page had
    // none, and the grown part is not touched yet.
    if (new_bytes >= kHugePageBytes) advise_huge_pages(grown, new_bytes);
    return grown;
  }
#endif

  Growth growth_;
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_GROWABLE_ARRAY_H_
