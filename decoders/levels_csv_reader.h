// Price-level depth and trades in CSV (two files: a depth file of snapshots and deltas, and
// a trades file), merged by time as they stream in and converted into the level venue
// model's actions (venue/levels/level_venue_model.h).
//
// Both files open with a header row naming their columns (any order; other columns, such as
// exchange and symbol, are passed over):
//   depth:   timestamp and/or local_timestamp, side, price, amount, and optionally
//            is_snapshot. A row says that the level (side, price) now holds `amount` (0: it
//            is empty). A run of rows with is_snapshot true is the whole book at once: the
//            book becomes the run, every level not in it empty.
//   trades:  timestamp and/or local_timestamp, side, price, amount. A row is a trade of
//            `amount` at `price`; side is the aggressor's (buy: the asks were taken; sell:
//            the bids), or unknown (empty or "unknown"): the side whose best level it reaches
//            (one inside the spread gives nothing, counted).
// Times are integer microseconds since the Unix epoch, from local_timestamp (the time the
// data was received) where the file has it, else timestamp, unless a column is chosen;
// neither file may go back in time. Sides are bid/ask (or b/a) in the depth file, buy/sell
// (or b/s, bid/ask) in the trades file; is_snapshot is true/false (or 1/0, t/f); prices and
// amounts are decimal numbers (up to 9 decimals, an exponent allowed). At one time, trades go
// before depth rows (the feed shows a trade before the size it took).
//
// Levels: with `depth` N > 0 the feed shows its N best levels a side (DepthView: levels
// pushed beyond them are out of view); with 0 (the default) every level, each change one
// 'L' row. Sizes are whole lots: the lot is given, or the finest decimal step of the amounts
// read (of the first chunk, streamed); an amount off the lot, or beyond 2^31 - 1 lots, is
// refused. Errors name the file (FormatError::file(): 0 depth, 1 trades) and the line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../venue/levels/depth_view.h"
#include "byte_stream.h"
#include "conversion_counts.h"
#include "event_chunk.h"
#include "line_reader.h"
#include "price_tally.h"
#include "tick_grid.h"

namespace mbo::decoders {

struct LevelsCsvOptions {
  std::int64_t tick_units = 0;  // price units (1e-9) per tick; 0: infer
  std::int64_t lot_units = 0;   // amount units (1e-9) per lot; 0: infer
  std::size_t depth = 0;        // levels a side the feed shows; 0: every level
  std::string time_column;      // "timestamp" or "local_timestamp"; empty: as said above
};

class LevelsCsvReader {
 public:
  static constexpr std::int64_t kUnitsPerCurrency = 1'000'000'000;
  static constexpr int kDepthFile = 0;
  static constexpr int kTradesFile = 1;

  using OpenInput = std::function<std::unique_ptr<ByteSource>()>;

  // `trades` may be empty (depth only). Reads and checks both header rows; throws
  // FormatError("line 1", ...) naming the column missing, and std::invalid_argument for an
  // unknown time column.
  LevelsCsvReader(const OpenInput& depth, const OpenInput& trades, LevelsCsvOptions options);

  // Whole rows of both files, in time order, until `out` holds at least `rows` rows; false
  // once both are exhausted. Prices are in price units and sizes in amount units (in the
  // order_id column) until to_lots() is called.
  bool convert(EventChunk& out, std::size_t rows);

  [[nodiscard]] std::int64_t tick_units() const { return tick_units_; }
  void set_tick_units(std::int64_t units) { tick_units_ = units; }
  [[nodiscard]] std::int64_t inferred_tick() { return level_prices_.inferred_tick(); }
  [[nodiscard]] std::uint64_t used_divisor() const { return used_prices_.value(); }

  // The lot once the amounts so far are read (given, or inferred; then kept).
  std::int64_t settle_lot();
  [[nodiscard]] std::int64_t lot_units() const { return lot_units_; }
  // Sizes of a chunk's rows in lots: the amounts of the order_id column divided by the lot,
  // the column set to 0. Throws FormatError for an amount beyond the 32-bit range of lots.
  void to_lots(EventChunk& chunk) const;

  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> counts() const {
    return counts_.named();
  }
  // Levels in the book now, both sides.
  [[nodiscard]] std::size_t live_orders() const { return bids_.size() + asks_.size(); }
  // The symbol column's value, when the files have one.
  [[nodiscard]] const std::optional<std::string>& symbol() const { return symbol_; }

 private:
  struct Columns {
    int time = -1;
    int side = -1;
    int price = -1;
    int amount = -1;
    int snapshot = -1;
    int symbol = -1;
    std::size_t count = 0;
  };
  struct Row {
    std::int64_t ts = 0;
    std::int64_t line = 0;  // the file's line (the header is line 1)
    std::uint8_t side = 0;  // 'B', 'A', or 0: unknown (trades)
    std::int64_t price = 0;
    std::int64_t amount = 0;
    bool snapshot = false;
  };
  struct Input {
    std::unique_ptr<LineReader> lines;
    Columns columns;
    int file = 0;
    std::int64_t line = 1;  // the last line read
    std::int64_t last_ts = 0;
    std::optional<Row> next;  // read ahead, not yet converted
    bool done = false;
  };
  using Book = std::map<std::int64_t, std::int64_t>;

  void open(Input& input, const OpenInput& open, int file);
  bool read_row(Input& input);
  void depth_row(const Row& row, EventChunk& out);
  void end_snapshot(EventChunk& out);
  void trade_row(const Row& row, EventChunk& out);
  void set_level(std::uint8_t side, std::int64_t price, std::int64_t amount, std::int64_t line,
                 EventChunk& out);
  void show(std::uint8_t side, EventChunk& out);
  void emit(EventChunk& out, std::int64_t ts, std::uint8_t action, std::uint8_t side,
            std::int64_t price, std::int64_t amount, std::int64_t line);
  void note_amount(std::int64_t amount, int decimals, const Input& input);
  [[nodiscard]] Book& book(std::uint8_t side) { return side == 'B' ? bids_ : asks_; }

  LevelsCsvOptions options_;
  Input depth_;
  Input trades_;
  bool has_trades_ = false;
  std::int64_t tick_units_ = 0;
  std::int64_t lot_units_ = 0;
  bool lot_settled_ = false;
  int most_decimals_ = 0;
  std::int64_t largest_amount_ = 0;
  std::int64_t largest_amount_line_ = 0;
  int largest_amount_file_ = 0;
  PriceTally level_prices_;
  GridDivisor used_prices_;
  OffGridPrices off_grid_;
  int off_grid_file_ = 0;

  Book bids_;  // price -> amount, every level (the view shows the best `depth`)
  Book asks_;
  venue::DepthView view_;
  std::vector<venue::ShownLevel> scratch_;
  // The snapshot being read: its levels, until a row that is not of it.
  bool in_snapshot_ = false;
  std::int64_t snapshot_ts_ = 0;
  std::int64_t snapshot_line_ = 0;
  Book snapshot_bids_;
  Book snapshot_asks_;
  std::optional<std::string> symbol_;
  std::int64_t current_ts_ = 0;

  enum Count : std::uint8_t {
    kDepthRows,
    kTradeRows,
    kSnapshots,
    kOutOfView,
    kUnsidedTrades,
    kCountNames
  };
  ConversionCounts<kCountNames> counts_{
      {"depth_rows", "trade_rows", "snapshots", "levels_out_of_view", "unsided_trades"}};
};

}  // namespace mbo::decoders
