// EntryPool at its growth boundaries: handing out, reuse of freed nodes, growth by
// doubling (the first array, then twice and four times its size), and the free-list check.

#include "entry_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace mbo::detail {
namespace {

constexpr std::uint32_t kChunk = 16384;  // nodes of the first array

TEST(EntryPool, HandsOutLowestIndexFirstAndGrowsByDoubling) {
  EntryPool pool;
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

TEST(EntryPool, FreedNodesAreReusedLastFreedFirst) {
  EntryPool pool;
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

TEST(EntryPool, FreeListCheckNamesANodeInUse) {
  EntryPool pool;
  static_cast<void>(pool.allocate());
  pool[1].flags = EntryNode::kLinked;  // node 1 is free, yet flagged
  try {
    static_cast<void>(pool.check_free_list());
    ADD_FAILURE() << "expected std::logic_error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "entry pool: free node 1 is in use");
  }
}

}  // namespace
}  // namespace mbo::detail
