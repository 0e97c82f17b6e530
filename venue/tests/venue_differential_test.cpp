// VenueModel against ReferenceVenue on seeded random streams of venue events over a
// few prices and ids, with own orders placed and cancelled in between, under every
// combination of fill rules. After every step: the same fills, own orders (with their
// queue ahead), position, counts and book; the public book equal to that of the venue
// events replayed without own orders; own fills within the volume of the step; and
// the model's own invariant check clean. A divergence is reported with the steps
// shrunk to a short list that still diverges.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::Step;
using testing::StreamColumns;

// Seeds per fill model (fewer under the sanitizers, which run several times slower).
#if defined(__SANITIZE_ADDRESS__)
#define MBO_VENUE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MBO_VENUE_UNDER_ASAN 1
#endif
#endif
#ifdef MBO_VENUE_UNDER_ASAN
constexpr std::uint64_t kSeeds = 4;
#else
constexpr std::uint64_t kSeeds = 25;
#endif
constexpr std::size_t kStepsPerSeed = 3'000;
constexpr std::size_t kAllLevels = std::numeric_limits<std::size_t>::max();

/// Draws steps: mostly venue events on prices 96 to 105 and ids 1 to 40, so that ids
/// are reused and queues mix public and own entries (executions often beyond the order's
/// size, aggressor fills, phase changes); now and then sizes that cannot apply, the
/// largest size, side bytes other than 'A'/'B', far and extreme prices, extreme ids,
/// unknown actions and unknown phase codes.
/// Own limit orders mostly join or improve their own side of the book as it stands
/// (followed on a reference venue), so that they rest and meet later events; some cross.
class StepSource {
 public:
  explicit StepSource(std::uint64_t seed) : random_(seed) {}

