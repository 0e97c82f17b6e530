// Watched replays: on seeded random streams with own orders resting, a replay watching
// every condition stops exactly where the conditions recomputed from the book, after
// every venue time, say something changed, and reports what changed; and a few cases
// spelled out (a venue event seen whole, watching stopped, bad watch arguments).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "venue_test_util.h"

namespace mbo::venue {
namespace {

using testing::StreamColumns;

constexpr std::size_t kDepth = 3;

/// Adds, cancels, modifies, executes and trades over prices 96 to 105, several rows
/// often sharing a timestamp.
StreamColumns random_stream(std::uint64_t seed, std::size_t rows) {
  std::mt19937_64 random(seed);
  const auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
  StreamColumns columns;
  std::int64_t ts = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    ts += below(3) == 0 ? 1 : 0;
    const char side = below(2) == 0 ? kBid : kAsk;
    const std::int64_t price = (side == kBid ? 96 : 101) + below(5);
    static constexpr std::uint8_t kActions[] = {kAdd,    kAdd,     kAdd,  kCancel,
                                                kModify, kExecute, kTrade};
    const std::uint8_t action = kActions[below(7)];
    columns.push({ts, action, static_cast<std::uint8_t>(side), price,
                  static_cast<std::int32_t>(1 + below(5)), 1 + below(30)});
  }
  return columns;
}

/// What a watched replay reports at one stop.
struct Stop {
  std::size_t row = 0;  // the row after the stop
  std::uint32_t fired = 0;
  TopOfBook top;
  std::vector<TradeRow> trades;
  std::vector<QueuePlace> places;

  friend bool operator==(const Stop&, const Stop&) = default;
};

std::string describe(const Stop& stop) {
  // A stream: GCC 12 warns falsely (-Wrestrict) on chains of string concatenation.
  std::ostringstream out;
  out << "row " << stop.row << " fired " << stop.fired << " trades " << stop.trades.size()
      << " places";
  for (const QueuePlace& p : stop.places) {
    out << " " << p.order_id << ":" << p.ahead << "/" << p.level_size << (p.at_best ? "*" : "");
  }
  return out.str();
}

/// Rows applied before the own orders rest, so that public orders queue ahead of them.
constexpr std::size_t kWarmUpRows = 300;

/// Applies the warm-up rows, then rests own orders behind what they queued.
void warm_up(VenueModel& model, const EventColumnsView& view) {
  for (std::size_t row = 0; row < kWarmUpRows; ++row) model.apply(view[row]);
  for (const auto& [side, price] :
       {std::pair{kBid, 99}, std::pair{kBid, 98}, std::pair{kAsk, 102}, std::pair{kAsk, 104}}) {
    model.place_limit(0, side, price, 1'000'000, false);  // too large to fill away
  }
}

/// The stops the conditions call for, recomputed from a model that applies the rows
/// one at a time and compares the book after each venue time with the one before.
std::vector<Stop> expected_stops(const StreamColumns& stream, std::uint32_t mask) {
  VenueModel model;
  const EventColumnsView view = stream.view();
  warm_up(model, view);
  const auto depth_of = [&] { return model.depth(kDepth, false); };
  const auto places = [&] {
    std::vector<QueuePlace> out;
    for (const OwnOrderRow& row : model.own_orders()) out.push_back(*model.queue_of(row.order_id));
    return out;
  };
  TopOfBook top = model.top();
  auto depth = depth_of();
  std::vector<QueuePlace> seen = places();
  std::vector<TradeRow> trades;
  std::vector<Stop> stops;
  for (std::size_t row = kWarmUpRows; row < view.rows; ++row) {
    const VenueEvent e = view[row];
    model.apply(e);
    if ((e.action == kExecute || e.action == kTrade) && e.size > 0) {
      trades.push_back(TradeRow{e.ts_ns, e.price, e.size, side_of(e.side)});
    }
    if (row + 1 < view.rows && view.ts_ns[row + 1] == e.ts_ns) continue;
    Stop stop{row + 1, 0, model.top(), {}, {}};
    if ((mask & kWatchTop) != 0U && stop.top != top) stop.fired |= kWatchTop;
    if ((mask & kWatchBestPrice) != 0U && (stop.top.bid != top.bid || stop.top.ask != top.ask)) {
      stop.fired |= kWatchBestPrice;
    }
    if ((mask & kWatchDepth) != 0U && depth_of() != depth) stop.fired |= kWatchDepth;
    if ((mask & kWatchTrades) != 0U && !trades.empty()) {
      stop.fired |= kWatchTrades;
      stop.trades = trades;
    }
    std::vector<QueuePlace> now = places();
    for (std::size_t i = 0; i < now.size(); ++i) {
      now[i].ts_ns = e.ts_ns;
      const bool moved = ((mask & kWatchQueue) != 0U && now[i].ahead != seen[i].ahead) ||
                         ((mask & kWatchAtBest) != 0U && now[i].at_best != seen[i].at_best);
      if (moved) {
        stop.places.push_back(now[i]);
        seen[i] = now[i];
      }
    }
    if (!stop.places.empty()) stop.fired |= mask & kWatchOwn;
    top = stop.top;
    depth = depth_of();
    trades.clear();
    if (stop.fired != 0) stops.push_back(stop);
  }
  return stops;
}

/// The stops of one watched replay over the whole stream.
std::vector<Stop> watched_stops(const StreamColumns& stream, std::uint32_t mask) {
  VenueModel model;
  const EventColumnsView view = stream.view();
  warm_up(model, view);
  model.watch(mask, kDepth);
  std::vector<Stop> stops;
  std::size_t row = kWarmUpRows;
  while (row < view.rows) {
    model.replay(view, row, view.rows, false);
    if (model.fired() == 0) continue;
    Stop stop{row, model.fired(), model.top(), model.take_trades(), model.take_queue_changes()};
    std::sort(stop.places.begin(), stop.places.end(),
              [](const QueuePlace& a, const QueuePlace& b) { return a.order_id < b.order_id; });
    stops.push_back(stop);
  }
  return stops;
}

TEST(MarketWatch, StopsWhereTheRecomputedConditionsChange) {
  const std::uint32_t masks[] = {
      kWatchAll,    kWatchTop,   kWatchBestPrice, kWatchDepth,
      kWatchTrades, kWatchQueue, kWatchAtBest,    kWatchTop | kWatchQueue};
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const StreamColumns stream = random_stream(seed, 3'000);
    for (const std::uint32_t mask : masks) {
      std::ostringstream trace;
      trace << "seed " << seed << " mask " << mask;
      SCOPED_TRACE(trace.str());
      const std::vector<Stop> expected = expected_stops(stream, mask);
      const std::vector<Stop> got = watched_stops(stream, mask);
      ASSERT_FALSE(expected.empty());
      const std::size_t n = std::min(expected.size(), got.size());
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], expected[i])
            << "stop " << i << ": " << describe(got[i]) << "\n  expected " << describe(expected[i]);
      }
      ASSERT_EQ(got.size(), expected.size());
    }
  }
}

