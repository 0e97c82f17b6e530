// Trade consumption of a level queue from its front.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/engine_test_util.h"

namespace mbo {
namespace {

using testing::add;
using testing::apply_all;
using testing::EngineKindNames;
using testing::EngineKinds;
using testing::EngineOf;
using testing::PeerOf;
using testing::trade;

// Each test builds a fresh engine, so the first limit order it places gets this id.
constexpr std::int64_t kOwn = kFirstOwnOrderId;

// Queue ('B', 100): public P1 (5), own O1 (3), public P2 (4); the bid level is 12.
template <typename Kind>
class TradeThroughOwnOrder : public ::testing::Test {
 protected:
  // The order of the calls sets the queue: the own order is placed between the two adds, so it
  // waits behind 5 and ahead of 4. Its size counts in the level like a public one, hence 5 + 3 + 4
  // = 12.
  void SetUp() override {
    apply_all(this->engine_, {add('B', 100, 5, 1)});
    ASSERT_EQ(this->engine_.place_limit('B', 100, 3, "GTC").first, kOwn);
    apply_all(this->engine_, {add('B', 100, 4, 2)});
    ASSERT_EQ(this->engine_.book_depth(1), (BookDepth{{{100, 12}}, {}}));
  }
  EngineOf<Kind> engine_;
  // Built from engine_, so it must stay declared after it: members are initialised in declaration
  // order.
  PeerOf<Kind> peer_{engine_};
};

TYPED_TEST_SUITE(TradeThroughOwnOrder, EngineKinds, EngineKindNames);

TYPED_TEST(TradeThroughOwnOrder, PartialFillStopsAtTheOwnOrder) {
  // The 6 first uses up P1's 5; the 1 left over fills the own order from 3 down to 2. The level
  // drops by the full 6, the position by the own part alone: it rises by 1.
  const auto fills = this->engine_.apply_event_code(1000, 'T', 'B', 100, 6, 0);
  EXPECT_EQ(fills, (std::vector<FillRow>{{kOwn, 'B', 100, 1, 1000}}));
  EXPECT_EQ(this->engine_.book_depth(1), (BookDepth{{{100, 6}}, {}}));
  EXPECT_EQ(this->engine_.position(), 1);
  EXPECT_EQ(this->peer_.public_order(1), std::nullopt);
  EXPECT_EQ(this->peer_.queue('B', 100), (std::vector<QueueEntry>{{true, kOwn}, {false, 2}}));
  EXPECT_EQ(this->engine_.own_orders(), (std::vector<OwnOrderRow>{{kOwn, 'B', 100, 2, 0}}));
  EXPECT_EQ(this->peer_.fill_log(), fills);
}

TYPED_TEST(TradeThroughOwnOrder, TradeLargerThanTheQueueEmptiesIt) {
  // The queue holds 12, so the walk ends when it runs out of entries and the other 8 are
  // discarded. Only the own order's 3 reach the fill log and the position.
  const auto fills = this->engine_.apply_event_code(1000, 'T', 'B', 100, 20, 0);
  EXPECT_EQ(fills, (std::vector<FillRow>{{kOwn, 'B', 100, 3, 1000}}));
  EXPECT_EQ(this->engine_.book_depth(1), BookDepth{});
  EXPECT_EQ(this->engine_.position(), 3);
  EXPECT_FALSE(this->peer_.has_queue('B', 100));
  EXPECT_TRUE(this->engine_.own_orders().empty());
  // The used-up order has left the own index, so there is nothing to cancel.
  EXPECT_FALSE(this->engine_.cancel(kOwn));
}

template <typename Kind>
class ConsumeLevel : public ::testing::Test {};
TYPED_TEST_SUITE(ConsumeLevel, EngineKinds, EngineKindNames);

TYPED_TEST(ConsumeLevel, NothingHappensWithoutAQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  peer.add_to_book('B', 100, 9);  // a level without a queue
  // consume_level returns as soon as it finds no queue, before it touches the level, so the 9
  // stays.
  EXPECT_TRUE(apply_all(engine, {trade('B', 100, 5)}).empty());
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 9}}, {}}));
}

