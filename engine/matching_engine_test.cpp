// Engine state, book queries, the clock and the shared level/queue rules.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "testing/engine_test_util.h"

namespace mbo {
namespace {

using testing::add;
using testing::apply_all;
using testing::EngineKindNames;
using testing::EngineKinds;
using testing::EngineOf;
using testing::kInt32Max;
using testing::PeerOf;

// Runs every test here once per engine kind in EngineKinds, so all kinds must agree on the same
// expected results. A test builds its own engine, feeds it market events or calls its clock, then
// compares depth, top of book, time or queues with literal values. The level and queue tests go
// through PeerOf, which drives book and queue steps directly on the engine it wraps, and so reach
// states that a normal event feed would hardly produce.
template <typename Kind>
class BookQueries : public ::testing::Test {};
TYPED_TEST_SUITE(BookQueries, EngineKinds, EngineKindNames);

TYPED_TEST(BookQueries, FreshEngineIsEmpty) {
  EngineOf<TypeParam> engine;
  // A side without orders reports price -1, so an empty book gives -1 on both sides.
  EXPECT_EQ(engine.book_top(), std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
  EXPECT_EQ(engine.book_depth(5), BookDepth{});
  EXPECT_EQ(engine.position(), 0);
  EXPECT_EQ(engine.now_ns(), 0);
  EXPECT_TRUE(engine.own_orders().empty());
}

// The orders arrive out of price order on both sides, so the expected order can only come from the
// book: bids from 101 down to 99, asks from 102 up to 103.
TYPED_TEST(BookQueries, DepthWalksBidsDownAndAsksUp) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, 2, 1), add('B', 101, 1, 2), add('B', 99, 3, 3),
                     add('A', 103, 5, 4), add('A', 102, 4, 5)});
  EXPECT_EQ(engine.book_top(), std::make_pair(std::int64_t{101}, std::int64_t{102}));
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{101, 1}}, {{102, 4}}}));
  const BookDepth all{{{101, 1}, {100, 2}, {99, 3}}, {{102, 4}, {103, 5}}};
  EXPECT_EQ(engine.book_depth(10), all);
  // Depth 0 yields two empty sides even though the book holds five levels.
  EXPECT_EQ(engine.book_depth(0), BookDepth{});
  // A huge request reserves only what is present and returns the whole book.
  EXPECT_EQ(engine.book_depth(kInt32Max), all);
}

// A negative depth is not clamped to zero; it raises std::length_error.
TYPED_TEST(BookQueries, NegativeDepthIsALengthError) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, 2, 1)});
  EXPECT_THROW_MSG(static_cast<void>(engine.book_depth(-1)), std::length_error, "vector");
  // The same query with a valid depth still works, so the failed call left the book as it was.
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 2}}, {}}));
}

template <typename Kind>
class Clock : public ::testing::Test {};
TYPED_TEST_SUITE(Clock, EngineKinds, EngineKindNames);

// Advancing to the current time is allowed; only a smaller value throws, and the clock then keeps
// its old value of 10.
TYPED_TEST(Clock, AdvanceTimeRefusesToGoBack) {
  EngineOf<TypeParam> engine;
  engine.advance_time(10);
  engine.advance_time(10);
  EXPECT_THROW_MSG(engine.advance_time(9), std::runtime_error, "cannot move engine time backwards");
  EXPECT_EQ(engine.now_ns(), 10);
}

// The backwards check belongs to advance_time alone. An event stamped 100 pulls the clock back
// from 500 to 100 without an error.
TYPED_TEST(Clock, MarketEventsSetTheClockWithoutOrdering) {
  EngineOf<TypeParam> engine;
  engine.advance_time(500);
  apply_all(engine, {add('B', 100, 1, 1, 100)});
  EXPECT_EQ(engine.now_ns(), 100);
}

// add_to_book adds first and tests afterwards; reduce_level never creates a level.
template <typename Kind>
class LevelRules : public ::testing::Test {};
TYPED_TEST_SUITE(LevelRules, EngineKinds, EngineKindNames);

TYPED_TEST(LevelRules, AddAndReduce) {
  // One row is a starting level, one operation and the size left. Zero stands for an absent level
  // at both ends, since a level of size zero or less must not stay in the book.
  struct Case {
    const char* name;
    std::int32_t start;  // 0: no level
    bool reduce;
    std::int32_t amount;
    std::int32_t expected;  // 0: no level afterwards
  };
  const Case cases[] = {
      {"add to absent level creates it", 0, false, 5, 5},
      {"add zero to absent level leaves none", 0, false, 0, 0},
      {"add negative to absent level leaves none", 0, false, -3, 0},
      {"add negative works as a reduction", 7, false, -3, 4},
      {"add negative to exactly zero erases", 7, false, -7, 0},
      {"reduce absent level creates nothing", 0, true, 3, 0},
      {"reduce to exactly zero erases", 7, true, 7, 0},
      {"reduce below zero erases", 7, true, 9, 0},
      {"reduce by negative amount grows", 7, true, -2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row keeps one row's level from leaking into the next.
    EngineOf<TypeParam> engine;
    PeerOf<TypeParam> peer(engine);
    // The seeding call is skipped for zero, so those rows meet a book that has never seen the
    // price.
    if (c.start != 0) peer.add_to_book('B', 100, c.start);
    if (c.reduce) {
      peer.reduce_level('B', 100, c.amount);
    } else {
      peer.add_to_book('B', 100, c.amount);
    }
    // Comparing the whole depth also proves that no ask level appeared. For a start of 7 reduced
    // by -2, the bid side must hold 9 at price 100.
    const BookDepth expected = c.expected == 0 ? BookDepth{} : BookDepth{{{100, c.expected}}, {}};
    EXPECT_EQ(engine.book_depth(5), expected);
  }
}

// The test for a bid is an exact match on 'B', so even lower-case 'b' lands among the asks, sorted
// there with 'S' by price.
TYPED_TEST(LevelRules, EveryByteButBidSelectsTheAskBook) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  peer.add_to_book('S', 100, 3);
  peer.add_to_book('b', 101, 4);
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{}, {{100, 3}, {101, 4}}}));
}

