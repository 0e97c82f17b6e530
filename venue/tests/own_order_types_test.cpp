// Own-order types beyond a plain limit order, case by case, on VenueModel and on the
// plain ReferenceVenue: amends (what keeps a queue place and what loses it), fill or
// kill, and post-only orders.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::add;
using testing::amend_own;
using testing::ev;
using testing::execute;
using testing::Fills;
using testing::kOwn0;
using testing::kOwn1;
using testing::ModelKindNames;
using testing::ModelKinds;
using testing::order;
using testing::rest;
using testing::Rows;
using testing::Step;
using testing::taker;

// Placements return an id and amends return an AmendResult, yet both land in one list of
// std::int64_t results, so the amend outcomes are cast once here.
constexpr std::int64_t kKept = static_cast<std::int64_t>(AmendResult::kKeptPlace);
constexpr std::int64_t kLost = static_cast<std::int64_t>(AmendResult::kLostPlace);
constexpr std::int64_t kRefusedAmend = static_cast<std::int64_t>(AmendResult::kRefused);
constexpr std::int64_t kNotResting = static_cast<std::int64_t>(AmendResult::kNotResting);
constexpr auto kGtc = TimeInForce::kGoodTillCancel;
constexpr auto kFok = TimeInForce::kFillOrKill;

/// Steps from an empty model (step i at time i), what the own-order steps return (in
/// order, see run_step()), the own fills, the resting own orders and the public book.
struct OrderCase {
  const char* name;
  std::vector<Step> steps;
  // One entry for each step that is not a venue event. A refused order still uses up an id, so the
  // order placed after it is expected under kOwn1.
  std::vector<std::int64_t> results;
  // A fill carries the number of the step that caused it, counted from 1: taker(kOwn0, 'B', 101,
  // 2, 3) comes from the third step.
  Fills fills;
  // The last number of a row is the public size queued ahead: {kOwn0, 'B', 100, 2, 3} has 2 left
  // to fill and stands behind 3.
  Rows own;
  // Bids, then asks, public size only. Own takers do not lower it, so an ask of 2 that an own
  // order took is still expected as {101, 2}.
  std::pair<DepthLevels, DepthLevels> book;
};

template <typename Model>
void check_case(const OrderCase& c) {
  SCOPED_TRACE(c.name);
  // A new model for each case, so that own ids, fills and queues start over and no case depends on
  // the one before.
  Model model;
  std::vector<std::int64_t> results;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const std::int64_t got = testing::run_step(model, c.steps[i], static_cast<std::int64_t>(i + 1));
    if (c.steps[i].kind != Step::Kind::kEvent) results.push_back(got);
    // Checked after each step, so a failure names the step that broke the model and not just the
    // end state. ASSERT leaves only this function; the caller's loop goes on with the next case.
    ASSERT_EQ(testing::invariants_of(model), "") << "after step " << i + 1;
  }
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(model.fills(), c.fills);
  EXPECT_EQ(model.own_orders(), c.own);
  // Own orders are left out, and 100 levels a side is far more than a case builds.
  EXPECT_EQ(model.depth(100, false), c.book);
}

// Each test below runs once for each type in ModelKinds, with TypeParam as the model, so both
// models must meet the same expected values.
template <typename Model>
class OwnOrderTypes : public ::testing::Test {};
TYPED_TEST_SUITE(OwnOrderTypes, ModelKinds, ModelKindNames);

