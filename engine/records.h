// Records, codes and messages shared by the engine, its callers and its tests: the
// side and action codes, the own-id constants, the exception texts, and the plain
// value types Order, QueueEntry, FillRow, MatchResult, QueueKey and the result rows
// of the book and own-order queries.

#ifndef MATCHING_ENGINE_RECORDS_H_
#define MATCHING_ENGINE_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace mbo {

/// Side code of the bid (buy) book.
inline constexpr char kBid = 'B';
/// Side code of the ask (sell) book; every byte other than kBid also selects it.
inline constexpr char kAsk = 'A';

/// Id given to the first own order of a new engine.
inline constexpr std::int64_t kFirstOwnOrderId = 1000000000;
/// Returned by place_limit() when nothing rests. Never an order id.
inline constexpr std::int64_t kNoRestingOrder = -1;

/// Exception messages. Callers and tests may rely on the exact text.
inline constexpr const char* kUnknownActionMessage = "unknown MBO action";
inline constexpr const char* kSizeNotPositiveMessage = "size must be positive";
inline constexpr const char* kPriceNotPositiveMessage = "price must be positive";
inline constexpr const char* kTimeBackwardsMessage = "cannot move engine time backwards";
inline constexpr const char* kOwnOrderNotInQueueMessage = "own order not found in queue";
inline constexpr const char* kDepthLengthMessage = "vector";
// The texts of the keyed lookups that cannot fail in practice (note the two blanks).
inline constexpr const char* kMapKeyNotFoundMessage = "map::at:  key not found";
inline constexpr const char* kHashMapKeyNotFoundMessage = "unordered_map::at: key not found";

/// One live order. `size` is the remaining size, decreased in place by cancels and
/// trades.
struct Order {
  std::int64_t order_id = 0;
  char side = 0;
  std::int64_t price_ticks = 0;
  std::int32_t size = 0;
};

/// One place in a level queue. `is_own` tells in which id map the order is looked up.
struct QueueEntry {
  bool is_own = false;
  std::int64_t order_id = 0;

  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

/// One fill of an own order.
struct FillRow {
  std::int64_t order_id = 0;
  char side = 0;
  std::int64_t price_ticks = 0;
  std::int32_t size = 0;
  std::int64_t ts_ns = 0;

  friend bool operator==(const FillRow&, const FillRow&) = default;
};

/// Result of matching an incoming own order against the opposite book.
struct MatchResult {
  std::vector<FillRow> fills;  // one row per level taken from, in visiting order
  std::int32_t remaining = 0;  // the part of the order's size not filled
};

/// Key of a level queue: side byte, then price. Sides are ordered as signed 8-bit
/// values whatever the signedness of `char` on the platform.
struct QueueKey {
  char side = 0;
  std::int64_t price_ticks = 0;

  friend bool operator<(const QueueKey& a, const QueueKey& b) {
    const auto side_a = static_cast<std::int8_t>(a.side);
    const auto side_b = static_cast<std::int8_t>(b.side);
    if (side_a != side_b) return side_a < side_b;
    return a.price_ticks < b.price_ticks;
  }
};

/// A batch of market events as six columns: row i is element i of every column.
/// The engine reads the columns in place and never keeps the pointers.
struct EventBatch {
  std::size_t rows = 0;
  const std::int64_t* ts_ns = nullptr;
  const char* action = nullptr;  // one-byte action codes
  const char* side = nullptr;
  const std::int64_t* price_ticks = nullptr;
  const std::int32_t* size = nullptr;
  const std::int64_t* order_id = nullptr;
};

/// The marks of a batch replay: for every row after which both book sides have a
/// level, the row's ts_ns and best bid + best ask (summed as unsigned, so it wraps).
struct MarkRecorder {
  std::vector<std::int64_t> times;
  std::vector<std::int64_t> sums;
};

/// (price_ticks, aggregate size) of one level.
using DepthLevel = std::pair<std::int64_t, std::int32_t>;
/// (bid levels best first, ask levels best first).
using BookDepth = std::pair<std::vector<DepthLevel>, std::vector<DepthLevel>>;
/// (order_id, side, price_ticks, remaining size, size queued ahead).
using OwnOrderRow = std::tuple<std::int64_t, char, std::int64_t, std::int32_t, std::int32_t>;

}  // namespace mbo

#endif  // MATCHING_ENGINE_RECORDS_H_
