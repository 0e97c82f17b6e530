// LevelFeed: the price-level feed a venue would have published, derived from its order-level
// actions (the venue model's columns, venue_model.h): after every action, the levels that a
// feed of depth N shows (DepthView) and the trades, as level rows (level_venue_model.h); and,
// on request, the records of a DBN market-by-price file (MBP-1, MBP-10) with the levels
// shown after each.
//
// The public book is the venue model's: every action changes it exactly as it changes the
// venue model's public book (the same PublicBook, the same rules for sizes that cannot
// apply, replaced ids, modifies of unknown ids, trades against the front of a level), so the
// levels shown after every row are the venue model's levels after that row.
//
// What each action gives:
//   'A' 'C' 'M' 'X'  the level rows of the change of the view (none when the change lies
//                    beyond the N levels shown);
//   'E' 'T'          a trade row ('T': size at the execution's price, side the resting side),
//                    then the level rows of the change;
//   'X'              also, while the venue is not matching, a phase row opening it first
//                    (the venue model takes an aggressor's fill then for the uncross);
//   'R'              a clear row ('R'); the view starts afresh;
//   'P'              the phase row as it is.
// Every row carries the index of the action it came from. An unknown action byte or phase
// code is refused as the venue model refuses it (std::invalid_argument), changing nothing.
//
// Records (for the DBN MBP writer): a trade is one record ('T', the aggressor's side: the
// other side of the resting orders) showing the levels before the book changes, as the
// vendor's files do; a change of the view is one record (the action's byte: 'A', 'C', 'M';
// executions and trades 'C') with the levels after it; a clear is an 'R' record.

#ifndef VENUE_LEVELS_LEVEL_FEED_H_
#define VENUE_LEVELS_LEVEL_FEED_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../public_book.h"
#include "../venue_model.h"
#include "depth_view.h"

namespace mbo::venue {

/// Level rows as six columns and the action each came from.
struct LevelRows {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> source_row;

  [[nodiscard]] std::size_t rows() const { return ts_ns.size(); }
  void push(std::int64_t ts, std::uint8_t act, std::uint8_t sd, std::int64_t px, std::int32_t sz,
            std::int64_t source) {
    ts_ns.push_back(ts);
    action.push_back(act);
    side.push_back(sd);
    price.push_back(px);
    size.push_back(sz);
    source_row.push_back(source);
  }
};

/// MBP records: one row per record, and per record `depth` levels a side (price, size,
/// order count; size 0 past the last level shown) in row-major arrays.
struct LevelRecords {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price;
  std::vector<std::int32_t> size;
  std::vector<std::uint8_t> depth_index;
  std::vector<std::int64_t> source_row;
  std::vector<std::int64_t> bid_price;
  std::vector<std::int64_t> bid_size;
  std::vector<std::int64_t> bid_count;
  std::vector<std::int64_t> ask_price;
  std::vector<std::int64_t> ask_size;
  std::vector<std::int64_t> ask_count;

  [[nodiscard]] std::size_t rows() const { return ts_ns.size(); }
};

/// What the derivation met that a feed cannot show as it is.
struct LevelFeedCounts {
  std::uint64_t ignored_sizes = 0;        // actions whose size cannot apply (the venue model's)
  std::uint64_t clamped_level_sizes = 0;  // levels above the 32-bit size, shown as its largest
};

class LevelFeed {
 public:
  /// A feed showing `depth` levels a side (0: every level; REQUIRES: at most 255 when
  /// records are kept), keeping MBP records if `keep_records` (REQUIRES: depth >= 1 then).
  LevelFeed(std::size_t depth, bool keep_records) : view_(depth), keep_records_(keep_records) {}

  /// Applies the action of row `source_row`, appending its level rows (and records).
  void apply(const VenueEvent& event, std::int64_t source_row);
  /// Applies every row of `columns`.
  void apply_all(const EventColumnsView& columns);

  [[nodiscard]] LevelRows& rows() { return rows_; }
  [[nodiscard]] LevelRecords& records() { return records_; }
  [[nodiscard]] const LevelFeedCounts& counts() const { return counts_; }
  /// The levels shown now on a side, best first.
  [[nodiscard]] const std::vector<ShownLevel>& shown(char side) const { return view_.shown(side); }

 private:
  struct Touched {
    char side;
    std::int64_t price;
  };

  void add(std::int64_t order_id, char side, std::int64_t price, std::int32_t size);
  void reduce(std::uint32_t slot, std::int32_t amount);
  void execute_front(char side, std::int64_t price, std::int64_t volume);
  void trade_row(const VenueEvent& event, char resting_side, std::int64_t source_row);
  /// The level rows (and record) of the levels touched by the action just applied.
  void show(const VenueEvent& event, std::int64_t source_row);
  void record(const VenueEvent& event, std::uint8_t action, std::uint8_t side, std::int64_t price,
              std::int64_t source_row);
  [[nodiscard]] std::int32_t shown_size(std::int64_t size);
  /// One order fewer at (side, price).
  void forget_order(char side, std::int64_t price);
  [[nodiscard]] std::int64_t& order_count(char side, std::int64_t price) {
    return (side == kBid ? bid_counts_ : ask_counts_)[price];
  }

  PublicBook book_;
  DepthView view_;
  bool keep_records_;
  bool matching_ = true;  // the venue's phase as the rows so far tell it
  std::uint64_t next_seq_ = 1;
  std::vector<Touched> touched_;
  std::vector<ShownLevel> scratch_;
  std::unordered_map<std::int64_t, std::int64_t> bid_counts_;
  std::unordered_map<std::int64_t, std::int64_t> ask_counts_;
  LevelRows rows_;
  LevelRecords records_;
  LevelFeedCounts counts_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_LEVEL_FEED_H_
