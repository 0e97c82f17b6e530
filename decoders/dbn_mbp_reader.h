// Databento DBN files of the market-by-price schemas, MBP-1 (the best level of each side) and
// MBP-10 (the ten best), versions 1 to 3, plain or zstd, converted as they stream in into the
// level venue model's actions (venue/levels/level_venue_model.h), keeping only the levels
// shown.
//
// Every record carries the book's levels after its event (before it, for a trade). Each
// record's levels are compared with the last record's (DepthView): a level with another size
// is an 'L' row of its size, one gone is an 'L' row of 0 or, when pushed beyond the levels
// the schema shows, a 'V' row (out of view). A Trade record is first a 'T' row: its size at
// its price against the other side of its aggressor's (a trade without an aggressor side is
// against the side whose best level it reaches; one inside the spread, or without a price,
// gives nothing and is counted). A Clear record is an 'R' row. Add, Cancel, Modify, Fill and
// None records give only the rows of their levels.
//
// MBP files carry no status records: a book locked or crossed at the end of a venue event
// (a record flagged last) before the file's first trade (again after a clear) is a pre-open
// book, and a phase row 'P' goes before that record's rows (counted); the first trade opens
// the venue (the level venue model's uncross).
//
// Bad input is refused by a FormatError naming the record: a record of another type or size
// than the schema's, a level count the schema does not have, unknown action or side bytes,
// levels out of order (bids not falling, asks not rising, a level with size after an empty
// one, a level with size and no price), a size beyond the 32-bit range, ts_recv going
// backwards; prices off a given tick, several instruments without a choice and a chosen
// instrument absent are refused once the input ends, as by the MBO reader (dbn_reader.h).
#pragma once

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

#include "../venue/levels/depth_view.h"
#include "byte_stream.h"
#include "conversion_counts.h"
#include "dbn_header.h"
#include "event_chunk.h"
#include "price_tally.h"
#include "tick_grid.h"

namespace mbo::decoders {

struct DbnMbpOptions {
  std::optional<std::uint32_t> instrument_id;
  std::int64_t tick_units = 0;  // price units (1e-9) per tick; 0: infer from the level prices
  bool use_ts_event = false;    // engine time from ts_event instead of ts_recv
  std::size_t levels = 0;       // levels a side the caller expects (1 or 10); 0: either
  std::uint64_t bomb_check_bytes = DecodedStream::kDefaultRatioFloor;
  bool read_ahead = true;
};

class DbnMbpReader {
 public:
  static constexpr std::int64_t kUnitsPerCurrency = 1'000'000'000;
  static constexpr std::uint16_t kMbp1Schema = 1;
  static constexpr std::uint16_t kMbp10Schema = 2;

  // Reads and checks the header; throws FormatError("header", ...) when it is not DBN of an
  // MBP schema, or not of the levels asked for.
  DbnMbpReader(std::unique_ptr<ByteSource> source, DbnMbpOptions options);

  [[nodiscard]] const DbnMetadata& metadata() const { return metadata_; }
  // The levels a side the file's schema shows: 1 or 10.
  [[nodiscard]] std::size_t depth() const { return depth_; }

  // As DbnReader::convert: whole records until `out` holds at least `rows` rows; false once
  // the input is exhausted.
  bool convert(EventChunk& out, std::size_t rows);

  [[nodiscard]] std::int64_t tick_units() const { return tick_units_; }
  void set_tick_units(std::int64_t units) { tick_units_ = units; }
  [[nodiscard]] std::int64_t inferred_tick() { return level_prices_.inferred_tick(); }
  [[nodiscard]] std::uint64_t used_divisor() const { return used_prices_.value(); }

  [[nodiscard]] std::optional<std::uint32_t> instrument() const { return chosen_; }
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> counts() const {
    return counts_.named();
  }
  // The levels shown now, both sides.
  [[nodiscard]] std::size_t live_orders() const {
    return view_.shown('B').size() + view_.shown('A').size();
  }
  [[nodiscard]] std::optional<std::int64_t> session_start_ns() const { return session_start_ns_; }

 private:
  struct Record;

  void read_header();
  void finish();
  void take(const std::uint8_t* bytes, EventChunk& out);
  [[noreturn]] void refuse_record_type(const std::uint8_t* bytes) const;
  bool follow_instrument(std::uint32_t instrument);
  void check_codes(const Record& r) const;
  void read_levels(const std::uint8_t* bytes, const Record& r);
  void trade(const Record& r, EventChunk& out);
  void emit(EventChunk& out, const Record& r, std::uint8_t action, std::uint8_t side,
            std::int64_t price, std::int64_t size);
  void follow_opening(const Record& r);

  DecodedStream stream_;
  DbnMbpOptions options_;
  DbnMetadata metadata_;
  std::size_t depth_ = 0;
  std::size_t record_bytes_ = 0;
  std::uint16_t record_head_ = 0;  // the first two bytes of a record: length/4, type
  std::span<const std::uint8_t> unread_;
  std::array<std::uint8_t, 384> cut_record_{};  // a record cut by a block's end
  std::size_t cut_bytes_ = 0;
  std::int64_t next_record_ = 0;
  bool finished_ = false;

  std::optional<std::uint32_t> chosen_;
  std::set<std::uint32_t> instruments_seen_;
  bool several_instruments_ = false;

  std::int64_t last_ts_ = 0;
  enum class Opening : std::uint8_t { kUnseen, kInSnapshot, kAfter };
  Opening opening_ = Opening::kUnseen;
  std::optional<std::int64_t> session_start_ns_;
  bool before_first_trade_ = true;  // since the start or the last clear
  bool pre_open_told_ = false;      // a phase row went out for this stretch

  std::int64_t tick_units_ = 0;
  PriceTally level_prices_;  // the prices of levels shown, while the tick is to be inferred
  GridDivisor used_prices_;
  OffGridPrices off_grid_;

  venue::DepthView view_{1};
  std::vector<venue::ShownLevel> bids_;
  std::vector<venue::ShownLevel> asks_;

  enum Count : std::uint8_t {
    kRecords,
    kTrades,
    kClears,
    kOutOfView,
    kUnsidedTrades,
    kUndefinedPriceTrades,
    kPreOpens,
    kCountNames
  };
  ConversionCounts<kCountNames> counts_{{"records", "trades", "clears", "levels_out_of_view",
                                         "unsided_trades", "undefined_price_trades",
                                         "inferred_pre_opens"}};
};

}  // namespace mbo::decoders
