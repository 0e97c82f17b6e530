// The level venue model: each queue model's split of a cancel against hand-worked values,
// the registry's names, parameters and messages, and the model's rules case by case (trades
// passing the size ahead, trades netted against the level's fall, cancels by each queue
// model, levels out of view, trade-through, crossing, clears, phases, own takers, the own
// orders of one level sharing a trade), with the invariant check after every row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "levels/level_venue_model.h"
#include "levels/queue_model_registry.h"
#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::kOwn0;
using testing::kOwn1;
using testing::maker;
using testing::taker;

// ---- Queue models -------------------------------------------------------------

struct CancelCase {
  const char* name;
  const char* model;
  // An empty list leaves the model at its defaults, which for power is n = 2.
  QueueParameters parameters;
  // Size ahead of the own order before the cancel. Ahead and behind together make up the level, so
  // 10 and 90 describe a level of 100.
  double ahead;
  double behind;
  double cancelled;
  double expected;  // worked by hand
};

// Checks the split formula by itself, without a venue model. Risk-averse takes a cancel from
// behind until that side is used up. Power and log take from ahead the share w(ahead) / (w(ahead)
// + w(behind)), where w is x to the power n, or ln(1 + x / scale).
TEST(QueueModels, SplitCancelsAsWorkedByHand) {
  // For power at its default n = 2, 10 ahead and 90 behind weigh 100 and 8100. A cancel of 50
  // therefore takes 50 x 100 / 8200, about 0.61, from ahead. With 30 ahead and 10 behind the
  // weights are 900 and 100, so 18 of 20 come from ahead and 12 stay.
  const CancelCase cases[] = {
      {"risk-averse: every cancel behind", "risk-averse", {}, 10, 90, 50, 10},
      {"risk-averse: what behind cannot hold was ahead", "risk-averse", {}, 10, 5, 8, 7},
      {"risk-averse: nothing behind", "risk-averse", {}, 10, 0, 4, 6},
      {"risk-averse: at the front", "risk-averse", {}, 0, 10, 5, 0},
      {"power 1 is the even spread: 10 x 50 / 100 from ahead", "power", {{"n", 1}}, 10, 90, 50, 5},
      {"power 1 near the back: 0.75 x 20", "power", {{"n", 1}}, 30, 10, 20, 15},
      {"power 2 (default) near the front: 50 x 100 / 8200",
       "power",
       {},
       10,
       90,
       50,
       10 - 50.0 * 100 / 8200},
      {"power 2 near the back: 0.9 x 20", "power", {}, 30, 10, 20, 12},
      {"power 0.5: 20 x sqrt 3 / (1 + sqrt 3)",
       "power",
       {{"n", 0.5}},
       30,
       10,
       20,
       30 - 20 * std::sqrt(3.0) / (1 + std::sqrt(3.0))},
      {"power: nothing behind, all from ahead", "power", {{"n", 3}}, 10, 0, 4, 6},
      {"power: more ahead expected than there is stops at 0", "power", {{"n", 1}}, 1, 1, 2, 0},
      {"log 1: ln 11 / (ln 11 + ln 91) of 5",
       "log",
       {},
       10,
       90,
       5,
       10 - 5 * std::log(11.0) / (std::log(11.0) + std::log(91.0))},
      {"log 100: ln 1.1 / (ln 1.1 + ln 1.9) of 5",
       "log",
       {{"scale", 100}},
       10,
       90,
       5,
       10 - 5 * std::log(1.1) / (std::log(1.1) + std::log(1.9))},
      {"log: at the front", "log", {}, 0, 10, 5, 0},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = make_queue_model(c.model, c.parameters);
    // The tolerance absorbs rounding in the roots, logarithms and quotients, which the model may
    // evaluate in another order than the expressions in the table.
    EXPECT_NEAR(ahead_after_cancel(*model, c.ahead, c.behind, c.cancelled), c.expected, 1e-12);
  }
}

