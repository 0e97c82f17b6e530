// EstimatedOwnBook: the resting own orders of a book fed by price-level data, by side and
// price, each level's orders in the order they arrived, each with an estimate of the public
// size queued ahead of it.
//
// The feed shows only each level's total, so `ahead` is an expectation (a queue model's
// share of each cancel) and may be fractional. The level venue model keeps it, and keeps
// it non-decreasing in arrival order within a level and at most the level's public size.
// Own orders are few, so each level holds a small vector and the feed's rows at a level
// walk it.

#ifndef VENUE_LEVELS_ESTIMATED_OWN_BOOK_H_
#define VENUE_LEVELS_ESTIMATED_OWN_BOOK_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mbo::venue {

struct EstimatedOwnOrder {
  std::int64_t order_id = 0;
  std::int64_t price = 0;
  std::uint64_t seq = 0;  // arrival order among own orders
  double ahead = 0.0;     // estimated public size queued ahead at this level
  std::int32_t remaining = 0;
  char side = 'B';
  // What a watch of the order's place last reported: the size ahead rounded, at best.
  std::int64_t reported_ahead = 0;
  bool reported_at_best = false;
};

class EstimatedOwnBook {
 public:
  using Level = std::vector<EstimatedOwnOrder>;

  [[nodiscard]] bool empty() const { return index_.empty(); }
  [[nodiscard]] bool empty(char side) const { return levels(side).empty(); }
  [[nodiscard]] std::size_t size() const { return index_.size(); }

  /// The orders resting at (side, price), or nullptr. Valid until an order is added or
  /// removed.
  [[nodiscard]] Level* at(char side, std::int64_t price) {
    auto& map = levels(side);
    const auto it = map.find(price);
    return it == map.end() ? nullptr : &it->second;
  }

  [[nodiscard]] std::optional<std::int64_t> best(char side) const {
    const auto& map = levels(side);
    if (map.empty()) return std::nullopt;
    return side == 'B' ? map.rbegin()->first : map.begin()->first;
  }

  /// The resting order `order_id`, or nullptr. Valid until an order is added or removed.
  [[nodiscard]] EstimatedOwnOrder* find(std::int64_t order_id) {
    return find_in<EstimatedOwnOrder>(*this, order_id);
  }
  [[nodiscard]] const EstimatedOwnOrder* find(std::int64_t order_id) const {
    return find_in<const EstimatedOwnOrder>(*this, order_id);
  }

  /// Rests `order` at the back of its level (it arrived last there).
  void add(const EstimatedOwnOrder& order) {
    levels(order.side)[order.price].push_back(order);
    index_.emplace(order.order_id, std::pair{order.side, order.price});
  }

  /// Removes a resting order; false if `order_id` does not rest.
  bool remove(std::int64_t order_id) {
    const auto it = index_.find(order_id);
    if (it == index_.end()) return false;
    const auto [side, price] = it->second;
    index_.erase(it);
    auto& map = levels(side);
    const auto level = map.find(price);
    std::erase_if(level->second,
                  [&](const EstimatedOwnOrder& o) { return o.order_id == order_id; });
    if (level->second.empty()) map.erase(level);
    return true;
  }

  /// Drops the filled orders (remaining 0) of (side, price).
  void drop_filled(char side, std::int64_t price) {
    auto& map = levels(side);
    const auto level = map.find(price);
    if (level == map.end()) return;
    std::erase_if(level->second, [&](const EstimatedOwnOrder& o) {
      if (o.remaining > 0) return false;
      index_.erase(o.order_id);
      return true;
    });
    if (level->second.empty()) map.erase(level);
  }

  /// Calls fn(price, level) from the side's best price on while it returns true. fn may
  /// change the orders but not add or remove any.
  template <typename Fn>
  void walk(char side, Fn&& fn) {
    auto& map = levels(side);
    if (side == 'B') {
      for (auto it = map.rbegin(); it != map.rend(); ++it) {
        if (!fn(it->first, it->second)) return;
      }
    } else {
      for (auto& [price, level] : map) {
        if (!fn(price, level)) return;
      }
    }
  }

  template <typename Fn>
  void walk(char side, Fn&& fn) const {
    const auto& map = levels(side);
    if (side == 'B') {
      for (auto it = map.rbegin(); it != map.rend(); ++it) {
        if (!fn(it->first, it->second)) return;
      }
    } else {
      for (const auto& [price, level] : map) {
        if (!fn(price, level)) return;
      }
    }
  }

  /// Calls fn(order) for every resting order.
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (auto* map : {&bids_, &asks_}) {
      for (auto& [price, level] : *map) {
        for (EstimatedOwnOrder& order : level) fn(order);
      }
    }
  }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto* map : {&bids_, &asks_}) {
      for (const auto& [price, level] : *map) {
        for (const EstimatedOwnOrder& order : level) fn(order);
      }
    }
  }

 private:
  // The order (const or not, as `Order`) `order_id` rests as, or nullptr.
  template <typename Order, typename Self>
  static Order* find_in(Self& self, std::int64_t order_id) {
    const auto it = self.index_.find(order_id);
    if (it == self.index_.end()) return nullptr;
    auto& level = self.levels(it->second.first).find(it->second.second)->second;
    for (Order& order : level) {
      if (order.order_id == order_id) return &order;
    }
    return nullptr;
  }

  [[nodiscard]] std::map<std::int64_t, Level>& levels(char side) {
    return side == 'B' ? bids_ : asks_;
  }
  [[nodiscard]] const std::map<std::int64_t, Level>& levels(char side) const {
    return side == 'B' ? bids_ : asks_;
  }

  std::map<std::int64_t, Level> bids_;
  std::map<std::int64_t, Level> asks_;
  std::unordered_map<std::int64_t, std::pair<char, std::int64_t>> index_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_ESTIMATED_OWN_BOOK_H_
