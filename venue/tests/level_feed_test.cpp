// The level feed derived from order-level actions: the depth view's rows case by case
// (levels emptied, pushed out of view, shown again, gone while out of view), the rows and
// records of each action, and, on seeded random streams of venue actions, the levels shown
// after every action equal to the venue model's public book, at every depth, when the
// derived rows are replayed by the level venue model (with own orders resting there, whose
// estimates keep the model's invariants).

#include "levels/level_feed.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "levels/depth_view.h"
#include "levels/level_venue_model.h"
#include "levels/queue_model_registry.h"
#include "venue_model.h"

namespace mbo::venue {
namespace {

using Row = std::tuple<char, char, std::int64_t, std::int64_t>;  // action, side, price, size

struct ViewCase {
  const char* name;
  std::size_t depth;
  std::vector<std::vector<ShownLevel>> bids;  // one update each
  std::vector<std::vector<Row>> rows;         // the rows of each
};

TEST(DepthView, RowsOfEachUpdate) {
  const ViewCase cases[] = {
      {"levels shown, one pushed out of view, shown again, then emptied",
       2,
       {{{100, 5}, {99, 3}}, {{101, 1}, {100, 5}}, {{100, 5}, {99, 3}}, {{100, 5}}},
       {{{'L', 'B', 100, 5}, {'L', 'B', 99, 3}},
        {{'V', 'B', 99, 0}, {'L', 'B', 101, 1}},
        {{'L', 'B', 101, 0}, {'L', 'B', 99, 3}},
        {{'L', 'B', 99, 0}}}},
      {"a level gone while out of view is emptied once the view reaches it",
       1,
       {{{100, 5}}, {{101, 1}}, {{99, 2}}},
       {{{'L', 'B', 100, 5}},
        {{'V', 'B', 100, 0}, {'L', 'B', 101, 1}},
        {{'L', 'B', 101, 0}, {'L', 'B', 100, 0}, {'L', 'B', 99, 2}}}},
      {"a side emptied: every level shown and remembered is empty",
       1,
       {{{100, 5}}, {{101, 1}}, {}},
       {{{'L', 'B', 100, 5}},
        {{'V', 'B', 100, 0}, {'L', 'B', 101, 1}},
        {{'L', 'B', 101, 0}, {'L', 'B', 100, 0}}}},
      {"sizes changed in place; a remembered level deeper than the view stays remembered",
       1,
       {{{100, 5}}, {{101, 1}}, {{101, 2}}, {{100, 4}}},
       {{{'L', 'B', 100, 5}},
        {{'V', 'B', 100, 0}, {'L', 'B', 101, 1}},
        {{'L', 'B', 101, 2}},
        {{'L', 'B', 101, 0}, {'L', 'B', 100, 4}}}},
      {"every level shown: nothing goes out of view",
       0,
       {{{100, 5}, {99, 3}}, {{101, 1}, {100, 5}}},
       {{{'L', 'B', 100, 5}, {'L', 'B', 99, 3}}, {{'L', 'B', 99, 0}, {'L', 'B', 101, 1}}}},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    DepthView view(c.depth);
    for (std::size_t i = 0; i < c.bids.size(); ++i) {
      std::vector<Row> rows;
      view.update(
          'B', c.bids[i],
          [&](std::uint8_t action, std::uint8_t side, std::int64_t price, std::int64_t size) {
            rows.emplace_back(static_cast<char>(action), static_cast<char>(side), price, size);
          });
      EXPECT_EQ(rows, c.rows[i]) << "update " << i;
      EXPECT_EQ(view.shown('B'), c.bids[i]);
    }
  }
}

TEST(DepthView, AsksMirrorBids) {
  DepthView view(1);
  std::vector<Row> rows;
  auto emit = [&](std::uint8_t action, std::uint8_t side, std::int64_t price, std::int64_t size) {
    rows.emplace_back(static_cast<char>(action), static_cast<char>(side), price, size);
  };
  const std::vector<ShownLevel> first{{100, 5}};
  const std::vector<ShownLevel> better{{99, 1}};
  const std::vector<ShownLevel> worse{{101, 2}};
  view.update('A', first, emit);
  view.update('A', better, emit);
  view.update('A', worse, emit);
  EXPECT_EQ(rows, (std::vector<Row>{{'L', 'A', 100, 5},
                                    {'V', 'A', 100, 0},
                                    {'L', 'A', 99, 1},
                                    {'L', 'A', 99, 0},
                                    {'L', 'A', 100, 0},
                                    {'L', 'A', 101, 2}}));
}

VenueEvent ev(std::int64_t ts, char action, char side, std::int64_t price, std::int32_t size,
              std::int64_t id) {
  return {ts, static_cast<std::uint8_t>(action), static_cast<std::uint8_t>(side), price, size, id};
}

std::vector<std::tuple<char, char, std::int64_t, std::int32_t, std::int64_t>> rows_of(
    const LevelRows& rows) {
  std::vector<std::tuple<char, char, std::int64_t, std::int32_t, std::int64_t>> out;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    out.emplace_back(static_cast<char>(rows.action[i]), static_cast<char>(rows.side[i]),
                     rows.price[i], rows.size[i], rows.source_row[i]);
  }
  return out;
}

TEST(LevelFeed, RowsAndRecordsOfEachAction) {
  LevelFeed feed(2, true);
  const VenueEvent events[] = {
      ev(1, 'A', 'B', 100, 5, 1),  // 0: a level shown
      ev(2, 'A', 'B', 99, 3, 2),   // 1: a second
      ev(3, 'A', 'B', 98, 4, 3),   // 2: beyond the depth: nothing
      ev(4, 'E', 'B', 100, 2, 1),  // 3: a trade, then the level's fall
      ev(5, 'X', 'B', 99, 1, 2),   // 4: an aggressor's fill: the fall only
      ev(6, 'T', 'B', 100, 3, 0),  // 5: an anonymous trade empties the level: 98 shows
      ev(7, 'C', 'B', 0, 9, 77),   // 6: an unknown id: nothing
      ev(8, 'P', 'H', 0, 0, 0),    // 7: a phase row
      ev(9, 'R', 'N', 0, 0, 0),    // 8: a clear
  };
  for (std::size_t i = 0; i < std::size(events); ++i) {
    feed.apply(events[i], static_cast<std::int64_t>(i));
  }
  using R = std::tuple<char, char, std::int64_t, std::int32_t, std::int64_t>;
  EXPECT_EQ(rows_of(feed.rows()), (std::vector<R>{{'L', 'B', 100, 5, 0},
                                                  {'L', 'B', 99, 3, 1},
                                                  {'T', 'B', 100, 2, 3},
                                                  {'L', 'B', 100, 3, 3},
                                                  {'L', 'B', 99, 2, 4},
                                                  {'T', 'B', 100, 3, 5},
                                                  {'L', 'B', 100, 0, 5},
                                                  {'L', 'B', 98, 4, 5},
                                                  {'P', 'H', 0, 0, 7},
                                                  {'R', 'N', 0, 0, 8}}));
  const LevelRecords& records = feed.records();
  // The adds, the trade (aggressor 'A', the book before it), the fall, the aggressor's fall,
  // the trade and its fall, the clear.
  EXPECT_EQ(std::string(records.action.begin(), records.action.end()), "AATCCTCR");
  EXPECT_EQ(std::string(records.side.begin(), records.side.end()), "BBABBABN");
  ASSERT_EQ(records.rows(), 8U);
  EXPECT_EQ(records.bid_size[2 * 2], 5);    // the trade's record: 100 still 5
  EXPECT_EQ(records.bid_size[3 * 2], 3);    // then 3
  EXPECT_EQ(records.bid_price[6 * 2], 99);  // 100 gone: 99, 98 shown
  EXPECT_EQ(records.bid_price[6 * 2 + 1], 98);
  EXPECT_EQ(records.bid_count[6 * 2 + 1], 1);
  EXPECT_EQ(records.bid_size[7 * 2], 0);  // cleared
}

// Seeded random venue actions over a few prices and ids: ids reused, sizes that cannot
// apply, executions beyond an order's size, anonymous trades, aggressor fills, clears and
// phases.
std::vector<VenueEvent> random_actions(std::uint64_t seed, std::size_t count) {
  std::mt19937_64 random(seed);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::vector<VenueEvent> out;
  std::int64_t ts = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ts += below(3);
    const char side = below(2) == 0 ? 'B' : 'A';
    const std::int64_t price = side == 'B' ? 95 + below(8) : 99 + below(8);
    const auto size = static_cast<std::int32_t>(below(20) == 0 ? 0 : 1 + below(6));
    const std::int64_t id = 1 + below(30);
    const unsigned roll = below(100);
    const char action = roll < 35   ? 'A'
                        : roll < 55 ? 'C'
                        : roll < 70 ? 'M'
                        : roll < 85 ? 'E'
                        : roll < 91 ? 'T'
                        : roll < 96 ? 'X'
                        : roll < 98 ? 'P'
                                    : 'R';
    if (action == 'P') {
      out.push_back(ev(ts, 'P', "OPH"[below(3)], 0, 0, 0));
    } else {
      out.push_back(ev(ts, action, side, price, size, id));
    }
  }
  return out;
}

