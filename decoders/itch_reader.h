// Nasdaq TotalView-ITCH 5.0 files (messages behind a 2-byte big-endian length) converted, as
// they stream in, into the venue's actions of one stock, keeping only its live orders.
//
// Add (A, F): an add. Executed (E): an execute at the order's price; executed with price
// (C): at the message's price. Cancel (X): a cancel of the shares; delete (D): of what is
// left. Replace (U): a cancel of what is left, then an add of the new reference on the same
// side. Trades of non-displayed orders (P) change nothing; other types are only checked.
// Messages on references never added are dropped and counted. Each stock is converted on
// its own (its own orders, tick and counts), one at a time or all in one pass.
//
// Trading phases: system events (S, for every stock) and the stock's trading actions (H)
// give phase rows ('P', the code in the side byte). Outside system hours (before start of
// system hours 'S', from end of system hours 'E'; start of messages 'O' and end of messages
// 'C' too) the stock is closed ('C'); within them halted or paused ('H' or 'P' state) is
// halted ('H'), quotation only ('Q') quoting ('Q'), trading ('T') open ('O'): Nasdaq matches
// continuously in its pre- and post-market hours. A stock's phase rows start at its first
// message (one there if it is not open then); each trading action gives one, and each
// change of system hours one per stock. A file without such messages is open throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "conversion_counts.h"
#include "event_chunk.h"
#include "multiple_test.h"
#include "order_table.h"
#include "price_tally.h"
#include "tick_grid.h"
#include "tick_resolution.h"

namespace mbo::decoders {

// The stock directory and the stocks that have orders, from a pass over the whole file.
struct ItchDirectory {
  std::map<std::uint16_t, std::string> symbols;  // locate -> 8-byte symbol as in the file
  std::set<std::uint16_t> order_locates;         // locates of add and replace messages
  std::int64_t messages = 0;
};

class ItchReader {
 public:
  static constexpr std::int64_t kUnitsPerCurrency = 10'000;

  // Converts the messages of stock `locate`; tick_units 0 infers the tick from the adds.
  ItchReader(std::unique_ptr<ByteSource> source, std::uint16_t locate, std::int64_t tick_units);

  // Checks the framing of every message and collects the directory; throws FormatError.
  static ItchDirectory scan(std::unique_ptr<ByteSource> source);

  // As DbnReader::convert: rows with prices in 1e-4 units; false once the input is done.
  bool convert(EventChunk& out, std::size_t rows);

  [[nodiscard]] std::int64_t tick_units() const { return single_->tick_units; }
  void set_tick_units(std::int64_t units) { single_->set_tick(units); }
  // The tick the book's order prices lie on (all but the outliers); see PriceTally.
  [[nodiscard]] std::int64_t inferred_tick() { return single_->order_prices.inferred_tick(); }
  [[nodiscard]] std::uint64_t used_divisor() const { return single_->used_prices.value(); }
  // Whether the last conversion wrote its prices in ticks (the tick was known), not in 1e-4.
  [[nodiscard]] bool prices_in_ticks() const { return single_->rows_in_ticks; }

  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> counts() const {
    return single_->counts.named();
  }
  // The stock's symbol from its last directory message, if any came.
  [[nodiscard]] const std::optional<std::string>& symbol() const { return single_->symbol; }
  [[nodiscard]] std::size_t live_orders() const { return single_->orders.size(); }

  // One stock's rows (prices in ticks) and what its conversion found.
  struct StockRows {
    EventChunk rows;
    std::int64_t tick_units = 0;
    std::optional<std::string> symbol;
    std::vector<std::pair<std::string, std::int64_t>> counts;
  };
  // Every stock with order messages, in one pass: the rows each one-stock reader gives, by
  // locate (each stock is its own instrument: its own orders, tick and counts). The first
  // error of any stock is raised, as that stock's reader raises it. `open` opens the input
  // afresh (a stock whose price is off its tick is read again to name it).
  static std::map<std::uint16_t, StockRows> read_all_stocks(
      const std::function<std::unique_ptr<ByteSource>()>& open, std::int64_t tick_units);

 private:
  // 8 bytes, so that a table slot is 16 (four to a cache line, none split over two): ITCH
  // prices are 32-bit, and shares were checked against the 31-bit range, which leaves the
  // top bit of the remaining shares for the side.
  class LiveOrder {
   public:
    LiveOrder() = default;
    LiveOrder(std::uint32_t price, std::uint32_t remaining, std::uint8_t side)
        : price_(price), remaining_side_(remaining | (side == 'A' ? kAsk : 0U)) {}
    [[nodiscard]] std::uint32_t price() const { return price_; }
    [[nodiscard]] std::uint32_t remaining() const { return remaining_side_ & ~kAsk; }
    [[nodiscard]] std::uint8_t side() const { return (remaining_side_ & kAsk) != 0 ? 'A' : 'B'; }
    // Takes `shares` (at most remaining()) off.
    void take(std::uint32_t shares) { remaining_side_ -= shares; }

   private:
    static constexpr std::uint32_t kAsk = 1U << 31U;
    std::uint32_t price_ = 0;
    std::uint32_t remaining_side_ = 0;
  };
  enum Count : std::uint8_t {
    kPhaseChanges,
    kExecutions,
    kHiddenExecutions,
    kUnknownOrderEvents,
    kReplacedOrders,
    kCountNames
  };
  // The most rows one message gives: a replace onto a reference still live cancels the
  // original, then the order it replaces, then adds; and a stock's first message may give
  // its phase row first.
  static constexpr std::size_t kMostRows = 4;
  // Where the rows of a message or a block of messages go: the columns of a chunk, written
  // past their size within the room reserved beforehand and given their new size at once
  // (one capacity check for the block rather than seven for each row).
  struct RowCursor {
    RowCursor() = default;
    RowCursor(EventChunk& out, std::size_t room);
    void commit(EventChunk& out) const;  // the rows written become the chunk's
    RowPointers columns;                 // from the chunk's first row
    std::size_t rows = 0;                // of the chunk, those written past its size included
  };

