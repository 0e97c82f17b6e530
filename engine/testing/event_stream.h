// Deterministic synthetic market-by-order streams for benchmarks and replay demos.
//
// The generator keeps its own clean model of the book (levels with FIFO queues of
// live orders) and emits the six batch columns of a plausible feed:
//  - a mid price that random-walks;
//  - adds concentrated within a few ticks of the touch, with a long tail behind it;
//  - cancels (mostly whole, some partial) and modifies (size changes in place and
//    moves to another price) of live orders, mostly recent ones;
//  - trades at the touch that consume the front of a level's queue;
//  - a steady population of live orders, built up by a run of adds at the start.
// Every cancel, modify and trade names an order or level that is live in the model,
// so replaying a stream never meets stale ids. The same parameters and seed always
// give the same stream, on every platform (the generator uses its own PRNG and
// integer arithmetic only).

#ifndef MATCHING_ENGINE_TESTING_EVENT_STREAM_H_
#define MATCHING_ENGINE_TESTING_EVENT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mbo::testing {

/// The six batch columns; row i is the event made of the i-th element of each.
struct EventColumns {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;  // 'A', 'C', 'M', 'T'
  std::vector<std::uint8_t> side;    // 'B' or 'A'
  std::vector<std::int64_t> price_ticks;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> order_id;

  [[nodiscard]] std::size_t rows() const { return ts_ns.size(); }
  void reserve(std::size_t rows);
};

/// A generated stream and the size of its book.
struct GeneratedStream {
  EventColumns columns;
  std::size_t live_orders_at_end = 0;  // orders resting after the last row
  std::size_t peak_live_orders = 0;    // most orders resting at once
  std::size_t levels_at_end = 0;       // price levels of both sides after the last row
};

/// Shape of a generated stream.
struct StreamParams {
  std::size_t events = 0;            // rows to emit, the initial build-up included
  std::size_t live_orders = 0;       // population the stream holds steady
  std::int64_t start_mid_ticks = 0;  // first mid price
  std::int64_t tail_ticks = 0;       // adds behind the touch reach up to this far
  int near_touch_percent = 0;        // share of adds within a few ticks of the touch
  bool with_trades = true;           // false: adds, cancels and modifies only
  std::uint64_t seed = 0;
};

/// The standard workloads: "typical" (10M events, about 20k live orders near the
/// touch) and "deep" (10M events, about 1M live orders over a wide price range), and
/// "typical_no_trades" (typical with trades replaced by adds, cancels and modifies; for
/// comparing with books whose feeds express executions differently); and
/// "book:LIVE_ORDERS:NEAR_TOUCH_PERCENT:TAIL_TICKS", typical with those three
/// parameters (for scaling measurements: population and queue length at the touch).
/// Throws std::invalid_argument naming `name` and the accepted names otherwise.
[[nodiscard]] StreamParams workload(std::string_view name, std::uint64_t seed = 1);

/// Generates the stream `params` describes. Deterministic in `params`.
[[nodiscard]] GeneratedStream generate_stream(const StreamParams& params);

}  // namespace mbo::testing

#endif  // MATCHING_ENGINE_TESTING_EVENT_STREAM_H_
