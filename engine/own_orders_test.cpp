// Own orders: validation, aggressive matching, resting, cancelling and queue position.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "testing/engine_test_util.h"

namespace mbo {
namespace {

using testing::add;
using testing::apply_all;
using testing::cancel;
using testing::EngineKindNames;
using testing::EngineKinds;
using testing::EngineOf;
using testing::PeerOf;
using testing::trade;

// Runs one set of typed tests against each engine kind, so the kinds must agree on what callers
// see. A test typically builds a book through apply_all, places or cancels own orders, then
// compares the returned fills with depth, own order rows and position. Own ids count up from kId0
// and are taken once validation passes, so the id of a later order shows whether an earlier call
// used one. Fill rows hold id, side, price, size and time; own order rows end with remaining size
// and the quantity queued ahead. A peer bound to the engine exposes queues and logs that the
// public calls don't return.
constexpr std::int64_t kId0 = kFirstOwnOrderId;
using Fills = std::vector<FillRow>;
using Rows = std::vector<OwnOrderRow>;

// Asks: order 1 at 101 (3), order 2 at 101 (4), order 3 at 102 (5), the last at ts 12.
template <typename Kind>
class BuyAgainstThreeAsks : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_all(this->engine_,
              {add('A', 101, 3, 1, 10), add('A', 101, 4, 2, 11), add('A', 102, 5, 3, 12)});
  }
  EngineOf<Kind> engine_;
  // Declared after engine_ because members are initialised in declaration order and the peer is
  // built from the engine.
  PeerOf<Kind> peer_{engine_};
};

TYPED_TEST_SUITE(BuyAgainstThreeAsks, EngineKinds, EngineKindNames);

TYPED_TEST(BuyAgainstThreeAsks, GtcRemainderRests) {
  // The buy wants 10 but only 3 + 4 = 7 is offered at 101, so 3 rests there as the new best bid.
  // Two resting orders are consumed, yet one fill row comes back per price level, stamped with the
  // time of the last event, 12.
  const auto [id, fills] = this->engine_.place_limit('B', 101, 10, "GTC");
  EXPECT_EQ(id, kId0);
  EXPECT_EQ(fills, (Fills{{kId0, 'B', 101, 7, 12}}));
  EXPECT_FALSE(this->peer_.has_queue('A', 101));
  EXPECT_EQ(this->engine_.book_depth(5), (BookDepth{{{101, 3}}, {{102, 5}}}));
  EXPECT_EQ(this->engine_.book_top(), std::make_pair(std::int64_t{101}, std::int64_t{102}));
  EXPECT_EQ(this->engine_.position(), 7);
  EXPECT_EQ(this->engine_.own_orders(), (Rows{{kId0, 'B', 101, 3, 0}}));
  EXPECT_TRUE(this->peer_.fill_log().empty());  // aggressor fills never enter the log
}

TYPED_TEST(BuyAgainstThreeAsks, OtherTimeInForceDropsTheRemainder) {
  // The comparison with "GTC" is exact: a different case, a trailing space or a shortened form
  // drops the remainder just as IOC does.
  for (const char* tif : {"IOC", "gtc", "GTC ", "", "GT"}) {
    SCOPED_TRACE(tif);
    // A fresh engine for each string, since the order uses up level 101 and takes an id.
    EngineOf<TypeParam> engine;
    apply_all(engine, {add('A', 101, 3, 1, 10), add('A', 101, 4, 2, 11), add('A', 102, 5, 3, 12)});
    const auto [id, fills] = engine.place_limit('B', 101, 10, tif);
    EXPECT_EQ(id, kNoRestingOrder);
    EXPECT_EQ(fills, (Fills{{kId0, 'B', 101, 7, 12}}));
    // With the remainder dropped there is no bid, which book_top reports as -1.
    EXPECT_EQ(engine.book_top(), std::make_pair(std::int64_t{-1}, std::int64_t{102}));
    EXPECT_TRUE(engine.own_orders().empty());
    // The dropped order still used kId0, so the next one gets kId0 + 1. Price 50 is below the ask
    // at 102, so this order rests without matching.
    EXPECT_EQ(engine.place_limit('B', 50, 1, "GTC").first, kId0 + 1);
  }
}

