// BookSide: window growth, the level bitmap and the fallback map.

#include "book_side.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace mbo::venue {
namespace {

// Keeps a book side's price levels in a flat window of ticks, with a map for the prices the window
// cannot take. Adding a level goes through make_level, which may have cover enlarge the window and
// rebuild_window move the levels over, while erase takes one out. The bitmap words, their summary
// and best_index_ change together in mark and unmark, and the two search functions read them to
// find the next level. The level count and bitmap must be updated before refresh_best runs, as it
// derives the cached best price from them.
constexpr std::uint64_t kOne = 1;

// Prices this far from the int64 limits never enter the window, so window bounds
// computed from them cannot overflow.
constexpr std::int64_t kWindowPriceLimit = std::numeric_limits<std::int64_t>::max() / 4;

}  // namespace

void BookSide::refresh_best() {
  if (levels_ == 0) {
    best_key_ = empty_key();
  } else if (far_.empty()) {
    // With the map empty and a level present, the window must hold one, so best_index_ is valid
    // here.
    best_key_ = price_at(best_index_);
  } else {
    best_key_ = is_bid_ ? far_.rbegin()->first : far_.begin()->first;
    if (best_index_ != kNoIndex && better(price_at(best_index_), best_key_)) {
      best_key_ = price_at(best_index_);
    }
  }
}

PublicLevel& BookSide::make_level(std::int64_t price) {
  if (window_offset(price) >= window_ticks_) {
    // A level already in the map is returned before any attempt to grow the window.
    const auto it = far_.find(price);
    if (it != far_.end()) return it->second;
    if (!cover(price)) {
      ++levels_;
      PublicLevel& level = far_.emplace(price, PublicLevel{}).first->second;
      refresh_best();
      return level;
    }
  }
  const auto offset = static_cast<std::size_t>(window_offset(price));
  // A marked slot may still have an empty queue; it is then returned as it stands and not counted
  // again.
  if (!marked(offset)) {
    slots_[offset] = PublicLevel{};
    mark(offset);
    ++levels_;
    refresh_best();
  }
  return slots_[offset];
}

void BookSide::erase(std::int64_t price) {
  const std::uint64_t offset = window_offset(price);
  if (offset < window_ticks_) {
    // Erasing an absent price changes nothing, so levels_ cannot drop below the true count.
    if (!marked(offset)) return;
    slots_[offset] = PublicLevel{};
    unmark(offset);
    --levels_;
  } else if (far_.erase(price) != 0) {
    --levels_;
  } else {
    return;
  }
  refresh_best();
}

void BookSide::clear() {
  slots_.clear();
  window_ticks_ = 0;
  words_.clear();
  summary_.clear();
  far_.clear();
  best_index_ = kNoIndex;
  base_ = 0;
  levels_ = 0;
  refresh_best();
}

bool BookSide::cover(std::int64_t price) {
  if (price < -kWindowPriceLimit || price > kWindowPriceLimit) return false;
  if (slots_.empty()) {
    // The first price lands mid-window: 10000 gives a base of 7952 and covers 7952 to 12047.
    rebuild_window(price - static_cast<std::int64_t>(kInitialWindowTicks / 2), kInitialWindowTicks);
    return true;
  }
  const std::int64_t low = std::min(base_, price);
  const std::int64_t high = std::max(price_at(slots_.size() - 1), price);
  // Both ends lie within the price limit, so the unsigned difference is exact.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  if (span > kMaxWindowTicks) return false;
  std::size_t size = slots_.size();
  while (size < 2 * span && size < kMaxWindowTicks) size *= 2;
  // Spare ticks are split between both ends. With base 7952 and 4096 slots, price 13000 gives span
  // 5049, size 16384, slack 11335 and new base 2285.
  const auto slack = static_cast<std::int64_t>(size - span);
  rebuild_window(low - slack / 2, size);
  return true;
}

void BookSide::rebuild_window(std::int64_t new_base, std::size_t new_size) {
  std::vector<PublicLevel> slots(new_size);
  std::vector<bool> present(new_size, false);
  if (!slots_.empty()) {
    // Never negative, because cover only passes a base at or below the old one. The old bitmap
    // must be read here, before words_ is reassigned.
    const auto shift = static_cast<std::size_t>(base_ - new_base);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!marked(i)) continue;
      slots[shift + i] = slots_[i];
      present[shift + i] = true;
    }
  }
  const std::int64_t end = new_base + static_cast<std::int64_t>(new_size) - 1;
  // Fallback levels that the window now covers move into it.
  for (auto it = far_.lower_bound(new_base); it != far_.end() && it->first <= end;) {
    const auto offset = static_cast<std::size_t>(it->first - new_base);
    slots[offset] = it->second;
    present[offset] = true;
    it = far_.erase(it);
  }
  slots_ = std::move(slots);
  window_ticks_ = new_size;
  base_ = new_base;
  // Sizes start at 4096 and double, so they divide evenly by 64.
  words_.assign(new_size / 64, 0);
  summary_.assign((new_size / 64 + 63) / 64, 0);
  best_index_ = kNoIndex;
  for (std::size_t i = 0; i < new_size; ++i) {
    if (present[i]) mark(i);
  }
}

void BookSide::mark(std::size_t index) {
  const std::size_t word = index >> 6U;
  words_[word] |= kOne << (index & 63U);
  summary_[word >> 6U] |= kOne << (word & 63U);
  if (best_index_ == kNoIndex || (is_bid_ ? index > best_index_ : index < best_index_)) {
    best_index_ = index;
  }
}

void BookSide::unmark(std::size_t index) {
  const std::size_t word = index >> 6U;
  words_[word] &= ~(kOne << (index & 63U));
  // A summary bit may stay set only while its word is nonzero, since the searches count zeros in
  // that word without checking it.
  if (words_[word] == 0) summary_[word >> 6U] &= ~(kOne << (word & 63U));
  // Every other window level lies behind the best one, so a search in one direction finds the
  // successor.
  if (index == best_index_) best_index_ = behind(index);
}

// For index 200, word 3 is checked up to bit 8, then the summary gives the nearest lower nonzero
// word; if that is word 1 with top bit 5, the result is 69.
std::size_t BookSide::highest_at_or_below(std::size_t index) const {
  std::size_t word = index >> 6U;
  const unsigned bit = index & 63U;
  const std::uint64_t in_word =
      words_[word] & (bit == 63 ? ~std::uint64_t{0} : (kOne << (bit + 1)) - 1);
  if (in_word != 0) return (word << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(in_word));
  std::size_t group = word >> 6U;
  // Words strictly below `word` within its group, then whole groups further down.
  std::uint64_t words = summary_[group] & ((kOne << (word & 63U)) - 1);
  for (;;) {
    if (words != 0) {
      word = (group << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(words));
      return (word << 6U) + 63 - static_cast<std::size_t>(std::countl_zero(words_[word]));
    }
    if (group == 0) return kNoIndex;
    words = summary_[--group];
  }
}

std::size_t BookSide::lowest_at_or_above(std::size_t index) const {
  std::size_t word = index >> 6U;
  const std::uint64_t in_word = words_[word] & (~std::uint64_t{0} << (index & 63U));
  if (in_word != 0) return (word << 6U) + static_cast<std::size_t>(std::countr_zero(in_word));
  std::size_t group = word >> 6U;
  // At bit 63 the shift below would be by 64, which is undefined, and no later word remains in the
  // group anyway.
  const unsigned word_bit = word & 63U;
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

}  // namespace mbo::venue