TEST(QueueModels, RefuseBadNamesAndParameters) {
  struct Bad {
    const char* model;
    // Holds name and value pairs in a form that lets the same name appear twice, so the duplicate
    // check is reached.
    QueueParameters parameters;
    const char* message;
  };
  // A NaN compares false with both bounds, so a range check written as "too small or too large"
  // would let it through. Its case pins that it is refused.
  const double nan = std::nan("");
  const Bad cases[] = {
      {"fifo", {}, "unknown queue model 'fifo' (expected one of risk-averse, power, log)"},
      {"power", {{"k", 1}}, "queue model power has no parameter 'k' (its parameters: n)"},
      {"risk-averse", {{"n", 1}}, "queue model risk-averse has no parameter 'n' (it takes none)"},
      {"power", {{"n", 0}}, "queue model power: n must be greater than 0 and at most 100, got 0"},
      {"power",
       {{"n", 101}},
       "queue model power: n must be greater than 0 and at most 100, got 101"},
      {"power",
       {{"n", nan}},
       "queue model power: n must be greater than 0 and at most 100, got nan"},
      {"power", {{"n", 1}, {"n", 2}}, "queue model power: parameter n given twice"},
      {"log",
       {{"scale", -1}},
       "queue model log: scale must be greater than 0 and at most 1e+09, got -1"},
  };
  // Building the model is enough to raise the error; no cancel has to be split first.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)make_queue_model(c.model, c.parameters);
      // Reached when nothing was thrown. Without it a bad name or parameter that is accepted would
      // pass the test silently.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      // The whole text is compared, including the list of known names and the printed bounds, so
      // adding a queue model or changing a limit means changing these strings too.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// The resolved list names the values in force: a default is filled in when nothing is given, a
// given value replaces it, and a model without parameters yields an empty list.
TEST(QueueModels, ResolveDefaults) {
  EXPECT_EQ(resolved_parameters("power", {}), (QueueParameters{{"n", 2.0}}));
  EXPECT_EQ(resolved_parameters("log", {{"scale", 5}}), (QueueParameters{{"scale", 5.0}}));
  EXPECT_TRUE(resolved_parameters("risk-averse", {}).empty());
}

// ---- The level venue model ------------------------------------------------------

VenueEvent level(char side, std::int64_t price, std::int32_t size) {
  // The size is the level's new total, not a change: 10 followed by 30 means that 20 joined. The
  // time stays 0 here because run() stamps it.
  return {0, kLevel, static_cast<std::uint8_t>(side), price, size, 0};
}
VenueEvent hide(char side, std::int64_t price) {
  // The size of 0 does not mean that the level emptied. A level out of view keeps its last size
  // for the own orders, while level() with size 0 removes it.
  return {0, kOutOfView, static_cast<std::uint8_t>(side), price, 0, 0};
}
VenueEvent trade(char side, std::int64_t price, std::int32_t size) {
  // The side is that of the resting orders that were hit, so a trade on 'B' can fill own bids.
  return {0, kTrade, static_cast<std::uint8_t>(side), price, size, 0};
}
VenueEvent clear() { return {0, kClear, 'N', 0, 0, 0}; }
// The phase code travels in the field that holds the side in other rows.
VenueEvent phase(char code) { return {0, kPhase, static_cast<std::uint8_t>(code), 0, 0, 0}; }

// One step of a script: a level row, or an own order (limit or IOC) placed, at the step's
// time (its index + 1).
struct LevelStep {
  enum class Kind : std::uint8_t { kRow, kLimit, kImmediate };
  Kind kind = Kind::kRow;
  // For an own order just the side, price and size are read; run() passes them to place_limit, so
  // the action byte can stay 0.
  VenueEvent event;
};
LevelStep row(const VenueEvent& event) { return {LevelStep::Kind::kRow, event}; }
LevelStep rest(char side, std::int64_t price, std::int32_t size) {
  return {LevelStep::Kind::kLimit, {0, 0, static_cast<std::uint8_t>(side), price, size, 0}};
}
LevelStep ioc(char side, std::int64_t price, std::int32_t size) {
  return {LevelStep::Kind::kImmediate, {0, 0, static_cast<std::uint8_t>(side), price, size, 0}};
}

struct OwnAhead {
  std::int64_t id;
  // A fraction is possible, since the power and log models split a cancel in proportion: half of a
  // cancel of 5 leaves 7.5 of 10.
  double ahead;
};

struct LevelCase {
  const char* name;
  const char* queue_model;
  QueueParameters parameters;
  FillModel rules;
  // The feed's depth as handed to the model. The cases on levels out of view use 1, the other
  // tables 0.
  std::size_t depth;
  // Own orders get their ids in the order they are placed, immediate ones included, so the first
  // rest() or ioc() of a script is kOwn0 and the second kOwn1.
  std::vector<LevelStep> steps;
  // Compared in the order reported. A fill's time is the number of the step that caused it: 3
  // means the third step.
  std::vector<OwnFill> fills;
  std::vector<OwnAhead> resting;  // every resting own order, oldest first
  // Bids first, then asks, as the feed last showed them. Own orders do not appear, and neither a
  // trade nor an own taker lowers the size until a level row does.
  std::pair<DepthLevels, DepthLevels> book;
};

// Plays the script into a fresh model and returns it, so that a test can also read what the table
// does not hold, such as the counters.
LevelVenueModel run(const LevelCase& c) {
  LevelVenueModel model(make_queue_model(c.queue_model, c.parameters), c.rules, c.depth, false);
  std::int64_t ts = 0;
  for (const LevelStep& step : c.steps) {
    // Advanced before the step is applied, so the first step has time 1 and no two steps share a
    // time.
    ++ts;
    const char side = static_cast<char>(step.event.side);
    if (step.kind == LevelStep::Kind::kRow) {
      // Copied because the case is const and its rows carry no time of their own.
      VenueEvent event = step.event;
      event.ts_ns = ts;
      model.apply(event);
    } else {
      // The returned id is dropped; the expectations rely on ids following the order of placement.
      model.place_limit(ts, side, step.event.price, step.event.size,
                        step.kind == LevelStep::Kind::kImmediate);
    }
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions need a function returning
    // void. The empty string means that no invariant is broken.
    EXPECT_EQ(model.check_invariants(), "") << "after step " << ts;
  }
  return model;
}

void check(const LevelCase& c) {
  SCOPED_TRACE(c.name);
  LevelVenueModel model = run(c);
  EXPECT_EQ(model.fills(), c.fills);
  const auto ahead = model.own_ahead();
  // Fatal, so that the loop below does not index past the end of the shorter list.
  ASSERT_EQ(ahead.size(), c.resting.size());
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    EXPECT_EQ(ahead[i].first, c.resting[i].id);
    // The ids must match exactly, while the sizes ahead are doubles that have gone through several
    // subtractions and need a tolerance.
    EXPECT_NEAR(ahead[i].second, c.resting[i].ahead, 1e-9) << "own order " << ahead[i].first;
  }
  EXPECT_EQ(model.depth(5, false), c.book);
}

