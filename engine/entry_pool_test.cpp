// EntryPool at its growth boundaries, under both growths of its array (remapping and
// copying): handing out, reuse of freed nodes, growth by doubling (the first array,
// then twice and four times its size, and on past the huge-page size), copies, and the
// free-list check.

#include "entry_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace mbo::detail {
namespace {

constexpr std::uint32_t kChunk = 16384;  // nodes of the first array

class EntryPoolGrowth : public ::testing::TestWithParam<Growth> {};

TEST_P(EntryPoolGrowth, HandsOutLowestIndexFirstAndGrowsByDoubling) {
  EntryPool pool(GetParam());
  EXPECT_EQ(pool.capacity(), 0U);
  EXPECT_EQ(pool.address_or_null(0), nullptr);
  for (std::uint32_t i = 0; i < kChunk; ++i) ASSERT_EQ(pool.allocate(), i);
  EXPECT_EQ(pool.capacity(), kChunk);
  EXPECT_EQ(pool.check_free_list(), 0U);
  EXPECT_NE(pool.address_or_null(kChunk - 1), nullptr);
  EXPECT_EQ(pool.address_or_null(kChunk), nullptr);
  // One past the first array: twice its size, the new nodes lowest first.
  EXPECT_EQ(pool.allocate(), kChunk);
  EXPECT_EQ(pool.allocate(), kChunk + 1);
  EXPECT_EQ(pool.capacity(), 2 * kChunk);
  EXPECT_EQ(pool.check_free_list(), kChunk - 2);
  // Nodes keep their contents when the array moves.
  pool[5].order_id = 55;
  for (std::uint32_t i = kChunk + 2; i < 2 * kChunk; ++i) ASSERT_EQ(pool.allocate(), i);
  EXPECT_EQ(pool.allocate(), 2 * kChunk);
  EXPECT_EQ(pool.capacity(), 4 * kChunk);
  EXPECT_EQ(pool[5].order_id, 55);
  EXPECT_EQ(pool.check_free_list(), 2 * kChunk - 1);
}

TEST_P(EntryPoolGrowth, FreedNodesAreReusedLastFreedFirst) {
  EntryPool pool(GetParam());
  for (std::uint32_t i = 0; i < kChunk + 1; ++i) static_cast<void>(pool.allocate());
  for (const std::uint32_t node : {kChunk - 1, kChunk, std::uint32_t{0}}) {
    pool[node].flags = EntryNode::kLinked | EntryNode::kRecord;
    pool.release(node);
    EXPECT_EQ(pool[node].flags, 0);  // a freed node carries no flags
  }
  EXPECT_EQ(pool.check_free_list(), kChunk - 1 + 3);
  EXPECT_EQ(pool.allocate(), 0U);
  EXPECT_EQ(pool.allocate(), kChunk);
  EXPECT_EQ(pool.allocate(), kChunk - 1);
  EXPECT_EQ(pool.allocate(), kChunk + 1);  // then the rest of the grown array
  EXPECT_EQ(pool.capacity(), 2 * kChunk);
}

TEST_P(EntryPoolGrowth, FreeListCheckNamesANodeInUse) {
  EntryPool pool(GetParam());
  static_cast<void>(pool.allocate());
  pool.release(pool.allocate());
  pool[1].flags = EntryNode::kLinked;  // node 1 is free, yet flagged
  try {
    static_cast<void>(pool.check_free_list());
    ADD_FAILURE() << "expected std::logic_error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "entry pool: free node 1 is in use");
  }
}

// Nodes named by their index (order_id): five doublings, to 16 MiB of nodes, keep every
// node; then freed nodes spread over every array size come back last freed first.
TEST_P(EntryPoolGrowth, DoublingsKeepNodesAndIndices) {
  EntryPool pool(GetParam());
  for (std::uint32_t i = 0; i < 32 * kChunk; ++i) {
    const std::uint32_t capacity = pool.capacity();
    const std::uint32_t node = pool.allocate();
    ASSERT_EQ(node, i);
    EXPECT_EQ(pool[node].next, kNoNode);  // a node never handed out comes default-valued
    pool[node].order_id = node;
    pool[node].flags = EntryNode::kRecord;
    if (pool.capacity() == capacity) continue;
    for (std::uint32_t kept = 0; kept < i; ++kept) {
      ASSERT_EQ(pool[kept].order_id, kept) << "after growing to " << pool.capacity();
    }
  }
  EXPECT_EQ(pool.capacity(), 32 * kChunk);
  EXPECT_EQ(pool.growth(), kRemapGrowthAvailable ? GetParam() : Growth::kCopy);
  std::vector<std::uint32_t> freed;
  for (std::uint32_t i = 999; i < 32 * kChunk; i += 1000) {
    pool.release(i);
    freed.push_back(i);
  }
  EXPECT_EQ(pool.check_free_list(), freed.size());
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) ASSERT_EQ(pool.allocate(), *it);
  // Then the next doubling begins.
  EXPECT_EQ(pool.allocate(), 32 * kChunk);
  EXPECT_EQ(pool.capacity(), 64 * kChunk);
}

TEST_P(EntryPoolGrowth, CopiesAndMovesKeepNodesAndTheFreeList) {
  EntryPool pool(GetParam());
  for (std::uint32_t i = 0; i < kChunk + 2; ++i) pool[pool.allocate()].order_id = 100 + i;
  pool.release(3);
  EntryPool copy(pool);
  pool[4].order_id = -1;  // the copy has nodes of its own
  EXPECT_EQ(copy.capacity(), 2 * kChunk);
  EXPECT_EQ(copy[4].order_id, 104);
  EXPECT_EQ(copy[kChunk + 1].order_id, 100 + kChunk + 1);
  EXPECT_EQ(copy.check_free_list(), kChunk - 1);
  EntryPool moved(std::move(copy));
  EXPECT_EQ(copy.capacity(), 0U);  // NOLINT(bugprone-use-after-move): a moved-from pool is empty
  EXPECT_EQ(copy.check_free_list(), 0U);
  EXPECT_EQ(moved.allocate(), 3U);
  EXPECT_EQ(moved.allocate(), kChunk + 2);
  copy = moved;
  EXPECT_EQ(copy.allocate(), kChunk + 3);
  EXPECT_EQ(copy[kChunk].order_id, 100 + kChunk);
}

INSTANTIATE_TEST_SUITE_P(BothGrowths, EntryPoolGrowth,
                         ::testing::Values(Growth::kRemap, Growth::kCopy),
                         [](const ::testing::TestParamInfo<Growth>& param_info) {
                           return param_info.param == Growth::kRemap ? "Remap" : "Copy";
                         });

}  // namespace
}  // namespace mbo::detail
