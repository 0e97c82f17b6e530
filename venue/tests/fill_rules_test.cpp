// The fill rules of the venue model, case by case, on VenueModel and on the plain
// ReferenceVenue: execution ahead, trade-through, crossing, hidden quantity, own takers
// (with self-matches and taker depletion), aggressor fills, trading phases, each rule
// switched off, clears, and the rule and crossed-book flag of every fill.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::add;
using testing::aggressor;
using testing::cancel;
using testing::cancel_own;
using testing::check_script;
using testing::clear;
using testing::ev;
using testing::execute;
using testing::ioc;
using testing::kOwn0;
using testing::kOwn1;
using testing::kOwn2;
using testing::kOwn3;
using testing::maker;
using testing::market;
using testing::ModelKindNames;
using testing::ModelKinds;
using testing::modify;
using testing::phase;
using testing::rest;
using testing::ScriptCase;
using testing::Step;
using testing::taker;
using testing::trade;

// The cases under this set no member and still expect trade-through, crossing, depletion and
// hidden-quantity fills, so they lean on the defaults of FillModel having every rule on. Changing
// a default there changes what these cases test.
constexpr FillModel kAllRules{};
// This and the next three constants turn off one rule and leave the rest at their defaults, so a
// case that uses one shows the effect of that switch alone.
constexpr FillModel kNoTradeThrough{.trade_through = false};
constexpr FillModel kNoCrossing{.crossing = false};
constexpr FillModel kNoDepletion{.taker_depletes = false};
constexpr FillModel kNoHidden{.hidden_quantity = false};
// Execution ahead has no switch in this list, which is why the case run under it in
// RulesSwitchedOff still expects a fill.
constexpr FillModel kNoRules{
    .trade_through = false, .crossing = false, .taker_depletes = false, .hidden_quantity = false};
// Short names for the rule a fill is logged under. The cases spell out FillRule::kExecutionAhead
// and FillRule::kTaker only where the crossed-book flag, the argument after the rule, has to be
// given as well.
constexpr FillRule kTT = FillRule::kTradeThrough;
constexpr FillRule kCross = FillRule::kCrossing;
constexpr FillRule kHidden = FillRule::kHiddenQuantity;
constexpr FillRule kSelf = FillRule::kSelfMatch;

// The fixture holds no state. It exists to carry the type parameter, which each test hands on to
// check_script as TypeParam.
template <typename Model>
class FillRules : public ::testing::Test {};
// Each test below is instantiated once for every type in ModelKinds, so one expected result binds
// all of them: a rule changed in one model alone fails here.
TYPED_TEST_SUITE(FillRules, ModelKinds, ModelKindNames);

