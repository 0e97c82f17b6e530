// GrowableArray under both growths: contents kept across doublings that cross the
// huge-page size; remapping in place and by a move, each landing on a huge-page
// boundary and keeping the huge-page hint; a refused growth leaving the array as it was.

#include "growable_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mbo::detail {
namespace {

struct Cell {
  std::uint64_t index;
  std::uint64_t check;
};

void fill(GrowableArray<Cell>& array, std::size_t from) {
  for (std::size_t i = from; i < array.capacity(); ++i) array.data()[i] = Cell{i, ~i};
}

// The index of the first cell that does not hold its own index, or `count` if none.
std::size_t first_wrong(const GrowableArray<Cell>& array, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (array.data()[i].index != i || array.data()[i].check != ~i) return i;
  }
  return count;
}

#if defined(__linux__)
constexpr std::size_t kCellsPerHugePage = kHugePageBytes / sizeof(Cell);

bool on_huge_page_boundary(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) % kHugePageBytes == 0;
}

// The VmFlags line of the mapping that starts at `address` in /proc/self/smaps, or ""
// if no mapping starts there.
std::string vm_flags_of(const void* address) {
  std::ostringstream start;
  start << std::hex << reinterpret_cast<std::uintptr_t>(address) << '-';
  std::ifstream smaps("/proc/self/smaps");
  bool in_mapping = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(start.str(), 0) == 0) in_mapping = true;
    if (in_mapping && line.rfind("VmFlags:", 0) == 0) return line + ' ';
  }
  return "";
}

// Whether the kernel has transparent huge pages, so that madvise(MADV_HUGEPAGE) marks
// a mapping ("hg" in its VmFlags).
bool huge_pages_configured() {
  return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

bool marked_for_huge_pages(const void* address) {
  return !huge_pages_configured() || vm_flags_of(address).find(" hg ") != std::string::npos;
}

// Maps one page at `address` only if nothing is there; returns whether it did.
bool map_page_at(void* address) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const got = mmap(address, page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got == address) return true;
  munmap(got, page);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
  return false;
}

#endif  // defined(__linux__)

class GrowableArrayGrowth : public ::testing::TestWithParam<Growth> {};

TEST_P(GrowableArrayGrowth, KeepsContentsAcrossDoublingsPastTheHugePageSize) {
  GrowableArray<Cell> array(GetParam());
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_EQ(array.capacity(), 0U);
  // 64 KiB to 8 MiB: below, at and above kHugePageBytes.
  for (std::size_t capacity = 4096; capacity <= (std::size_t{8} << 20U) / sizeof(Cell);
       capacity *= 2) {
    const std::size_t before = array.capacity();
    array.grow_to(capacity);
    ASSERT_EQ(array.capacity(), capacity);
    ASSERT_EQ(first_wrong(array, before), before) << "after growing to " << capacity;
#if defined(__linux__)
    // Both growths put an array of a huge page or more on a boundary, hinted.
    if (capacity >= kCellsPerHugePage) {
      EXPECT_TRUE(on_huge_page_boundary(array.data())) << capacity;
      EXPECT_TRUE(marked_for_huge_pages(array.data())) << capacity;
    }
#endif
    fill(array, before);
  }
  GrowableArray<Cell> moved(std::move(array));
  EXPECT_EQ(array.capacity(), 0U);  // NOLINT(bugprone-use-after-move): a moved-from array is empty
  EXPECT_EQ(first_wrong(moved, moved.capacity()), moved.capacity());
}

INSTANTIATE_TEST_SUITE_P(BothGrowths, GrowableArrayGrowth,
                         ::testing::Values(Growth::kRemap, Growth::kCopy),
                         [](const ::testing::TestParamInfo<Growth>& param_info) {
                           return param_info.param == Growth::kRemap ? "Remap" : "Copy";
                         });

#if defined(__linux__)

TEST(GrowableArrayRemap, MovesWhenTheRangeAfterItIsTakenAndGrowsInPlaceWhenFree) {
  GrowableArray<Cell> array(Growth::kRemap);
  array.grow_to(kCellsPerHugePage);
  ASSERT_TRUE(on_huge_page_boundary(array.data()));
  fill(array, 0);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

  // A mapping right after the array: growth has to move it.
  Cell* const first = array.data();
  void* const blocker = first + kCellsPerHugePage;
  if (!map_page_at(blocker)) GTEST_SKIP() << "the address after the array is taken";
  array.grow_to(2 * kCellsPerHugePage);
  munmap(blocker, page);
  EXPECT_NE(array.data(), first);
  EXPECT_TRUE(on_huge_page_boundary(array.data()));
  EXPECT_EQ(first_wrong(array, kCellsPerHugePage), kCellsPerHugePage);
  EXPECT_TRUE(marked_for_huge_pages(array.data()))
      << "moved array lost its huge-page hint: " << vm_flags_of(array.data());
  fill(array, kCellsPerHugePage);

  // Free address space after it: growth keeps its place.
  Cell* const second = array.data();
  void* const after = second + 2 * kCellsPerHugePage;
  const std::size_t more = 2 * kHugePageBytes;
  void* const probe =
      mmap(after, more, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (probe != after) {
    if (probe != MAP_FAILED) munmap(probe, more);
    GTEST_SKIP() << "the address range after the array is taken";
  }
  munmap(probe, more);
  array.grow_to(4 * kCellsPerHugePage);
  EXPECT_EQ(array.data(), second);
  EXPECT_EQ(first_wrong(array, 2 * kCellsPerHugePage), 2 * kCellsPerHugePage);
  EXPECT_TRUE(marked_for_huge_pages(array.data()))
      << "grown array lost its huge-page hint: " << vm_flags_of(array.data());
}

// Far beyond any address space: the mapping is refused at once, whatever the memory.
constexpr std::size_t kBeyondAddressSpace = (std::size_t{1} << 52U) / sizeof(Cell);

TEST(GrowableArrayRemap, RefusedGrowthThrowsAndLeavesTheArrayAsItWas) {
  struct Row {
    const char* name;
    std::size_t first_capacity;  // 0: the array is empty when growth is refused
  };
  for (const Row row : {Row{"empty", 0}, Row{"holding cells", kCellsPerHugePage}}) {
    SCOPED_TRACE(row.name);
    GrowableArray<Cell> array(Growth::kRemap);
    if (row.first_capacity != 0) {
      array.grow_to(row.first_capacity);
      fill(array, 0);
    }
    const Cell* const before = array.data();
    try {
      array.grow_to(kBeyondAddressSpace);
      ADD_FAILURE() << "expected GrowthRefused";
    } catch (const std::bad_alloc& error) {
      EXPECT_STREQ(error.what(), "growable array: the system refused memory for a larger array");
    }
    EXPECT_EQ(array.data(), before);
    EXPECT_EQ(array.capacity(), row.first_capacity);
    EXPECT_EQ(first_wrong(array, row.first_capacity), row.first_capacity);
  }
  // A size whose byte count overflows is refused the same way.
  GrowableArray<Cell> array(Growth::kRemap);
  EXPECT_THROW(array.grow_to(~std::size_t{0}), GrowthRefused);
}

#endif  // defined(__linux__)

}  // namespace
}  // namespace mbo::detail
