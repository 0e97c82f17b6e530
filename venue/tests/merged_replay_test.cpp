// Merged replays of several instruments: on seeded random streams with own orders resting
// in each lane, the merged replay gives every lane the fills, the watch stops and the book it
// gets replayed alone; where a lane stops early, every other lane stands exactly at the
// merged rows before that point; stops and times bound a call as asked; bad runs are refused.

#include "merged_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::StreamColumns;

/// Adds, cancels, executes and trades over prices 96 to 105; times step by 0 to 3 so that
/// several rows often share one, and the lanes' times often meet.
StreamColumns random_stream(std::uint64_t seed, std::size_t rows) {
  std::mt19937_64 random(seed);
  const auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
  StreamColumns columns;
  std::int64_t ts = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    ts += below(4) == 0 ? 1 + below(3) : 0;
    const char side = below(2) == 0 ? kBid : kAsk;
    const std::int64_t price = (side == kBid ? 96 : 101) + below(5);
    static constexpr std::uint8_t kActions[] = {kAdd, kAdd, kAdd, kCancel, kExecute, kTrade};
    const std::uint8_t action = kActions[below(6)];
    columns.push({ts, action, static_cast<std::uint8_t>(side), price,
                  static_cast<std::int32_t>(1 + below(5)), 1 + below(30)});
  }
  return columns;
}

/// The runs of merging lanes by time, ties in lane order (each lane's rows in its order).
struct Runs {
  std::vector<std::uint16_t> lanes;
  std::vector<std::int64_t> ends;
  std::vector<std::int64_t> merged_ends;
};

Runs merge(const std::vector<EventColumnsView>& views) {
  Runs runs;
  std::vector<std::size_t> at(views.size(), 0);
  std::int64_t merged = 0;
  for (;;) {
    std::ptrdiff_t next = -1;
    for (std::size_t lane = 0; lane < views.size(); ++lane) {
      if (at[lane] == views[lane].rows) continue;
      if (next < 0 ||
          views[lane].ts_ns[at[lane]] <
              views[static_cast<std::size_t>(next)].ts_ns[at[static_cast<std::size_t>(next)]]) {
        next = static_cast<std::ptrdiff_t>(lane);
      }
    }
    if (next < 0) return runs;
    const auto lane = static_cast<std::size_t>(next);
    ++at[lane];
    ++merged;
    if (!runs.lanes.empty() && runs.lanes.back() == lane) {
      runs.ends.back() = static_cast<std::int64_t>(at[lane]);
      runs.merged_ends.back() = merged;
    } else {
      runs.lanes.push_back(static_cast<std::uint16_t>(lane));
      runs.ends.push_back(static_cast<std::int64_t>(at[lane]));
      runs.merged_ends.push_back(merged);
    }
  }
}

/// Own orders resting from the start, large enough to fill many times over.
void rest_orders(VenueModel& model) {
  model.place_limit(0, kBid, 99, 1'000'000, false);
  model.place_limit(0, kAsk, 102, 1'000'000, false);
}

struct LaneRun {
  std::vector<OwnFill> fills;
  std::vector<std::size_t> watch_stops;  // rows after which the watch fired
  std::string book;
};

std::string book_of(const VenueModel& model) {
  const auto [bids, asks] = model.depth(10, true);
  std::string out;
  for (const auto& [price, size] : bids)
    out += std::to_string(price) + "x" + std::to_string(size) + " ";
  out += "| ";
  for (const auto& [price, size] : asks)
    out += std::to_string(price) + "x" + std::to_string(size) + " ";
  return out;
}

/// One lane replayed alone, stopping where it fills or its watch fires.
LaneRun alone(const StreamColumns& stream) {
  VenueModel model;
  rest_orders(model);
  model.watch(kWatchTop, 0);
  const EventColumnsView view = stream.view();
  LaneRun out;
  std::size_t row = 0;
  while (row < view.rows) {
    model.replay(view, row, view.rows, true);
    if (model.fired() != 0) out.watch_stops.push_back(row);
  }
  out.fills = model.fills();
  out.book = book_of(model);
  return out;
}

