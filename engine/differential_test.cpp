// The production engine against the reference on long random operation lists and on
// a generated market stream: every result, exception and the full state must agree.

#include "testing/differential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "matching_engine.h"
#include "testing/engine_peer.h"
#include "testing/event_stream.h"
#include "testing/random_ops.h"
#include "testing/reference_engine.h"
#include "testing/reference_peer.h"

namespace mbo {
namespace {

using testing::first_divergence;
using testing::Op;
using testing::OpSource;

// Seeds and lengths checked on every build (fewer under the sanitizers, which run
// about ten times slower); longer runs: the fuzz target.
#if defined(__SANITIZE_ADDRESS__)
#define MBO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MBO_UNDER_ASAN 1
#endif
#endif
#ifdef MBO_UNDER_ASAN
constexpr std::uint64_t kSeeds = 40;
#else
constexpr std::uint64_t kSeeds = 200;
#endif
constexpr std::size_t kOpsPerSeed = 2'000;

// Rows start to start + rows - 1 of `stream` as one engine batch.
EventBatch batch_of(const testing::EventColumns& stream, std::size_t start, std::size_t rows) {
  return EventBatch{rows,
                    stream.ts_ns.data() + start,
                    reinterpret_cast<const char*>(stream.action.data() + start),
                    reinterpret_cast<const char*>(stream.side.data() + start),
                    stream.price_ticks.data() + start,
                    stream.size.data() + start,
                    stream.order_id.data() + start};
}

// The "typical" workload shrunk to `events` rows and about `live_orders` live orders.
testing::EventColumns typical_stream(std::uint64_t seed, std::size_t events,
                                     std::size_t live_orders) {
  testing::StreamParams params = testing::workload("typical", seed);
  params.events = events;
  params.live_orders = live_orders;
  return testing::generate_stream(params).columns;
}

// The marks and fills of a batch taken one row at a time: apply_event_code(), then
// book_top() after every row.
template <typename Engine>
std::vector<FillRow> apply_rows_with_marks(Engine& engine, const EventBatch& batch,
                                           MarkRecorder& marks) {
  std::vector<FillRow> fills;
  for (std::size_t i = 0; i < batch.rows; ++i) {
    const auto row_fills =
        engine.apply_event_code(batch.ts_ns[i], batch.action[i], batch.side[i],
                                batch.price_ticks[i], batch.size[i], batch.order_id[i]);
    fills.insert(fills.end(), row_fills.begin(), row_fills.end());
    const auto [bid, ask] = engine.book_top();
    if (bid >= 0 && ask >= 0) {
      marks.times.push_back(batch.ts_ns[i]);
      marks.sums.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(bid) +
                                                     static_cast<std::uint64_t>(ask)));
    }
  }
  return fills;
}

std::string shrunk_report(const std::vector<Op>& ops) {
  const std::vector<Op> small = testing::shrink<MatchingEngineCpp, ReferenceEngine>(ops);
  return first_divergence<MatchingEngineCpp, ReferenceEngine>(small).value_or(
      "(no longer diverges)");
}

TEST(Differential, RandomOperationListsAgree) {
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<Op> ops = OpSource(seed).take(kOpsPerSeed);
    if (first_divergence<MatchingEngineCpp, ReferenceEngine>(ops)) {
      FAIL() << "seed " << seed << ": " << shrunk_report(ops);
    }
  }
}

// A market stream with a steady book, replayed row by row through the reference and in
// batches through the production engine, with own orders placed between batches. The
// batches alternate between the plain and the marking entry point; the first, a marking
// one, covers the build-up, during which one side is still empty.
TEST(Differential, GeneratedStreamAgreesBatchedAndRowByRow) {
  const testing::EventColumns stream = typical_stream(7, 200'000, 5'000);
  MatchingEngineCpp production;
  ReferenceEngine reference;
  constexpr std::size_t kChunk = 10'000;
  for (std::size_t start = 0; start < stream.rows(); start += kChunk) {
    const std::size_t rows = std::min(kChunk, stream.rows() - start);
    const EventBatch batch = batch_of(stream, start, rows);
    std::vector<FillRow> batch_fills;
    MarkRecorder batch_marks;
    const bool marking = start / kChunk % 2 == 0;
    if (marking) {
      production.apply_event_batch(batch, batch_fills, batch_marks);
    } else {
      ASSERT_EQ(production.apply_event_batch(batch, batch_fills), rows);
    }
    MarkRecorder row_marks;
    const std::vector<FillRow> row_fills = apply_rows_with_marks(reference, batch, row_marks);
    ASSERT_EQ(batch_fills, row_fills) << "rows " << start << " to " << start + rows;
    if (marking) {
      ASSERT_EQ(batch_marks.times, row_marks.times) << "rows " << start << " to " << start + rows;
      ASSERT_EQ(batch_marks.sums, row_marks.sums) << "rows " << start << " to " << start + rows;
    }
    ASSERT_EQ(testing::observe(production), testing::observe(reference))
        << "after row " << start + rows;
    ASSERT_NO_THROW(check_invariants(production)) << "after row " << start + rows;
    ASSERT_NO_THROW(check_invariants(reference)) << "after row " << start + rows;
    // Own orders at and near both touches, to be filled by the next chunk's trades.
    const auto [bid, ask] = reference.book_top();
    for (const std::int64_t offset : {0, 1}) {
      const Op buy{.kind = Op::Kind::kPlaceLimit,
                   .side = 'B',
                   .price_ticks = bid - offset,
                   .size = 5,
                   .word = "GTC"};
      const Op sell{.kind = Op::Kind::kPlaceLimit,
                    .side = 'A',
                    .price_ticks = ask + offset,
                    .size = 5,
                    .word = "GTC"};
      for (const Op& op : {buy, sell}) {
        ASSERT_EQ(testing::apply_op(production, op), testing::apply_op(reference, op));
      }
    }
  }
}

