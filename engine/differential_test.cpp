// The production engine against the reference on long random operation lists and on
// a generated market stream: every result, exception and the full state must agree.

#include "testing/differential.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matching_engine.h"
#include "testing/event_stream.h"
#include "testing/random_ops.h"
#include "testing/reference_engine.h"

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
// one batch through the production engine, with own orders placed between batches.
TEST(Differential, GeneratedStreamAgreesBatchedAndRowByRow) {
  testing::StreamParams params = testing::workload("typical", 7);
  params.events = 200'000;
  params.live_orders = 5'000;
  const testing::EventColumns stream = testing::generate_stream(params).columns;
  MatchingEngineCpp production;
  ReferenceEngine reference;
  constexpr std::size_t kChunk = 10'000;
  for (std::size_t start = 0; start < stream.rows(); start += kChunk) {
    const std::size_t rows = std::min(kChunk, stream.rows() - start);
    const EventBatch batch{rows,
                           stream.ts_ns.data() + start,
                           reinterpret_cast<const char*>(stream.action.data() + start),
                           reinterpret_cast<const char*>(stream.side.data() + start),
                           stream.price_ticks.data() + start,
                           stream.size.data() + start,
                           stream.order_id.data() + start};
    std::vector<FillRow> batch_fills;
    ASSERT_EQ(production.apply_event_batch(batch, batch_fills), rows);
    std::vector<FillRow> row_fills;
    for (std::size_t i = 0; i < rows; ++i) {
      const auto fills =
          reference.apply_event_code(batch.ts_ns[i], batch.action[i], batch.side[i],
                                     batch.price_ticks[i], batch.size[i], batch.order_id[i]);
      row_fills.insert(row_fills.end(), fills.begin(), fills.end());
    }
    ASSERT_EQ(batch_fills, row_fills) << "rows " << start << " to " << start + rows;
    ASSERT_EQ(testing::observe(production), testing::observe(reference))
        << "after row " << start + rows;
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
}

}  // namespace
}  // namespace mbo
