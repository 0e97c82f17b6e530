// OwnBook: the resting own (simulated) orders, by side and price, each level's orders
// in queue order.
//
// Own orders are few (a strategy rests a handful at a time), so each level holds a
// small vector in arrival order, and the public events at a level walk it. Every own
// order carries `ahead`, the public size queued in front of it at its level, kept
// current by the venue model as public orders ahead of it shrink, grow or leave: a
// query costs nothing and the public queues are never walked. Each also keeps what was
// last reported of its place (`reported_ahead`, `reported_at_best`), so that a watched
// replay reports a change once.

#ifndef VENUE_OWN_BOOK_H_
#define VENUE_OWN_BOOK_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "public_book.h"

namespace mbo::venue {

struct OwnOrder {
  std::int64_t order_id = 0;
  std::int64_t price = 0;
  std::uint64_t seq = 0;   // queue priority, from the same counter as public orders
  std::int64_t ahead = 0;  // public size queued ahead at this level
  std::int32_t remaining = 0;
  char side = kBid;
  bool reported_at_best = false;    // at_best as last reported by a watched replay
  std::int64_t reported_ahead = 0;  // ahead as last reported by a watched replay
};

class OwnBook {
 public:
  using Level = std::vector<OwnOrder>;

  [[nodiscard]] bool empty() const { return index_.empty(); }
  [[nodiscard]] bool empty(char side) const { return levels(side).empty(); }
  [[nodiscard]] std::size_t size() const { return index_.size(); }

  /// The orders resting at (side, price), or nullptr.
  [[nodiscard]] Level* at(char side, std::int64_t price) {
    auto& map = levels(side);
    auto it = map.find(price);
    return it == map.end() ? nullptr : &it->second;
  }

  [[nodiscard]] std::optional<std::int64_t> best(char side) const {
    const auto& map = levels(side);
    if (map.empty()) return std::nullopt;
    return side == kBid ? map.rbegin()->first : map.begin()->first;
  }

  /// The resting order `order_id`, or nullptr. Valid until the next add or removal.
  [[nodiscard]] OwnOrder* find(std::int64_t order_id) { return find_in(*this, order_id); }
  [[nodiscard]] const OwnOrder* find(std::int64_t order_id) const {
    return find_in(*this, order_id);
  }

  /// Rests `order` at the back of its level (its seq is the largest there).
  void add(const OwnOrder& order) {
    levels(order.side)[order.price].push_back(order);
    index_.emplace(order.order_id, std::pair{order.side, order.price});
  }

  /// Removes a resting order; false if `order_id` does not rest.
  bool remove(std::int64_t order_id) {
    auto it = index_.find(order_id);
    if (it == index_.end()) return false;
    const auto [side, price] = it->second;
    index_.erase(it);
    auto& map = levels(side);
    auto level = map.find(price);
    std::erase_if(level->second, [&](const OwnOrder& o) { return o.order_id == order_id; });
    if (level->second.empty()) map.erase(level);
    return true;
  }

  /// Drops the filled orders (remaining 0) of (side, price).
  void drop_filled(char side, std::int64_t price) {
    auto& map = levels(side);
    auto level = map.find(price);
    if (level == map.end()) return;
    std::erase_if(level->second, [&](const OwnOrder& o) {
      if (o.remaining > 0) return false;
      index_.erase(o.order_id);
      return true;
    });
    if (level->second.empty()) map.erase(level);
  }

  /// Calls fn(price, level) from the side's best price on while it returns true. fn may
  /// change the orders' sizes but not add or remove orders.
  template <typename Fn>
  void walk(char side, Fn&& fn) {
    auto& map = levels(side);
    if (side == kBid) {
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
    if (side == kBid) {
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
        for (OwnOrder& order : level) fn(order);
      }
    }
  }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto* map : {&bids_, &asks_}) {
      for (const auto& [price, level] : *map) {
        for (const OwnOrder& order : level) fn(order);
      }
    }
  }

 private:
  // find() for a const or non-const book.
  template <typename Self>
  static auto find_in(Self& self, std::int64_t order_id)
      -> decltype(&*self.levels(kBid).begin()->second.begin()) {
    const auto it = self.index_.find(order_id);
    if (it == self.index_.end()) return nullptr;
    auto& map = self.levels(it->second.first);
    const auto level = map.find(it->second.second);
    for (auto& order : level->second) {
      if (order.order_id == order_id) return &order;
    }
    return nullptr;
  }

  [[nodiscard]] std::map<std::int64_t, Level>& levels(char side) {
    return side == kBid ? bids_ : asks_;
  }
  [[nodiscard]] const std::map<std::int64_t, Level>& levels(char side) const {
    return side == kBid ? bids_ : asks_;
  }

  std::map<std::int64_t, Level> bids_;
  std::map<std::int64_t, Level> asks_;
  std::unordered_map<std::int64_t, std::pair<char, std::int64_t>> index_;
};

}  // namespace mbo::venue

#endif  // VENUE_OWN_BOOK_H_