  std::vector<Step> take(std::size_t count) {
    std::vector<Step> steps;
    steps.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      steps.push_back(next());
      try {
        testing::run_step(book_, steps.back(), steps.back().event.ts_ns);
      } catch (const std::invalid_argument&) {
        // an unknown action: nothing changed
      }
    }
    return steps;
  }

 private:
  Step next() {
    Step step;
    VenueEvent& e = step.event;
    ts_ += below(4);
    e.ts_ns = ts_;
    e.side = side();
    e.price = price(side_of(e.side));
    e.size = size();
    e.order_id = public_id();
    const unsigned roll = below(1000);
    if (roll < 270) {
      e.action = kAdd;
    } else if (roll < 400) {
      e.action = kCancel;
    } else if (roll < 550) {
      e.action = kModify;
    } else if (roll < 700) {
      e.action = kExecute;
    } else if (roll < 780) {
      e.action = kTrade;
    } else if (roll < 795) {
      e.action = kAggressorFill;
    } else if (roll < 803) {
      e.action = kClear;
    } else if (roll < 806) {
      e.action = static_cast<std::uint8_t>("YaeZ\0\xFF"[below(6)]);
    } else if (roll < 896) {
      step.kind = Step::Kind::kLimit;
      step.immediate = below(6) == 0;
    } else if (roll < 906) {
      // A phase change, mostly away from open (executions open the venue again); now and
      // then a code no venue sends.
      e.action = kPhase;
      e.side = static_cast<std::uint8_t>("PPQHCOOx"[below(8)]);
      e.price = 0;
      e.size = 0;
      e.order_id = 0;
    } else if (roll < 916) {
      step.kind = Step::Kind::kMarket;
    } else if (roll < 931) {
      // Fill-or-kill and post-only orders, now and then one that the venue refuses.
      step.kind = Step::Kind::kOrder;
      step.tif = below(3) == 0 ? TimeInForce::kFillOrKill : TimeInForce::kGoodTillCancel;
      step.post_only = step.tif == TimeInForce::kGoodTillCancel;
    } else if (roll < 961) {
      step.kind = Step::Kind::kAmend;
      step.post_only = below(4) == 0;
      amend(step);
    } else {
      step.kind = Step::Kind::kCancelOwn;
      e.order_id = kFirstOwnOrderId + static_cast<std::int64_t>(below(placed_ + 2));
    }
    if (step.kind == Step::Kind::kLimit || step.kind == Step::Kind::kMarket ||
        step.kind == Step::Kind::kOrder) {
      const char own_side = below(2) == 0 ? kBid : kAsk;
      e.side = static_cast<std::uint8_t>(own_side);
      e.size = 1 + static_cast<std::int32_t>(below(5));
      e.price = own_price(own_side,
                          step.immediate || step.tif == TimeInForce::kFillOrKill || below(5) == 0);
      ++placed_;
    }
    return step;
  }

  // An amend of a resting own order, or now and then of an id that does not rest: the
  // same price with less, the same or more left, or a new price (some crossing).
  void amend(Step& step) {
    VenueEvent& e = step.event;
    const std::vector<OwnOrderRow> resting = book_.own_orders();
    e.size = 1 + static_cast<std::int32_t>(below(6));
    if (resting.empty() || below(10) == 0) {
      e.order_id = kFirstOwnOrderId + static_cast<std::int64_t>(below(placed_ + 2));
      e.price = price(kBid);
      return;
    }
    const OwnOrderRow& mine = resting[below(resting.size())];
    e.order_id = mine.order_id;
    const unsigned roll = below(10);
    if (roll < 5) {
      e.price = mine.price;
      e.size = std::max<std::int32_t>(1, mine.remaining + static_cast<std::int32_t>(below(5)) - 2);
    } else {
      e.price = own_price(mine.side, roll == 9);
    }
  }

  // Mostly the own side's best (joining its queue), else a tick or two behind it, a
  // tick better, or (aggressive) at or through the other side's best. Far prices are
  // left alone.
  std::int64_t own_price(char side, bool aggressive) {
    const auto near = [](std::optional<std::int64_t> price) {
      return price && *price > -kNear && *price < kNear ? price : std::nullopt;
    };
    const std::int64_t away = side == kBid ? -1 : 1;
    const auto mine = near(book_.best(side, false));
    const auto theirs = near(book_.best(opposite(side), false));
    if (aggressive && theirs) return *theirs - away * below(2);
    if (mine) {
      static constexpr std::int64_t kSteps[] = {0, 0, 0, 0, 0, 1, 1, 2, -1, -1};
      return *mine + away * kSteps[below(10)];
    }
    if (theirs) return *theirs + away * (1 + below(2));
    return price(side);
  }

  unsigned below(std::uint64_t n) { return static_cast<unsigned>(random_() % n); }
  std::uint8_t side() {
    const unsigned roll = below(100);
    if (roll < 48) return kBid;
    if (roll < 96) return kAsk;
    return static_cast<std::uint8_t>("Sb\0\xFF"[below(4)]);
  }
  // Bids mostly on 96 to 100 and asks on 101 to 105; one event in eight anywhere on
  // 96 to 105, which crosses the book now and then.
  std::int64_t price(char side) {
    const unsigned roll = below(1000);
    if (roll < 870) return (side == kBid ? 96 : 101) + below(5);
    if (roll < 985) return 96 + below(10);
    static constexpr std::int64_t kFar[] = {-5, 0, 1'000'000'000'000,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
    return kFar[below(5)];
  }
  std::int32_t size() {
    const unsigned roll = below(1000);
    if (roll < 950) return 1 + static_cast<std::int32_t>(below(6));
    if (roll < 975) return 0;
    if (roll < 995) return -1 - static_cast<std::int32_t>(below(3));
    return std::numeric_limits<std::int32_t>::max();
  }
  std::int64_t public_id() {
    if (below(200) == 0) {
      static constexpr std::int64_t kOdd[] = {0, -7, std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
      return kOdd[below(4)];
    }
    return 1 + below(40);
  }

  static constexpr std::int64_t kNear = 1'000'000'000'000'000;

  std::mt19937_64 random_;
  ReferenceVenue book_;
  std::int64_t ts_ = 0;
  std::uint64_t placed_ = 0;
};

/// What the runs went through, so that a change of the generator cannot quietly
/// leave a path untested.
struct Coverage {
  std::size_t event_fills = 0;
  std::size_t taker_fills = 0;
  std::size_t self_matches = 0;
  std::size_t hidden_fills = 0;
  std::size_t crossed_fills = 0;
  std::size_t steps_not_matching = 0;
  std::size_t resting_at_end = 0;
  std::size_t refused_orders = 0;
  std::size_t amends[4] = {};  // by AmendResult
  VenueCounts counts;
};

std::string render(const std::vector<OwnFill>& fills) {
  std::ostringstream out;
  out << "[";
  for (const OwnFill& f : fills) {
    out << " {" << f.order_id << " " << f.side << " " << f.price << " " << f.size << " " << f.ts_ns
        << (f.taker ? " T " : " M ") << rule_name(f.rule) << (f.crossed_book ? " X}" : "}");
  }
  out << " ]";
  return out.str();
}

std::string render(const std::pair<DepthLevels, DepthLevels>& book) {
  std::ostringstream out;
  out << "bids";
  for (const auto& [price, size] : book.first) out << " " << price << ":" << size;
  out << " asks";
  for (const auto& [price, size] : book.second) out << " " << price << ":" << size;
  return out.str();
}

std::string render(const std::vector<OwnOrderRow>& rows) {
  std::ostringstream out;
  for (const OwnOrderRow& r : rows) {
    out << " " << r.order_id << "/" << r.side << "/" << r.price << "/" << r.remaining << "/"
        << r.ahead;
  }
  return out.str();
}

/// Runs a step; whether it threw std::invalid_argument. `result` takes what the step
/// returned (run_step()).
template <typename Model>
bool threw(Model& model, const Step& step, std::int64_t* result = nullptr) {
  try {
    const std::int64_t got = testing::run_step(model, step, step.event.ts_ns);
    if (result != nullptr) *result = got;
  } catch (const std::invalid_argument&) {
    return true;
  }
  return false;
}

/// The first check that fails at `step` after it ran, or an empty string.
std::string check_step(const Step& step, bool model_threw, bool reference_threw,
                       std::pair<std::int64_t, std::int64_t> results, VenueModel& model,
                       ReferenceVenue& reference, VenueModel& venue_only, Coverage* coverage) {
  std::ostringstream out;
  if (model_threw != reference_threw) {
    out << "model threw: " << model_threw << ", reference threw: " << reference_threw;
    return out.str();
  }
  if (results.first != results.second) {
    out << "the step returned " << results.first << ", on the reference " << results.second;
    return out.str();
  }
  const std::vector<OwnFill> fills = model.take_fills();
  const std::vector<OwnFill> expected = reference.take_fills();
  if (fills != expected) {
    return "fills " + render(fills) + "\n  reference fills " + render(expected);
  }
  // Own fills of one step stay within its volume.
  const VenueEvent& e = step.event;
  std::int64_t filled = 0;
  std::int64_t taken = 0;
  for (const OwnFill& f : fills) (f.taker ? taken : filled) += f.size;
  if (model.phase() != reference.phase()) {
    out << "phase " << model.phase() << ", reference " << reference.phase();
    return out.str();
  }
  // Every fill needs a matching venue (an execution opens it before it fills).
  if (!fills.empty() && !model.matching()) return "fills " + render(fills) + " while not matching";
  if (step.kind == Step::Kind::kEvent) {
    const bool can_fill = e.action != kCancel && e.action != kClear && e.action != kPhase &&
                          e.action != kAggressorFill && e.size > 0;
    if (taken != 0 || filled > (can_fill ? e.size : 0)) {
      return "fills " + render(fills) + " exceed the volume of the event";
    }
  } else if (step.kind == Step::Kind::kCancelOwn ? !fills.empty()
                                                 : taken > e.size || filled > taken) {
    return "fills " + render(fills) + " exceed the size of the own order";
  }
  // The public book is the venue's, whatever own orders did.
  const auto book = model.depth(kAllLevels, false);
  if (book != venue_only.depth(kAllLevels, false)) {
    return "public book " + render(book) + "\n  without own orders " +
           render(venue_only.depth(kAllLevels, false));
  }
  if (model.public_order_count() != venue_only.public_order_count() ||
      model.crossed() != venue_only.crossed()) {
    return "public order count or crossed differ from the book without own orders";
  }
  if (book != reference.depth(kAllLevels, false) ||
      model.depth(kAllLevels, true) != reference.depth(kAllLevels, true)) {
    return "book with own " + render(model.depth(kAllLevels, true)) + "\n  reference " +
           render(reference.depth(kAllLevels, true));
  }
  for (const char side : {kBid, kAsk}) {
    if (model.best(side, true) != reference.best(side, true)) return "best with own differs";
  }
  if (model.own_orders() != reference.own_orders()) {
    return "own orders" + render(model.own_orders()) + "\n  reference" +
           render(reference.own_orders());
  }
  if (model.position() != reference.position() || model.now_ns() != reference.now_ns()) {
    out << "position " << model.position() << " now " << model.now_ns() << ", reference "
        << reference.position() << " now " << reference.now_ns();
    return out.str();
  }
  if (!testing::same_counts(model.counts(), reference.counts())) {
    return "counts " + testing::describe(model.counts()) + "\n  reference " +
           testing::describe(reference.counts());
  }
  if (const std::string problem = model.check_invariants(); !problem.empty()) {
    return "model invariants: " + problem;
  }
  if (const std::string problem = venue_only.check_invariants(); !problem.empty()) {
    return "invariants without own orders: " + problem;
  }
  if (coverage != nullptr) {
    if (step.kind == Step::Kind::kOrder && results.first == kOrderRefused) {
      ++coverage->refused_orders;
    }
    if (step.kind == Step::Kind::kAmend && !model_threw) {
      ++coverage->amends[static_cast<std::size_t>(results.first)];
    }
    for (const OwnFill& f : fills) {
      if (step.kind == Step::Kind::kEvent) {
        ++coverage->event_fills;
      } else if (f.taker) {
        ++coverage->taker_fills;
      } else {
        ++coverage->self_matches;
      }
      if (f.rule == FillRule::kHiddenQuantity) ++coverage->hidden_fills;
      if (f.crossed_book) ++coverage->crossed_fills;
    }
    if (!model.matching()) ++coverage->steps_not_matching;
  }
  return {};
}

/// Runs `steps` on fresh models; a report of the first step that fails a check.
std::optional<std::string> first_divergence(FillModel fill_model, const std::vector<Step>& steps,
                                            Coverage* coverage = nullptr) {
  VenueModel model(fill_model, true);
  ReferenceVenue reference(fill_model, true);
  VenueModel venue_only(fill_model, true);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::pair<std::int64_t, std::int64_t> results{0, 0};
    const bool model_threw = threw(model, step, &results.first);
    const bool reference_threw = threw(reference, step, &results.second);
    if (step.kind == Step::Kind::kEvent) threw(venue_only, step);
    const std::string problem = check_step(step, model_threw, reference_threw, results, model,
                                           reference, venue_only, coverage);
    if (!problem.empty()) {
      std::ostringstream report;
      report << "at step " << i << " of:\n";
      for (std::size_t j = 0; j <= i; ++j) {
        report << "  " << j << ": t=" << steps[j].event.ts_ns << " " << testing::describe(steps[j])
               << "\n";
      }
      report << "  " << problem << "\n";
      return report.str();
    }
  }
  if (model.mark_times() != venue_only.mark_times() ||
      model.mark_sums() != venue_only.mark_sums() || model.mark_sums() != reference.mark_sums()) {
    return "marks differ from those of the book without own orders";
  }
  if (coverage != nullptr) {
    coverage->resting_at_end += model.own_order_count();
    const VenueCounts& c = model.counts();
    coverage->counts.unknown_order_events += c.unknown_order_events;
    coverage->counts.replaced_orders += c.replaced_orders;
    coverage->counts.ignored_sizes += c.ignored_sizes;
    coverage->counts.trade_volume_beyond_level += c.trade_volume_beyond_level;
    coverage->counts.executions_beyond_size += c.executions_beyond_size;
    coverage->counts.aggressor_fills += c.aggressor_fills;
  }
  return std::nullopt;
}