// The defaults have trade-through, crossing and taker depletion switched on; the three variants
// below turn off one rule and leave the others.
constexpr FillModel kAllRules{};
constexpr FillModel kNoTradeThrough{.trade_through = false};
constexpr FillModel kNoCrossing{.crossing = false};
constexpr FillModel kNoDepletion{.taker_depletes = false};
// With n = 1 a cancel is spread over the level in proportion to size, which keeps the hand-worked
// numbers simple.
const QueueParameters kEven{{"n", 1}};

// A trade first uses up the size ahead, and what passes it can fill the own order. The traded size
// is remembered and set against later falls of the level; otherwise the same units would be taken
// from ahead twice, once as a trade and once as a cancel.
TEST(LevelVenue, TradesAtTheLevel) {
  // In the first case 6 trade with 5 ahead, so one unit passes and fills 1 of the own 2. Where the
  // own orders stand behind 2 and 4, units 3 to 5 pass the first and unit 5 passes the second, so
  // a trade of 5 fills both. Where both stand behind 2, a trade of 4 passes two units and the
  // older order takes them. In the fractional case half a unit passes at step 5 without a fill,
  // and the next trade completes one at step 6.
  const LevelCase cases[] = {
      {"a trade passing the size ahead fills the own order out of what passed",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 5)), rest('B', 100, 2), row(trade('B', 100, 6))},
       {maker(kOwn0, 'B', 100, 1, 3)},
       {{kOwn0, 0}},
       {{{100, 5}}, {}}},
      {"a trade within the size ahead fills nothing and shrinks it",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 5)), rest('B', 100, 2), row(trade('B', 100, 5))},
       {},
       {{kOwn0, 0}},
       {{{100, 5}}, {}}},
      {"the level's fall after a trade is the trade, not a cancel",
       "power",
       kEven,
       kAllRules,
       0,
       {row(level('B', 100, 10)), rest('B', 100, 1), row(level('B', 100, 30)),
        row(trade('B', 100, 4)), row(level('B', 100, 26))},
       {},
       {{kOwn0, 6}},
       {{{100, 26}}, {}}},
      {"a trade's fall may come in several rows",
       "power",
       kEven,
       kAllRules,
       0,
       {row(level('B', 100, 10)), rest('B', 100, 1), row(level('B', 100, 30)),
        row(trade('B', 100, 5)), row(level('B', 100, 27)), row(level('B', 100, 25)),
        row(level('B', 100, 20))},
       {},
       // The third fall (5) is a cancel: ahead 5 of 25, an even spread takes 1 of it.
       {{kOwn0, 4}},
       {{{100, 20}}, {}}},
      {"own orders of one level take the units behind each, in arrival order",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 2)), rest('B', 100, 1), row(level('B', 100, 4)), rest('B', 100, 1),
        row(trade('B', 100, 5))},
       {maker(kOwn0, 'B', 100, 1, 5), maker(kOwn1, 'B', 100, 1, 5)},
       {},
       {{{100, 4}}, {}}},
      {"an earlier own order takes the units that passed both first",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 2)), rest('B', 100, 3), rest('B', 100, 1), row(trade('B', 100, 4))},
       {maker(kOwn0, 'B', 100, 2, 4)},
       {{kOwn0, 0}, {kOwn1, 0}},
       {{{100, 2}}, {}}},
      {"a fractional size ahead passes whole units only",
       "power",
       kEven,
       kAllRules,
       0,
       {row(level('B', 100, 10)), rest('B', 100, 1), row(level('B', 100, 20)),
        row(level('B', 100, 17)), row(trade('B', 100, 9)), row(trade('B', 100, 1))},
       // The cancel of 3, half of the queue ahead: 8.5 ahead; 9 traded passes 0.5 of a unit.
       {maker(kOwn0, 'B', 100, 1, 6)},
       {},
       {{{100, 17}}, {}}},
  };
  for (const LevelCase& c : cases) check(c);
}