TYPED_TEST(ConsumeLevel, NonPositiveSizeConsumesNothingButErasesAnEmptyQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // A size of zero or less never enters the consuming loop; order 1 keeps its entry, so the queue
  // is not dropped either.
  apply_all(engine, {add('B', 100, 5, 1), trade('B', 100, 0), trade('B', 100, -4)});
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 5}}, {}}));
  EXPECT_EQ(peer.queue('B', 100).size(), 1U);
  // Called for its side effect: it throws, yet leaves an empty queue at 101. The zero-size trade
  // below then skips the loop but still reaches the emptiness check that drops the queue.
  EXPECT_THROW(static_cast<void>(peer.queue_ahead('B', 101, 7)), std::runtime_error);
  ASSERT_TRUE(peer.has_queue('B', 101));
  apply_all(engine, {trade('B', 101, 0)});
  EXPECT_FALSE(peer.has_queue('B', 101));
}

TYPED_TEST(ConsumeLevel, AskTradeFillsOwnSell) {
  EngineOf<TypeParam> engine;
  ASSERT_EQ(engine.place_limit('S', 105, 4, "GTC").first, kOwn);
  // The own sell is queued under 'A', so an 'A' trade finds it and the fill row carries 'A'. A
  // fill on this side lowers the position.
  const auto fills = apply_all(engine, {trade('A', 105, 3, 77)});
  EXPECT_EQ(fills, (std::vector<FillRow>{{kOwn, 'A', 105, 3, 77}}));
  EXPECT_EQ(engine.position(), -3);
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{}, {{105, 1}}}));
}

TYPED_TEST(ConsumeLevel, StaleEntriesAreDroppedAndTheNextEntryConsumed) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // A stale own entry (id 42 is no own order) and a stale public entry (id 99 is no
  // public order) stand ahead of public order 2.
  peer.append_to_queue('B', 100, true, 42);
  // The own flag selects the index searched for the id. A failed lookup drops the entry without
  // using up any of the trade, so all 3 reach order 2 and leave it 1.
  peer.append_to_queue('B', 100, false, 99);
  apply_all(engine, {add('B', 100, 4, 2)});
  EXPECT_TRUE(apply_all(engine, {trade('B', 100, 3)}).empty());
  EXPECT_EQ(peer.queue('B', 100), (std::vector<QueueEntry>{{false, 2}}));
  EXPECT_EQ(peer.public_order(2)->size, 1);
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 1}}, {}}));
}

TYPED_TEST(ConsumeLevel, ZeroSizedOrderAtTheFrontLeavesOnce) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // Order 1 gives min(0, 3) = 0, but its size is then 0, so it leaves its index and the queue. The
  // untouched 3 goes on to order 2, leaving 1.
  apply_all(engine, {add('B', 100, 0, 1), add('B', 100, 4, 2), trade('B', 100, 3)});
  EXPECT_EQ(peer.public_order(1), std::nullopt);
  EXPECT_EQ(peer.public_order(2)->size, 1);
  EXPECT_EQ(peer.queue('B', 100), (std::vector<QueueEntry>{{false, 2}}));
}

TYPED_TEST(ConsumeLevel, ReducesTheTradesLevelNotTheOrdersStoredOne) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // Order 1 is re-added at 101; its old entry at 100 still names the live id.
  apply_all(engine, {add('B', 100, 5, 1), add('B', 101, 5, 1), trade('B', 100, 2)});
  // The old entry is looked up by id and finds the order now at 101, which shrinks from 5 to 3.
  // The level reduced is the trade's, 100, while 101 keeps its 5.
  EXPECT_EQ(peer.public_order(1)->size, 3);
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{{101, 5}, {100, 3}}, {}}));
}