/// Drops steps while the run still diverges: chunks from large to single steps.
std::vector<Step> shrink(FillModel fill_model, std::vector<Step> steps) {
  for (std::size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start + chunk <= steps.size();) {
      std::vector<Step> candidate(steps.begin(),
                                  steps.begin() + static_cast<std::ptrdiff_t>(start));
      candidate.insert(candidate.end(), steps.begin() + static_cast<std::ptrdiff_t>(start + chunk),
                       steps.end());
      if (first_divergence(fill_model, candidate)) {
        steps = std::move(candidate);
      } else {
        start += chunk;
      }
    }
  }
  return steps;
}

std::string name_of(FillModel m) {
  return std::string("trade_through=") + (m.trade_through ? "on" : "off") +
         " crossing=" + (m.crossing ? "on" : "off") +
         " taker_depletes=" + (m.taker_depletes ? "on" : "off") +
         " hidden_quantity=" + (m.hidden_quantity ? "on" : "off");
}

class VenueDifferential : public ::testing::TestWithParam<FillModel> {};

TEST_P(VenueDifferential, RandomStreamsAgreeWithTheReference) {
  const FillModel fill_model = GetParam();
  Coverage coverage;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<Step> steps = StepSource(seed).take(kStepsPerSeed);
    if (first_divergence(fill_model, steps, &coverage)) {
      const std::vector<Step> small = shrink(fill_model, steps);
      FAIL() << name_of(fill_model) << ", seed " << seed << ", shrunk "
             << first_divergence(fill_model, small).value_or("(no longer diverges)");
    }
  }
  EXPECT_GT(coverage.event_fills, 0U);
  EXPECT_GT(coverage.taker_fills, 0U);
  EXPECT_GT(coverage.self_matches, 0U);
  EXPECT_GT(coverage.resting_at_end, 0U);
  EXPECT_GT(coverage.refused_orders, 0U);
  for (const std::size_t amends : coverage.amends) EXPECT_GT(amends, 0U);
  EXPECT_GT(coverage.crossed_fills, 0U);
  EXPECT_GT(coverage.steps_not_matching, 0U);
  if (fill_model.hidden_quantity) {
    EXPECT_GT(coverage.hidden_fills, 0U);
  }
  EXPECT_GT(coverage.counts.unknown_order_events, 0U);
  EXPECT_GT(coverage.counts.replaced_orders, 0U);
  EXPECT_GT(coverage.counts.ignored_sizes, 0U);
  EXPECT_GT(coverage.counts.trade_volume_beyond_level, 0U);
  EXPECT_GT(coverage.counts.executions_beyond_size, 0U);
  EXPECT_GT(coverage.counts.aggressor_fills, 0U);
}

