// LevelSide: the public price levels of one side of a book fed by price-level data: the
// levels the feed shows, the size traded at each since it last fell, and the last size of
// levels that left the feed's view.
//
// The levels shown live in a BookSide (book_side.h), the venue model's price-indexed window
// with its bitmap of present prices, so a row finds its level by an offset whatever the
// book's depth. A level has no queue here: it is present while its `head` is not kNoSlot,
// as BookSide tells presence, so a level shown is given head 0 (and no tail); `size` is the
// size the feed shows and `taken` what own aggressive orders took of it.
//
// A feed of depth N shows each side's N best levels. A level pushed beyond them has not
// left the book: its size is only no longer shown. Such a level is kept apart, by price,
// with the size it had, until the feed shows it again or says it is gone; at most
// kMostHiddenLevels are kept, the furthest from the best dropped first.
//
// Size traded at a level is netted against its next fall (the feed shows the trade first,
// then the size it took): kept in a short list, since a level holds it only between the
// two.
//
// Invariants: a price is never both shown and hidden; levels shown hold size > 0 and taken
// in [0, size]; traded sizes are > 0, at most their level's size, and only at levels shown;
// hidden sizes are > 0. Pointers to levels stay valid until the next level is shown anew
// (which may move the window) or removed.

#ifndef VENUE_LEVELS_LEVEL_SIDE_H_
#define VENUE_LEVELS_LEVEL_SIDE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "../book_side.h"

namespace mbo::venue {

class LevelSide {
 public:
  /// Levels out of view kept at most.
  static constexpr std::size_t kMostHiddenLevels = 4096;

  explicit LevelSide(bool is_bid) : levels_(is_bid ? kBid : kAsk), is_bid_(is_bid) {}

  [[nodiscard]] bool is_bid() const { return is_bid_; }
  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] std::size_t size() const { return levels_.size(); }
  [[nodiscard]] std::size_t hidden_count() const { return hidden_.size(); }

  /// Whether `price` is better than `than` on this side (higher for bids).
  [[nodiscard]] bool better(std::int64_t price, std::int64_t than) const {
    return levels_.better(price, than);
  }

  [[nodiscard]] std::optional<std::int64_t> best() const { return levels_.best(); }
  /// The best price, or for an empty side the worst int64 of the side (lowest for bids).
  [[nodiscard]] std::int64_t best_key() const { return levels_.best_key(); }
  /// The worst price shown; nullopt for an empty side. Walks every level.
  [[nodiscard]] std::optional<std::int64_t> worst() const {
    std::optional<std::int64_t> last;
    levels_.walk([&](std::int64_t price, const PublicLevel&) {
      last = price;
      return true;
    });
    return last;
  }

  /// The level shown at `price`, or nullptr.
  [[nodiscard]] PublicLevel* find(std::int64_t price) { return levels_.find(price); }
  [[nodiscard]] const PublicLevel* find(std::int64_t price) const { return levels_.find(price); }
  /// The last size of the level at `price` that left the view, or nullopt.
  [[nodiscard]] std::optional<std::int64_t> hidden_size(std::int64_t price) const {
    if (hidden_.empty()) return std::nullopt;
    const auto it = hidden_.find(price);
    if (it == hidden_.end()) return std::nullopt;
    return it->second;
  }

  /// What traded at the level shown at `price` since it last fell (0: nothing).
  [[nodiscard]] std::int64_t traded(std::int64_t price) const {
    for (const auto& [at, amount] : traded_) {
      if (at == price) return amount;
    }
    return 0;
  }
  /// Sets what traded at the level shown at `price` (0 forgets it).
  void set_traded(std::int64_t price, std::int64_t amount) {
    const auto it = std::find_if(traded_.begin(), traded_.end(),
                                 [price](const auto& entry) { return entry.first == price; });
    if (it != traded_.end()) {
      if (amount > 0) {
        it->second = amount;
      } else {
        traded_.erase(it);
      }
    } else if (amount > 0) {
      traded_.emplace_back(price, amount);
    }
  }

  /// Makes the level at `price` shown with `size` > 0 (no longer hidden), and returns it;
  /// a level new to the view starts with nothing traded or taken.
  PublicLevel& show(std::int64_t price, std::int64_t size) {
    if (!hidden_.empty()) hidden_.erase(price);
    PublicLevel& level = levels_.at_or_new(price);
    if (level.head == kNoSlot) level = PublicLevel{0, 0, 0, kNoSlot};  // present: see above
    level.size = size;
    return level;
  }
  /// Removes the level at `price`, shown or hidden.
  void remove(std::int64_t price) {
    if (!hidden_.empty()) hidden_.erase(price);
    if (!traded_.empty()) set_traded(price, 0);
    levels_.erase(price);
  }
  /// Moves the level shown at `price` out of view with its size; returns whether one was
  /// shown. Past kMostHiddenLevels the furthest hidden level is forgotten (counted in
  /// `dropped`).
  bool hide(std::int64_t price, std::uint64_t& dropped) {
    const PublicLevel* level = levels_.find(price);
    if (level == nullptr) return false;
    hidden_[price] = level->size;
    remove_shown(price);
    if (hidden_.size() > kMostHiddenLevels) {
      // The furthest from the best: the lowest bid, the highest ask.
      hidden_.erase(is_bid_ ? hidden_.begin() : std::prev(hidden_.end()));
      ++dropped;
    }
    return true;
  }
  /// Takes `amount` off the size of the level out of view at `price`, which goes at 0.
  void reduce_hidden(std::int64_t price, std::int64_t amount) {
    const auto it = hidden_.find(price);
    if (it == hidden_.end()) return;
    it->second -= amount;
    if (it->second <= 0) hidden_.erase(it);
  }
  void clear() {
    levels_.clear();
    hidden_.clear();
    traded_.clear();
  }

  /// Calls fn(price, level) from the best on while it returns true.
  template <typename Fn>
  void walk(Fn&& fn) const {
    levels_.walk(fn);
  }
  /// The levels shown, as a BookSide (for the market watch).
  [[nodiscard]] const BookSide& shown() const { return levels_; }
  [[nodiscard]] const std::map<std::int64_t, std::int64_t>& hidden() const { return hidden_; }
  [[nodiscard]] const std::vector<std::pair<std::int64_t, std::int64_t>>& traded_levels() const {
    return traded_;
  }

 private:
  // Removes a level shown (not hidden).
  void remove_shown(std::int64_t price) {
    if (!traded_.empty()) set_traded(price, 0);
    levels_.erase(price);
  }

  BookSide levels_;
  bool is_bid_;
  std::map<std::int64_t, std::int64_t> hidden_;
  std::vector<std::pair<std::int64_t, std::int64_t>> traded_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_LEVEL_SIDE_H_
