// LOBSTER message files (with their orderbook files, the book's first N levels after every
// message) converted, as they stream in, into the venue's actions.
//
// Message types: 1 add; 2 partial cancel and 3 delete, a cancel of the amount; 4 visible
// execution, an execute of the named order at the row's price; 5 hidden execution and 6
// cross trade: nothing (counted); 7 trading halt: a phase row ('P') by its price, -1 halted
// ('H'), 0 quoting ('Q'), 1 trading ('O'), any other price refused (counted as halts). With the
// orderbook file, the file is the truth for its N levels on every row: the book before the first
// message is seeded as one synthetic order per level, and after every message each shown level is
// brought to the size the file shows (a synthetic order at the back for a missing amount; for a
// surplus, synthetic orders first, back first, then the real order whose size is exactly the
// surplus, else the back of the queue). A real order the corrections took size from stays known:
// its later cancel is done already, its later execution goes to the front of its level; once the
// file shows its level empty (where the row shows the side), it is forgotten. Synthetic ids
// are -1, -2, ...; a cancel or execution of an id never added goes to the front-most synthetic
// order of its level. Real orders keep their place whatever the corrections do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "conversion_counts.h"
#include "event_chunk.h"
#include "format_error.h"
#include "line_reader.h"
#include "lobster_book.h"
#include "price_tally.h"
#include "tick_grid.h"

namespace mbo::decoders {

class LobsterReader {
 public:
  static constexpr std::int64_t kUnitsPerCurrency = 10'000;

  // Opens an input afresh (the inputs are read again to report a row count that differs).
  using OpenInput = std::function<std::unique_ptr<ByteSource>()>;

  // `orderbook` may be empty (no corrections). tick_units 0 infers the tick from the prices
  // of the book's messages and of the orderbook's shown levels; `epoch_ns` is added to every
  // time (the UTC ns of the day's local midnight, or 0).
  LobsterReader(const OpenInput& messages, const OpenInput& orderbook, std::int64_t tick_units,
                std::int64_t epoch_ns);

  // As DbnReader::convert. FormatError::file() is 1 for errors of the orderbook file.
  bool convert(EventChunk& out, std::size_t rows);

  [[nodiscard]] std::int64_t tick_units() const { return tick_units_; }
  void set_tick_units(std::int64_t units) { tick_units_ = units; }
  [[nodiscard]] std::int64_t inferred_tick();
  // While the tick is still to be inferred: divides every price used (messages and shown
  // levels) exactly when the tick does.
  [[nodiscard]] std::uint64_t used_divisor() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> counts() const {
    return counts_.named();
  }
  // The orders the book of the conversion holds now (synthetic ones too).
  [[nodiscard]] std::size_t live_orders() const { return book_.orders(); }

 private:
  struct Message {
    std::int64_t ts;
    std::int64_t kind;
    std::int64_t order_id;
    std::int64_t size;
    std::int64_t price;
    std::int64_t direction;
  };
  struct Removed {
    LobsterBook::Side side;
    std::int64_t price;
    std::int64_t amount;
  };
  using Side = LobsterBook::Side;

  bool next_message(Message& m);
  bool next_ahead(Message& m);
  [[nodiscard]] Message parse_message(std::string_view line) const;
  static bool parse_plain_message(std::string_view line, Message& m);
  void check_message(const Message& m) const;
  bool next_book_row();
  bool parse_plain_book_row(std::string_view line);
  bool parse_changed_fields(std::string_view line);
  void check_book_row();
  void follow_prices(const Message& m);
  struct ColumnRun;
  void follow_column(std::size_t pair);
  void end_run(ColumnRun& run);
  void end_runs();
  bool convert_rows(EventChunk& out, std::size_t rows);
  void check_row_counts();
  void finish();
  [[noreturn]] static void refuse_empty_orderbook();

  void emit(std::uint8_t action, Side side, std::int64_t price, std::int64_t size, std::int64_t id);
  void add_synthetic(Side side, std::int64_t price, std::int64_t size);
  void seed(const Message& first);
  void apply(const Message& m);
  void execute(Side side, std::int64_t price, std::int64_t size, std::int64_t id);
  void execute_front(Side side, std::int64_t level_price, std::int64_t price, std::int64_t volume);
  void conform(Side side);
  void correct_level(Side side, std::int64_t price, std::int64_t wanted);
  // Forgets what the corrections took from order `id`, if anything.
  void forget_removal(std::int64_t id);
  // Forgets the removals at the prices of `side` that the last orderbook row shows empty.
  void forget_unshown_removals(Side side);

