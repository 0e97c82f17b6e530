// MarketWatch: the conditions on the public book that a watched replay stops for, and
// what it last reported of each, so that a condition fires once per change.
//
// A strategy that re-quotes when the touch moves need not be called on every venue
// event: the replay compares the book with what it last reported, natively, and returns
// to the caller only when a watched condition changed. The comparison runs after the
// last row of each venue time (rows sharing a timestamp are one venue event, seen whole,
// as a feed handler sees the book only at the end of an event), and at the end of the
// columns.
//
// Invariants: the reported top and depth are the book's as of the last check (or of
// start()); `traded_` is true iff a trade was noted since the last check.

#ifndef VENUE_MARKET_WATCH_H_
#define VENUE_MARKET_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "public_book.h"

namespace mbo::venue {

// Bits of a watch mask: what makes a watched replay stop.
/// The public best bid or ask changed, in price or size.
inline constexpr std::uint32_t kWatchTop = 1U << 0U;
/// The public best bid or ask price changed.
inline constexpr std::uint32_t kWatchBestPrice = 1U << 1U;
/// A price or size of the first `depth_levels` public levels of either side changed.
inline constexpr std::uint32_t kWatchDepth = 1U << 2U;
/// The venue executed resting public size (an execution or a trade row; an aggressor's
/// own fill is the other side of those executions and is not a trade of its own).
inline constexpr std::uint32_t kWatchTrades = 1U << 3U;
/// The public size queued ahead of a resting own order changed.
inline constexpr std::uint32_t kWatchQueue = 1U << 4U;
/// A resting own order's price became, or stopped being, the best of its side.
inline constexpr std::uint32_t kWatchAtBest = 1U << 5U;

/// The conditions on the public book alone, and those on own orders.
inline constexpr std::uint32_t kWatchMarket =
    kWatchTop | kWatchBestPrice | kWatchDepth | kWatchTrades;
inline constexpr std::uint32_t kWatchOwn = kWatchQueue | kWatchAtBest;
inline constexpr std::uint32_t kWatchAll = kWatchMarket | kWatchOwn;

/// (price, size) levels of one side, best first.
using DepthLevels = std::vector<std::pair<std::int64_t, std::int64_t>>;

/// Most levels a depth watch compares per side.
inline constexpr std::size_t kMaxWatchDepth = 1000;

/// The public best price and size of both sides; a side without levels has no price
/// and size 0.
struct TopOfBook {
  std::optional<std::int64_t> bid;
  std::int64_t bid_size = 0;
  std::optional<std::int64_t> ask;
  std::int64_t ask_size = 0;

  friend bool operator==(const TopOfBook&, const TopOfBook&) = default;
};

/// Public size the venue executed at one price (the side of the resting orders).
struct TradeRow {
  std::int64_t ts_ns = 0;
  std::int64_t price = 0;
  std::int32_t size = 0;
  char side = kBid;

  friend bool operator==(const TradeRow&, const TradeRow&) = default;
};

class MarketWatch {
 public:
  /// The public best of both sides of `book`.
  [[nodiscard]] static TopOfBook top_of(const PublicBook& book) {
    return top_of(book.side(kBid), book.side(kAsk));
  }
  /// The same of a book given as its two sides (the level venue model's levels).
  [[nodiscard]] static TopOfBook top_of(const BookSide& bids, const BookSide& asks);

  /// Watches the conditions of `mask` (market bits only; others are ignored here) from
  /// `book` as it stands: the next check() reports what changed since now. Forgets the
  /// trades noted so far.
  /// REQUIRES: depth_levels <= kMaxWatchDepth, and depth_levels > 0 if mask has kWatchDepth.
  void start(std::uint32_t mask, std::size_t depth_levels, const PublicBook& book) {
    start(mask, depth_levels, book.side(kBid), book.side(kAsk));
  }
  void start(std::uint32_t mask, std::size_t depth_levels, const BookSide& bids,
             const BookSide& asks);

  /// The market bits being watched.
  [[nodiscard]] std::uint32_t mask() const { return mask_; }
  [[nodiscard]] std::size_t depth_levels() const { return depth_levels_; }

  /// Notes public size the venue executed, if trades are watched.
  void note_trade(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size) {
    if ((mask_ & kWatchTrades) == 0U) return;
    trades_.push_back(TradeRow{ts_ns, price, size, side});
    traded_ = true;
  }

  /// Compares `book` with what was last reported and takes it as reported; returns the
  /// bits of the conditions that changed (kWatchTrades if a trade was noted since).
  std::uint32_t check(const PublicBook& book) { return check(book.side(kBid), book.side(kAsk)); }
  std::uint32_t check(const BookSide& bids, const BookSide& asks);

  /// The trades noted since the last take_trades() (or start()), oldest first.
  std::vector<TradeRow> take_trades() { return std::exchange(trades_, {}); }

 private:
  // Compares the first depth_levels_ levels of `side` with `seen` and makes `seen`
  // their copy; true when they differed.
  [[nodiscard]] bool refresh_depth(const BookSide& side, DepthLevels& seen) const;

  std::uint32_t mask_ = 0;
  std::size_t depth_levels_ = 0;
  TopOfBook top_;
  DepthLevels bids_;
  DepthLevels asks_;
  std::vector<TradeRow> trades_;
  bool traded_ = false;
};

}  // namespace mbo::venue

#endif  // VENUE_MARKET_WATCH_H_
