// LevelSizes: the size resting at each price of both sides of a book, kept by a reader only
// where it has to tell whether the book is locked or crossed (a book that crosses before
// the venue's first trade is a pre-open book: see dbn_reader.h). Prices are the reader's
// (venue units or ticks); a side byte 'B' is the bid side, any other the ask side.
#pragma once

#include <cstdint>
#include <map>

namespace mbo::decoders {

class LevelSizes {
 public:
  // Adds `delta` (negative: removes) at (side, price); a level reaching 0 or less goes.
  void change(std::uint8_t side, std::int64_t price, std::int64_t delta) {
    if (delta == 0) return;
    auto& levels = side == 'B' ? bids_ : asks_;
    const auto [it, fresh] = levels.try_emplace(price, 0);
    it->second += delta;
    if (it->second <= 0) levels.erase(it);
  }
  void clear() {
    bids_.clear();
    asks_.clear();
  }
  // Whether both sides hold size and the best bid is at or above the best ask.
  [[nodiscard]] bool locked_or_crossed() const {
    return !bids_.empty() && !asks_.empty() && bids_.rbegin()->first >= asks_.begin()->first;
  }

 private:
  std::map<std::int64_t, std::int64_t> bids_;
  std::map<std::int64_t, std::int64_t> asks_;
};

}  // namespace mbo::decoders
