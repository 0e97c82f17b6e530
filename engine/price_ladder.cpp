// PriceLadder: window slots, the level bitmap, window growth and the fallback maps.

#include "price_ladder.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace mbo::detail {

namespace {

// Handles what the inline fast paths hand over: prices outside the window, growth of that window,
// and searches for the best or next level. A new price first goes to cover(), which may rebuild
// the window around it; if that is refused, the price lives in the ordered maps. A price is held
// by the window or by the maps, never both, and a rebuild moves entries across to keep it so. The
// searches rely on words_, summary_ and best_index_ changing together, which mark() and unmark()
// see to.
constexpr std::uint64_t kOne = 1;

// Prices this far from the int64 limits never enter the window, so window bounds
// computed from them cannot overflow.
constexpr std::int64_t kWindowPriceLimit = std::numeric_limits<std::int64_t>::max() / 4;

}  // namespace

// REQUIRES a non-empty far_levels_, which best() checks first; otherwise begin() and rbegin() have
// no element to read. Far prices can lie on either side of the window, so the two candidates must
// be compared.
bool PriceLadder::best_with_far_levels(bool in_window, std::int64_t& price) const {
  const std::int64_t far = is_bid_ ? far_levels_.rbegin()->first : far_levels_.begin()->first;
  if (!in_window) {
    price = far;
    return true;
  }
  const std::int64_t near = price_at(best_index_);
  price = is_bid_ ? std::max(near, far) : std::min(near, far);
  return true;
}

// Finds one candidate in the window and one in the far map, then returns whichever comes first.
// `price` need not be a level itself, and the outputs are left untouched when the result is false.
bool PriceLadder::next_level(std::int64_t price, std::int64_t& next_price,
                             std::int32_t& aggregate) const {
  std::size_t index = kNoIndex;
  // Also covers a window not yet created, where slots_.size() - 1 would wrap.
  if (best_index_ != kNoIndex) {
    const std::int64_t top = price_at(slots_.size() - 1);
    if (is_bid_) {
      // Above the window, its best level is already the next one. Inside, the search starts one
      // tick lower: with base 1000 and price 1005 it starts at offset 4. At or below the base, the
      // window has nothing further down.
      if (price > top) {
        index = best_index_;
      } else if (price > base_) {
        index = highest_at_or_below(static_cast<std::size_t>(price - base_ - 1));
      }
    } else {
      if (price < base_) {
        index = best_index_;
      } else if (price < top) {
        index = lowest_at_or_above(static_cast<std::size_t>(price - base_ + 1));
      }
    }
  }
  const bool in_window = index != kNoIndex;
  bool in_far = false;
  std::int64_t far_price = 0;
  std::int32_t far_aggregate = 0;
  if (!far_levels_.empty()) {
    if (is_bid_) {
      // lower_bound gives the first price at or above `price`, so the entry before it is the
      // highest one strictly below.
      auto it = far_levels_.lower_bound(price);
      if (it != far_levels_.begin()) {
        --it;
        in_far = true;
        far_price = it->first;
        far_aggregate = it->second;
      }
    } else {
      const auto it = far_levels_.upper_bound(price);
      if (it != far_levels_.end()) {
        in_far = true;
        far_price = it->first;
        far_aggregate = it->second;
      }
    }
  }
  if (in_window) {
    const std::int64_t near = price_at(index);
    if (!in_far || (is_bid_ ? near > far_price : near < far_price)) {
      next_price = near;
      aggregate = slots_[index].aggregate;
      return true;
    }
  }
  if (!in_far) return false;
  next_price = far_price;
  aggregate = far_aggregate;
  return true;
}

std::int32_t PriceLadder::far_level(std::int64_t price) const {
  const auto it = far_levels_.find(price);
  return it == far_levels_.end() ? 0 : it->second;
}