// The first three cases share one script, so their results differ by queue model alone.
TEST(LevelVenue, CancelsByQueueModel) {
  // Ahead 10 of 10, then 10 joins behind and 5 is cancelled.
  const std::vector<LevelStep> steps = {row(level('B', 100, 10)), rest('B', 100, 1),
                                        row(level('B', 100, 20)), row(level('B', 100, 15))};
  // The level falls from 20 to 15 with 10 on either side of the own order. Equal sides weigh the
  // same under power and log, so each loses 2.5. In the case of two own orders the later one has a
  // single unit behind it, which can absorb at most 1 of the 5 cancelled; hence the lower bound of
  // 4 taken from ahead. An emptied level resets the size ahead to 0, and the 3 that show next
  // count as behind.
  const LevelCase cases[] = {
      {"risk-averse: every cancel behind",
       "risk-averse",
       {},
       kAllRules,
       0,
       steps,
       {},
       {{kOwn0, 10}},
       {{{100, 15}}, {}}},
      {"power 1: half of them ahead",
       "power",
       kEven,
       kAllRules,
       0,
       steps,
       {},
       {{kOwn0, 7.5}},
       {{{100, 15}}, {}}},
      {"log 1: ahead and behind alike",
       "log",
       {},
       kAllRules,
       0,
       steps,
       {},
       {{kOwn0, 7.5}},
       {{{100, 15}}, {}}},
      {"a level falling below the size ahead takes it along, whatever the model",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 10)), rest('B', 100, 1), row(level('B', 100, 4))},
       {},
       {{kOwn0, 4}},
       {{{100, 4}}, {}}},
      {"own orders of one level keep their order",
       "power",
       {{"n", 8}},
       kAllRules,
       0,
       {row(level('B', 100, 2)), rest('B', 100, 1), row(level('B', 100, 12)), rest('B', 100, 1),
        row(level('B', 100, 13)), row(level('B', 100, 8))},
       // The first (2 ahead, 11 behind) loses almost nothing; the second (12 ahead, 1 behind)
       // nearly all 5 but not below the first.
       {},
       {{kOwn0, 2 - 5.0 / (1 + std::pow(11.0 / 2, 8))},
        {kOwn1, 12 - std::max(5.0 * (1 - 1 / (1 + std::pow(12.0, 8))), 4.0)}},
       {{{100, 8}}, {}}},
      {"an emptied level leaves nothing ahead",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 10)), rest('B', 100, 1), row(level('B', 100, 0)),
        row(level('B', 100, 3)), row(trade('B', 100, 1))},
       {maker(kOwn0, 'B', 100, 1, 5)},
       {},
       {{{100, 3}}, {}}},
  };
  for (const LevelCase& c : cases) check(c);
}