/// The first way in which `copy` and `plain` differ after a step, or an empty string.
std::string market_difference(const VenueModel& copy, const VenueModel& plain) {
  if (copy.fills() != plain.fills())
    return "fills " + render(copy.fills()) + "\n  plain " + render(plain.fills());
  if (copy.own_orders() != plain.own_orders()) {
    return "own orders" + render(copy.own_orders()) + "\n  plain" + render(plain.own_orders());
  }
  if (copy.depth(kAllLevels, true) != plain.depth(kAllLevels, true)) {
    return "book " + render(copy.depth(kAllLevels, true)) + "\n  plain " +
           render(plain.depth(kAllLevels, true));
  }
  if (copy.position() != plain.position() || copy.phase() != plain.phase() ||
      copy.now_ns() != plain.now_ns() || copy.public_order_count() != plain.public_order_count()) {
    return "position, phase, time or order count differ";
  }
  if (!testing::same_counts(copy.counts(), plain.counts())) {
    return "counts " + testing::describe(copy.counts()) + "\n  plain " +
           testing::describe(plain.counts());
  }
  const BookStateTally& a = copy.book_states();
  const BookStateTally& b = plain.book_states();
  if (a.events != b.events || a.locked_events != b.locked_events ||
      a.crossed_events != b.crossed_events || a.crossed_ns != b.crossed_ns) {
    return "book-state tallies differ";
  }
  if (const std::string problem = copy.check_invariants(); !problem.empty()) {
    return "copy invariants: " + problem;
  }
  return {};
}