// A size at or below the resting one at an unchanged price keeps the place; a larger size or
// another price loses it. In the second case the queue is 3 public, 2 own, 2 public after the
// amend. The execution of order 1 removes the 3, and the execution of 1 from order 2 then finds
// the own order ahead and fills 1 of it, which leaves 1 own with nothing ahead and 1 public.
TYPED_TEST(OwnOrderTypes, AmendsKeepOrLoseTheQueuePlace) {
  const OrderCase cases[] = {
      {"a smaller size at the same price keeps the place and the size ahead",
       {ev(add('B', 100, 3, 1)), rest('B', 100, 5), ev(add('B', 100, 2, 2)),
        amend_own(kOwn0, 100, 2)},
       {kOwn0, kKept},
       {},
       {{kOwn0, 'B', 100, 2, 3}},
       {{{100, 5}}, {}}},
      {"the place kept: an execution of the order behind fills the amended order first",
       {ev(add('B', 100, 3, 1)), rest('B', 100, 5), ev(add('B', 100, 2, 2)),
        amend_own(kOwn0, 100, 2), ev(execute('B', 100, 3, 1)), ev(execute('B', 100, 1, 2))},
       {kOwn0, kKept},
       {testing::maker(kOwn0, 'B', 100, 1, 6)},
       {{kOwn0, 'B', 100, 1, 0}},
       {{{100, 1}}, {}}},
      {"the same size at the same price changes nothing",
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(add('B', 100, 4, 2)),
        amend_own(kOwn0, 100, 2)},
       {kOwn0, kKept},
       {},
       {{kOwn0, 'B', 100, 2, 3}},
       {{{100, 7}}, {}}},
      {"a larger size at the same price goes behind everything queued there",
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(add('B', 100, 4, 2)),
        amend_own(kOwn0, 100, 5), ev(execute('B', 100, 2, 2))},
       {kOwn0, kLost},
       {},
       {{kOwn0, 'B', 100, 5, 5}},
       {{{100, 5}}, {}}},
      {"a new price goes to the back of the new level",
       {ev(add('B', 100, 3, 1)), ev(add('B', 99, 2, 2)), rest('B', 100, 2),
        amend_own(kOwn0, 99, 2)},
       {kOwn0, kLost},
       {},
       {{kOwn0, 'B', 99, 2, 2}},
       {{{100, 3}, {99, 2}}, {}}},
      {"a new price through the other side takes it first, as a taker under the same id",
       {ev(add('A', 101, 2, 1)), rest('B', 100, 3), amend_own(kOwn0, 101, 3)},
       {kOwn0, kLost},
       {taker(kOwn0, 'B', 101, 2, 3)},
       {{kOwn0, 'B', 101, 1, 0}},
       {{}, {{101, 2}}}},
      {"a new price that takes everything leaves nothing resting",
       {ev(add('A', 101, 5, 1)), rest('B', 100, 3), amend_own(kOwn0, 101, 3)},
       {kOwn0, kLost},
       {taker(kOwn0, 'B', 101, 3, 3)},
       {},
       {{}, {{101, 5}}}},
      {"a post-only amend to a price that would take liquidity is refused",
       {ev(add('A', 101, 2, 1)), rest('B', 100, 3), amend_own(kOwn0, 101, 1, true)},
       {kOwn0, kRefusedAmend},
       {},
       {{kOwn0, 'B', 100, 3, 0}},
       {{}, {{101, 2}}}},
      {"a post-only amend that does not cross moves the order",
       {ev(add('A', 102, 2, 1)), rest('B', 100, 3), amend_own(kOwn0, 101, 3, true)},
       {kOwn0, kLost},
       {},
       {{kOwn0, 'B', 101, 3, 0}},
       {{}, {{102, 2}}}},
      {"an amend of an order that does not rest changes nothing",
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), amend_own(kOwn1, 100, 1)},
       {kOwn0, kNotResting},
       {},
       {{kOwn0, 'B', 100, 2, 3}},
       {{{100, 3}}, {}}},
  };
  for (const OrderCase& c : cases) check_case<TypeParam>(c);
}