TEST(MergedReplay, EachLaneReplaysAsAloneAndTheOthersWaitAtItsStops) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<StreamColumns> streams = {
        random_stream(seed, 700), random_stream(seed + 100, 500), random_stream(seed + 200, 900)};
    std::vector<VenueModel> models(streams.size());
    std::vector<EventColumnsView> views;
    std::vector<std::size_t> rows(streams.size(), 0);
    std::vector<MergedReplay::Lane> lanes;
    views.reserve(streams.size());
    for (std::size_t lane = 0; lane < streams.size(); ++lane) {
      views.push_back(streams[lane].view());
      rest_orders(models[lane]);
      models[lane].watch(kWatchTop, 0);
    }
    for (std::size_t lane = 0; lane < streams.size(); ++lane) {
      lanes.push_back({&models[lane], &views[lane], &rows[lane]});
    }
    const Runs runs = merge(views);
    MergedReplay merged(lanes);
    merged.set_runs(runs.lanes.data(), runs.ends.data(), runs.merged_ends.data(),
                    runs.lanes.size());
    // Merged row -> (lane, row of the lane): where each lane must stand at a stop.
    std::vector<std::vector<std::size_t>> lane_rows_before(streams.size());
    {
      std::vector<std::size_t> at(streams.size(), 0);
      std::size_t start = 0;
      for (std::size_t r = 0; r < runs.lanes.size(); ++r) {
        for (auto m = start; m < static_cast<std::size_t>(runs.merged_ends[r]); ++m) {
          for (std::size_t lane = 0; lane < streams.size(); ++lane) {
            lane_rows_before[lane].push_back(at[lane]);
          }
          ++at[runs.lanes[r]];
        }
        start = static_cast<std::size_t>(runs.merged_ends[r]);
      }
      for (std::size_t lane = 0; lane < streams.size(); ++lane) {
        lane_rows_before[lane].push_back(at[lane]);
      }
    }
    std::vector<LaneRun> got(streams.size());
    std::mt19937_64 random(seed);
    std::size_t calls = 0;
    while (merged.merged_row() < merged.merged_rows()) {
      ASSERT_LT(++calls, 100'000U);
      // Calls end at arbitrary rows too, as the driver's slices and due times do.
      const std::size_t stop = merged.merged_row() + 1 + random() % 50;
      const MergedReplay::Stop at = merged.replay(stop, std::nullopt);
      ASSERT_EQ(at.merged_row, merged.merged_row());
      ASSERT_LE(at.merged_row, stop);
      for (std::size_t lane = 0; lane < streams.size(); ++lane) {
        ASSERT_EQ(rows[lane], lane_rows_before[lane][at.merged_row]) << "lane " << lane;
      }
      if (at.lane >= 0) {
        const auto lane = static_cast<std::size_t>(at.lane);
        if (models[lane].fired() != 0) got[lane].watch_stops.push_back(rows[lane]);
      } else {
        ASSERT_EQ(at.merged_row, std::min(stop, merged.merged_rows()));
      }
    }
    for (std::size_t lane = 0; lane < streams.size(); ++lane) {
      SCOPED_TRACE("lane " + std::to_string(lane));
      const LaneRun want = alone(streams[lane]);
      ASSERT_FALSE(want.fills.empty());
      ASSERT_FALSE(want.watch_stops.empty());
      EXPECT_EQ(models[lane].fills(), want.fills);
      EXPECT_EQ(got[lane].watch_stops, want.watch_stops);
      EXPECT_EQ(book_of(models[lane]), want.book);
      EXPECT_EQ(models[lane].check_invariants(), "");
    }
  }
}

/// merge_runs() by the plainest means: each merged row taken from the lane whose next row
/// has the smallest (time, rank, tie, lane).
Runs naive_merge(const std::vector<MergeKeys>& lanes) {
  Runs runs;
  std::vector<std::size_t> at(lanes.size(), 0);
  std::int64_t merged = 0;
  for (;;) {
    std::ptrdiff_t best = -1;
    std::tuple<std::int64_t, std::int64_t, std::int64_t> best_key;
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      const MergeKeys& k = lanes[lane];
      if (at[lane] == k.rows) continue;
      const auto key =
          std::tuple{k.ts_ns[at[lane]], k.rank, k.tie == nullptr ? 0 : k.tie[at[lane]]};
      if (best < 0 || key < best_key) {
        best = static_cast<std::ptrdiff_t>(lane);
        best_key = key;
      }
    }
    if (best < 0) return runs;
    const auto lane = static_cast<std::size_t>(best);
    ++at[lane];
    ++merged;
    if (!runs.lanes.empty() && runs.lanes.back() == lane) {
      runs.ends.back() = static_cast<std::int64_t>(at[lane]);
      runs.merged_ends.back() = merged;
    } else {
      runs.lanes.push_back(static_cast<std::uint16_t>(lane));
      runs.ends.push_back(static_cast<std::int64_t>(at[lane]));
      runs.merged_ends.push_back(merged);
    }
  }
}