  // What the conversion keeps per stock.
  struct Stock {
    explicit Stock(std::size_t table_capacity) : orders(table_capacity) {}
    void set_tick(std::int64_t units) {
      tick_units = units;
      on_tick = MultipleOf(units == 0 ? 1 : static_cast<std::uint64_t>(units));
      ticks = ExactQuotient(units == 0 ? 1 : units);
    }
    std::optional<std::string> symbol;
    std::int64_t last_ts = 0;  // of the row emitted before
    std::int64_t tick_units = 0;
    MultipleOf on_tick{1};       // the prices on tick_units' grid (all while it is 0)
    ExactQuotient ticks{1};      // a price on that grid in ticks
    bool rows_in_ticks = false;  // the prices of the rows written are in ticks
    PriceTally order_prices;     // tallied while the tick is still to be inferred
    PriceDivisor used_prices;    // of the prices used while the tick is to be inferred
    OffGridPrices off_grid;
    OrderTable<LiveOrder> orders;
    ConversionCounts<kCountNames> counts{{"phase_rows", "executions", "hidden_executions",
                                          "unknown_order_events", "replaced_orders"}};
    std::uint8_t trading = 'T';  // the trading state of the stock's last 'H' message
    bool seen = false;           // a message of the stock came: its phase rows have begun
    bool has_orders = false;     // all stocks at once: it had order messages
    // All stocks at once: this stock's rows, written through `cursor` within the room up to
    // row `room_end` and given their size at the end of the pass.
    EventChunk rows;
    RowCursor cursor;
    std::size_t room_end = 0;
  };

  // The messages are converted a block at a time: framed (lengths checked) into the buffer
  // positions of those the conversion wants, then converted in order, each asking for the
  // table slots of the order kFetchAhead messages further on (the table is larger than the
  // caches; a few misses in flight at once, more are dropped by the processor).
  static constexpr std::size_t kBlock = 256;
  static constexpr std::size_t kFetchAhead = 16;

  // Frames the messages from pos_ on, refilling the buffer when no whole message is left,
  // and keeps those `wanted` picks (at most kBlock) in block_at_ and block_number_; false at
  // the end of the input. A message framed wrong ends the block before it, and is refused
  // once the messages before it are converted (the next call).
  template <typename Wanted>
  bool frame_block(Wanted&& wanted);
  // Moves what is left of the buffer to its front and reads more; false at the end of the
  // input. Throws FormatError for a whole message framed wrong at pos_ or a truncated one.
  bool refill();
  [[noreturn]] void refuse_framing(std::size_t length) const;
  // Asks for the table slots of the order of the block's message i (`table_of(locate)`: its
  // stock's table, null for none).
  template <typename TableOf>
  void prefetch(std::size_t i, TableOf&& table_of) const;
  // Converts the block's messages from block_next_ on into `out` until it holds `rows`
  // rows; true then (the rest of the block is left for the next call).
  bool convert_block(Stock& s, EventChunk& out, std::size_t rows);

  void take(Stock& s, const std::uint8_t* m, std::int64_t number, RowCursor& out);
  // A system event (S): whether system hours begin or end; throws FormatError for an
  // unknown event code.
  bool system_event(const std::uint8_t* m, std::int64_t number);
  // The phase of stock `s` now, and its phase row.
  [[nodiscard]] std::uint8_t phase_of(const Stock& s) const;
  static void emit_phase(Stock& s, RowCursor& out, std::int64_t number, std::int64_t ts,
                         std::uint8_t phase);
  // The message at buffer position `m`, named as errors name it: number and byte offset.
  [[nodiscard]] std::string where(std::int64_t number, const std::uint8_t* m) const;
  template <bool kNewPrice>
  static void emit(Stock& s, RowCursor& out, std::int64_t number, std::int64_t ts,
                   std::uint8_t action, std::uint8_t side, std::uint32_t price, std::int64_t shares,
                   std::uint64_t ref);
  void add(Stock& s, RowCursor& out, const std::uint8_t* m, std::int64_t number, std::int64_t ts,
           std::uint8_t side, std::uint32_t price, std::uint32_t shares, std::uint64_t ref) const;
  template <bool kNewPrice>
  static void take_shares(Stock& s, RowCursor& out, std::size_t at, std::int64_t number,
                          std::int64_t ts, std::uint8_t action, std::uint64_t ref,
                          std::uint32_t price, std::int64_t shares);
  // Every stock's state after one pass, by locate (null: no order messages); `ticks` by
  // locate, 0 to infer.
  static std::vector<std::unique_ptr<Stock>> convert_all(
      std::unique_ptr<ByteSource> source, const std::vector<std::int64_t>& ticks,
      std::map<std::uint16_t, std::string>& symbols);

  explicit ItchReader(std::unique_ptr<ByteSource> source);

  DecodedStream stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t base_ = 0;  // file offset of buffer_[0]
  std::int64_t next_message_ = 0;
  bool finished_ = false;
  std::vector<std::uint32_t> block_at_;     // buffer position of each message's type byte
  std::vector<std::int64_t> block_number_;  // its number in the file
  std::size_t block_next_ = 0;
  std::size_t block_end_ = 0;

  std::uint16_t locate_ = 0;
  std::unique_ptr<Stock> single_;  // one stock's reader
  bool system_open_ = true;        // within system hours (a file cut mid-day is)
};

}  // namespace mbo::decoders