// Fill or kill is judged on what the order could really take. With an ask of 3 and an earlier own
// taker of 2, only 1 is left, so a fill or kill for 2 is refused although the public book still
// shows 3. Own resting orders count too: 1 public and 2 own fill an order for 3, and the own part
// is logged twice, as taker and as maker.
TYPED_TEST(OwnOrderTypes, FillOrKillAndPostOnly) {
  const OrderCase cases[] = {
      {"fill or kill that can fill whole takes it, best price first",
       {ev(add('A', 101, 2, 1)), ev(add('A', 102, 3, 2)), order('B', 102, 4, kFok)},
       {kNoRestingOrder},
       {taker(kOwn0, 'B', 101, 2, 3), taker(kOwn0, 'B', 102, 2, 3)},
       {},
       {{}, {{101, 2}, {102, 3}}}},
      {"fill or kill that cannot fill whole is refused and leaves the liquidity",
       {ev(add('A', 101, 2, 1)), order('B', 101, 3, kFok),
        order('B', 101, 2, TimeInForce::kImmediateOrCancel)},
       {kOrderRefused, kNoRestingOrder},
       {taker(kOwn1, 'B', 101, 2, 3)},
       {},
       {{}, {{101, 2}}}},
      {"fill or kill counts own resting orders it would meet",
       {ev(add('A', 101, 1, 1)), rest('A', 101, 2), order('B', 101, 3, kFok)},
       {kOwn0, kNoRestingOrder},
       {taker(kOwn1, 'B', 101, 1, 3), taker(kOwn1, 'B', 101, 2, 3, FillRule::kSelfMatch),
        testing::maker(kOwn0, 'A', 101, 2, 3, FillRule::kSelfMatch)},
       {},
       {{}, {{101, 1}}}},
      {"fill or kill does not count liquidity an earlier own taker took",
       {ev(add('A', 101, 3, 1)), order('B', 101, 2, TimeInForce::kImmediateOrCancel),
        order('B', 101, 2, kFok)},
       {kNoRestingOrder, kOrderRefused},
       {taker(kOwn0, 'B', 101, 2, 2)},
       {},
       {{}, {{101, 3}}}},
      {"post-only that would take liquidity is refused",
       {ev(add('A', 101, 2, 1)), order('B', 101, 1, kGtc, true)},
       {kOrderRefused},
       {},
       {},
       {{}, {{101, 2}}}},
      {"post-only that would meet an own resting order is refused",
       {rest('A', 101, 2), order('B', 102, 1, kGtc, true)},
       {kOwn0, kOrderRefused},
       {},
       {{kOwn0, 'A', 101, 2, 0}},
       {{}, {}}},
      {"post-only below the other side rests",
       {ev(add('A', 101, 2, 1)), ev(add('B', 100, 4, 2)), order('B', 100, 1, kGtc, true)},
       {kOwn0},
       {},
       {{kOwn0, 'B', 100, 1, 4}},
       {{{100, 4}}, {{101, 2}}}},
  };
  // The model type cannot be deduced from the case, so it is named.
  for (const OrderCase& c : cases) check_case<TypeParam>(c);
}

TYPED_TEST(OwnOrderTypes, RefusesBadArgumentsChangingNothing) {
  TypeParam model;
  model.apply(add('A', 101, 2, 1));
  // Post-only asks to rest and immediate-or-cancel asks not to, so the pair is an argument error
  // and not a refusal.
  EXPECT_THROW(model.place_order(1, 'B', 100, 1, TimeInForce::kImmediateOrCancel, true),
               std::invalid_argument);
  EXPECT_THROW(model.place_order(1, 'B', 100, 0, kFok, false), std::invalid_argument);
  // Rests below the ask of 101, which gives the bad amend a live order to leave alone.
  const std::int64_t id = model.place_order(1, 'B', 100, 1, kGtc, false);
  // A remaining size of 0 is an error, not another way to cancel.
  EXPECT_THROW(model.amend(2, id, 100, 0, false), std::invalid_argument);
  // One row only: neither rejected placement left an order, and the amend kept the size of 1.
  EXPECT_EQ(model.own_orders(), (Rows{{id, 'B', 100, 1, 0}}));
  EXPECT_TRUE(model.fills().empty());
}

}  // namespace
}  // namespace mbo::venue
