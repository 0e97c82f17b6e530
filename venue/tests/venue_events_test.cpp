// Venue events and own-order calls outside the fill rules: the public book's queue
// rules, errors and what they leave unchanged, replay, the counts of events that could
// not apply, own order ids, queries and marks. On VenueModel and ReferenceVenue.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::add;
using testing::aggressor;
using testing::apply_all;
using testing::cancel;
using testing::check_script;
using testing::clear;
using testing::ev;
using testing::execute;
using testing::Fills;
using testing::kOwn0;
using testing::kOwn1;
using testing::kOwn2;
using testing::kOwn3;
using testing::maker;
using testing::ModelKindNames;
using testing::ModelKinds;
using testing::modify;
using testing::rest;
using testing::Rows;
using testing::ScriptCase;
using testing::taker;
using testing::trade;

using Book = std::pair<DepthLevels, DepthLevels>;

// The typed fixtures in these tests are empty. Each TYPED_TEST body is compiled once per type in
// ModelKinds with TypeParam as the model, so one set of expected values binds them all and no
// state passes between tests.
template <typename Model>
class PublicBookRules : public ::testing::Test {};
TYPED_TEST_SUITE(PublicBookRules, ModelKinds, ModelKindNames);

// Queue places show in the `ahead` of an own bid of 2 queued behind order 1.
TYPED_TEST(PublicBookRules, QueuePlaces) {
  // After the steps, a case lists the expected fills, the own rows (id, side, price, remaining,
  // ahead) and the book without own orders. In the third case order 1 goes from 3 to 7 and then to
  // 1 while order 2 (1) joins behind the own bid, so `ahead` ends at 1 and the level at 1 + 1 = 2.
  // In the execution case order 1 goes 5, 3, 0, which leaves only order 2's 3.
  const ScriptCase cases[] = {
      {"a partial cancel keeps the queue place",
       {},
       {ev(add('B', 100, 5, 1)), rest('B', 100, 2), ev(cancel(1, 2))},
       {},
       {{kOwn0, 'B', 100, 2, 3}},
       {{{100, 3}}, {}}},
      {"a cancel of more than is left removes the order",
       {},
       {ev(add('B', 100, 5, 1)), rest('B', 100, 2), ev(cancel(1, 9))},
       {},
       {{kOwn0, 'B', 100, 2, 0}},
       {}},
      {"a modify at the same price keeps the place, growing or shrinking",
       {},
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(modify('B', 100, 7, 1)),
        ev(add('B', 100, 1, 2)), ev(modify('B', 100, 1, 1))},
       {},
       {{kOwn0, 'B', 100, 2, 1}},
       {{{100, 2}}, {}}},
      {"a modify to another price goes to the back there, also coming back",
       {},
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(modify('B', 99, 3, 1)),
        ev(modify('B', 100, 3, 1))},
       {},
       {{kOwn0, 'B', 100, 2, 0}},
       {{{100, 3}}, {}}},
      {"a modify to size 0 removes the order",
       {},
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(modify('B', 100, 0, 1))},
       {},
       {{kOwn0, 'B', 100, 2, 0}},
       {}},
      {"an add of a live id replaces it at the back",
       {},
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(add('B', 100, 4, 1))},
       {},
       {{kOwn0, 'B', 100, 2, 0}},
       {{{100, 4}}, {}}},
      {"an execution shrinks the named order by its size; it leaves at zero",
       {},
       {ev(add('B', 100, 5, 1)), rest('B', 100, 2), ev(add('B', 100, 3, 2)),
        ev(execute('B', 100, 2, 1)), ev(execute('B', 100, 3, 1))},
       {},
       {{kOwn0, 'B', 100, 2, 0}},
       {{{100, 3}}, {}}},
      {"every side byte but B is the ask side",
       {},
       {ev(add('S', 100, 2, 1)), ev(add('b', 101, 1, 2)), ev(add('\0', 101, 1, 3)),
        ev(add('B', 99, 1, 4))},
       {},
       {},
       {{{99, 1}}, {{100, 2}, {101, 2}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// The model keeps prices near the first one it saw (within 2^31 ticks) apart from the
// rest: orders either side of that edge, and at the int64 limits, behave alike.
TYPED_TEST(PublicBookRules, PricesFarFromTheFirstPrice) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The shift is done in 64 bits, since 2^31 does not fit a signed 32-bit integer. The first
  // event's price is 100, so kAboveFar and kBelowFar lie exactly 2^31 away from it, and the two
  // near prices one tick inside that.
  constexpr std::int64_t kSpan = std::int64_t{1} << 31U;
  constexpr std::int64_t kAboveFar = 100 + kSpan;
  constexpr std::int64_t kAboveNear = kAboveFar - 1;
  constexpr std::int64_t kBelowFar = 100 - kSpan;
  constexpr std::int64_t kBelowNear = kBelowFar + 1;
  // In the first case order 2 (grown from 3 to 5) stands ahead of the own ask and order 3 (4)
  // behind it. The trade of 6 passes the 5 ahead and fills the own ask by 1. The public level
  // takes the whole 6 regardless, 5 from order 2 and 1 from order 3, leaving 3. The fill's time,
  // 6, is the trade's place among the steps. In the second case the own bid outlives the clear
  // with nothing ahead of it.
  const ScriptCase cases[] = {
      {"far orders keep their level and their place ahead of an own order",
       {},
       {ev(add('B', 100, 1, 1)), ev(add('A', kAboveFar, 3, 2)), rest('A', kAboveFar, 2),
        ev(add('A', kAboveFar, 4, 3)), ev(modify('A', kAboveFar, 5, 2)),
        ev(trade('A', kAboveFar, 6)), ev(add('B', kBelowFar, 2, 4)), ev(add('B', kBelowNear, 1, 5)),
        ev(add('A', kAboveNear, 1, 6)), ev(add('B', kMin, 1, 7)), ev(add('A', kMax, 1, 8)),
        ev(modify('B', kMin, 1, 4)), ev(cancel(5, 1)), ev(execute('B', kMin, 1, 7))},
       {maker(kOwn0, 'A', kAboveFar, 1, 6)},
       {{kOwn0, 'A', kAboveFar, 1, 0}},
       {{{100, 1}, {kMin, 1}}, {{kAboveNear, 1}, {kAboveFar, 3}, {kMax, 1}}}},
      {"an emptied or cleared book starts afresh from its next price",
       {},
       {ev(add('B', kMin, 2, 1)), ev(add('B', 100, 1, 2)), rest('B', 100, 1), ev(cancel(1, 2)),
        ev(cancel(2, 1)), ev(add('B', 100, 3, 3)), ev(add('B', kMin, 1, 4)),
        ev(modify('B', 100, 5, 3)), ev(clear()), ev(add('A', kMax, 2, 5)), ev(add('A', 200, 1, 6))},
       {},
       {{kOwn0, 'B', 100, 1, 0}},
       {{}, {{200, 1}, {kMax, 2}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// Everything a caller can see, for "nothing changed" checks.
struct Snapshot {
  // The constructor is a template, so one Snapshot type serves both models. Values are copied into
  // the members, so a snapshot stays as it was while the model goes on. Counts and phase are not
  // held here; tests that need them check them separately.
  template <typename Model>
  explicit Snapshot(const Model& m)
      : book(m.depth(100, false)),
        with_own(m.depth(100, true)),
        own(m.own_orders()),
        fills(m.fills()),
        position(m.position()),
        now(m.now_ns()),
        public_orders(m.public_order_count()) {}

  Book book;
  Book with_own;
  Rows own;
  Fills fills;
  std::int64_t position;
  // The model's clock. The rejected events below carry time 50 while the clock stands at 7 or 8,
  // so this shows that a refused event does not advance time either.
  std::int64_t now;
  std::size_t public_orders;
};

// The state after the call comes first, the one before it second. EXPECT rather than ASSERT lets a
// failure list each part that differs.
void expect_unchanged(const Snapshot& now, const Snapshot& before) {
  EXPECT_EQ(now.book, before.book);
  EXPECT_EQ(now.with_own, before.with_own);
  EXPECT_EQ(now.own, before.own);
  EXPECT_EQ(now.fills, before.fills);
  EXPECT_EQ(now.position, before.position);
  EXPECT_EQ(now.now, before.now);
  EXPECT_EQ(now.public_orders, before.public_orders);
}

// Public bid 1 (5) then an own bid (2) at 100, public ask 2 (3) at 102, and the fill
// of an own ask at 101 logged.
template <typename Model>
Model with_orders_and_a_fill() {
  Model model;
  apply_all(model, {add('B', 100, 5, 1), add('A', 102, 3, 2)});
  model.place_limit(1, 'B', 100, 2, false);
  model.place_limit(2, 'A', 101, 1, false);
  // The public bid at 101 reaches the own ask resting there and fills it under the crossing rule,
  // at the event's time 7. This leaves a logged fill and a position of -1, so the snapshot
  // comparisons have something to lose besides the book.
  model.apply(VenueEvent{7, kAdd, 'B', 101, 1, 3});
  EXPECT_EQ(model.fills(), (Fills{maker(kOwn1, 'A', 101, 1, 7, FillRule::kCrossing)}));
  return model;
}

template <typename Model>
class EventErrors : public ::testing::Test {};
TYPED_TEST_SUITE(EventErrors, ModelKinds, ModelKindNames);

TYPED_TEST(EventErrors, UnknownActionByteThrowsAndChangesNothing) {
  TypeParam model = with_orders_and_a_fill<TypeParam>();
  // One model and one snapshot serve the whole loop, because a refused byte must leave nothing
  // behind. The refused letters include lower-case ones, so the action byte is case-sensitive.
  const Snapshot before(model);
  const std::uint8_t actions[] = {'Y', 'a', 'e', 'B', 'p', 0x00, 0xFF};
  for (const std::uint8_t action : actions) {
    SCOPED_TRACE(static_cast<int>(action));
    EXPECT_THROW(model.apply(VenueEvent{50, action, 'B', 100, 3, 1}), std::invalid_argument);
    expect_unchanged(Snapshot(model), before);
    // A refused event is not tallied: the exception is its only trace, unlike a size that cannot
    // apply, which is counted and does not throw.
    EXPECT_TRUE(testing::same_counts(model.counts(), VenueCounts{}))
        << testing::describe(model.counts());
  }
}

TYPED_TEST(EventErrors, UnknownPhaseCodeThrowsAndChangesNothing) {
  TypeParam model = with_orders_and_a_fill<TypeParam>();
  // Moves the venue out of its initial open phase first, so that a bad code which reset the phase
  // to open would show up as 'O' instead of 'H'. The phase code travels in the side byte.
  model.apply(VenueEvent{8, kPhase, 'H', 0, 0, 0});
  const Snapshot before(model);
  const std::uint8_t codes[] = {'o', 'X', 'B', 0x00, 0xFF};
  for (const std::uint8_t code : codes) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_THROW(model.apply(VenueEvent{50, kPhase, code, 0, 0, 0}), std::invalid_argument);
    expect_unchanged(Snapshot(model), before);
    EXPECT_EQ(model.phase(), 'H');
  }
}

// Each event has a size that cannot apply: nothing changes but the ignored count.
TYPED_TEST(EventErrors, SizesThatCannotApplyChangeNothing) {
  // A modify appears only with negative sizes, because size 0 is a valid modify that removes the
  // order. The first two adds name live ids and still must not replace them, and the aggressor
  // fills must add to the ignored sizes alone, not to their own count.
  const VenueEvent events[] = {
      add('B', 100, 0, 1),
      add('A', 102, -3, 2),
      add('B', 99, 0, 7),
      add('B', 99, -1, 7),
      cancel(1, 0),
      cancel(2, -2),
      execute('B', 100, 0, 1),
      execute('B', 100, -1, 1),
      trade('B', 100, 0),
      trade('A', 102, -4),
      modify('B', 100, -1, 1),
      modify('A', 101, -1, 2),
      aggressor('B', 100, 0, 1),
      aggressor('A', 102, -1, 2),
  };
  // Taken by value because the time is overwritten below. The model is built anew for each event,
  // so the expected ignored count is exactly 1 each time.
  for (VenueEvent e : events) {
    SCOPED_TRACE(testing::describe(ev(e)));
    TypeParam model = with_orders_and_a_fill<TypeParam>();
    const Snapshot before(model);
    e.ts_ns = model.now_ns();  // the clock is not what this is about
    model.apply(e);
    expect_unchanged(Snapshot(model), before);
    EXPECT_TRUE(testing::same_counts(model.counts(), VenueCounts{.ignored_sizes = 1}))
        << testing::describe(model.counts());
  }
}

template <typename Model>
class Counts : public ::testing::Test {};
TYPED_TEST_SUITE(Counts, ModelKinds, ModelKindNames);

TYPED_TEST(Counts, TallyEachKindOfEventThatCouldNotApply) {
  struct Case {
    const char* name;
    std::vector<VenueEvent> events;
    VenueCounts counts;
  };
  // The near misses matter as much as the hits. Cancelling 5 of order 1 just removes it, and only
  // the cancel and execute after that are unknown, giving 4 with ids 9 and 8. The modify to 0 is a
  // removal, hence 6 of 8 sizes. A trade of 4 on a level of 4 fits, while 3 on a level of 2 and 1
  // on an empty level do not. The aggressor fill of id 9 counts as an aggressor fill, not as an
  // unknown order.
  const Case cases[] = {
      {"cancel and execute of ids not live",
       {add('B', 100, 5, 1), cancel(9, 1), execute('B', 100, 2, 8), cancel(1, 5), cancel(1, 1),
        execute('B', 100, 1, 1)},
       {.unknown_order_events = 4}},
      {"adds of live ids",
       {add('B', 100, 5, 1), add('B', 100, 5, 1), add('A', 104, 1, 1), add('B', 100, 5, 2)},
       {.replaced_orders = 2}},
      {"sizes that cannot apply",
       {add('B', 100, 0, 1), add('B', 100, -1, 2), add('B', 100, 4, 3), cancel(3, 0),
        execute('B', 100, 0, 3), trade('B', 100, 0), modify('B', 100, -2, 3),
        modify('B', 100, 0, 3)},
       {.ignored_sizes = 6}},
      {"trades larger than their level",
       {add('B', 100, 2, 1), add('B', 100, 2, 2), trade('B', 100, 4), add('B', 100, 2, 3),
        trade('B', 100, 3), trade('A', 105, 1)},
       {.trade_volume_beyond_level = 2}},
      {"executions beyond the order's size, and aggressor fills, known or not",
       {add('B', 100, 2, 1), add('B', 100, 2, 2), execute('B', 100, 3, 1), execute('B', 100, 2, 2),
        add('A', 101, 2, 3), aggressor('A', 99, 1, 3), aggressor('B', 101, 4, 9)},
       {.executions_beyond_size = 1, .aggressor_fills = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam model;
    apply_all(model, c.events);
    EXPECT_TRUE(testing::same_counts(model.counts(), c.counts))
        << testing::describe(model.counts());
  }
}

// Four rows with an unknown action in the third.
struct BadRowColumns {
  // Parallel columns: one index across all arrays is one event. The tests keep the struct in scope
  // for as long as they use its view.
  std::int64_t ts[4] = {1, 2, 3, 4};
  std::uint8_t action[4] = {kAdd, kAdd, 'Z', kAdd};
  std::uint8_t side[4] = {'B', 'A', 'B', 'B'};
  std::int64_t price[4] = {100, 102, 100, 101};
  std::int32_t size[4] = {3, 2, 1, 1};
  std::int64_t id[4] = {1, 2, 3, 4};
  [[nodiscard]] EventColumnsView view() const { return {ts, action, side, price, size, id, 4}; }
};

template <typename Model>
class Replay : public ::testing::Test {};
TYPED_TEST_SUITE(Replay, ModelKinds, ModelKindNames);

TYPED_TEST(Replay, StopsAtTheBadRowWithTheRowsBeforeItApplied) {
  for (const bool stop_after_fill : {false, true}) {
    SCOPED_TRACE(stop_after_fill);
    const BadRowColumns columns;
    TypeParam model;
    // Keeps an own order resting during the replay that may stop after a fill. The depth checks
    // below leave own orders out, so the same book is expected in both modes.
    if (stop_after_fill) model.place_limit(0, 'B', 90, 1, false);  // rests, never fills
    std::size_t row = 0;
    // `row` is both input and output. After the throw it names the bad row, index 2, and the clock
    // reads 2, the time of the last row applied, so a caller can tell exactly how far the replay
    // got.
    EXPECT_THROW(model.replay(columns.view(), row, 4, stop_after_fill), std::invalid_argument);
    EXPECT_EQ(row, 2U);
    EXPECT_EQ(model.depth(10, false), (Book{{{100, 3}}, {{102, 2}}}));
    EXPECT_EQ(model.now_ns(), 2);
    // Stepping past the bad row by hand is enough to resume: the replay continues on the book that
    // rows 0 and 1 left, and adds the bid at 101.
    row = 3;
    model.replay(columns.view(), row, 4, stop_after_fill);
    EXPECT_EQ(row, 4U);
    EXPECT_EQ(model.depth(10, false), (Book{{{101, 1}, {100, 3}}, {{102, 2}}}));
    EXPECT_EQ(model.now_ns(), 4);
  }
}

TYPED_TEST(Replay, StopsAtStopAndAfterEachRowThatFills) {
  const std::int64_t ts[] = {1, 2, 3, 4, 5};
  const std::uint8_t action[] = {kAdd, kTrade, kAdd, kTrade, kAdd};
  const std::uint8_t side[] = {'B', 'B', 'B', 'B', 'B'};
  const std::int64_t price[] = {100, 100, 100, 100, 100};
  const std::int32_t size[] = {3, 1, 2, 1, 4};
  const std::int64_t id[] = {1, 0, 2, 0, 3};
  const EventColumnsView columns{ts, action, side, price, size, id, 5};
  TypeParam model;
  model.place_limit(0, 'B', 100, 2, false);  // at the front: each trade fills it
  std::size_t row = 0;
  // The stop index is exclusive: with 1, only row 0 is applied. After a fill `row` points just
  // past the filling row, so the next calls return at 2 (trade in row 1) and 4 (trade in row 3)
  // and can be repeated without skipping or replaying a row.
  model.replay(columns, row, 1, true);
  EXPECT_EQ(row, 1U);
  EXPECT_TRUE(model.fills().empty());
  model.replay(columns, row, 5, true);
  EXPECT_EQ(row, 2U);
  EXPECT_EQ(model.fills(), (Fills{maker(kOwn0, 'B', 100, 1, 2)}));
  model.replay(columns, row, 5, true);
  EXPECT_EQ(row, 4U);
  // take_fills() hands over the log and empties it, while the fills() call above left the first
  // fill in place. That is why both fills appear here.
  EXPECT_EQ(model.take_fills(),
            (Fills{maker(kOwn0, 'B', 100, 1, 2), maker(kOwn0, 'B', 100, 1, 4)}));
  EXPECT_TRUE(model.fills().empty());
  model.replay(columns, row, 5, true);  // nothing rests any more
  EXPECT_EQ(row, 5U);
  // The adds total 3 + 2 + 4 = 9 and the two trades take 1 each from the public level, leaving 7,
  // although the same trades also filled the own bid.
  EXPECT_EQ(model.depth(10, false), (Book{{{100, 7}}, {}}));
}

template <typename Model>
class OwnOrders : public ::testing::Test {};
TYPED_TEST_SUITE(OwnOrders, ModelKinds, ModelKindNames);

TYPED_TEST(OwnOrders, InvalidPlacementsThrowAndChangeNothing) {
  TypeParam model;
  // With an ask at 100 and a bid at 99, the bids at 100 and asks at 99 tried below would trade at
  // once if they got through, so a late check would show in the fills.
  apply_all(model, {add('A', 100, 5, 1), add('B', 99, 5, 2)});
  const Snapshot before(model);
  // Own orders are stricter than venue events: there a side byte other than 'B' means ask, here
  // 'b', 'S' or a zero byte is refused.
  for (const char side : {'X', 'b', 'S', 'a', '\0'}) {
    SCOPED_TRACE(static_cast<int>(side));
    EXPECT_THROW(model.place_limit(1, side, 100, 1, false), std::invalid_argument);
  }
  for (const std::int32_t size : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(model.place_limit(1, 'B', 100, size, false), std::invalid_argument);
    EXPECT_THROW(model.place_limit(1, 'A', 99, size, true), std::invalid_argument);
  }
  expect_unchanged(Snapshot(model), before);
  EXPECT_EQ(model.place_limit(2, 'B', 98, 1, false), kOwn0);  // no id was used up
}

TYPED_TEST(OwnOrders, EveryPlacementTakesAnIdWhetherItRestsOrNot) {
  TypeParam model;
  apply_all(model, {add('A', 100, 2, 1)});
  EXPECT_EQ(model.place_limit(1, 'B', 99, 1, false), kOwn0);             // rests
  // An immediate bid at 98 cannot reach the ask at 100, so it ends without resting. It still uses
  // up the second id, which is why the next placement fills as kOwn2.
  EXPECT_EQ(model.place_limit(2, 'B', 98, 1, true), kNoRestingOrder);    // nothing to take
  EXPECT_EQ(model.place_limit(3, 'B', 100, 2, false), kNoRestingOrder);  // fills whole
  model.place_market(4, 'A', 1);                                         // meets kOwn0
  EXPECT_EQ(model.place_limit(5, 'A', 110, 1, false), kOwn0 + 4);
  // The market sell finds no public bid and meets the own bid at 99, which logs two rows, taker
  // first and then maker. The position is +2 from the purchase at 100, then -1 and +1 from the
  // self-match, so 2.
  EXPECT_EQ(model.fills(),
            (Fills{taker(kOwn2, 'B', 100, 2, 3), taker(kOwn3, 'A', 99, 1, 4, FillRule::kSelfMatch),
                   maker(kOwn0, 'B', 99, 1, 4, FillRule::kSelfMatch)}));
  EXPECT_EQ(model.own_orders(), (Rows{{kOwn0 + 4, 'A', 110, 1, 0}}));
  EXPECT_EQ(model.own_order_count(), 1U);
  EXPECT_EQ(model.position(), 2);
}

TYPED_TEST(OwnOrders, CancelRemovesOnlyRestingOwnOrders) {
  TypeParam model;
  apply_all(model, {add('B', 100, 3, 1)});
  ASSERT_EQ(model.place_limit(1, 'B', 100, 2, false), kOwn0);
  ASSERT_EQ(model.place_limit(2, 'A', 101, 1, false), kOwn1);
  model.apply(VenueEvent{3, kAdd, 'B', 101, 1, 2});  // crosses kOwn1, which fills
  EXPECT_FALSE(model.cancel(kOwn1));
  EXPECT_FALSE(model.cancel(1));  // a public id
  // An id that has not been given out yet. Cancel answers false for this, for a public id and for
  // an order already filled or cancelled; it does not throw.
  EXPECT_FALSE(model.cancel(kOwn2));
  EXPECT_TRUE(model.cancel(kOwn0));
  EXPECT_FALSE(model.cancel(kOwn0));
  EXPECT_TRUE(model.own_orders().empty());
  // The public bid at 101 keeps its size of 1 although it filled the own ask, since own fills take
  // nothing from an arriving public order.
  EXPECT_EQ(model.depth(10, true), (Book{{{101, 1}, {100, 3}}, {}}));
  EXPECT_EQ(model.public_order_count(), 2U);
}

template <typename Model>
class Queries : public ::testing::Test {};
TYPED_TEST_SUITE(Queries, ModelKinds, ModelKindNames);

TYPED_TEST(Queries, BestAndDepthWithAndWithoutOwnOrders) {
  TypeParam model;
  EXPECT_EQ(model.best(kBid, true), std::nullopt);
  EXPECT_EQ(model.best(kAsk, false), std::nullopt);
  EXPECT_FALSE(model.crossed());
  apply_all(model, {add('B', 100, 3, 1), add('B', 98, 1, 2), add('A', 103, 4, 3)});
  model.place_limit(0, 'B', 101, 2, false);
  model.place_limit(0, 'B', 100, 1, false);
  model.place_limit(0, 'A', 102, 1, false);
  model.place_limit(0, 'B', 97, 5, false);
  EXPECT_EQ(model.best(kBid, false), 100);
  EXPECT_EQ(model.best(kBid, true), 101);
  EXPECT_EQ(model.best(kAsk, false), 103);
  EXPECT_EQ(model.best(kAsk, true), 102);
  EXPECT_EQ(model.depth(10, false), (Book{{{100, 3}, {98, 1}}, {{103, 4}}}));
  // Own and public size at one price are added up, 3 + 1 = 4 at 100, while the own orders at 101,
  // 97 and 102 form levels of their own.
  EXPECT_EQ(model.depth(10, true),
            (Book{{{101, 2}, {100, 4}, {98, 1}, {97, 5}}, {{102, 1}, {103, 4}}}));
  // The limit counts price levels on each side separately, and levels made only of own orders use
  // up places too.
  EXPECT_EQ(model.depth(2, true), (Book{{{101, 2}, {100, 4}}, {{102, 1}, {103, 4}}}));
  EXPECT_EQ(model.depth(0, true), Book{});
  EXPECT_FALSE(model.crossed());
  EXPECT_EQ(model.own_order_count(), 4U);
  EXPECT_EQ(model.public_order_count(), 3U);
  apply_all(model, {add('A', 100, 1, 4)});  // crosses the public bid at 100
  // Both best public prices are now 100, so crossed() is already true when bid and ask are equal.
  // The book-state tallies, in contrast, count such a locked book apart from a crossed one.
  EXPECT_TRUE(model.crossed());
}

TYPED_TEST(Queries, MarksRecordEachChangeOfTheTopSum) {
  // The second argument turns the marks on; the default-built model further down records none. A
  // mark is best bid plus best ask, twice the mid, so half ticks stay whole numbers.
  TypeParam model(FillModel{}, true);
  // Row 5 moves order 1 to 101, giving 101 + 101 = 202. Row 6 moves order 4 back to 102, giving
  // 203. Row 7 removes order 1, the best bid falls to order 3 at 99, and 99 + 102 is 201.
  const VenueEvent events[] = {
      {1, kAdd, 'B', 100, 1, 1},     // one side only: no mark
      {2, kAdd, 'A', 102, 1, 2},     // 202
      {3, kAdd, 'B', 99, 1, 3},      // top unchanged
      {4, kAdd, 'A', 101, 1, 4},     // 201
      {5, kModify, 'B', 101, 1, 1},  // 202
      {6, kModify, 'A', 102, 1, 4},  // 203
      {7, kCancel, 'B', 0, 1, 1},    // 201
  };
  for (const VenueEvent& e : events) model.apply(e);
  EXPECT_EQ(model.mark_times(), (std::vector<std::int64_t>{2, 4, 5, 6, 7}));
  EXPECT_EQ(model.mark_sums(), (std::vector<std::int64_t>{202, 201, 202, 203, 201}));
  TypeParam unmarked;
  for (const VenueEvent& e : events) unmarked.apply(e);
  EXPECT_TRUE(unmarked.mark_times().empty());
}

// The phases a replay went through, with the time of each, and the book's locked and
// crossed events counted apart while the venue was not matching.
TEST(Phases, SpansAndCrossedEventsWhileNotMatching) {
  VenueModel model;
  // The execution names order 1 with a price of 99 although it rests at 100; the id decides, and
  // the bid is gone. That ends the crossing, and the add at 60 then locks the book at 99.
  const VenueEvent events[] = {
      {10, kAdd, 'B', 100, 1, 1},     // open from the first event
      {20, kPhase, 'P', 0, 0, 0},     // pre-open
      {30, kAdd, 'A', 99, 1, 2},      // crossed, not matching
      {40, kPhase, 'P', 0, 0, 0},     // already there: no change
      {50, kExecute, 'B', 99, 1, 1},  // the uncross: open again
      {60, kAdd, 'B', 99, 1, 3},      // locked, matching
      {70, kPhase, 'H', 0, 0, 0},    {75, kPhase, 'C', 0, 0, 0},
  };
  for (const VenueEvent& e : events) model.apply(e);
  const PhaseTally& phases = model.phases();
  EXPECT_EQ(model.phase(), 'C');
  EXPECT_FALSE(model.matching());
  // Five spans make four changes, as the opening one is not counted and the repeated 'P' at 40
  // adds neither. A span holds the phase, its start time and the index of the event that began it,
  // counted from 0.
  EXPECT_EQ(phases.changes(), 4U);
  EXPECT_EQ(phases.spans(),
            (std::vector<PhaseSpan>{
                {'O', 10, 0}, {'P', 20, 1}, {'O', 50, 4}, {'H', 70, 6}, {'C', 75, 7}}));
  // Open lasted from 10 to 20 and again from 50 to 70. The last phase has no end yet, so it is
  // read through its start, 75.
  EXPECT_EQ(phases.in_phase_ns('O'), 10U + 20U);
  EXPECT_EQ(phases.in_phase_ns('P'), 30U);
  EXPECT_EQ(phases.in_phase_ns('H'), 5U);
  EXPECT_EQ(phases.since_ns(), 75);
  const BookStateTally& states = model.book_states();
  EXPECT_EQ(states.crossed_events, 2U);  // after the add at 30 and the phase row at 40
  EXPECT_EQ(states.crossed_events_not_matching, 2U);
  EXPECT_EQ(states.crossed_ns_not_matching, 20U);  // 30 to 50
  // Phase rows count as events for the book's state too: the locked book stays in place at 70 and
  // 75, and only those two fall outside matching.
  EXPECT_EQ(states.locked_events, 3U);             // after 60, 70 and 75
  EXPECT_EQ(states.locked_events_not_matching, 2U);
}

TEST(Phases, APhaseRowFirstReplacesTheOpeningSpan) {
  VenueModel model;
  model.apply(VenueEvent{5, kPhase, 'P', 0, 0, 0});
  model.apply(VenueEvent{9, kAdd, 'B', 100, 1, 1});
  // When the first event is a phase row, no zero-length open span is left in front of it, yet the
  // switch to 'P' still counts as a change.
  EXPECT_EQ(model.phases().spans(), (std::vector<PhaseSpan>{{'P', 5, 0}}));
  EXPECT_EQ(model.phases().changes(), 1U);
}

}  // namespace
}  // namespace mbo::venue