// Being hidden is not a cancel: the size ahead stays, and the difference is judged when the level
// shows again. In the second case the trade of 2 already cut 5 ahead to 3, so the level returning
// at 3 takes nothing more.
TEST(LevelVenue, LevelsOutOfView) {
  const LevelCase cases[] = {
      {"a level out of view keeps its size for the own orders there",
       "power",
       kEven,
       kAllRules,
       1,
       {row(level('B', 100, 5)), rest('B', 100, 1), row(level('B', 101, 2)), row(hide('B', 100)),
        row(level('B', 101, 0)), row(level('B', 100, 3))},
       // Shown again 2 smaller: a cancel, all from ahead (nothing behind).
       {},
       {{kOwn0, 3}},
       {{{100, 3}}, {}}},
      {"a trade at a level out of view is not taken for a cancel once it shows again",
       "power",
       kEven,
       kAllRules,
       1,
       {row(level('B', 100, 5)), rest('B', 100, 1), row(hide('B', 100)), row(trade('B', 100, 2)),
        row(level('B', 100, 3))},
       {},
       {{kOwn0, 3}},
       {{{100, 3}}, {}}},
      {"an own order joins a level out of view behind its last size",
       "risk-averse",
       {},
       kAllRules,
       1,
       {row(level('B', 100, 5)), row(level('B', 101, 1)), row(hide('B', 100)), rest('B', 100, 1)},
       {},
       {{kOwn0, 5}},
       {{{101, 1}}, {}}},
      {"beyond the feed's depth, a level never shown: nothing ahead",
       "risk-averse",
       {},
       kAllRules,
       1,
       {row(level('B', 101, 1)), rest('B', 100, 1), row(trade('B', 100, 1))},
       {maker(kOwn0, 'B', 100, 1, 3)},
       {},
       {{{101, 1}}, {}}},
  };
  for (const LevelCase& c : cases) check(c);
  // Runs the last case again to read its counters, which LevelCase has no field for. The index is
  // tied to the table's order, so a case inserted earlier shifts it.
  LevelVenueModel model = run(cases[3]);
  // The own bid went to 100 while the feed had shown just 101, so its size ahead of 0 is an
  // assumption worth counting.
  EXPECT_EQ(model.counts().unseen_level_orders, 1U);
  EXPECT_EQ(model.counts().trades_without_level, 1U);
}

