// MboLevelBook: a price-level book built straight from raw MBO records (DBN) by the
// venue's rules, independently of the loaders and of the venue model: the reference the
// ground-truth check compares the venue model's public book with.
//
// Rules: Add places an order (an id already live is replaced); Modify gives an order a new
// price and size (an unknown id is an add; size 0 removes it); Cancel takes its size off
// the order (which leaves at 0); Clear empties the book; Trade, Fill and None change
// nothing; an Add or Modify at the undefined price changes nothing. Side 'B' is the bid
// side, 'A' the ask side; orders of any other side are not placed. Prices are the records'
// own integers.

#ifndef VENUE_MBO_LEVEL_BOOK_H_
#define VENUE_MBO_LEVEL_BOOK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

namespace mbo::venue {

class MboLevelBook {
 public:
  explicit MboLevelBook(std::int64_t undefined_price) : undefined_price_(undefined_price) {}

  void apply(std::uint8_t action, std::uint8_t side, std::int64_t price, std::int64_t size,
             std::uint64_t order_id) {
    switch (action) {
      case 'R':
        orders_.clear();
        bids_.clear();
        asks_.clear();
        break;
      case 'A':
      case 'M': {
        if (price == undefined_price_) return;
        if (const auto found = orders_.find(order_id); found != orders_.end()) {
          change(found->second.side, found->second.price, -found->second.size);
          orders_.erase(found);
        }
        if (size > 0 && (side == 'B' || side == 'A')) {
          orders_.emplace(order_id, Order{side, price, size});
          change(side, price, size);
        }
        break;
      }
      case 'C': {
        const auto found = orders_.find(order_id);
        if (found == orders_.end()) return;
        Order& order = found->second;
        const std::int64_t taken = std::min(std::max<std::int64_t>(size, 0), order.size);
        change(order.side, order.price, -taken);
        order.size -= taken;
        if (order.size == 0) orders_.erase(found);
        break;
      }
      default:
        break;
    }
  }

  /// Writes up to `levels` (price, size) pairs of each side, best first, into the
  /// arrays (2 * levels values each); the rest stay as they are. Returns the counts.
  std::pair<std::size_t, std::size_t> depth(std::size_t levels, std::int64_t* bids,
                                            std::int64_t* asks) const {
    return {write(bids_, levels, bids), write(asks_, levels, asks)};
  }

 private:
  struct Order {
    std::uint8_t side;
    std::int64_t price;
    std::int64_t size;
  };

  template <typename Levels>
  static std::size_t write(const Levels& side, std::size_t levels, std::int64_t* out) {
    std::size_t n = 0;
    for (auto it = side.begin(); it != side.end() && n < levels; ++it, ++n) {
      out[2 * n] = it->first;
      out[2 * n + 1] = it->second;
    }
    return n;
  }

  void change(std::uint8_t side, std::int64_t price, std::int64_t amount) {
    if (side == 'B') {
      change_level(bids_, price, amount);
    } else {
      change_level(asks_, price, amount);
    }
  }

  template <typename Levels>
  static void change_level(Levels& side, std::int64_t price, std::int64_t amount) {
    auto [it, added] = side.try_emplace(price, 0);
    it->second += amount;
    if (it->second == 0) side.erase(it);
  }

  std::int64_t undefined_price_;
  std::unordered_map<std::uint64_t, Order> orders_;
  std::map<std::int64_t, std::int64_t, std::greater<>> bids_;  // best (highest) first
  std::map<std::int64_t, std::int64_t> asks_;                  // best (lowest) first
};

}  // namespace mbo::venue

#endif  // VENUE_MBO_LEVEL_BOOK_H_