// A copy of a model's market taken part-way through a stream, the model's own orders and
// own takers' depletion included, goes on as a model that replayed the same events
// without any own order: the same fills, own orders, book, counts and tallies at every
// later step, own orders placed after the copy included. The copy starts with own
// orders and fills of its own, which go; the model copied from is left unchanged.
TEST_P(VenueDifferential, ACopiedMarketGoesOnAsTheEventsAloneWould) {
  const FillModel fill_model = GetParam();
  std::size_t own_before_copy = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<Step> steps = StepSource(seed).take(kStepsPerSeed / 2);
    for (const std::size_t cut : {steps.size() / 3, steps.size() / 2}) {
      VenueModel source(fill_model, true);
      VenueModel plain(fill_model, false);
      for (std::size_t i = 0; i < cut; ++i) {
        threw(source, steps[i]);
        if (steps[i].kind == Step::Kind::kEvent) threw(plain, steps[i]);
      }
      own_before_copy += source.own_order_count();
      VenueModel copy(fill_model, false);
      for (std::size_t i = 0; i < 200; ++i) threw(copy, steps[steps.size() - 200 + i]);
      const auto source_book = source.depth(kAllLevels, true);
      const auto source_own = source.own_orders();
      const auto source_fills = source.fills();
      copy.copy_market_from(source);
      ASSERT_EQ(source.depth(kAllLevels, true), source_book);
      ASSERT_EQ(source.own_orders(), source_own);
      ASSERT_EQ(source.fills(), source_fills);
      for (std::size_t i = cut; i <= steps.size(); ++i) {
        const std::string problem = market_difference(copy, plain);
        if (!problem.empty()) {
          FAIL() << name_of(fill_model) << ", seed " << seed << ", copied after step " << cut
                 << ", at step " << i << ": " << problem;
        }
        if (i == steps.size()) break;
        threw(copy, steps[i]);
        threw(plain, steps[i]);
      }
    }
  }
  EXPECT_GT(own_before_copy, 0U);
}

