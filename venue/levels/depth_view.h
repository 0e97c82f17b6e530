// DepthView: the levels a feed of depth N shows of each side of a book, and the level rows
// (level_venue_model.h: 'L' level, 'V' out of view) that take one view to the next. Every
// reader of price-level snapshots (DBN MBP-1 and MBP-10, the levels CSV) and the level feed
// derived from order-level data go through it, so a level leaves the view by one rule:
//
//   - a level shown before and not now is empty ('L' size 0) when the side now shows fewer
//     than N levels or the level is better than the worst now shown; otherwise it was only
//     pushed beyond the N shown ('V', out of view), and its price is remembered;
//   - a remembered price that is not shown and now lies within the view (the side shows
//     fewer than N levels, or it is better than the worst shown) is empty: 'L' size 0;
//   - a level shown now that was not shown before, or with another size, is 'L' its size.
//
// Depth 0 is a feed of every level: nothing is ever out of view. The rows of one update
// come out as: removals and levels out of view, then the levels shown, best first.
//
// REQUIRES of every update: the side's levels best first, prices distinct, sizes > 0 (the
// readers refuse anything else, naming the record). At most kMostRemembered prices out of
// view are kept a side, the furthest from the best dropped first.

#ifndef VENUE_LEVELS_DEPTH_VIEW_H_
#define VENUE_LEVELS_DEPTH_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <vector>

namespace mbo::venue {

/// One level of a snapshot: its price and public size.
struct ShownLevel {
  std::int64_t price = 0;
  std::int64_t size = 0;

  friend bool operator==(const ShownLevel&, const ShownLevel&) = default;
};

class DepthView {
 public:
  static constexpr std::size_t kMostRemembered = 4096;
  static constexpr std::uint8_t kLevelRow = 'L';
  static constexpr std::uint8_t kOutOfViewRow = 'V';

  /// A view of `depth` levels a side (0: every level).
  explicit DepthView(std::size_t depth) : depth_(depth) {}

  [[nodiscard]] std::size_t depth() const { return depth_; }
  /// The levels of a side shown now, best first.
  [[nodiscard]] const std::vector<ShownLevel>& shown(char side) const {
    return side == 'B' ? bids_.levels : asks_.levels;
  }

  /// Replaces the view of `side` ('B' or other: the asks) by `levels` (best first), calling
  /// emit(action, side, price, size) for each level row that takes the old view to the new.
  template <typename Emit>
  void update(char side, std::span<const ShownLevel> levels, Emit&& emit) {
    Side& view = side == 'B' ? bids_ : asks_;
    const bool is_bid = side == 'B';
    const std::uint8_t side_byte = is_bid ? 'B' : 'A';
    auto better = [is_bid](std::int64_t a, std::int64_t b) { return is_bid ? a > b : a < b; };
    const bool thin = depth_ == 0 || levels.size() < depth_;
    // Within the new view: a price that would be shown if it held size.
    auto within = [&](std::int64_t price) { return thin || better(price, levels.back().price); };
    // Shown before, not now: the two lists are best first, so one merge walk finds them.
    std::size_t j = 0;
    for (const ShownLevel& old : view.levels) {
      while (j < levels.size() && better(levels[j].price, old.price)) ++j;
      if (j < levels.size() && levels[j].price == old.price) continue;
      if (within(old.price)) {
        emit(kLevelRow, side_byte, old.price, std::int64_t{0});
      } else {
        emit(kOutOfViewRow, side_byte, old.price, std::int64_t{0});
        remember(view, is_bid, old.price);
      }
    }
    // Remembered prices now within the view: shown again (an 'L' below), or gone.
    if (!view.remembered.empty()) forget_within(view, levels, thin, is_bid, side_byte, emit);
    // Shown now: new, or of another size.
    std::size_t i = 0;
    for (const ShownLevel& level : levels) {
      while (i < view.levels.size() && better(view.levels[i].price, level.price)) ++i;
      const bool same = i < view.levels.size() && view.levels[i] == level;
      if (!same) emit(kLevelRow, side_byte, level.price, level.size);
    }
    view.levels.assign(levels.begin(), levels.end());
  }

  /// Forgets everything shown and remembered (the book was cleared).
  void clear() {
    for (Side* view : {&bids_, &asks_}) {
      view->levels.clear();
      view->remembered.clear();
    }
  }

 private:
  struct Side {
    std::vector<ShownLevel> levels;
    std::set<std::int64_t> remembered;  // prices out of view, not known to be empty
  };

  static void remember(Side& view, bool is_bid, std::int64_t price) {
    view.remembered.insert(price);
    if (view.remembered.size() > kMostRemembered) {
      // The furthest from the best: the lowest bid, the highest ask.
      view.remembered.erase(is_bid ? view.remembered.begin() : std::prev(view.remembered.end()));
    }
  }

  // The remembered prices of a side within its new view (all, when it is `thin`; else those
  // at or better than its worst level) are forgotten; those not shown are empty.
  template <typename Emit>
  static void forget_within(Side& view, std::span<const ShownLevel> levels, bool thin, bool is_bid,
                            std::uint8_t side_byte, Emit& emit) {
    auto first = view.remembered.begin();
    auto last = view.remembered.end();
    if (!thin) {
      const std::int64_t worst = levels.back().price;
      if (is_bid) {
        first = view.remembered.lower_bound(worst);
      } else {
        last = view.remembered.upper_bound(worst);
      }
    }
    for (auto it = first; it != last; ++it) {
      bool shown_now = false;
      for (const ShownLevel& level : levels) shown_now = shown_now || level.price == *it;
      if (!shown_now) emit(kLevelRow, side_byte, *it, std::int64_t{0});
    }
    view.remembered.erase(first, last);
  }

  std::size_t depth_;
  Side bids_;
  Side asks_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_DEPTH_VIEW_H_
