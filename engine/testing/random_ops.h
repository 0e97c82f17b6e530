// Random operation lists for differential testing: market events and own orders over
// a narrow band of prices and a small pool of ids, so that ids are reused, queues
// hold several entries and trades meet own orders, mixed with odd inputs: side bytes
// other than 'A'/'B', zero and negative sizes and prices, far-away prices, int32 and
// int64 extremes, unknown action codes and words, backward timestamps.

#ifndef MATCHING_ENGINE_TESTING_RANDOM_OPS_H_
#define MATCHING_ENGINE_TESTING_RANDOM_OPS_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "records.h"
#include "testing/differential.h"

namespace mbo::testing {

/// Draws the fields of operations from a seeded generator.
class OpSource {
 public:
  // The seed alone fixes the whole list: every draw goes through below() on this one generator, so
  // adding or reordering a draw changes all later operations for the same seed.
  explicit OpSource(std::uint64_t seed) : rng_(seed) {}

  Op next() {
    Op op;
    // Percent bands: 78 events by code, 2 by word, 9 limit orders, 3 market orders, 5 cancels, 2
    // clock advances and 1 depth query.
    const unsigned roll = below(100);
    if (roll < 78) {
      op.kind = Op::Kind::kEventCode;
      op.code = code();
    } else if (roll < 80) {
      op.kind = Op::Kind::kEventWord;
      op.word = action_word();
    } else if (roll < 89) {
      op.kind = Op::Kind::kPlaceLimit;
      op.word = tif();
    } else if (roll < 92) {
      op.kind = Op::Kind::kPlaceMarket;
    } else if (roll < 97) {
      op.kind = Op::Kind::kCancel;
    } else if (roll < 99) {
      op.kind = Op::Kind::kAdvanceTime;
    } else {
      op.kind = Op::Kind::kDepth;
    }
    // One step in ten goes back by 0 to 49 ns, the others go forward by 0 to 19 ns, so time drifts
    // upward with small reversals.
    ts_ += below(10) == 0 ? -static_cast<std::int64_t>(below(50)) : below(20);
    // An extreme stamp is used for this operation only; ts_ keeps its value, so the next one
    // continues the normal walk.
    op.ts_ns = below(200) == 0 ? extreme64() : ts_;
    op.side = side();
    op.price_ticks = price();
    op.size = size();
    op.order_id = op.kind == Op::Kind::kCancel ? own_id() : public_id();
    // Replaces the general size with -1 to 3, so a negative count also turns up.
    if (op.kind == Op::Kind::kDepth) op.size = static_cast<std::int32_t>(below(5)) - 1;
    return op;
  }

  // Continues the stream: two calls for 5 operations give the same ones as a single call for 10.
  std::vector<Op> take(std::size_t count) {
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ops.push_back(next());
    return ops;
  }

 private:
  // Uniform enough for the small n used here; n must not be 0.
  unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  char code() {
    static constexpr char kCodes[] = {'A', 'A', 'A', 'C', 'C', 'M', 'M', 'T', 'T', 'T'};
    // The random byte may still be one of the four valid codes.
    if (below(100) == 0) return static_cast<char>(below(256));
    return kCodes[below(sizeof kCodes)];
  }
  // action_code() compares whole words exactly, so "Add" and "add " are refused there.
  std::string action_word() {
    static const char* const kWords[] = {"add", "cancel", "modify", "trade", "Add", "add ", ""};
    return kWords[below(7)];
  }
  // Three draws in seven are the exact "GTC" that lets place_limit() rest a remainder.
  std::string tif() {
    static const char* const kTifs[] = {"GTC", "GTC", "GTC", "IOC", "gtc", "GTC ", ""};
    return kTifs[below(7)];
  }
  char side() {
    const unsigned roll = below(100);
    if (roll < 47) return 'B';
    if (roll < 94) return 'A';
    static constexpr char kOdd[] = {'S',
                                    'b',
                                    'a',
                                    0,
                                    static_cast<char>(0xC8),
                                    static_cast<char>(0x80),
                                    static_cast<char>(0xFF)};
    return kOdd[below(sizeof kOdd)];
  }
  // 93% fall in 95 to 105, so orders share levels. The rest are 0 to -2, then 100, 150100 or
  // 300100, then values near 100 billion, then extremes.
  std::int64_t price() {
    const unsigned roll = below(1000);
    if (roll < 930) return 95 + below(11);
    // The cast comes before the minus because negating an unsigned 2 would give 4294967294.
    if (roll < 950) return -static_cast<std::int64_t>(below(3));
    if (roll < 970) return 100 + static_cast<std::int64_t>(below(3)) * 150'000;
    if (roll < 985) return 100'000'000'000LL + below(3);
    return extreme64();
  }
  // 90% are 1 to 12, 4% zero, 3% -1 to -5 and 3% at the int32 limits, where level sums can wrap.
  std::int32_t size() {
    const unsigned roll = below(1000);
    if (roll < 900) return 1 + static_cast<std::int32_t>(below(12));
    if (roll < 940) return 0;
    if (roll < 970) return -static_cast<std::int32_t>(below(5)) - 1;
    static constexpr std::int32_t kExtremes[] = {
        std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::min() + 1};
    return kExtremes[below(4)];
  }
  // With only 25 usual ids, adds soon hit ids that are still live.
  std::int64_t public_id() {
    if (below(100) == 0) return extreme64();
    return 1 + below(25);
  }
  // Covers the first 40 ids an engine hands out; a cancel may thus name an order not yet placed or
  // already gone.
  std::int64_t own_id() {
    if (below(10) == 0) return public_id();
    return kFirstOwnOrderId + below(40);
  }
  std::int64_t extreme64() {
    static constexpr std::int64_t kExtremes[] = {std::numeric_limits<std::int64_t>::max(),
                                                 std::numeric_limits<std::int64_t>::min(),
                                                 std::numeric_limits<std::int64_t>::max() - 1,
                                                 std::numeric_limits<std::int64_t>::min() + 1,
                                                 0,
                                                 -1};
    return kExtremes[below(6)];
  }

  std::mt19937_64 rng_;
  std::int64_t ts_ = 0;
};

}  // namespace mbo::testing

#endif  // MATCHING_ENGINE_TESTING_RANDOM_OPS_H_