// Own fills share one executed volume but take nothing from the public book. In the queue-order
// case 4 are executed behind own orders of 2 and 3: the first takes 2, the second the other 2 and
// keeps 1, while the public level still falls by the full 4, from 9 to 5. A trade larger than its
// level carries on into the own orders there: 4 against a public 2 leaves 2 for the own order of
// 3.
TYPED_TEST(FillRules, ExecutionAhead) {
  // After the name and the rules, a case lists its steps, the expected fills, the own orders left
  // (id, side, price, size left, public size ahead) and the public book, bids then asks, best
  // price first. The last number of a fill is the step that caused it, counted from 1. For
  // example, public 3, own 2 and an execution of 2 give no fill, an own order with 1 ahead, and a
  // public level of 1.
  const ScriptCase cases[] = {
      {"own order at the front fills first, out of the executed volume",
       kAllRules,
       {rest('A', 102, 2), ev(add('A', 102, 3, 1)), ev(execute('A', 102, 3, 1))},
       {maker(kOwn0, 'A', 102, 2, 3)},
       {},
       {}},
      {"own order between X and Y fills from Y, not X; the level goes when Y is cancelled",
       kAllRules,
       {ev(add('A', 102, 3, 1)), rest('A', 102, 1), ev(add('A', 102, 2, 2)),
        ev(execute('A', 102, 3, 1)), ev(execute('A', 102, 1, 2)), ev(cancel(2, 1))},
       {maker(kOwn0, 'A', 102, 1, 5)},
       {},
       {}},
      {"own order behind the executed order keeps its place with less ahead",
       kAllRules,
       {ev(add('A', 102, 3, 1)), rest('A', 102, 2), ev(execute('A', 102, 2, 1))},
       {},
       {{kOwn0, 'A', 102, 2, 1}},
       {{}, {{102, 1}}}},
      {"own orders ahead fill in queue order and share the volume",
       kAllRules,
       {rest('A', 102, 2), ev(add('A', 102, 5, 1)), rest('A', 102, 3), ev(add('A', 102, 4, 2)),
        ev(execute('A', 102, 4, 2))},
       {maker(kOwn0, 'A', 102, 2, 5), maker(kOwn1, 'A', 102, 2, 5)},
       {{kOwn1, 'A', 102, 1, 5}},
       {{}, {{102, 5}}}},
      {"an execution smaller than the own order ahead fills part of it",
       kAllRules,
       {rest('B', 100, 5), ev(add('B', 100, 4, 1)), ev(execute('B', 100, 2, 1))},
       {maker(kOwn0, 'B', 100, 2, 3)},
       {{kOwn0, 'B', 100, 3, 0}},
       {{{100, 2}}, {}}},
      {"a trade executes the front orders in turn, each as if named",
       kAllRules,
       {ev(add('B', 100, 2, 1)), rest('B', 100, 3), ev(add('B', 100, 4, 2)), rest('B', 101, 1),
        ev(trade('B', 100, 5))},
       // Order 1 (2): our 101 trades through; order 2 (3): ours at 100 was ahead of it.
       {maker(kOwn1, 'B', 101, 1, 5, kTT), maker(kOwn0, 'B', 100, 3, 5)},
       {},
       {{{100, 1}}, {}}},
      {"a trade larger than its level goes through the own orders queued there",
       kAllRules,
       {ev(add('B', 100, 2, 1)), rest('B', 100, 3), ev(trade('B', 100, 4))},
       {maker(kOwn0, 'B', 100, 2, 3)},
       {{kOwn0, 'B', 100, 1, 0}},
       {}},
      {"an execution of an unknown id fills only what its price trades through",
       kAllRules,
       {rest('B', 101, 2), rest('B', 100, 2), ev(execute('B', 100, 3, 7))},
       {maker(kOwn0, 'B', 101, 2, 3, kTT)},
       {{kOwn1, 'B', 100, 2, 0}},
       {}},
  };
  // Each case is a script of its own, with steps counted from 1 and own orders numbered from
  // kOwn0. IOC and market orders use up a number too, even when they get nothing, so inserting one
  // into a script shifts the ids expected after it.
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// Own orders priced better than the executed level fill first, at their own price, and what is
// left goes to own orders ahead in the queue at that level. An execution of 5 at 100 gives 2 to
// the bid at 102, 2 to the one at 101 and 1 to the one at 100.
TYPED_TEST(FillRules, TradeThrough) {
  // In the last case the ask that arrives at 100 is not flagged, as there is no public bid yet and
  // own orders do not count towards a crossed book. The later fill is flagged because the public
  // bid and ask both stand at 100: equal prices are enough.
  const ScriptCase cases[] = {
      {"an executed bid below our bid fills us at our price",
       kAllRules,
       {rest('B', 101, 4), ev(add('B', 100, 5, 1)), ev(execute('B', 100, 3, 1))},
       {maker(kOwn0, 'B', 101, 3, 3, kTT)},
       {{kOwn0, 'B', 101, 1, 0}},
       {{{100, 2}}, {}}},
      {"several levels: best price first, then own orders ahead at the level, one volume",
       kAllRules,
       {rest('B', 102, 2), rest('B', 101, 2), rest('B', 100, 2), ev(add('B', 100, 6, 1)),
        ev(execute('B', 100, 5, 1))},
       {maker(kOwn0, 'B', 102, 2, 5, kTT), maker(kOwn1, 'B', 101, 2, 5, kTT),
        maker(kOwn2, 'B', 100, 1, 5)},
       {{kOwn2, 'B', 100, 1, 0}},
       {{{100, 1}}, {}}},
      {"an executed ask above our ask fills us; a worse own ask does not fill",
       kAllRules,
       {rest('A', 103, 3), rest('A', 105, 1), ev(add('A', 104, 5, 1)), ev(execute('A', 104, 2, 1))},
       {maker(kOwn0, 'A', 103, 2, 4, kTT)},
       {{kOwn0, 'A', 103, 1, 0}, {kOwn1, 'A', 105, 1, 0}},
       {{}, {{104, 3}}}},
      {"an own bid the asks never reached fills by crossing, then by trade-through",
       kAllRules,
       {rest('B', 101, 3), ev(add('A', 100, 1, 1)), ev(add('B', 100, 5, 2)),
        ev(execute('B', 100, 2, 2))},
       {maker(kOwn0, 'B', 101, 1, 2, kCross), maker(kOwn0, 'B', 101, 2, 4, kTT, true)},
       {},
       {{{100, 3}}, {{100, 1}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// The size of the arriving order is the volume to share out, best own price first, and each fill
// is at the own order's price. An ask of 2 at 101 gives 1 to the bid at 102 and 1 to the bid at
// 101, and never reaches the bid at 100. The public order still rests with its full 2, because own
// fills are not part of the venue's book.
TYPED_TEST(FillRules, Crossing) {
  // Only a change of price or side makes a modify an arrival here: growing the ask at 101 from 1
  // to 5 fills nothing, so the own bid of 3 loses 1 at step 2 and 1 at step 4. A modify to the
  // other side acts in two parts: the public 2 ahead of the own bid go, then the same 2 arrive as
  // an ask and fill 2 of its 3.
  const ScriptCase cases[] = {
      {"an add at our price fills us; the public order rests whole",
       kAllRules,
       {rest('B', 101, 3), ev(add('A', 101, 2, 1))},
       {maker(kOwn0, 'B', 101, 2, 2, kCross)},
       {{kOwn0, 'B', 101, 1, 0}},
       {{}, {{101, 2}}}},
      {"an add through several own prices fills the best first, once, out of its size",
       kAllRules,
       {rest('B', 102, 1), rest('B', 101, 2), rest('B', 100, 5), ev(add('A', 101, 2, 1)),
        ev(add('B', 99, 1, 2))},
       {maker(kOwn0, 'B', 102, 1, 4, kCross), maker(kOwn1, 'B', 101, 1, 4, kCross)},
       {{kOwn1, 'B', 101, 1, 0}, {kOwn2, 'B', 100, 5, 0}},
       {{{99, 1}}, {{101, 2}}}},
      {"an add short of our price fills nothing",
       kAllRules,
       {rest('A', 102, 2), ev(add('B', 101, 2, 1))},
       {},
       {{kOwn0, 'A', 102, 2, 0}},
       {{{101, 2}}, {}}},
      {"a modify that moves an order through our price fills us",
       kAllRules,
       {ev(add('A', 103, 4, 1)), rest('B', 101, 3), ev(modify('A', 101, 4, 1))},
       {maker(kOwn0, 'B', 101, 3, 3, kCross)},
       {},
       {{}, {{101, 4}}}},
      {"a modify in place is no arrival; the next order to arrive is",
       kAllRules,
       {rest('B', 101, 3), ev(add('A', 101, 1, 1)), ev(modify('A', 101, 5, 1)),
        ev(add('A', 100, 1, 2))},
       {maker(kOwn0, 'B', 101, 1, 2, kCross), maker(kOwn0, 'B', 101, 1, 4, kCross)},
       {{kOwn0, 'B', 101, 1, 0}},
       {{}, {{100, 1}, {101, 5}}}},
      {"a modify to the other side leaves our level and arrives against us",
       kAllRules,
       {ev(add('B', 100, 2, 1)), rest('B', 100, 3), ev(modify('A', 100, 2, 1))},
       {maker(kOwn0, 'B', 100, 2, 3, kCross)},
       {{kOwn0, 'B', 100, 1, 0}},
       {{}, {{100, 2}}}},
      {"a modify of an unknown id arrives like an add",
       kAllRules,
       {rest('A', 100, 2), ev(modify('B', 101, 3, 5))},
       {maker(kOwn0, 'A', 100, 2, 2, kCross)},
       {},
       {{{101, 3}}, {}}},
      {"an add that replaces a live id arrives at its new price",
       kAllRules,
       {ev(add('A', 105, 3, 1)), rest('B', 101, 2), ev(add('A', 101, 3, 1))},
       {maker(kOwn0, 'B', 101, 2, 3, kCross)},
       {},
       {{}, {{101, 3}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// A match between two own orders is logged twice, once as taker and once as maker, both with the
// self-match rule. In the queue walk an IOC for 4 takes 2 public, 1 own and 1 of the 3 behind,
// which makes four log entries for three matches, and the public level stays at 5.
TYPED_TEST(FillRules, OwnTakers) {
  // In the market-order case the second order, for 1, gets nothing although the public book still
  // shows 5: with depletion on, the first order has already used up both levels.
  const ScriptCase cases[] = {
      {"an own taker meets an own resting order: taker and maker are both logged",
       kAllRules,
       {rest('A', 101, 3), rest('B', 101, 2)},
       {taker(kOwn1, 'B', 101, 2, 2, kSelf), maker(kOwn0, 'A', 101, 2, 2, kSelf)},
       {{kOwn0, 'A', 101, 1, 0}},
       {}},
      {"a taker walks the queue: the public size ahead, our resting order, the size behind",
       kAllRules,
       {ev(add('A', 101, 2, 1)), rest('A', 101, 1), ev(add('A', 101, 3, 2)), ioc('B', 101, 4)},
       {taker(kOwn1, 'B', 101, 2, 4), taker(kOwn1, 'B', 101, 1, 4, kSelf),
        maker(kOwn0, 'A', 101, 1, 4, kSelf), taker(kOwn1, 'B', 101, 1, 4)},
       {},
       {{}, {{101, 5}}}},
      {"a limit order sweeps best price first within its limit and rests the rest",
       kAllRules,
       {ev(add('A', 101, 2, 1)), ev(add('A', 102, 3, 2)), ev(add('A', 104, 5, 3)),
        rest('B', 103, 10)},
       {taker(kOwn0, 'B', 101, 2, 4), taker(kOwn0, 'B', 102, 3, 4)},
       {{kOwn0, 'B', 103, 5, 0}},
       {{}, {{101, 2}, {102, 3}, {104, 5}}}},
      {"a resting order queues behind the public size at its price",
       kAllRules,
       {ev(add('B', 100, 4, 1)), ev(add('B', 100, 1, 2)), rest('B', 100, 2)},
       {},
       {{kOwn0, 'B', 100, 2, 5}},
       {{{100, 5}}, {}}},
      {"a market order takes every level best first and drops the rest",
       kAllRules,
       {ev(add('B', 100, 2, 1)), ev(add('B', 99, 3, 2)), market('A', 10), market('A', 1)},
       {taker(kOwn0, 'A', 100, 2, 3), taker(kOwn0, 'A', 99, 3, 3)},
       {},
       {{{100, 2}, {99, 3}}, {}}},
      {"a cancelled own order is no longer met",
       kAllRules,
       {rest('A', 101, 3), cancel_own(kOwn0), ioc('B', 101, 2)},
       {},
       {},
       {}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

TYPED_TEST(FillRules, TakerDepletion) {
  // One script run with depletion on and off. On, the first IOC takes 3 of the 5, the second the 2
  // left, the third nothing, and the last only the 4 added since. Off, the same orders get 3, 5, 5
  // and the whole 9.
  const std::vector<Step> takers = {ev(add('A', 101, 5, 1)), ioc('B', 101, 3),
                                    ioc('B', 101, 5),        ioc('B', 101, 5),
                                    ev(add('A', 101, 4, 2)), ioc('B', 101, 9)};
  // What own takers took is remembered per price and held against the public size there. In the
  // cancel case 4 of 10 are taken and the venue then cancels 5, so 5 are shown and the next taker
  // gets 5 - 4 = 1. In the last case the market order finds 100 used up, but takes all 3 at 99,
  // which the earlier IOC limited to 100 could not reach.
  const ScriptCase cases[] = {
      {"on: later takers get what earlier ones left, and what the venue added since",
       kAllRules,
       takers,
       {taker(kOwn0, 'B', 101, 3, 2), taker(kOwn1, 'B', 101, 2, 3), taker(kOwn3, 'B', 101, 4, 6)},
       {},
       {{}, {{101, 9}}}},
      {"off: every taker sees the whole level",
       kNoDepletion,
       takers,
       {taker(kOwn0, 'B', 101, 3, 2), taker(kOwn1, 'B', 101, 5, 3), taker(kOwn2, 'B', 101, 5, 4),
        taker(kOwn3, 'B', 101, 9, 6)},
       {},
       {{}, {{101, 9}}}},
      {"on: size the venue cancels behind what we took does not free it",
       kAllRules,
       {ev(add('A', 101, 5, 1)), ev(add('A', 101, 5, 2)), ioc('B', 101, 4), ev(cancel(2, 5)),
        ioc('B', 101, 5)},
       {taker(kOwn0, 'B', 101, 4, 3), taker(kOwn1, 'B', 101, 1, 5)},
       {},
       {{}, {{101, 5}}}},
      {"on: depletion is per level; a deeper level is still offered whole",
       kAllRules,
       {ev(add('B', 100, 2, 1)), ev(add('B', 99, 3, 2)), ioc('A', 100, 5), market('A', 4)},
       {taker(kOwn0, 'A', 100, 2, 3), taker(kOwn1, 'A', 99, 3, 4)},
       {},
       {{{100, 2}, {99, 3}}, {}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// The excess is the executed volume beyond the size of the named order, and it reaches only own
// orders queued before the next public order. That order blocks it because the venue would have
// had to execute it first.
TYPED_TEST(FillRules, HiddenQuantity) {
  // In the third case the own order ahead takes 1 of the 3 executed. The one behind gets 1 rather
  // than the 2 still unshared, since only 3 - 2 = 1 exceeds the public order's size. In the second
  // case an excess of 3 stops at the public order of 1, and the own order only sees its queue fall
  // from 3 to 1.
  const ScriptCase cases[] = {
      {"an execution beyond the order's size fills the own order right behind it",
       kAllRules,
       {ev(add('A', 102, 2, 1)), rest('A', 102, 1), ev(add('A', 102, 4, 2)),
        ev(execute('A', 102, 3, 1))},
       {maker(kOwn0, 'A', 102, 1, 4, kHidden)},
       {},
       {{}, {{102, 4}}}},
      {"the excess stops at the next public order, which the venue did not execute",
       kAllRules,
       {ev(add('A', 102, 2, 1)), ev(add('A', 102, 1, 2)), rest('A', 102, 1),
        ev(execute('A', 102, 5, 1))},
       {},
       {{kOwn0, 'A', 102, 1, 1}},
       {{}, {{102, 1}}}},
      {"own orders ahead fill first; the excess behind comes out of what is left",
       kAllRules,
       {rest('A', 102, 1), ev(add('A', 102, 2, 1)), rest('A', 102, 2), ev(execute('A', 102, 3, 1))},
       {maker(kOwn0, 'A', 102, 1, 4), maker(kOwn1, 'A', 102, 1, 4, kHidden)},
       {{kOwn1, 'A', 102, 1, 0}},
       {}},
      {"off: the excess is dropped and the own order behind waits",
       kNoHidden,
       {ev(add('A', 102, 2, 1)), rest('A', 102, 1), ev(add('A', 102, 4, 2)),
        ev(execute('A', 102, 3, 1))},
       {},
       {{kOwn0, 'A', 102, 1, 0}},
       {{}, {{102, 4}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

TYPED_TEST(FillRules, AggressorFills) {
  // Public bid X (4) at 100 behind an own bid, an own bid at 105, a public ask Y (3) at
  // 110; X is moved up through the book and trades 3 at 110 as the aggressor.
  const std::vector<Step> setup = {rest('B', 100, 1), ev(add('B', 100, 4, 1)), rest('B', 105, 1),
                                   ev(add('A', 110, 3, 2))};
  // Works on a copy, so every case starts from the same four setup steps. The steps passed in
  // therefore begin at number 5, which is the step the expected fills carry.
  auto then = [&](std::vector<Step> more) {
    std::vector<Step> steps = setup;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // The event names the trade price, 110, but X rests at 100, and that is where the size falls,
  // from 4 to 1. The resting level also decides who fills: when X counts as a resting execution,
  // the own bid at 105 is better than 100 and trades through, although it is worse than 110. As an
  // aggressor X gives up the same 3 and neither own bid fills.
  const ScriptCase cases[] = {
      {"an aggressor leaves its old level in part and fills no own order",
       kAllRules,
       then({ev(aggressor('B', 110, 3, 1)), ev(execute('A', 110, 3, 2))}),
       {},
       {{kOwn0, 'B', 100, 1, 0}, {kOwn1, 'B', 105, 1, 0}},
       {{{100, 1}}, {}}},
      {"the same trade as a resting execution fills both bids: ahead of X, and through",
       kAllRules,
       then({ev(execute('B', 110, 3, 1)), ev(execute('A', 110, 3, 2))}),
       {maker(kOwn1, 'B', 105, 1, 5, kTT), maker(kOwn0, 'B', 100, 1, 5)},
       {},
       {{{100, 1}}, {}}},
      {"an aggressor that never rested changes nothing",
       kAllRules,
       then({ev(aggressor('A', 99, 2, 77))}),
       {},
       {{kOwn0, 'B', 100, 1, 0}, {kOwn1, 'B', 105, 1, 0}},
       {{{100, 4}}, {{110, 3}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// Outside the open phase, orders join the book but nothing matches, so it may stand crossed, own
// orders included. A dropped IOC still takes an id, which is why the ask placed after it is kOwn2.
TYPED_TEST(FillRules, TradingPhases) {
  // The uncross script has no step that opens the venue: the first execution does it. That
  // execution hits the order in front of ours and fills nothing, the second hits the one behind
  // and fills us. In the halt case the bid that came in at step 4 is not matched on reopening, and
  // only the new arrival at step 6 fills the own ask.
  const ScriptCase cases[] = {
      {"pre-open: an arrival through an own order fills nothing",
       kAllRules,
       {ev(phase('P')), rest('A', 101, 2), ev(add('B', 102, 3, 1))},
       {},
       {{kOwn0, 'A', 101, 2, 0}},
       {{{102, 3}}, {}}},
      {"pre-open: own orders rest whatever they cross; IOC and market orders are dropped",
       kAllRules,
       {ev(phase('P')), ev(add('A', 100, 2, 1)), rest('B', 101, 3), ioc('B', 101, 1),
        rest('A', 99, 1), market('A', 1)},
       {},
       {{kOwn0, 'B', 101, 3, 0}, {kOwn2, 'A', 99, 1, 0}},
       {{}, {{100, 2}}}},
      {"the uncross: an execution opens the venue and fills own orders by the usual rules",
       kAllRules,
       {ev(phase('P')), ev(add('B', 100, 2, 1)), rest('B', 100, 1), ev(add('B', 100, 2, 2)),
        ev(add('A', 99, 5, 3)), ev(execute('B', 99, 2, 1)), ev(execute('B', 99, 2, 2))},
       {maker(kOwn0, 'B', 100, 1, 7, FillRule::kExecutionAhead, true)},
       {},
       {{}, {{99, 5}}}},
      {"halted: nothing fills until the venue opens again",
       kAllRules,
       {ev(add('B', 100, 2, 1)), rest('A', 101, 1), ev(phase('H')), ev(add('B', 101, 1, 2)),
        ev(phase('O')), ev(add('B', 101, 1, 3))},
       {maker(kOwn0, 'A', 101, 1, 6, kCross)},
       {},
       {{{101, 2}, {100, 2}}, {}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// The flag describes the public book at the moment of the fill. For an arrival that includes the
// arriving order: the book is 100 to 101 before the bid at 102 comes in, and the fill is flagged.
// For an execution it is the book before the size is removed, as in the uncross case of
// TradingPhases, where the last bid goes with the flagged fill.
TYPED_TEST(FillRules, CrossedBookFlag) {
  const ScriptCase cases[] = {
      {"a maker fill by an arrival that crosses the public book is flagged",
       kAllRules,
       {ev(add('B', 100, 1, 1)), ev(add('A', 101, 1, 2)), rest('A', 102, 1),
        ev(add('B', 102, 1, 3))},
       {maker(kOwn0, 'A', 102, 1, 4, kCross, true)},
       {},
       {{{102, 1}, {100, 1}}, {{101, 1}}}},
      {"a taker fill from a crossed public book is flagged",
       kAllRules,
       {ev(add('B', 101, 1, 1)), ev(add('A', 100, 1, 2)), ioc('B', 100, 1)},
       {taker(kOwn0, 'B', 100, 1, 3, FillRule::kTaker, true)},
       {},
       {{{101, 1}}, {{100, 1}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

TYPED_TEST(FillRules, RulesSwitchedOff) {
  // The execution of unknown id 9 at 99 could fill the bid at 101 only by trading through, so with
  // that rule off it does nothing. With crossing off, asks at 100, 101 and 99 pass the own bid at
  // 101 and still enter the public book. With every rule off, the bid at 100 fills from the order
  // behind it, while the better bid at 101 is passed over.
  const ScriptCase cases[] = {
      {"trade-through off: only own orders ahead at the executed level fill",
       kNoTradeThrough,
       {rest('B', 101, 2), rest('B', 100, 2), ev(add('B', 100, 5, 1)), ev(execute('B', 100, 3, 1)),
        ev(execute('B', 99, 1, 9))},
       {maker(kOwn1, 'B', 100, 2, 4)},
       {{kOwn0, 'B', 101, 2, 0}},
       {{{100, 2}}, {}}},
      {"crossing off: adds and modifies through our price fill nothing",
       kNoCrossing,
       {rest('B', 101, 3), ev(add('A', 100, 2, 1)), ev(add('A', 103, 1, 2)),
        ev(modify('A', 101, 1, 2)), ev(modify('A', 99, 1, 3))},
       {},
       {{kOwn0, 'B', 101, 3, 0}},
       {{}, {{99, 1}, {100, 2}, {101, 1}}}},
      {"every rule off: execution ahead still fills",
       kNoRules,
       {rest('B', 100, 2), ev(add('B', 100, 3, 1)), rest('B', 101, 1), ev(add('A', 101, 1, 2)),
        ev(execute('B', 100, 3, 1))},
       {maker(kOwn0, 'B', 100, 2, 5)},
       {{kOwn1, 'B', 101, 1, 0}},
       {{}, {{101, 1}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

// A clear resets whatever is measured against the old public book. The own bid had 3 ahead of it
// and afterwards has none, so the next public order queues behind it and an execution of 1 there
// fills it. The 5 taken at 101 are forgotten as well: if they were kept, the new 2 would count as
// used up and the second IOC would get nothing.
TYPED_TEST(FillRules, Clear) {
  const ScriptCase cases[] = {
      {"a clear empties the public book; own orders stay, at the front",
       kAllRules,
       {ev(add('B', 100, 3, 1)), rest('B', 100, 2), ev(clear()), ev(add('B', 100, 4, 2)),
        ev(execute('B', 100, 1, 2))},
       {maker(kOwn0, 'B', 100, 1, 5)},
       {{kOwn0, 'B', 100, 1, 0}},
       {{{100, 3}}, {}}},
      {"a clear forgets what own takers took from the old book",
       kAllRules,
       {ev(add('A', 101, 5, 1)), ioc('B', 101, 5), ev(clear()), ev(add('A', 101, 2, 2)),
        ioc('B', 101, 5)},
       {taker(kOwn0, 'B', 101, 5, 2), taker(kOwn1, 'B', 101, 2, 5)},
       {},
       {{}, {{101, 2}}}},
  };
  for (const ScriptCase& c : cases) check_script<TypeParam>(c);
}

}  // namespace
}  // namespace mbo::venue
