// Databento DBN files of the MBO schema (versions 1 to 3, plain or zstd) converted, as they
// stream in, into the venue's own actions, keeping only the state of live orders and of the
// fills of the current venue event that wait for their order's Cancel or Modify.
//
// What each record of the chosen instrument becomes: an Add, a Cancel or a Modify of a live
// order passes through (a Modify raising the size at the same price becomes a Cancel and an
// Add, unless size increases keep priority); a Fill becomes an Execute at the order's
// Cancel or Modify in the same venue event, stamped with the fill's own time (or that of the
// row before, where a later row came between), which then applies only what goes beyond
// the fill; a Clear is one clear row; Trades and None records give nothing.
//
// Aggressor fills are told apart from resting ones in one place (fill()): a Fill whose
// order id is that of a Trade record of the same venue event, or whose price is not the
// live order's resting price (unless a Trade of the venue event has no aggressor side: an
// auction's uncross fills every order at one price), is the aggressor's own fill (on CME an order
// moved through the book trades as the aggressor and the feed then fills it under its own id). It
// becomes an aggressor-fill row ('X') where an Execute would be: the order shrinks or
// leaves where it rested, and fills no own order. Executions beyond the order's shown size
// (an iceberg's reserve) are passed whole: the venue model decides what the excess reaches.
//
// MBO files carry no status records, so the trading phase is inferred from the book: the
// opening stretch, from the file's start (or a clear) to the first Trade or Fill, is held
// back while the book's levels are followed; a book that is locked or crossed at the end of
// a venue event there is a pre-open book, and the stretch becomes pre-open from its start
// (a phase row 'P' before its rows; the first execution opens the venue). A stretch that
// reaches its first trade uncrossed, or grows beyond kMostHeldRows rows, is open.#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "conversion_counts.h"
#include "dbn_header.h"
#include "event_chunk.h"
#include "level_sizes.h"
#include "order_table.h"
#include "price_tally.h"
#include "tick_grid.h"

namespace mbo::decoders {

struct DbnOptions {
  std::optional<std::uint32_t> instrument_id;
  std::int64_t tick_units = 0;  // price units (1e-9) per tick; 0: infer from the order prices
  bool use_ts_event = false;    // engine time from ts_event instead of ts_recv
  bool size_increase_keeps_priority = false;
  // Decoded bytes after which the decompression ratio is judged (and read on past a bad
  // record, looking for a damaged frame behind it).
  std::uint64_t bomb_check_bytes = DecodedStream::kDefaultRatioFloor;
  // Decompress in a second thread, a few blocks ahead of the conversion.
  bool read_ahead = true;
};

class DbnReader {
 public:
  static constexpr std::int64_t kUnitsPerCurrency = 1'000'000'000;
  // Rows of an opening stretch held back at most while its phase is unknown.
  static constexpr std::size_t kMostHeldRows = std::size_t{1} << 20U;

  // Reads and checks the header; throws FormatError("header", ...) when it is not DBN MBO.
  DbnReader(std::unique_ptr<ByteSource> source, DbnOptions options);

  [[nodiscard]] const DbnMetadata& metadata() const { return metadata_; }

  // Converts whole records, appending their rows (prices in price units) to `out` until it
  // holds at least `rows` rows (an opening stretch's rows come out at once, when its phase
  // is known: a chunk may then hold more); returns false once the input is exhausted. At the end of
  // the input, throws FormatError for a truncated record, for several instruments without a choice
  // (listing them), for a chosen instrument absent, or for a price off a given tick.
  bool convert(EventChunk& out, std::size_t rows);

  [[nodiscard]] std::int64_t tick_units() const { return tick_units_; }
  void set_tick_units(std::int64_t units) {
    tick_units_ = units;
    settled_prices_.fill(kNoPrice);
  }
  // The tick the book's order prices lie on (all but the outliers); see PriceTally.
  [[nodiscard]] std::int64_t inferred_tick() { return order_prices_.inferred_tick(); }
  [[nodiscard]] std::uint64_t used_divisor() const { return used_prices_.value(); }

  // The instrument converted: the one chosen, or the only one seen so far.
  [[nodiscard]] std::optional<std::uint32_t> instrument() const { return chosen_; }
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> counts() const;
  [[nodiscard]] std::size_t live_orders() const { return orders_.size(); }
  // When the instrument's records open with a snapshot (a Clear or records flagged as
  // snapshot): the time of the first record after it, once that has been read.
  [[nodiscard]] std::optional<std::int64_t> session_start_ns() const { return session_start_ns_; }

 private:
  struct LiveOrder {
    std::uint8_t side = 0;
    std::int64_t price = 0;
    std::int64_t remaining = 0;
  };
  struct PendingFill {
    std::uint64_t order_id;
    std::int64_t left;
    std::int64_t price;
    std::int64_t ts;  // of the fill record: the execution's time
    bool aggressor;   // the order's own fill as the aggressor
  };
  struct Record;
  class Rows;