void PriceLadder::add_outside(std::int64_t price, std::int32_t delta) {
  const auto it = far_levels_.find(price);
  // A level already in the map is updated there without trying to grow the window. A sum that
  // wraps negative erases it, as a sum of 0 does.
  if (it != far_levels_.end()) {
    it->second = wrapping_add(it->second, delta);
    if (it->second <= 0) far_levels_.erase(it);
    return;
  }
  // An absent level plus a non-positive delta leaves no level.
  if (delta <= 0) return;
  // cover() may change base_, so the offset has to be computed after it returns.
  if (cover(price)) {
    add_in_window(window_offset(price), delta);
  } else {
    far_levels_.emplace(price, delta);
  }
}

void PriceLadder::reduce_far(std::int64_t price, std::int32_t amount) {
  const auto it = far_levels_.find(price);
  if (it == far_levels_.end()) return;
  it->second = wrapping_sub(it->second, amount);
  if (it->second <= 0) far_levels_.erase(it);
}

QueueLinks* PriceLadder::find_far_queue(std::int64_t price) {
  const auto it = far_queues_.find(price);
  return it == far_queues_.end() ? nullptr : &it->second;
}

QueueLinks& PriceLadder::make_queue_outside(std::int64_t price) {
  const auto it = far_queues_.find(price);
  if (it != far_queues_.end()) return it->second;
  // The price is now inside the window, so make_queue() takes its in-window branch and does not
  // come back here.
  if (cover(price)) return make_queue(price);
  return far_queues_.emplace(price, QueueLinks{kNoNode, QueueLinks::kEmptyQueue}).first->second;
}

bool PriceLadder::cover(std::int64_t price) {
  if (price < -kWindowPriceLimit || price > kWindowPriceLimit) return false;
  if (slots_.empty()) {
    // Centres the first window: a first price of 10000 gives base 10000 - 2048 = 7952.
    rebuild_window(price - static_cast<std::int64_t>(kInitialWindowSlots / 2), kInitialWindowSlots);
    return true;
  }
  const std::int64_t low = std::min(base_, price);
  const std::int64_t high = std::max(price_at(slots_.size() - 1), price);
  // Both ends lie within the price limit, so the unsigned difference is exact.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  // A price outside a window of full width always exceeds this limit, so such a window never moves
  // again.
  if (span > kMaxWindowSlots) return false;
  // Doubles until the window is at least twice the span or reaches the cap, then splits the slack
  // between both sides. With base 0, 4096 slots and price 5000, the span is 5001, the size becomes
  // 16384, the slack is 11383 and the new base is -5691.
  std::size_t size = slots_.size();
  while (size < 2 * span && size < kMaxWindowSlots) size *= 2;
  const auto slack = static_cast<std::int64_t>(size - span);
  rebuild_window(low - slack / 2, size);
  return true;
}

// REQUIRES that the new range contains the old window, as cover() ensures; otherwise the shift
// would wrap or the copy would run past the end.
void PriceLadder::rebuild_window(std::int64_t new_base, std::size_t new_size) {
  std::vector<Slot> slots(new_size);
  if (!slots_.empty()) {
    const auto shift = static_cast<std::size_t>(base_ - new_base);
    for (std::size_t i = 0; i < slots_.size(); ++i) slots[shift + i] = slots_[i];
  }
  slots_ = std::move(slots);
  window_size_ = new_size;
  // Must be set before the lines below, since price_at() and window_offset() both read it.
  base_ = new_base;
  const std::int64_t end = price_at(new_size - 1);
  // Fallback entries that the window now covers move into it.
  for (auto it = far_levels_.lower_bound(new_base); it != far_levels_.end() && it->first <= end;) {
    slots_[window_offset(it->first)].aggregate = it->second;
    it = far_levels_.erase(it);
  }
  for (auto it = far_queues_.lower_bound(new_base); it != far_queues_.end() && it->first <= end;) {
    slots_[window_offset(it->first)].queue = it->second;
    it = far_queues_.erase(it);
  }
  // Sizes are 4096 times a power of two, so the division by 64 is exact. 4096 slots need 64 words
  // and one summary word.
  words_.assign(new_size / 64, 0);
  summary_.assign((new_size / 64 + 63) / 64, 0);
  best_index_ = kNoIndex;
  // Marks are rebuilt from the aggregates because the shift need not be a multiple of 64. With
  // best_index_ cleared first, mark() finds the best level again along the way.
  for (std::size_t i = 0; i < new_size; ++i) {
    if (slots_[i].aggregate != 0) mark(i);
  }
}