// A generated stream alone is well formed (every cancel, modify and trade names a live
// order or level), so every level must stay the sum of the orders resting on it; the
// production engine takes it in batches, the reference row by row.
TEST(Differential, WellFormedStreamKeepsEveryLevelEqualToItsOrders) {
  const testing::EventColumns stream = typical_stream(11, 40'000, 2'000);
  MatchingEngineCpp production;
  ReferenceEngine reference;
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < stream.rows(); start += kChunk) {
    const std::size_t rows = std::min(kChunk, stream.rows() - start);
    const EventBatch batch = batch_of(stream, start, rows);
    std::vector<FillRow> fills;
    ASSERT_EQ(production.apply_event_batch(batch, fills), rows);
    MarkRecorder marks;
    static_cast<void>(apply_rows_with_marks(reference, batch, marks));
    ASSERT_NO_THROW(EnginePeer(production).check_levels_match_orders())
        << "after row " << start + rows;
    ASSERT_NO_THROW(ReferencePeer(reference).check_levels_match_orders())
        << "after row " << start + rows;
    ASSERT_NO_THROW(check_invariants(production)) << "after row " << start + rows;
  }
  ASSERT_EQ(testing::observe(production), testing::observe(reference));
}

// A book large enough for the batch loop to look ahead (it does only past
// kLookaheadMinNodes entries), taken in one batch that crosses many of the loop's
// chunks, with own orders resting so that trades fill: fills, marks and the final
// state must be those of the reference row by row.
TEST(Differential, BatchOverADeepBookAgreesWithTheReference) {
  const std::size_t live = std::size_t{MatchingEngineCpp::kLookaheadMinNodes} * 5 / 4;
  const testing::EventColumns stream = typical_stream(5, live + 60'000, live);
  MatchingEngineCpp production;
  ReferenceEngine reference;
  // Near the generated book's mid (typical starts at 1,000,000 ticks), on both sides.
  for (const auto& [side, price] : {std::pair{'B', 999'990}, std::pair{'A', 1'000'010}}) {
    ASSERT_EQ(production.place_limit(side, price, 3, "GTC"),
              reference.place_limit(side, price, 3, "GTC"));
  }
  const EventBatch batch = batch_of(stream, 0, stream.rows());
  MarkRecorder batch_marks;
  std::vector<FillRow> batch_fills;
  production.apply_event_batch(batch, batch_fills, batch_marks);
  ASSERT_GE(EnginePeer(production).pool_capacity(), MatchingEngineCpp::kLookaheadMinNodes);
  MarkRecorder row_marks;
  const std::vector<FillRow> row_fills = apply_rows_with_marks(reference, batch, row_marks);
  EXPECT_FALSE(batch_fills.empty());
  EXPECT_EQ(batch_fills, row_fills);
  EXPECT_EQ(batch_marks.times, row_marks.times);
  EXPECT_EQ(batch_marks.sums, row_marks.sums);
  ASSERT_EQ(testing::observe(production), testing::observe(reference));
  ASSERT_NO_THROW(check_invariants(production));
}

// Short random streams over a few prices around zero, with one or both sides often
// empty, negative prices and prices near the int64 limit (whose sums wrap), and own
// orders resting at the start so that trades fill: the marking batch against the
// reference row by row.
TEST(Differential, BatchWithMarksAgreesWithRowByRowMarks) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() - 2;
  // What the seeds covered, so that a generator change cannot leave the paths untested.
  std::size_t fill_count = 0;
  std::size_t unmarked_rows = 0;
  bool wrapped = false;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 random(seed);
    const auto pick = [&random](std::int64_t low, std::int64_t high) {
      return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    testing::EventColumns stream;
    for (std::int64_t row = 0; row < 400; ++row) {
      stream.ts_ns.push_back(row);
      stream.action.push_back(static_cast<std::uint8_t>("ACMT"[pick(0, 3)]));
      stream.side.push_back(static_cast<std::uint8_t>(pick(0, 1) == 0 ? 'B' : 'A'));
      stream.price_ticks.push_back(pick(0, 19) == 0 ? kHuge + pick(0, 2) : pick(-2, 6));
      stream.size.push_back(static_cast<std::int32_t>(pick(1, 5)));
      stream.order_id.push_back(pick(1, 30));
    }
    MatchingEngineCpp production;
    ReferenceEngine reference;
    // Bids below the asks, so that none of them crosses another.
    for (const auto& [side, price] :
         {std::pair{'B', 1}, std::pair{'B', 2}, std::pair{'A', 4}, std::pair{'A', 5}}) {
      ASSERT_EQ(production.place_limit(side, price, 2, "GTC"),
                reference.place_limit(side, price, 2, "GTC"));
    }
    const EventBatch batch = batch_of(stream, 0, stream.rows());
    MarkRecorder batch_marks;
    std::vector<FillRow> batch_fills;
    production.apply_event_batch(batch, batch_fills, batch_marks);
    MarkRecorder row_marks;
    const std::vector<FillRow> row_fills = apply_rows_with_marks(reference, batch, row_marks);
    ASSERT_EQ(batch_fills, row_fills) << "seed " << seed;
    ASSERT_EQ(batch_marks.times, row_marks.times) << "seed " << seed;
    ASSERT_EQ(batch_marks.sums, row_marks.sums) << "seed " << seed;
    ASSERT_EQ(testing::observe(production), testing::observe(reference)) << "seed " << seed;
    ASSERT_NO_THROW(check_invariants(production)) << "seed " << seed;
    ASSERT_NO_THROW(check_invariants(reference)) << "seed " << seed;
    fill_count += batch_fills.size();
    unmarked_rows += stream.rows() - batch_marks.times.size();
    wrapped = wrapped || std::any_of(batch_marks.sums.begin(), batch_marks.sums.end(),
                                     [](std::int64_t sum) { return sum < 0; });
  }
  EXPECT_GT(fill_count, 0U);
  EXPECT_GT(unmarked_rows, 0U);
  EXPECT_TRUE(wrapped);
}

TEST(Differential, BatchWithMarksKeepsEarlierMarksWhenARowThrows) {
  MatchingEngineCpp engine;
  const std::int64_t ts[] = {1, 2, 3, 4};
  const char action[] = {'A', 'A', 'X', 'A'};
  const char side[] = {'B', 'A', 'B', 'B'};
  const std::int64_t price[] = {100, 102, 100, 101};
  const std::int32_t size[] = {4, 1, 1, 4};
  const std::int64_t id[] = {1, 2, 0, 3};
  std::vector<FillRow> fills;
  MarkRecorder marks;
  EXPECT_THROW(
      engine.apply_event_batch(EventBatch{4, ts, action, side, price, size, id}, fills, marks),
      std::runtime_error);
  EXPECT_EQ(marks.times, std::vector<std::int64_t>{2});
  EXPECT_EQ(marks.sums, std::vector<std::int64_t>{202});
  EXPECT_EQ(engine.now_ns(), 3);
  EXPECT_NO_THROW(check_invariants(engine));
}

TEST(Differential, BatchStopsAfterTheFirstRowWithFills) {
  MatchingEngineCpp engine;
  ASSERT_EQ(engine.place_limit('B', 100, 3, "GTC").first, kFirstOwnOrderId);
  const std::int64_t ts[] = {1, 2, 3, 4};
  const char action[] = {'A', 'T', 'T', 'A'};
  const char side[] = {'B', 'B', 'B', 'B'};
  const std::int64_t price[] = {100, 100, 100, 100};
  const std::int32_t size[] = {4, 1, 1, 4};
  const std::int64_t id[] = {1, 0, 0, 2};
  std::vector<FillRow> fills;
  const EventBatch batch{4, ts, action, side, price, size, id};
  // The own order rests ahead of order 1, so the first trade fills it.
  EXPECT_EQ(engine.apply_event_batch(batch, fills, true), 2U);
  EXPECT_EQ(fills, (std::vector<FillRow>{{kFirstOwnOrderId, 'B', 100, 1, 2}}));
  EXPECT_EQ(engine.now_ns(), 2);
  EXPECT_NO_THROW(check_invariants(engine));
}

TEST(Differential, BatchStopsAtAnUnknownCodeWithEarlierRowsApplied) {
  MatchingEngineCpp engine;
  const std::int64_t ts[] = {1, 2, 3};
  const char action[] = {'A', 'X', 'A'};
  const char side[] = {'B', 'B', 'B'};
  const std::int64_t price[] = {100, 100, 101};
  const std::int32_t size[] = {4, 1, 4};
  const std::int64_t id[] = {1, 0, 2};
  std::vector<FillRow> fills;
  EXPECT_THROW(engine.apply_event_batch(EventBatch{3, ts, action, side, price, size, id}, fills),
               std::runtime_error);
  EXPECT_EQ(engine.now_ns(), 2);
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{{100, 4}}, {}}));
  EXPECT_NO_THROW(check_invariants(engine));
}

}  // namespace
}  // namespace mbo