TYPED_TEST(ConsumeLevel, LevelSmallerThanItsQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // Id 9 is unknown, so the cancel takes 6 off the level alone: 10 becomes 4 while the two orders
  // still total 10.
  apply_all(engine, {add('B', 100, 5, 1), add('B', 100, 5, 2), testing::cancel('B', 100, 6, 9)});
  ASSERT_EQ(engine.book_depth(1), (BookDepth{{{100, 4}}, {}}));
  apply_all(engine, {trade('B', 100, 7)});
  // The level went at 0 after order 1; order 2 still lost 2.
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
  EXPECT_EQ(peer.public_order(2)->size, 3);
  apply_all(engine, {trade('B', 100, 1)});
  EXPECT_EQ(peer.public_order(2)->size, 2);
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
}

TYPED_TEST(ConsumeLevel, TradeLargerThanQueueLeavesUnaccountedLevel) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  peer.add_to_book('B', 100, 10);
  // The level stands at 10 + 3 = 13. The level falls only by what orders give up, so the trade
  // takes 3 and the 10 backed by no order remains.
  apply_all(engine, {add('B', 100, 3, 1), trade('B', 100, 50)});
  EXPECT_FALSE(peer.has_queue('B', 100));
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 10}}, {}}));
}

TYPED_TEST(ConsumeLevel, OtherSideBytesOnlyReachTheirOwnQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // 'S' and 'A' share the ask levels but not their queues: the 'S' trade at 100 finds no queue of
  // its own and leaves the 'A' order whole.
  apply_all(engine, {add('A', 100, 5, 1), trade('S', 100, 5)});
  EXPECT_EQ(peer.public_order(1)->size, 5);
  apply_all(engine, {add('S', 101, 5, 2), trade('S', 101, 2)});
  EXPECT_EQ(peer.public_order(2)->size, 3);
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{}, {{100, 5}, {101, 3}}}));
}

// A queue entry leaves from every place a queue has (only, front, middle, back), on
// every side store (window, far price, odd side byte), and the queue stays linked: the
// next add goes to its back, and the internal check holds after each step.
template <typename Kind>
class QueuePlaces : public ::testing::Test {};
TYPED_TEST_SUITE(QueuePlaces, EngineKinds, EngineKindNames);

TYPED_TEST(QueuePlaces, CancelFromEveryPlaceKeepsTheQueueLinked) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> queued;  // ids, front to back
    std::int64_t cancelled;
    std::vector<std::int64_t> left;
  };
  const Case cases[] = {
      {"only", {1}, 1, {}},
      {"front", {1, 2, 3}, 1, {2, 3}},
      {"middle", {1, 2, 3}, 2, {1, 3}},
      {"back", {1, 2, 3}, 3, {1, 2}},
  };
  const std::pair<char, std::int64_t> places[] = {
      {'B', 100}, {'A', 100}, {'B', std::int64_t{1} << 40}, {'S', 100}};
  for (const auto& [side, price] : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + side + " " + std::to_string(price));
      EngineOf<TypeParam> engine;
      PeerOf<TypeParam> peer(engine);
      // An earlier order at 100 places the price window there, so the far price falls outside it
      // and its queue is kept elsewhere.
      if (price != 100) apply_all(engine, {add(side, 100, 1, 50)});  // the window elsewhere
      for (const std::int64_t id : c.queued) apply_all(engine, {add(side, price, 2, id)});
      // The size equals the whole order, so the cancel takes it to 0 and its entry must leave the
      // queue.
      apply_all(engine, {testing::cancel(side, price, 2, c.cancelled)});
      ASSERT_NO_THROW(peer.check_invariants());
      std::vector<QueueEntry> expected;
      for (const std::int64_t id : c.left) expected.push_back({false, id});
      EXPECT_EQ(peer.queue(side, price), expected);
      EXPECT_EQ(peer.has_queue(side, price), !c.left.empty());
      // A wrong tail left by the removal would show here, as the new entry is linked behind it. In
      // the "only" case the queue has gone and the add has to start it again.
      apply_all(engine, {add(side, price, 2, 9)});
      expected.push_back({false, 9});
      EXPECT_EQ(peer.queue(side, price), expected);
      ASSERT_NO_THROW(peer.check_invariants());
    }
  }
}

}  // namespace
}  // namespace mbo
