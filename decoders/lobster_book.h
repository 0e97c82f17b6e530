// The public orders as the rows a LOBSTER conversion emitted so far leave them: each order's
// side, price and remaining size, each level's queue (adds join the back; a queue keeps an
// order of size 0 until its next change) and total, by price on each side. The conversion
// compares it with the orderbook file after every message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "order_table.h"

namespace mbo::decoders {

class LobsterBook {
 public:
  // Never an id: real ones are >= 0, synthetic ones count down from -1.
  static constexpr std::int64_t kNoOrder = std::numeric_limits<std::int64_t>::min();
  enum Side : std::uint8_t { kBid = 0, kAsk = 1 };

  struct Level {
    std::int64_t total = 0;  // 0 while it holds only orders of size 0
    std::int64_t front = kNoOrder;
    std::int64_t back = kNoOrder;
    std::int64_t synthetic = 0;  // orders of negative id queued, so that a search can stop
  };
  using Levels = std::map<std::int64_t, Level>;  // by price ascending
  struct Order {
    Side side;
    std::int64_t price;
    std::int64_t remaining;
    std::int64_t prev = kNoOrder;  // towards the front of the queue
    std::int64_t next = kNoOrder;  // towards the back
    // Its level (a map node stays put while it holds orders): no price lookup per change.
    Levels::iterator level;
  };

  // The order of `id`, valid until the book next changes.
  [[nodiscard]] const Order* find(std::int64_t id) { return orders_.find(key(id)); }

  // Starts fetching the table slot `id` would be found at.
  void prefetch(std::int64_t id) const { orders_.prefetch(key(id)); }

  [[nodiscard]] std::int64_t total(Side side, std::int64_t price) const {
    const auto it = levels_[side].find(price);
    return it == levels_[side].end() ? 0 : it->second.total;
  }

  // How many orders the book holds (synthetic ones too).
  [[nodiscard]] std::size_t orders() const { return orders_.size(); }

  // The side's levels; those of total 0 are not on the book.
  [[nodiscard]] const Levels& levels(Side side) const { return levels_[side]; }

  // The ids queued at a level, front first.
  [[nodiscard]] std::vector<std::int64_t> queue(Side side, std::int64_t price) {
    std::vector<std::int64_t> ids;
    const auto it = levels_[side].find(price);
    if (it == levels_[side].end()) return ids;
    for (std::int64_t id = it->second.front; id != kNoOrder; id = order(id).next) {
      ids.push_back(id);
    }
    return ids;
  }

  // The first synthetic order (negative id) of a level's queue, or kNoOrder.
  [[nodiscard]] std::int64_t front_synthetic(Side side, std::int64_t price) {
    const auto it = levels_[side].find(price);
    if (it == levels_[side].end() || it->second.synthetic == 0) return kNoOrder;
    for (std::int64_t id = it->second.front; id != kNoOrder; id = order(id).next) {
      if (id < 0) return id;
    }
    return kNoOrder;
  }

  // Places an order at the back of its level; a live order of that id leaves first.
  void add(std::int64_t id, Side side, std::int64_t price, std::int64_t size) {
    if (const Order* live = find(id); live != nullptr) take(id, live->remaining);
    const auto at = levels_[side].try_emplace(price).first;
    Level& level = at->second;
    orders_.assign(key(id), Order{side, price, size, level.back, kNoOrder, at});
    if (level.back != kNoOrder) {
      order(level.back).next = id;
    } else {
      level.front = id;
    }
    level.back = id;
    level.total += size;
    if (id < 0) ++level.synthetic;
  }

  // Lowers a live order's size by `amount` (at most what it holds); it leaves at 0.
  void take(std::int64_t id, std::int64_t amount) {
    Order& held = order(id);
    const auto it = held.level;
    Level& level = it->second;
    const std::int64_t taken = std::min(amount, held.remaining);
    held.remaining -= taken;
    level.total -= taken;
    if (held.remaining > 0) return;
    const std::int64_t prev = held.prev;
    const std::int64_t next = held.next;
    const Side side = held.side;
    orders_.erase(key(id));
    if (id < 0) --level.synthetic;
    if (prev != kNoOrder) {
      order(prev).next = next;
    } else {
      level.front = next;
    }
    if (next != kNoOrder) {
      order(next).prev = prev;
    } else {
      level.back = prev;
    }
    if (level.front == kNoOrder) levels_[side].erase(it);
  }

 private:
  static constexpr std::uint64_t kFree = std::uint64_t{1} << 63U;  // kNoOrder's bits
  static std::uint64_t key(std::int64_t id) { return static_cast<std::uint64_t>(id); }
  Order& order(std::int64_t id) { return *orders_.find(key(id)); }

  OrderTable<Order, kFree> orders_;
  Levels levels_[2];
};

}  // namespace mbo::decoders