// Covers fills that do not wait for the queue at the own price: a trade at a worse price for the
// resting side, and an opposite level that appears at or through the order. Both are limited by
// the size that traded or was added.
TEST(LevelVenue, TradeThroughCrossingAndClears) {
  // With own bids at 101 and 100 and a trade of 2 at 100, the better bid takes one unit and the
  // other takes the unit that passes the 1 ahead of it. In the crossing case the ask goes 0, 1, 1,
  // 4: the first rise fills 1, the repeated row adds nothing and fills nothing, and the rise of 3
  // fills the 1 still open.
  const LevelCase cases[] = {
      {"a trade below our bid fills it at our price",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 5)), rest('B', 101, 2), row(trade('B', 100, 1))},
       {maker(kOwn0, 'B', 101, 1, 3, FillRule::kTradeThrough)},
       {{kOwn0, 0}},
       {{{100, 5}}, {}}},
      {"trade-through off",
       "risk-averse",
       {},
       kNoTradeThrough,
       0,
       {row(level('B', 100, 5)), rest('B', 101, 2), row(trade('B', 100, 1))},
       {},
       {{kOwn0, 0}},
       {{{100, 5}}, {}}},
      {"trade-through first, the level's own orders from what is left",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 1)), rest('B', 100, 1), rest('B', 101, 1), row(trade('B', 100, 2))},
       {maker(kOwn1, 'B', 101, 1, 4, FillRule::kTradeThrough), maker(kOwn0, 'B', 100, 1, 4)},
       {},
       {{{100, 1}}, {}}},
      {"a rise of the ask at or through our bid fills it, out of the rise",
       "risk-averse",
       {},
       kAllRules,
       0,
       {rest('B', 101, 2), row(level('A', 100, 1)), row(level('A', 100, 1)),
        row(level('A', 100, 4))},
       {maker(kOwn0, 'B', 101, 1, 2, FillRule::kCrossing),
        maker(kOwn0, 'B', 101, 1, 4, FillRule::kCrossing)},
       {},
       {{}, {{100, 4}}}},
      {"crossing off",
       "risk-averse",
       {},
       kNoCrossing,
       0,
       {rest('B', 101, 2), row(level('A', 100, 1))},
       {},
       {{kOwn0, 0}},
       {{}, {{100, 1}}}},
      {"a clear leaves nothing ahead; what shows then is behind",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('B', 100, 5)), rest('B', 100, 1), row(clear()), row(level('B', 100, 4)),
        row(trade('B', 100, 1))},
       {maker(kOwn0, 'B', 100, 1, 5)},
       {},
       {{{100, 4}}, {}}},
  };
  for (const LevelCase& c : cases) check(c);
}

// Own takers do not change the shown book, so the model keeps the size they took beside it and
// offers the next taker the remainder, until trades at that level account for it.
TEST(LevelVenue, PhasesAndTakers) {
  // In the case that gives size back, 2 of 3 are taken, then a trade of 2 clears that and the
  // level shows 1, so the second taker gets 1. If the 2 were still held against the level, it
  // would get nothing. In the last case the taker of 3 gets 1 public unit and 1 from the own ask,
  // which yields a fill for either side, and its last unit does not rest.
  const LevelCase cases[] = {
      {"nothing fills while not matching; a trade is the uncross",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(phase('P')), row(level('B', 100, 5)), rest('B', 100, 1), row(level('A', 99, 2)),
        ioc('A', 99, 1), row(trade('B', 100, 6))},
       {maker(kOwn0, 'B', 100, 1, 6, FillRule::kExecutionAhead, true)},
       {},
       {{{100, 5}}, {{99, 2}}}},
      {"an own taker takes what the level shows, the next only what is left",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('A', 102, 3)), ioc('B', 102, 2), ioc('B', 102, 2)},
       {taker(kOwn0, 'B', 102, 2, 2), taker(kOwn1, 'B', 102, 1, 3)},
       {},
       {{}, {{102, 3}}}},
      {"a trade at the level gives the taken size back",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('A', 102, 3)), ioc('B', 102, 2), row(trade('A', 102, 2)), row(level('A', 102, 1)),
        ioc('B', 102, 2)},
       {taker(kOwn0, 'B', 102, 2, 2), taker(testing::kOwn1, 'B', 102, 1, 5)},
       {},
       {{}, {{102, 1}}}},
      {"taker depletion off",
       "risk-averse",
       {},
       kNoDepletion,
       0,
       {row(level('A', 102, 3)), ioc('B', 102, 2), ioc('B', 102, 2)},
       {taker(kOwn0, 'B', 102, 2, 2), taker(kOwn1, 'B', 102, 2, 3)},
       {},
       {{}, {{102, 3}}}},
      {"an own taker meets our resting order after the public size ahead of it",
       "risk-averse",
       {},
       kAllRules,
       0,
       {row(level('A', 102, 1)), rest('A', 102, 1), ioc('B', 102, 3)},
       {taker(kOwn1, 'B', 102, 1, 3), taker(kOwn1, 'B', 102, 1, 3, FillRule::kSelfMatch),
        maker(kOwn0, 'A', 102, 1, 3, FillRule::kSelfMatch)},
       {},
       {{}, {{102, 1}}}},
  };
  for (const LevelCase& c : cases) check(c);
}