TYPED_TEST(BuyAgainstThreeAsks, MarketBuyBeyondTheBookFillsEveryLevel) {
  // Moves the clock past the last event, so the fills below carry 20 instead of 12.
  this->engine_.advance_time(20);
  // A market order has no price bound: it takes 7 at 101 and 5 at 102, and the unfilled 88 is
  // discarded instead of resting.
  EXPECT_EQ(this->engine_.place_market('B', 100),
            (Fills{{kId0, 'B', 101, 7, 20}, {kId0, 'B', 102, 5, 20}}));
  EXPECT_EQ(this->engine_.book_depth(5), BookDepth{});
  EXPECT_EQ(this->engine_.position(), 12);
  EXPECT_TRUE(this->engine_.own_orders().empty());
}

TYPED_TEST(BuyAgainstThreeAsks, ExactSizeReturnsNoRestingOrder) {
  // The size equals the whole book up to the limit, 3 + 4 + 5 = 12. Nothing is left to rest, so
  // even a GTC order returns kNoRestingOrder, and the two fills stand for two levels, not three
  // orders.
  const auto [id, fills] = this->engine_.place_limit('B', 102, 12, "GTC");
  EXPECT_EQ(id, kNoRestingOrder);
  EXPECT_EQ(fills.size(), 2U);
  EXPECT_TRUE(this->engine_.own_orders().empty());
  EXPECT_EQ(this->engine_.book_depth(5), BookDepth{});
}

// Holds no engine: the tests build their own, some of them one per loop pass.
template <typename Kind>
class PlaceLimit : public ::testing::Test {};
TYPED_TEST_SUITE(PlaceLimit, EngineKinds, EngineKindNames);

TYPED_TEST(PlaceLimit, RestsWholeOnAnEmptyBook) {
  EngineOf<TypeParam> engine;
  EXPECT_EQ(engine.place_limit('B', 100, 5, "GTC"), std::make_pair(kId0, Fills{}));
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 0}}));
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 5}}, {}}));
}

TYPED_TEST(PlaceLimit, ValidationFailsBeforeAnIdIsTaken) {
  struct Case {
    std::int64_t price;
    std::int32_t size;
    const char* message;
  };
  // The last case breaks both rules and expects the size message, which pins the order of the
  // checks: size first, then price.
  const Case cases[] = {{100, 0, "size must be positive"},
                        {100, -1, "size must be positive"},
                        {0, 5, "price must be positive"},
                        {-3, 5, "price must be positive"},
                        {0, 0, "size must be positive"}};
  EngineOf<TypeParam> engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(engine.place_limit('B', c.price, c.size, "GTC"), std::runtime_error,
                     c.message);
  }
  for (const std::int32_t size : {0, -1}) {
    EXPECT_THROW_MSG(engine.place_market('B', size), std::runtime_error, "size must be positive");
  }
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
  EXPECT_EQ(engine.place_market('B', 5), Fills{});  // empty book: no fills, but an id
  // Seven calls were rejected above and one market order was accepted with kId0. Getting kId0 + 1
  // here proves that the rejected calls took no id.
  EXPECT_EQ(engine.place_limit('B', 100, 1, "GTC").first, kId0 + 1);
}

TYPED_TEST(PlaceLimit, SellLimitBoundIsInclusive) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 101, 2, 1), add('B', 100, 2, 2), add('B', 99, 2, 3)});
  // Bids are taken from the highest down to the limit itself: 2 at 101 and 2 at 100, while 99 is
  // out of reach. The other 6 rest as an ask at 100, and the position falls by the 4 sold.
  const auto [id, fills] = engine.place_limit('A', 100, 10, "GTC");
  EXPECT_EQ(fills, (Fills{{kId0, 'A', 101, 2, 0}, {kId0, 'A', 100, 2, 0}}));
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'A', 100, 6, 0}}));
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{{99, 2}}, {{100, 6}}}));
  EXPECT_EQ(engine.position(), -4);
}

TYPED_TEST(PlaceLimit, EveryByteButBIsASellAndKeepsItsByteInFills) {
  for (const char side : {'S', 'b', 'A'}) {
    SCOPED_TRACE(side);
    EngineOf<TypeParam> engine;
    apply_all(engine, {add('B', 100, 2, 1)});
    // The fill row repeats the caller's byte, but the resting remainder of 5 - 2 = 3 is stored
    // under 'A', so code that compares the two rows can't assume equal side bytes.
    const auto [id, fills] = engine.place_limit(side, 100, 5, "GTC");
    EXPECT_EQ(fills, (Fills{{kId0, side, 100, 2, 0}}));
    EXPECT_EQ(engine.position(), -2);
    EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'A', 100, 3, 0}}));
  }
}