// Level sizes are 32-bit and wrap instead of saturating. A result that wraps to a negative number
// counts as an empty level and disappears from the depth.
TYPED_TEST(LevelRules, AggregatesWrapModulo2To32) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, kInt32Max, 1), add('B', 100, 1, 2), add('B', 101, kInt32Max, 3),
                     add('B', 101, kInt32Max, 4)});
  // 2^31-1 + 1 wraps to -2^31, which removes the level; 2 * (2^31-1) wraps to -2.
  EXPECT_EQ(engine.book_depth(5), BookDepth{});
  // A cancel of an unknown id by -2^31 on a level of 2^31-1: the difference wraps to -1.
  apply_all(engine,
            {add('A', 200, kInt32Max, 5), testing::cancel('A', 200, testing::kInt32Min, 99)});
  EXPECT_EQ(engine.book_depth(5), BookDepth{});
}

template <typename Kind>
class QueueRules : public ::testing::Test {};
TYPED_TEST_SUITE(QueueRules, EngineKinds, EngineKindNames);

// A queue entry is identified by its own/public flag together with its id, so own order 1 and
// public order 1 are different entries. Removal takes out every match and keeps the order of the
// rest.
TYPED_TEST(QueueRules, RemoveFromQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  peer.append_to_queue('B', 100, false, 1);
  peer.append_to_queue('B', 100, true, 1);
  peer.append_to_queue('B', 100, false, 2);
  peer.append_to_queue('B', 100, false, 1);

  peer.remove_from_queue('B', 100, false, 9);  // absent id: nothing changes
  EXPECT_EQ(peer.queue('B', 100).size(), 4U);
  peer.remove_from_queue('B', 100, false, 1);  // both public entries for 1 leave, own 1 stays
  EXPECT_EQ(peer.queue('B', 100), (std::vector<QueueEntry>{{true, 1}, {false, 2}}));
  peer.remove_from_queue('A', 100, false, 2);  // absent queue is not created
  EXPECT_FALSE(peer.has_queue('A', 100));
  peer.remove_from_queue('B', 100, true, 1);
  peer.remove_from_queue('B', 100, false, 2);  // the last entry erases the queue
  EXPECT_FALSE(peer.has_queue('B', 100));
}

// Removal checks for an empty queue whether or not it found the id. Own order 7 was never queued,
// yet the call still erases the empty queue left by the failed lookup.
TYPED_TEST(QueueRules, EmptyQueueIsErasedEvenWhenNothingMatches) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // queue_ahead creates the missing queue before it fails.
  EXPECT_THROW_MSG(static_cast<void>(peer.queue_ahead('B', 100, 1)), std::runtime_error,
                   "own order not found in queue");
  EXPECT_TRUE(peer.has_queue('B', 100));
  peer.remove_from_queue('B', 100, true, 7);
  EXPECT_FALSE(peer.has_queue('B', 100));
}

// Sides compare as signed bytes: 0xC8 is -56, 'A' is 65 and 'B' is 66, so the odd byte comes
// first, where an unsigned comparison would put it last. Within 'A', price -3 precedes 7.
TYPED_TEST(QueueRules, KeysOrderBySignedSideThenPrice) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  peer.append_to_queue('B', 5, false, 1);
  peer.append_to_queue('A', 7, false, 2);
  peer.append_to_queue(static_cast<char>(0xC8), 1, false, 3);  // -56 as a signed byte
  peer.append_to_queue('A', -3, false, 4);
  const std::vector<QueueKey> keys = peer.queue_keys();
  ASSERT_EQ(keys.size(), 4U);
  // The cast keeps both operands of type char; where char is signed, a plain 0xC8 would be the int
  // 200 and never equal the stored -56.
  EXPECT_EQ(keys[0].side, static_cast<char>(0xC8));
  EXPECT_EQ(keys[1].side, 'A');
  EXPECT_EQ(keys[1].price_ticks, -3);
  EXPECT_EQ(keys[2].price_ticks, 7);
  EXPECT_EQ(keys[3].side, 'B');
}

}  // namespace
}  // namespace mbo