  OpenInput open_messages_;
  OpenInput open_orderbook_;
  bool rows_counted_ = false;  // both files' rows were counted, and are as many
  LineReader messages_;
  std::unique_ptr<LineReader> orderbook_;
  std::int64_t epoch_ns_;
  std::int64_t row_ = 0;          // of the message being converted
  std::int64_t parse_row_ = 0;    // of the next message line parsed
  std::int64_t book_rows_ = 0;    // orderbook rows read
  std::int64_t blank_row_ = -1;   // first of a run of blank message lines not yet known last
  std::int64_t blank_lines_ = 0;  // in that run
  std::int64_t last_ts_ = 0;
  bool finished_ = false;
  std::size_t book_columns_ = 0;
  std::vector<std::int64_t> book_row_;  // ask price, ask size, bid price, bid size, ...
  // By side (bit 1 << Side): the sides whose columns the last orderbook row changed, the
  // sides the rows emitted since their last comparison with the file changed, and the sides
  // that comparison found exactly as the file shows them. A side matched and unchanged in
  // both is not compared again.
  static constexpr std::uint8_t side_bit(LobsterBook::Side side) {
    return static_cast<std::uint8_t>(1U << side);
  }
  static constexpr std::uint8_t kBothSides = 3;
  // The last row read in one pass (kTextPad bytes of room on either side), and where each
  // of its fields ends (at its comma; the last at the row's end), so that the next row is
  // read only where its bytes differ: most of a row repeats the row before. No ends: the
  // next row is read whole. `text_` is where the next row is copied to.
  static constexpr std::size_t kTextPad = 16;
  std::vector<char> text_;
  std::vector<char> last_text_;
  std::size_t last_size_ = 0;
  std::vector<std::uint32_t> field_ends_;
  bool size_unchecked_ = true;  // a size column of the last row read may be out of range
  std::uint8_t row_changed_ = 0;
  std::uint8_t book_changed_ = 0;
  std::uint8_t matched_ = 0;
  // Messages parsed ahead of the one converted, so that the table slots of their orders come
  // from memory while the messages before them are converted; an error met parsing one waits
  // in its place, thrown when its row is reached (after what the rows before it raise).
  struct ParsedAhead {
    Message message;
    std::exception_ptr error;
  };
  static constexpr std::size_t kAhead = 8;
  std::array<ParsedAhead, kAhead> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_count_ = 0;
  bool parsed_all_ = false;

  std::int64_t tick_units_;
  PriceTally prices_;  // tallied while the tick is still to be inferred
  // A run of one price shown in one orderbook price column, not yet in the tally.
  struct ColumnRun {
    std::int64_t price = 0;
    std::int64_t since = 0;  // the row it started at
    bool off_grid = false;   // off a given tick
    bool open = false;       // shown in the last row read
  };
  std::vector<ColumnRun> runs_;  // by level and side: ask 0, bid 0, ask 1, ...
  // The (price, size) column pairs the last orderbook row changed, a bit each; all of them
  // when set below.
  std::uint64_t changed_pairs_ = 0;
  bool every_pair_changed_ = true;
  bool restart_runs_ = false;  // the tick was settled: runs start afresh
  OffGridPrices off_grid_messages_;
  OffGridPrices off_grid_book_;

  EventChunk* out_ = nullptr;
  std::int64_t emit_row_ = 0;  // the record index of the rows emitted now (-1: the seed)
  std::int64_t emit_ts_ = 0;
  LobsterBook book_;
  std::int64_t next_synthetic_id_ = -1;
  // Real orders the corrections took size from, by id, and their ids by side and price.
  std::unordered_map<std::int64_t, Removed> removed_;
  std::array<std::map<std::int64_t, std::vector<std::int64_t>>, 2> removed_at_;
  std::optional<FormatError> seed_error_;  // orderbook row 0 does not fit message 0
  enum Count : std::uint8_t {
    kSeedOrders,
    kReplacedOrders,
    kExecutions,
    kHiddenExecutions,
    kCrossTrades,
    kHalts,
    kRemovedOrderEvents,
    kUnknownOrderEvents,
    kLevelCorrections,
    kUnseenSizeOrders,
    kUnseenRemovals,
    kCountNames
  };
  ConversionCounts<kCountNames> counts_{
      {"seed_orders", "replaced_orders", "executions", "hidden_executions", "cross_trades", "halts",
       "removed_order_events", "unknown_order_events", "level_corrections", "unseen_size_orders",
       "unseen_removals"}};
};

}  // namespace mbo::decoders
