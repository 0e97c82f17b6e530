// LevelSide: the public price levels of one side of a book fed by price-level data: the
// levels the feed shows, best first, and the last size of levels that left its view.
//
// A feed of depth N shows each side's N best levels. A level pushed beyond them has not
// left the book: its size is only no longer shown. Such a level is kept apart, by price,
// with the size it had, until the feed shows it again or says it is gone; at most
// kMostHiddenLevels are kept, the furthest from the best dropped first.
//
// Visible levels sit in a vector sorted best first, found by binary search: a feed touches
// the few levels near the best, and a side rarely holds more than a few hundred.
//
// Invariants: visible prices are distinct and strictly ordered best first, each with a
// size > 0, taken in [0, size] and traded in [0, size]; a price is never both visible and
// hidden; hidden sizes are > 0. Pointers to levels stay valid until the next change of the
// levels present.

#ifndef VENUE_LEVELS_LEVEL_SIDE_H_
#define VENUE_LEVELS_LEVEL_SIDE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace mbo::venue {

struct Level {
  std::int64_t price = 0;
  std::int64_t size = 0;    // public size the feed shows
  std::int64_t traded = 0;  // traded here since the size last fell: netted against its fall
  std::int64_t taken = 0;   // of the size, what own aggressive orders already took
};

class LevelSide {
 public:
  /// Levels out of view kept at most.
  static constexpr std::size_t kMostHiddenLevels = 4096;

  explicit LevelSide(bool is_bid) : is_bid_(is_bid) {}

  [[nodiscard]] bool is_bid() const { return is_bid_; }
  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] std::size_t size() const { return levels_.size(); }
  [[nodiscard]] std::size_t hidden_count() const { return hidden_.size(); }

  /// Whether `price` is better than `than` on this side (higher for bids).
  [[nodiscard]] bool better(std::int64_t price, std::int64_t than) const {
    return is_bid_ ? price > than : price < than;
  }

  [[nodiscard]] std::optional<std::int64_t> best() const {
    if (levels_.empty()) return std::nullopt;
    return levels_.front().price;
  }
  /// The best price, or for an empty side the worst int64 of the side (lowest for bids).
  [[nodiscard]] std::int64_t best_key() const {
    if (!levels_.empty()) return levels_.front().price;
    return is_bid_ ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  /// The worst visible price; nullopt for an empty side.
  [[nodiscard]] std::optional<std::int64_t> worst() const {
    if (levels_.empty()) return std::nullopt;
    return levels_.back().price;
  }

  /// The visible level at `price`, or nullptr.
  [[nodiscard]] Level* find(std::int64_t price) { return find_in<Level>(*this, price); }
  [[nodiscard]] const Level* find(std::int64_t price) const {
    return find_in<const Level>(*this, price);
  }
  /// The last size of the level at `price` that left the view, or nullopt.
  [[nodiscard]] std::optional<std::int64_t> hidden_size(std::int64_t price) const {
    const auto it = hidden_.find(price);
    if (it == hidden_.end()) return std::nullopt;
    return it->second;
  }

  /// Makes the level at `price` visible with `size` > 0 (no longer hidden), and returns it;
  /// a new level starts with nothing traded or taken.
  Level& show(std::int64_t price, std::int64_t size) {
    hidden_.erase(price);
    auto it = position(price);
    if (it == levels_.end() || it->price != price) it = levels_.insert(it, Level{price, 0, 0, 0});
    it->size = size;
    return *it;
  }
  /// Removes the level at `price`, visible or hidden.
  void remove(std::int64_t price) {
    hidden_.erase(price);
    const auto it = position(price);
    if (it != levels_.end() && it->price == price) levels_.erase(it);
  }
  /// Moves the visible level at `price` out of view with its size; returns whether one was
  /// visible. Past kMostHiddenLevels the furthest hidden level is forgotten (counted in
  /// `dropped`).
  bool hide(std::int64_t price, std::uint64_t& dropped) {
    const auto it = position(price);
    if (it == levels_.end() || it->price != price) return false;
    hidden_[price] = it->size;
    levels_.erase(it);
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
  }

  /// Calls fn(level) from the best on while it returns true.
  template <typename Fn>
  void walk(Fn&& fn) const {
    for (const Level& level : levels_) {
      if (!fn(level)) return;
    }
  }
  [[nodiscard]] const std::vector<Level>& levels() const { return levels_; }
  [[nodiscard]] const std::map<std::int64_t, std::int64_t>& hidden() const { return hidden_; }

 private:
  // The first level not better than `price`: where `price` is or would go.
  template <typename Self>
  static auto position_in(Self& self, std::int64_t price) {
    return std::lower_bound(self.levels_.begin(), self.levels_.end(), price,
                            [&self](const Level& level, std::int64_t p) {
                              return self.better(level.price, p);
                            });
  }
  std::vector<Level>::iterator position(std::int64_t price) { return position_in(*this, price); }
  // The level (const or not, as `Result`) at `price`, or nullptr.
  template <typename Result, typename Self>
  static Result* find_in(Self& self, std::int64_t price) {
    const auto it = position_in(self, price);
    return it != self.levels_.end() && it->price == price ? &*it : nullptr;
  }

  bool is_bid_;
  std::vector<Level> levels_;
  std::map<std::int64_t, std::int64_t> hidden_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_LEVEL_SIDE_H_