// Runs on one model throughout, so later steps depend on what earlier ones took or left resting.
TEST(LevelVenue, OrderTypesAndAmends) {
  LevelVenueModel model(make_queue_model("power", kEven), kAllRules, 0, false);
  model.apply({1, kLevel, 'A', 101, 2, 0});
  model.apply({1, kLevel, 'B', 100, 10, 0});
  // Post-only that would take, fill-or-kill that cannot fill whole: refused, nothing fills.
  EXPECT_EQ(model.place_order(2, 'B', 101, 1, TimeInForce::kGoodTillCancel, true), kOrderRefused);
  // The asks show 2, one short of the 3 wanted, so no part may fill.
  EXPECT_EQ(model.place_order(2, 'B', 101, 3, TimeInForce::kFillOrKill, false), kOrderRefused);
  EXPECT_TRUE(model.fills().empty());
  // Filled whole at once, so there is no resting id to return.
  EXPECT_EQ(model.place_order(2, 'B', 101, 2, TimeInForce::kFillOrKill, false), kNoRestingOrder);
  // The id is kOwn0 + 2 because the two refused orders used up an id each. Taking the fills also
  // empties the list, which is why the later check sees just the amend's fill.
  EXPECT_EQ(model.take_fills(), (std::vector<OwnFill>{taker(kOwn0 + 2, 'B', 101, 2, 2)}));
  // Post-only is accepted here, since a bid at 100 stays below the ask at 101. It joins behind the
  // 10 shown.
  const std::int64_t id = model.place_order(3, 'B', 100, 3, TimeInForce::kGoodTillCancel, true);
  model.apply({4, kLevel, 'B', 100, 20, 0});
  // A smaller size keeps the place and its size ahead; a larger one goes to the back.
  EXPECT_EQ(model.amend(5, id, 100, 2, false), AmendResult::kKeptPlace);
  // The place reads id, time, size ahead, level size, at best. The time is that of the last venue
  // row, 4, not of the amend at 5. The 10 that joined at time 4 are behind, so 10 of 20 are ahead.
  EXPECT_EQ(model.queue_of(id), (QueuePlace{id, 4, 10, 20, true}));
  EXPECT_EQ(model.amend(6, id, 100, 4, false), AmendResult::kLostPlace);
  EXPECT_EQ(model.queue_of(id), (QueuePlace{id, 4, 20, 20, true}));
  // A new price arrives there as a new order would: it takes what the asks show first.
  model.apply({7, kLevel, 'A', 102, 1, 0});
  // A refused amend leaves the order resting as it was, so the same amend without post-only can
  // follow.
  EXPECT_EQ(model.amend(8, id, 102, 3, true), AmendResult::kRefused);
  EXPECT_EQ(model.amend(8, id, 102, 3, false), AmendResult::kLostPlace);
  // The ask at 101 still shows 2, but the fill at time 2 used them up, so the 1 at 102 is what
  // remains to take.
  EXPECT_EQ(model.take_fills(), (std::vector<OwnFill>{taker(id, 'B', 102, 1, 8)}));
  // The other 2 of the 3 rest at 102, where no public bid stands: nothing ahead, a level size of
  // 0, and the best bid price.
  EXPECT_EQ(model.queue_of(id), (QueuePlace{id, 7, 0, 0, true}));
  EXPECT_EQ(model.amend(9, 12345, 100, 1, false), AmendResult::kNotResting);
  EXPECT_EQ(model.check_invariants(), "");
}