TYPED_TEST(PlaceLimit, SelfMatchRestoresThePosition) {
  EngineOf<TypeParam> engine;
  ASSERT_EQ(engine.place_limit('A', 100, 5, "GTC").first, kId0);
  // The buy trades with our own resting sell. The position moves by -5 for the resting side and +5
  // for the aggressor, ending at 0, and the returned fills list the aggressor's side alone.
  const auto [id, fills] = engine.place_limit('B', 100, 5, "GTC");
  EXPECT_EQ(id, kNoRestingOrder);
  EXPECT_EQ(fills, (Fills{{kId0 + 1, 'B', 100, 5, 0}}));
  EXPECT_TRUE(engine.own_orders().empty());
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
  EXPECT_EQ(engine.position(), 0);
}

TYPED_TEST(PlaceLimit, FillsFollowTheAggregateNotTheQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // Two adds of the same id: the level shows 6, the queue two entries for one order of 3.
  apply_all(engine, {add('A', 100, 3, 1), add('A', 100, 3, 1), add('A', 101, 4, 2)});
  // The fill size comes from the level's 6, so all 5 fill at 100 and the order never reaches 101,
  // although the queue holds just 3 real units.
  const auto [id, fills] = engine.place_limit('B', 101, 5, "IOC");
  EXPECT_EQ(fills, (Fills{{kId0, 'B', 100, 5, 0}}));
  // Order 1 gave 3 and its second entry was stale: the level keeps the other 3.
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{}, {{100, 3}, {101, 4}}}));
  // Both entries are used up, so the queue is gone while its level still shows 3: the two exist
  // independently.
  EXPECT_FALSE(peer.has_queue('A', 100));
  // Levels without a queue under 'A' still fill for their aggregate and keep it.
  apply_all(engine, {add('S', 102, 7, 3)});
  EXPECT_EQ(
      engine.place_market('B', 100),
      (Fills{{kId0 + 1, 'B', 100, 3, 0}, {kId0 + 1, 'B', 101, 4, 0}, {kId0 + 1, 'B', 102, 7, 0}}));
  // Level 101 was backed by a live order in the 'A' queue and disappears. Levels 100 and 102 had
  // no such queue to consume, so their aggregates survive the fills.
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{}, {{100, 3}, {102, 7}}}));
  // 5 from the first order, then 3 + 4 + 7 = 14 from the market order.
  EXPECT_EQ(engine.position(), 19);
}

template <typename Kind>
class Cancel : public ::testing::Test {};
TYPED_TEST_SUITE(Cancel, EngineKinds, EngineKindNames);

TYPED_TEST(Cancel, WithdrawsOnlyRestingOwnOrders) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  apply_all(engine, {add('B', 100, 4, kId0)});  // a market order with the same number
  // Market and own orders are separate id spaces, so both can be kId0 in one queue. The market
  // order arrived first and is ahead.
  ASSERT_EQ(engine.place_limit('B', 100, 5, "GTC").first, kId0);
  apply_all(engine, {trade('B', 100, 6)});  // 4 from the market order, 2 from ours
  EXPECT_EQ(engine.book_depth(1), (BookDepth{{{100, 3}}, {}}));
  // Withdraws the 3 still unfilled. The market order was used up by the trade, so this also
  // empties the queue and removes the level.
  EXPECT_TRUE(engine.cancel(kId0));
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
  EXPECT_FALSE(peer.has_queue('B', 100));
  EXPECT_FALSE(engine.cancel(kId0));
  EXPECT_FALSE(engine.cancel(12345));
  // The 2 bought passively before the cancel stay in the position.
  EXPECT_EQ(engine.position(), 2);
}

TYPED_TEST(Cancel, LeavesAMarketOrderWithTheIdAlone) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  apply_all(engine, {add('B', 100, 4, 7)});
  // Cancel looks among own orders only, so a market order's number returns false and its size is
  // untouched.
  EXPECT_FALSE(engine.cancel(7));
  EXPECT_EQ(peer.public_order(7)->size, 4);
}