TEST(LevelFeed, ShowsTheVenueModelsBookAfterEveryAction) {
  constexpr std::size_t kAll = 1000;
  for (const std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("depth " + std::to_string(depth) + ", seed " + std::to_string(seed));
      const std::vector<VenueEvent> actions = random_actions(seed, 1500);
      VenueModel venue;
      LevelFeed feed(depth, false);
      LevelVenueModel levels(make_queue_model("power", {{"n", 2}}), FillModel{}, depth, false);
      std::size_t applied = 0;
      const std::size_t shown = depth == 0 ? kAll : depth;
      for (std::size_t i = 0; i < actions.size(); ++i) {
        venue.apply(actions[i]);
        feed.apply(actions[i], static_cast<std::int64_t>(i));
        const LevelRows& rows = feed.rows();
        for (; applied < rows.rows(); ++applied) {
          levels.apply(VenueEvent{rows.ts_ns[applied], rows.action[applied], rows.side[applied],
                                  rows.price[applied], rows.size[applied], 0});
        }
        // Own orders rest in the level book now and then: they never change its levels.
        if (i % 97 == 0)
          levels.place_limit(actions[i].ts_ns, 'B', 97 + static_cast<std::int64_t>(i % 5), 1,
                             false);
        const auto expected = venue.depth(shown, false);
        ASSERT_EQ(levels.depth(shown, false), expected) << "after action " << i;
        ASSERT_EQ(levels.check_invariants(), "") << "after action " << i;
        ASSERT_EQ(levels.phase(), venue.phase()) << "after action " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mbo::venue