TEST(MarketWatch, SeesAVenueEventWholeAndStopsWhenUnwatched) {
  StreamColumns stream;
  stream.push({1, kAdd, kBid, 100, 2, 1});
  stream.push({2, kCancel, kBid, 100, 2, 1});  // the bid leaves and comes back at one time
  stream.push({2, kAdd, kBid, 100, 2, 2});
  stream.push({3, kAdd, kBid, 100, 1, 3});
  const EventColumnsView view = stream.view();
  VenueModel model;
  model.watch(kWatchTop, 0);
  std::size_t row = 0;
  model.replay(view, row, view.rows, false);
  EXPECT_EQ(row, 1U);
  EXPECT_EQ(model.fired(), kWatchTop);
  model.replay(view, row, view.rows, false);
  EXPECT_EQ(row, 4U);  // time 2 left the top as it was; time 3 grew it
  EXPECT_EQ(model.fired(), kWatchTop);
  EXPECT_EQ(model.top(), (TopOfBook{100, 3, std::nullopt, 0}));

  VenueModel unwatched;
  unwatched.watch(kWatchTop, 0);
  unwatched.watch(0, 0);
  row = 0;
  unwatched.replay(view, row, view.rows, false);
  EXPECT_EQ(row, 4U);
  EXPECT_EQ(unwatched.fired(), 0U);
}

TEST(MarketWatch, AVenueEventCarriedOnByTheNextColumnsEndsThere) {
  StreamColumns first;
  first.push({1, kAdd, kBid, 100, 2, 1});
  first.push({2, kCancel, kBid, 100, 2, 1});  // time 2 goes on in the next columns
  StreamColumns second;
  second.push({2, kAdd, kBid, 100, 2, 2});  // the bid is back: time 2 left the top as it was
  second.push({3, kAdd, kBid, 100, 1, 3});
  VenueModel model;
  model.apply(first.view()[0]);
  model.watch(kWatchTop, 0);
  EventColumnsView view = first.view();
  view.last_event_continues = true;
  std::size_t row = 1;
  model.replay(view, row, view.rows, false);
  EXPECT_EQ(model.fired(), 0U);  // no stop at the end of the first columns
  row = 0;
  model.replay(second.view(), row, 2, false);
  EXPECT_EQ(row, 2U);
  EXPECT_EQ(model.fired(), kWatchTop);  // time 3 grew the bid
}

TEST(MarketWatch, RefusesUnknownBitsAndDepthsOutOfRange) {
  VenueModel model;
  EXPECT_THROW(model.watch(1U << 10U, 0), std::invalid_argument);
  EXPECT_THROW(model.watch(kWatchDepth, 0), std::invalid_argument);
  EXPECT_THROW(model.watch(kWatchDepth, kMaxWatchDepth + 1), std::invalid_argument);
  EXPECT_EQ(model.watch_mask(), 0U);
  model.watch(kWatchDepth, kMaxWatchDepth);
  EXPECT_EQ(model.watch_mask(), kWatchDepth);
}

}  // namespace
}  // namespace mbo::venue