template <typename Kind>
class OwnOrders : public ::testing::Test {};
TYPED_TEST_SUITE(OwnOrders, EngineKinds, EngineKindNames);

TYPED_TEST(OwnOrders, QueueAheadThroughTradeCancelAndLaterAdd) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, 3, 1), add('B', 100, 4, 2)});
  // Ahead starts at 3 + 4 = 7. The trade takes 2 from order 1, leaving 5; cancelling order 2
  // removes 4 more, leaving 1; the later add of 9 joins behind and changes nothing.
  ASSERT_EQ(engine.place_limit('B', 100, 5, "GTC").first, kId0);
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 7}}));
  apply_all(engine, {trade('B', 100, 2)});
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 5}}));
  apply_all(engine, {cancel('B', 100, 4, 2)});
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 1}}));
  apply_all(engine, {add('B', 100, 9, 3)});
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 1}}));
}

TYPED_TEST(OwnOrders, OtherOwnOrdersAheadCountAndRowsAreById) {
  EngineOf<TypeParam> engine;
  ASSERT_EQ(engine.place_limit('A', 105, 2, "GTC").first, kId0);
  apply_all(engine, {add('B', 99, 4, 1)});
  ASSERT_EQ(engine.place_limit('B', 99, 3, "GTC").first, kId0 + 1);
  ASSERT_EQ(engine.place_limit('B', 99, 6, "GTC").first, kId0 + 2);
  // The third order has the market's 4 and our own 3 ahead of it, giving 7. Rows are sorted by id,
  // so the ask comes first here although bids precede asks in the depth.
  const Rows expected{{kId0, 'A', 105, 2, 0}, {kId0 + 1, 'B', 99, 3, 4}, {kId0 + 2, 'B', 99, 6, 7}};
  EXPECT_EQ(engine.own_orders(), expected);
  EXPECT_EQ(engine.own_orders(), expected);  // reading changes nothing
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{{99, 13}}, {{105, 2}}}));
}

TYPED_TEST(OwnOrders, DuplicateEntriesCountTwiceAndStaleOnesZero) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, 3, 1), add('B', 100, 3, 1)});
  ASSERT_EQ(engine.place_limit('B', 100, 5, "GTC").first, kId0);
  // Each entry contributes the current size of the order it names, so order 1 counts as 3 + 3 = 6.
  // Once the trade fills it, the leftover entry names no live order and adds 0.
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 6}}));
  apply_all(engine, {trade('B', 100, 3)});
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 0}}));
}

TYPED_TEST(OwnOrders, PublicEntryWithTheSameNumberCountsAhead) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, 3, kId0)});
  ASSERT_EQ(engine.place_limit('B', 100, 5, "GTC").first, kId0);
  // The scan must tell our entry from the market entry with the same number. Stopping at the first
  // match on the number alone would report 0 instead of 3.
  EXPECT_EQ(engine.own_orders(), (Rows{{kId0, 'B', 100, 5, 3}}));
}

TYPED_TEST(OwnOrders, MissingQueueEntryIsAnError) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  ASSERT_EQ(engine.place_limit('B', 100, 5, "GTC").first, kId0);
  // Takes the entry out of the queue while the order itself stays, so the scan for quantity ahead
  // reaches the end without finding it.
  peer.remove_from_queue('B', 100, true, kId0);
  engine.allow_unqueued_orders();
  EXPECT_THROW_MSG(static_cast<void>(engine.own_orders()), std::runtime_error,
                   "own order not found in queue");
  EXPECT_TRUE(peer.has_queue('B', 100));  // created empty by the lookup
}

TYPED_TEST(OwnOrders, QueueAheadSumWrapsModulo2To32) {
  EngineOf<TypeParam> engine;
  apply_all(engine, {add('B', 100, testing::kInt32Max, 1), add('B', 100, 2, 2)});
  ASSERT_EQ(engine.place_limit('B', 100, 1, "GTC").first, kId0);
  const Rows rows = engine.own_orders();
  ASSERT_EQ(rows.size(), 1U);
  // The largest int32 plus 2 is 2^31 + 1, which wraps to the smallest int32 plus 1. Field 4 is the
  // quantity ahead.
  EXPECT_EQ(std::get<4>(rows[0]), testing::kInt32Min + 1);
}

}  // namespace
}  // namespace mbo