TEST(MergeRuns, MergesByTimeThenRankThenTieKeepingEachLanesOrder) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    // A few lanes mostly; every fourth seed as many as a day of one feed's instruments.
    const std::size_t lane_count = 1 + random() % (seed % 4 == 0 ? 80 : 5);
    std::vector<std::vector<std::int64_t>> ts(lane_count);
    std::vector<std::vector<std::int64_t>> ties(lane_count);
    std::vector<MergeKeys> keys;
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
      std::int64_t t = static_cast<std::int64_t>(random() % 3);
      const std::size_t rows = random() % 40;  // 0 rows too
      for (std::size_t i = 0; i < rows; ++i) {
        t += static_cast<std::int64_t>(random() % 3 == 0);
        ts[lane].push_back(t);
        // Tie keys that go back within a lane: its rows keep their order all the same.
        ties[lane].push_back(static_cast<std::int64_t>(random() % 4));
      }
    }
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
      const bool tied = random() % 2 == 0;
      keys.push_back({ts[lane].data(), tied ? ties[lane].data() : nullptr, ts[lane].size(),
                      static_cast<std::int64_t>(random() % 2)});
    }
    const MergedRuns got = merge_runs(keys);
    const Runs want = naive_merge(keys);
    EXPECT_EQ(got.lanes, want.lanes);
    EXPECT_EQ(got.ends, want.ends);
    EXPECT_EQ(got.merged_ends, want.merged_ends);
  }
}

TEST(MergedReplay, StopsBeforeTheFirstRowStampedAfterItsTime) {
  StreamColumns a;
  StreamColumns b;
  for (const std::int64_t ts : {1, 2, 2, 5}) a.push({ts, kAdd, kBid, 90, 1, ts * 10 + 1});
  for (const std::int64_t ts : {2, 3, 6}) b.push({ts, kAdd, kAsk, 110, 1, ts * 10 + 2});
  std::vector<VenueModel> models(2);
  std::vector<EventColumnsView> views = {a.view(), b.view()};
  std::vector<std::size_t> rows(2, 0);
  MergedReplay merged({{&models[0], &views[0], &rows[0]}, {&models[1], &views[1], &rows[1]}});
  // a1 | a2 a2 | b2 b3 | a5 | b6: ties at 2 in lane order.
  const Runs runs = merge(views);
  ASSERT_EQ(runs.lanes, (std::vector<std::uint16_t>{0, 1, 0, 1}));
  merged.set_runs(runs.lanes.data(), runs.ends.data(), runs.merged_ends.data(), runs.lanes.size());
  struct Case {
    std::int64_t until_ns;
    std::size_t merged_row;
    std::size_t a_rows;
    std::size_t b_rows;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{2, 4, 3, 1}, Case{2, 4, 3, 1}, Case{4, 5, 3, 2},
                        Case{5, 6, 4, 2}, Case{100, 7, 4, 3}}) {
    SCOPED_TRACE("until " + std::to_string(c.until_ns));
    const MergedReplay::Stop stop = merged.replay(100, c.until_ns);
    const std::vector<std::int64_t> times = {1, 2, 2, 2, 3, 5, 6};
    EXPECT_EQ(merged.next_ts(), stop.merged_row < times.size()
                                    ? std::optional<std::int64_t>(times[stop.merged_row])
                                    : std::nullopt);
    EXPECT_EQ(stop.merged_row, c.merged_row);
    EXPECT_EQ(stop.lane, -1);
    EXPECT_EQ(rows[0], c.a_rows);
    EXPECT_EQ(rows[1], c.b_rows);
  }
}

TEST(MergedReplay, RefusesRunsThatDoNotDescribeTheLanes) {
  StreamColumns a;
  for (const std::int64_t ts : {1, 2, 3}) a.push({ts, kAdd, kBid, 90, 1, ts});
  VenueModel model;
  EventColumnsView view = a.view();
  std::size_t row = 0;
  MergedReplay merged({{&model, &view, &row}});
  struct Case {
    const char* name;
    std::vector<std::uint16_t> lanes;
    std::vector<std::int64_t> ends;
    std::vector<std::int64_t> merged_ends;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown lane", {1}, {3}, {3}, "run 0 names lane 1 of 1"},
      {"past the rows", {0}, {4}, {4}, "run 0 ends lane 0 at row 4, expected from 0 to 3"},
      {"going back", {0, 0}, {2, 1}, {2, 1}, "run 1 ends lane 0 at row 1, expected from 2 to 3"},
      {"miscounted", {0}, {3}, {2}, "run 0 ends at merged row 2, its rows make 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      merged.set_runs(c.lanes.data(), c.ends.data(), c.merged_ends.data(), c.lanes.size());
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  row = 1;
  const std::vector<std::uint16_t> lanes = {0};
  const std::vector<std::int64_t> ends = {3};
  try {
    merged.set_runs(lanes.data(), ends.data(), ends.data(), 1);
    ADD_FAILURE() << "accepted a cursor past row 0";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "lane 0 has its cursor at row 1, expected 0");
  }
}

}  // namespace
}  // namespace mbo::venue
