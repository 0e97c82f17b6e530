// PriceLadder at its edges: the bitmap's word and summary-group boundaries, the window
// bounds and growth, the fallback maps for far and extreme prices. Every case runs
// against a std::map oracle, with the ladder's own invariant check after each step.

#include "price_ladder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace mbo::detail {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr auto kMaxWindow = static_cast<std::int64_t>(PriceLadder::kMaxWindowSlots);

// A ladder and the oracle it must agree with.
class LadderModel {
 public:
  explicit LadderModel(bool is_bid) : ladder_(is_bid), is_bid_(is_bid) {}

  void add(std::int64_t price, std::int32_t delta) {
    ladder_.add(price, delta);
    const std::int32_t now = levels_[price] + delta;  // small values: no wrap
    if (now <= 0) {
      levels_.erase(price);
    } else {
      levels_[price] = now;
    }
    verify("add " + std::to_string(price));
  }
  void reduce(std::int64_t price, std::int32_t amount) {
    ladder_.reduce(price, amount);
    const auto it = levels_.find(price);
    if (it != levels_.end()) {
      it->second -= amount;
      if (it->second <= 0) levels_.erase(it);
    }
    verify("reduce " + std::to_string(price));
  }
  PriceLadder& ladder() { return ladder_; }

 private:
  // Best level, the whole best-first walk and each level read, then the invariants.
  void verify(const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_NO_THROW(ladder_.check_invariants());
    std::vector<std::pair<std::int64_t, std::int32_t>> expected;
    if (is_bid_) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) expected.emplace_back(*it);
    } else {
      for (const auto& level : levels_) expected.emplace_back(level);
    }
    std::vector<std::pair<std::int64_t, std::int32_t>> walked;
    std::int64_t price = 0;
    if (ladder_.best(price)) {
      std::int32_t aggregate = ladder_.level(price);
      do {
        walked.emplace_back(price, aggregate);
      } while (walked.size() <= expected.size() && ladder_.next_level(price, price, aggregate));
    }
    ASSERT_EQ(walked, expected);
    for (const auto& [at, aggregate] : expected) ASSERT_EQ(ladder_.level(at), aggregate);
  }

  PriceLadder ladder_;
  bool is_bid_;
  std::map<std::int64_t, std::int32_t> levels_;
};

// Window offsets in the first window (4096 slots, one summary group), each set added,
// walked and emptied from the best level on, so that the cached best and every search
// cross 64-slot word edges: within a word, into the next word, and across empty words.
TEST(PriceLadder, BitmapWordEdgesAddWalkAndRemove) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;
  };
  const Case cases[] = {
      {"both sides of word edges",
       {0, 1, 62, 63, 64, 65, 127, 128, 129, 2047, 2048, 4031, 4032, 4095}},
      {"adjacent words, away from their edges", {10, 100, 190, 4000, 4090}},
      {"words apart", {5, 1000, 3000}},
      {"the first and the last slot", {0, 4095}},
  };
  for (const Case& c : cases) {
    for (const bool is_bid : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (is_bid ? " (bids)" : " (asks)"));
      LadderModel model(is_bid);
      model.add(10'000, 1);  // places the window
      model.reduce(10'000, 1);
      const std::int64_t base = model.ladder().window_base();
      ASSERT_EQ(model.ladder().window_slots(), 4096U);
      for (const std::int64_t offset : c.offsets) model.add(base + offset, 2);
      // Removing the best level each time moves the cached best across the edges.
      for (std::size_t left = c.offsets.size(); left > 0; --left) {
        std::int64_t best = 0;
        ASSERT_TRUE(model.ladder().best(best));
        model.reduce(best, 2);
      }
      // And removing in ascending order moves it only when the best itself goes.
      for (const std::int64_t offset : c.offsets) model.add(base + offset, 3);
      for (const std::int64_t offset : c.offsets) model.reduce(base + offset, 5);
      std::int64_t price = 0;
      EXPECT_FALSE(model.ladder().best(price));
    }
  }
}