std::vector<FillModel> every_fill_model() {
  std::vector<FillModel> models;
  for (const bool trade_through : {true, false}) {
    for (const bool crossing : {true, false}) {
      for (const bool taker_depletes : {true, false}) {
        for (const bool hidden_quantity : {true, false}) {
          models.push_back(FillModel{trade_through, crossing, taker_depletes, hidden_quantity});
        }
      }
    }
  }
  return models;
}

std::string test_name(const ::testing::TestParamInfo<FillModel>& param) {
  std::string name;
  name += param.param.trade_through ? "TradeThrough" : "NoTradeThrough";
  name += param.param.crossing ? "Crossing" : "NoCrossing";
  name += param.param.taker_depletes ? "Depletes" : "NoDepletion";
  name += param.param.hidden_quantity ? "Hidden" : "NoHidden";
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFillModel, VenueDifferential, ::testing::ValuesIn(every_fill_model()),
                         test_name);

/// `live` adds over 500 prices a side (bids below 1000, asks above), then `mixed` rows
/// of cancels, modifies, executes and trades near the touch, adds of new and of live
/// ids, and ids that are not live.
StreamColumns deep_stream(std::size_t live, std::size_t mixed) {
  std::mt19937_64 random(7);
  const auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
  const auto price_of = [](char side, std::int64_t away) {
    return side == kBid ? 999 - away : 1001 + away;
  };
  StreamColumns columns;
  std::int64_t ts = 0;
  std::int64_t next_id = 1;
  for (std::size_t i = 0; i < live; ++i) {
    const char side = i % 2 == 0 ? kBid : kAsk;
    columns.push({++ts, kAdd, static_cast<std::uint8_t>(side), price_of(side, below(500)),
                  static_cast<std::int32_t>(1 + below(9)), next_id++});
  }
  for (std::size_t i = 0; i < mixed; ++i) {
    const char side = below(2) == 0 ? kBid : kAsk;
    VenueEvent e{++ts,
                 kAdd,
                 static_cast<std::uint8_t>(side),
                 price_of(side, below(500)),
                 static_cast<std::int32_t>(1 + below(9)),
                 1 + below(static_cast<std::uint64_t>(next_id) + 100)};
    const std::int64_t roll = below(100);
    if (roll < 25) {
      e.order_id = next_id++;
      e.price = price_of(side, below(4));
    } else if (roll < 50) {
      e.action = kCancel;
    } else if (roll < 65) {
      e.action = kModify;
      if (below(2) == 0) e.price = price_of(side, below(4));
    } else if (roll < 80) {
      e.action = kExecute;
    } else {
      e.action = kTrade;
      e.price = price_of(side, below(2));
      e.size = static_cast<std::int32_t>(1 + below(20));
    }
    columns.push(e);
  }
  return columns;
}