TEST(LevelVenue, WatchedReplayStopsWhereAConditionChanged) {
  LevelVenueModel model(make_queue_model("risk-averse", {}), kAllRules, 0, false);
  // Rows of one time are one venue event: the watch compares after its last row.
  const std::vector<std::int64_t> ts{1, 2, 2, 3, 4, 5};
  const std::vector<std::uint8_t> action{kLevel, kLevel, kLevel, kLevel, kTrade, kLevel};
  const std::vector<std::uint8_t> side{'B', 'B', 'B', 'B', 'B', 'B'};
  const std::vector<std::int64_t> price{100, 99, 100, 98, 100, 100};
  const std::vector<std::int32_t> size{5, 3, 6, 2, 2, 4};
  const std::vector<std::int64_t> id(6, 0);
  const EventColumnsView view{ts.data(),   action.data(), side.data(), price.data(),
                              size.data(), id.data(),     ts.size()};
  std::size_t row = 0;
  // Applies just the first row and moves row to 1, so the own order below joins behind the 5
  // already shown.
  model.replay(view, row, 1, false);
  const std::int64_t own = model.place_limit(1, 'B', 100, 1, false);
  // Set after the order is placed, so its arrival is part of the starting state and does not cause
  // a stop.
  model.watch(kWatchTop | kWatchTrades | kWatchQueue, 0);
  std::vector<std::pair<std::size_t, std::uint32_t>> stops;
  // A replay ends at a stop or at the last row and advances row itself, so calling it again
  // resumes after the stop.
  while (row < view.rows) {
    model.replay(view, row, view.rows, false);
    stops.emplace_back(row, model.fired());
  }
  // At 2 the best bid's size changed (after both rows); at 3 nothing shown at the best;
  // at 4 a trade (and the size ahead: 5 - 2); at 5 the level fell to 4 (ahead 3: unchanged).
  EXPECT_EQ(stops, (std::vector<std::pair<std::size_t, std::uint32_t>>{
                       {3, kWatchTop}, {5, kWatchTrades | kWatchQueue}, {6, kWatchTop}}));
  // The trade is kept through the following replay, which stops for another reason, until it is
  // taken here.
  EXPECT_EQ(model.take_trades(), (std::vector<TradeRow>{{4, 100, 2, 'B'}}));
  // The level size is 6, as it stood at time 4; the fall to 4 came later and left the size ahead
  // alone, so it adds no second entry.
  EXPECT_EQ(model.take_queue_changes(), (std::vector<QueuePlace>{{own, 4, 3, 6, true}}));
  EXPECT_EQ(model.top(), (TopOfBook{100, 4, std::nullopt, 0}));
}

TEST(LevelVenue, RefusesAndCounts) {
  LevelVenueModel model(make_queue_model("risk-averse", {}), kAllRules, 0, false);
  struct Bad {
    VenueEvent event;
    const char* message;
  };
  // The first case is an order-level add, whose action byte is the letter A; the second is a phase
  // row with a code outside the known set.
  const Bad bad[] = {
      {{1, kAdd, 'B', 100, 1, 7},
       "unknown level action byte 65 (expected one of L V T R P; order-level events go to the "
       "venue model)"},
      {phase('x'), "unknown trading phase code 120 (expected one of O P Q H C)"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.message);
    try {
      model.apply(c.event);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The same model goes on after the refused events. A negative level size and a trade of 0 are
  // skipped and counted rather than thrown; a level size of 0 would be valid, as it empties the
  // level.
  model.apply(level('B', 100, -1));
  model.apply(trade('B', 100, 0));
  model.apply(level('B', 100, 2));
  model.apply(trade('B', 100, 3));
  EXPECT_EQ(model.counts().ignored_sizes, 2U);
  // 3 traded where the level showed 2, so 1 is counted as beyond it.
  EXPECT_EQ(model.counts().trade_volume_beyond_level, 1U);
  // Still 2: the skipped rows left no level behind, and the trade waits for a level row to lower
  // the size.
  EXPECT_EQ(model.depth(1, false), (std::pair<DepthLevels, DepthLevels>{{{100, 2}}, {}}));
  EXPECT_EQ(model.check_invariants(), "");
}

}  // namespace
}  // namespace mbo::venue