TEST(PriceLadder, SummaryGroupEdgesOfTheWidestWindow) {
  for (const bool is_bid : {true, false}) {
    SCOPED_TRACE(is_bid ? "bids" : "asks");
    LadderModel model(is_bid);
    model.add(0, 1);
    model.add(kMaxWindow - 4097, 1);  // grows the window to its widest
    PriceLadder& ladder = model.ladder();
    ASSERT_EQ(ladder.window_slots(), PriceLadder::kMaxWindowSlots);
    const std::int64_t base = ladder.window_base();
    // A group is 64 words of 64 slots: slots 4095/4096/4097 straddle the first edge,
    // words 63/64/65 of later groups the others.
    for (const std::int64_t group_edge :
         {std::int64_t{4096}, std::int64_t{64 * 4096}, kMaxWindow - 4096}) {
      for (const std::int64_t delta : {-65, -64, -63, -1, 0, 1, 63, 64, 65}) {
        model.add(base + group_edge + delta, 1);
      }
    }
    model.add(base, 1);
    model.add(base + kMaxWindow - 1, 1);
    // Emptying walks the best level across every group: the summary search of each.
    for (int step = 0; step < 40; ++step) {
      std::int64_t best = 0;
      if (!ladder.best(best)) break;
      model.reduce(best, 1);
    }
  }
}

TEST(PriceLadder, WindowBoundsAndGrowth) {
  LadderModel model(true);
  model.add(1'000, 4);
  PriceLadder& ladder = model.ladder();
  const std::int64_t base = ladder.window_base();
  const std::size_t slots = ladder.window_slots();
  model.add(base, 1);
  model.add(base + static_cast<std::int64_t>(slots) - 1, 1);
  EXPECT_EQ(ladder.window_slots(), slots);  // both ends fit: no growth
  model.add(base - 1, 1);                   // one below: the window doubles, keeps its levels
  EXPECT_GT(ladder.window_slots(), slots);
  EXPECT_LE(ladder.window_base(), base - 1);
  model.add(base + static_cast<std::int64_t>(ladder.window_slots()), 1);  // one past the end
}

// Prices no window takes: a span over 2^18 ticks, and prices near the int64 limits,
// fall back to the ordered map, and best and the walk merge both stores.
TEST(PriceLadder, FarAndExtremePricesUseTheFallbackMaps) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> prices;  // added in order, then removed in order
  };
  const Case cases[] = {
      {"window then a price just past the widest span",
       {0, kMaxWindow - 1, kMaxWindow, kMaxWindow + 1, -1}},
      {"two prices just over a widest window apart, then one below",
       {100, 100 + kMaxWindow - 1, 99}},
      {"int64 limits first", {kMax64, kMin64, kMax64 - 1, kMin64 + 1, 0}},
      {"around the window price limit",
       {kMax64 / 4 - 1, kMax64 / 4, kMax64 / 4 + 1, -(kMax64 / 4) - 1, -(kMax64 / 4)}},
  };
  for (const Case& c : cases) {
    for (const bool is_bid : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (is_bid ? " (bids)" : " (asks)"));
      LadderModel model(is_bid);
      for (const std::int64_t price : c.prices) model.add(price, 2);
      for (const std::int64_t price : c.prices) model.add(price, 1);
      for (const std::int64_t price : c.prices) model.reduce(price, 3);
    }
  }
}

TEST(PriceLadder, LevelRulesAtWindowAndFarPrices) {
  for (const std::int64_t price : {std::int64_t{50}, kMax64 - 1}) {
    SCOPED_TRACE(price);
    LadderModel model(false);
    model.add(50, 1);
    model.reduce(price + 1, 5);  // an absent level stays absent
    model.add(price + 1, -3);    // so does a non-positive add to one
    model.add(price + 1, 0);
    model.add(price + 1, 4);
    model.reduce(price + 1, 4);  // exactly 0 removes it
    model.add(price + 1, 4);
    model.add(price + 1, -4);
  }
}

TEST(PriceLadder, QueuesAreIndependentOfLevels) {
  PriceLadder ladder(true);
  for (const std::int64_t price : {std::int64_t{7}, kMax64, kMin64}) {
    SCOPED_TRACE(price);
    EXPECT_EQ(ladder.find_queue(price), nullptr);
    QueueLinks& links = ladder.make_queue(price);
    EXPECT_TRUE(links.present());
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(ladder.find_queue(price), &ladder.make_queue(price));
    EXPECT_EQ(ladder.level(price), 0);  // a queue makes no level
    ladder.add(price, 3);
    ladder.drop_queue(price);
    EXPECT_EQ(ladder.find_queue(price), nullptr);
    EXPECT_EQ(ladder.level(price), 3);  // nor does dropping it remove one
    ASSERT_NO_THROW(ladder.check_invariants());
  }
  std::vector<std::int64_t> queued;
  ladder.make_queue(8);
  ladder.make_queue(kMin64 + 1);
  ladder.for_each_queue([&](std::int64_t price) { queued.push_back(price); });
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::int64_t>{kMin64 + 1, 8}));
}

}  // namespace
}  // namespace mbo::detail