// Slot 130 is bit 2 of words_[2], and that word is bit 2 of summary_[0].
void PriceLadder::mark(std::size_t index) {
  const std::size_t word = index >> 6U;
  words_[word] |= kOne << (index & 63U);
  summary_[word >> 6U] |= kOne << (word & 63U);
  if (best_index_ == kNoIndex || (is_bid_ ? index > best_index_ : index < best_index_)) {
    best_index_ = index;
  }
}

void PriceLadder::unmark(std::size_t index) {
  const std::size_t word = index >> 6U;
  words_[word] &= ~(kOne << (index & 63U));
  // The summary bit may go only when the word's last level does, or the searches would skip the
  // levels that remain.
  if (words_[word] == 0) summary_[word >> 6U] &= ~(kOne << (word & 63U));
  // The cached best moves only when it is the level being removed. Nothing better exists then, so
  // the search goes one way, and the edge checks stop index - 1 from wrapping and index + 1 from
  // leaving the window.
  if (index != best_index_) return;
  if (is_bid_) {
    best_index_ = index == 0 ? kNoIndex : highest_at_or_below(index - 1);
  } else {
    best_index_ = index + 1 >= slots_.size() ? kNoIndex : lowest_at_or_above(index + 1);
  }
}

std::size_t PriceLadder::highest_at_or_below(std::size_t index) const {
  std::size_t word = index >> 6U;
  const unsigned bit = index & 63U;
  // Keeps bits 0 to `bit`; for slot 130 the mask is binary 111. Bit 63 is handled apart because
  // shifting a 64-bit value by 64 is undefined.
  const std::uint64_t in_word =
      words_[word] & (bit == 63 ? ~std::uint64_t{0} : (kOne << (bit + 1)) - 1);
  if (in_word != 0) return (word << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(in_word));
  std::size_t group = word >> 6U;
  // Words strictly below `word` within its group, then whole groups further down.
  std::uint64_t words = summary_[group] & ((kOne << (word & 63U)) - 1);
  for (;;) {
    if (words != 0) {
      word = (group << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(words));
      // A set summary bit means this word is not zero, so countl_zero() stays below 64 and the
      // result is a marked slot.
      return (word << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(words_[word]));
    }
    if (group == 0) return kNoIndex;
    words = summary_[--group];
  }
}

std::size_t PriceLadder::lowest_at_or_above(std::size_t index) const {
  std::size_t word = index >> 6U;
  const std::uint64_t in_word = words_[word] & (~std::uint64_t{0} << (index & 63U));
  if (in_word != 0) return (word << 6U) + static_cast<std::size_t>(std::countr_zero(in_word));
  std::size_t group = word >> 6U;
  const unsigned word_bit = word & 63U;
  // Words strictly above `word` in its group; its own word was tested above. For the group's last
  // word none remain, and the shift would again be by 64.
  std::uint64_t words =
      word_bit == 63 ? 0 : summary_[group] & (~std::uint64_t{0} << (word_bit + 1));
  for (;;) {
    if (words != 0) {
      word = (group << 6U) + static_cast<std::size_t>(std::countr_zero(words));
      return (word << 6U) + static_cast<std::size_t>(std::countr_zero(words_[word]));
    }
    if (++group >= summary_.size()) return kNoIndex;
    words = summary_[group];
  }
}

}  // namespace mbo::detail