  void read_header();
  void finish();
  std::size_t convert_records(const std::uint8_t* bytes, std::size_t records, EventChunk& out,
                              std::size_t rows);
  void take(const std::uint8_t* bytes, Rows& out);
  [[noreturn]] void refuse_record_type(const std::uint8_t* bytes) const;
  [[noreturn]] void refuse_time(const Record& r) const;
  bool follow_instrument(std::uint32_t instrument);
  void check(const Record& r) const;
  void follow_opening(const Record& r);
  void walk(const Record& r, Rows& out);
  void emit(const Record& r, Rows& out, std::uint8_t action, std::uint8_t side, std::int64_t price,
            std::int64_t size);
  void emit_at(std::int64_t ts, const Record& r, Rows& out, std::uint8_t action, std::uint8_t side,
               std::int64_t price, std::int64_t size);
  void reduce(std::uint64_t order_id, std::int64_t amount);
  // Follows the levels of the book while the opening stretch is watched.
  void track(std::uint8_t side, std::int64_t price, std::int64_t delta) {
    if (watching_) [[unlikely]] {
      levels_.change(side, price, delta);
    }
  }
  void watch(const Record& r);
  void decide(bool pre_open);
  void drain_held(EventChunk& out, std::size_t rows);
  std::int64_t execute_fills(const Record& r, Rows& out, std::int64_t amount);
  void cancel(const Record& r, Rows& out);
  void modify(const Record& r, Rows& out);
  void fill(const Record& r, Rows& out);
  void clear(const Record& r, Rows& out);
  [[nodiscard]] bool has_pending(std::uint64_t order_id) const;

  DecodedStream stream_;
  DbnOptions options_;
  DbnMetadata metadata_;
  std::size_t record_bytes_ = 0;
  std::uint16_t record_head_ = 0;         // the first two bytes of an MBO record: length/4, type
  std::span<const std::uint8_t> unread_;  // of the stream's current block
  std::array<std::uint8_t, 64> cut_record_{};  // a record cut by a block's end (56 + 8 ts_out)
  std::size_t cut_bytes_ = 0;
  std::int64_t next_record_ = 0;
  bool finished_ = false;

  std::optional<std::uint32_t> chosen_;
  std::set<std::uint32_t> instruments_seen_;
  std::uint32_t last_instrument_seen_ = 0;
  bool several_instruments_ = false;  // without a choice: only the ids are collected on
  // The instrument whose records are converted with nothing to follow: chosen, the one seen
  // last, and no second instrument met; kNoInstrument (no 32-bit id) while that is not so.
  static constexpr std::uint64_t kNoInstrument = std::uint64_t{1} << 32;
  std::uint64_t converting_instrument_ = kNoInstrument;

  std::int64_t last_ts_ = 0;  // of the record before, checked when the clock is ts_recv
  enum class Opening : std::uint8_t { kUnseen, kInSnapshot, kAfter };
  Opening opening_ = Opening::kUnseen;
  std::optional<std::int64_t> session_start_ns_;

  std::int64_t tick_units_ = 0;
  PriceTally order_prices_;  // tallied while the tick is still to be inferred
  GridDivisor used_prices_;
  OffGridPrices off_grid_;
  // Prices met lately that need no more work than their tally: already fed to used_prices_
  // (whose divisor then divides them, as it does every later divisor, a divisor of it) and,
  // with a tick given, on its grid. Direct-mapped by a hash of the price; prices repeat
  // over the few levels near the touch, and each new one costs a division.
  static constexpr std::int64_t kNoPrice = std::numeric_limits<std::int64_t>::max();
  std::array<std::int64_t, 64> settled_prices_ = [] {
    std::array<std::int64_t, 64> none{};
    none.fill(kNoPrice);
    return none;
  }();

  OrderTable<LiveOrder> orders_;
  std::vector<PendingFill> pending_;    // in record order
  std::vector<std::uint64_t> traders_;  // order ids of the venue event's Trade records
  bool auction_event_ = false;          // a Trade of the venue event had no aggressor side
  std::int64_t trades_ = 0;
  std::int64_t last_row_ts_ = std::numeric_limits<std::int64_t>::min();

  // The opening stretch: watched (its levels followed, its rows held) until its phase is
  // known, then drained (drain_held()) into the chunks asked for before any later row, a
  // phase row first for a pre-open.
  bool watching_ = true;
  bool draining_ = false;
  bool held_phase_ = false;  // the pre-open's phase row is still to come out
  LevelSizes levels_;
  EventChunk held_;
  std::size_t held_next_ = 0;         // the first held row still to come out
  std::int64_t stretch_record_ = -1;  // its first record, -1: none taken yet
  std::int64_t stretch_ts_ = 0;
  std::int64_t stretch_record_at_ = -1;  // of the stretch being drained
  std::int64_t stretch_ts_at_ = 0;
  enum Count : std::uint8_t {
    kReplacedOrders,
    kSizeIncreasesRequeued,
    kUnmatchedFills,
    kClears,
    kClearedOrders,
    kUnknownOrderEvents,
    kUndefinedPriceOrders,
    kFills,
    kAggressorFills,
    kPreOpens,
    kCountNames
  };
  ConversionCounts<kCountNames> counts_{{"replaced_orders", "size_increases_requeued",
                                         "unmatched_fills", "clears", "cleared_orders",
                                         "unknown_order_events", "undefined_price_orders", "fills",
                                         "aggressor_fills", "inferred_pre_opens"}};
};

}  // namespace mbo::decoders