// A book large enough for replay() to look ahead, built from empty in the same call
// (so the look-ahead starts part-way), with own orders resting near the touch so that
// trades and executions fill: one replay() call, and replay() stopping after each fill,
// against the rows applied one at a time (which never prefetch). The reference venue
// finds orders by a scan, too slow for a book of this size.
TEST(VenueLookahead, ReplayOverADeepBookAgreesWithRowsAppliedOneByOne) {
  const std::size_t live = VenueModel::kLookaheadMinOrders * 5 / 4;
  const StreamColumns stream = deep_stream(live, 60'000);
  const EventColumnsView view = stream.view();
  const FillModel fill_model{true, true, true};
  const auto with_own_orders = [&] {
    auto model = std::make_unique<VenueModel>(fill_model, true);
    for (const auto& [side, price] : {std::pair{kBid, 999}, std::pair{kBid, 997},
                                      std::pair{kAsk, 1001}, std::pair{kAsk, 1004}}) {
      EXPECT_NE(model->place_limit(0, side, price, 40, false), kNoRestingOrder);
    }
    return model;
  };
  const std::unique_ptr<VenueModel> one_call = with_own_orders();
  const std::unique_ptr<VenueModel> per_fill = with_own_orders();
  const std::unique_ptr<VenueModel> per_row = with_own_orders();
  std::size_t row = 0;
  one_call->replay(view, row, view.rows, false);
  ASSERT_EQ(row, view.rows);
  row = 0;
  while (row < view.rows) per_fill->replay(view, row, view.rows, true);
  for (std::size_t i = 0; i < view.rows; ++i) per_row->apply(view[i]);
  ASSERT_GE(one_call->order_pool_size(), VenueModel::kLookaheadMinOrders);
  EXPECT_FALSE(per_row->fills().empty());
  for (const VenueModel* model : {one_call.get(), per_fill.get()}) {
    EXPECT_EQ(model->fills(), per_row->fills());
    EXPECT_EQ(model->own_orders(), per_row->own_orders());
    EXPECT_EQ(model->depth(kAllLevels, true), per_row->depth(kAllLevels, true));
    EXPECT_EQ(model->public_order_count(), per_row->public_order_count());
    EXPECT_TRUE(testing::same_counts(model->counts(), per_row->counts()));
    EXPECT_EQ(model->mark_times(), per_row->mark_times());
    EXPECT_EQ(model->mark_sums(), per_row->mark_sums());
    EXPECT_EQ(model->check_invariants(), "");
  }
}

}  // namespace
}  // namespace mbo::venue
