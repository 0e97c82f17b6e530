// Nasdaq TotalView-ITCH 5.0 files (messages behind a 2-byte big-endian length) converted, as
// they stream in, into the venue's actions of one stock, keeping only its live orders.
//
// Add (A, F): an add. Executed (E): an execute at the order's price; executed with price
// (C): at the message's price. Cancel (X): a cancel of the shares; delete (D): of what is
// left. Replace (U): a cancel of what is left, then an add of the new reference on the same
// side. Trades of non-displayed orders (P) change nothing; other types are only checked.
// Messages on references never added are dropped and counted. Each stock is converted on
// its own (its own orders, tick and counts), one at a time or all in one pass.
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
#include "order_table.h"
#include "price_tally.h"
#include "tick_grid.h"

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
  void set_tick_units(std::int64_t units) { single_->tick_units = units; }
  // The tick the book's order prices lie on (all but the outliers); see PriceTally.
  [[nodiscard]] std::int64_t inferred_tick() { return single_->order_prices.inferred_tick(); }
  [[nodiscard]] std::uint64_t used_divisor() const { return single_->used_prices.value(); }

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
  // 12 bytes: ITCH prices are 32-bit and shares were checked against the 32-bit range,
  // so a table slot is 24 bytes and more of the live orders stay in cache.
  struct LiveOrder {
    std::uint32_t price = 0;
    std::int32_t remaining = 0;
    std::uint8_t side = 0;
  };
  enum Count : std::uint8_t {
    kExecutions,
    kHiddenExecutions,
    kUnknownOrderEvents,
    kReplacedOrders,
    kCountNames
  };
  // What the conversion keeps per stock.
  struct Stock {
    explicit Stock(std::size_t table_capacity) : orders(table_capacity) {}
    std::optional<std::string> symbol;
    std::int64_t last_ts = 0;  // of the row emitted before
    std::int64_t tick_units = 0;
    PriceTally order_prices;  // tallied while the tick is still to be inferred
    GridDivisor used_prices;
    OffGridPrices off_grid;
    OrderTable<LiveOrder> orders;
    ConversionCounts<kCountNames> counts{
        {"executions", "hidden_executions", "unknown_order_events", "replaced_orders"}};
    EventChunk rows;  // all stocks at once: this stock's rows
  };

  // Splits the stream into messages, calling on_message(message bytes, length, number)
  // until it returns false or the input ends (then returns false).
  template <typename OnMessage>
  bool each_message(OnMessage&& on_message);
  void prefetch_ahead();
  void take(Stock& s, const std::uint8_t* m, std::int64_t number, EventChunk& out);
  // The message being converted, named as errors name it: number and byte offset.
  [[nodiscard]] std::string where(std::int64_t number) const;
  void emit(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts, std::uint8_t action,
            std::uint8_t side, std::int64_t price, std::int64_t shares, std::uint64_t ref);
  void add(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts, std::uint8_t side,
           std::uint32_t price, std::uint32_t shares, std::uint64_t ref);
  void take_shares(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts,
                   std::uint8_t action, std::uint64_t ref, std::int64_t price, std::int64_t shares);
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
  std::uint64_t offset_ = 0;          // of buffer_[pos_] in the file
  std::uint64_t message_offset_ = 0;  // of the message being converted
  std::size_t ahead_ = 0;             // buffer_ position up to which orders were prefetched
  bool converting_ = false;
  std::int64_t next_message_ = 0;
  bool finished_ = false;

  std::uint16_t locate_ = 0;
  std::unique_ptr<Stock> single_;                       // one stock's reader
  std::vector<std::unique_ptr<Stock>>* all_ = nullptr;  // all stocks at once, by locate
};

}  // namespace mbo::decoders
