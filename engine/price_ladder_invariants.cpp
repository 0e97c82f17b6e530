// PriceLadder::check_invariants(): the window's derived structures (level bitmap,
// summary, best level) recomputed and compared, and the fallback maps' bounds.

#include <bit>
#include <stdexcept>
#include <string>

#include "price_ladder.h"

namespace mbo::detail {

// Never returns, so each check below may rely on the ones before it having passed. The message
// starts with the side, as in "bid ladder: ...".
void PriceLadder::fail(const std::string& what) const {
  throw std::logic_error(std::string(is_bid_ ? "bid" : "ask") + " ladder: " + what);
}

// Sizes are checked first because the later loops index slots and words from them without further
// bounds tests. With whole_window false, only words marked in the summary are visited, so a
// non-zero slot whose bit is clear, or a non-zero word whose summary bit is clear, goes unnoticed
// unless it upsets a later check.
void PriceLadder::check_invariants(bool whole_window) const {
  const std::size_t size = slots_.size();
  // Zero slots is legal and means there is no window; has_single_bit(0) is false, hence the
  // separate test.
  if (size != 0 &&
      (!std::has_single_bit(size) || size < kInitialWindowSlots || size > kMaxWindowSlots)) {
    fail("window of " + std::to_string(size) + " slots");
  }
  // One bit per slot, then one bit per word, rounded up: 4096 slots need 64 words and (64 + 63) /
  // 64 = 1 group.
  if (words_.size() != size / 64 || summary_.size() != (size / 64 + 63) / 64) {
    fail("bitmap of " + std::to_string(words_.size()) + " words and " +
         std::to_string(summary_.size()) + " groups for " + std::to_string(size) + " slots");
  }
  if (whole_window) {
    // Word by word: the bits the slots call for against the bits kept.
    for (std::size_t word = 0; word < words_.size(); ++word) {
      std::uint64_t expected = 0;
      for (std::size_t bit = 0; bit < 64; ++bit) {
        const Slot& slot = slots_[(word << 6U) + bit];
        if (slot.aggregate < 0) {
          fail("slot " + std::to_string((word << 6U) + bit) + " holds " +
               std::to_string(slot.aggregate));
        }
        expected |= static_cast<std::uint64_t>(slot.aggregate != 0) << bit;
        // A queue without a head may carry only two tails, kNoNode or kEmptyQueue.
        if (slot.queue.head == kNoNode && slot.queue.tail != kNoNode &&
            slot.queue.tail != QueueLinks::kEmptyQueue) {
          fail("queue at slot " + std::to_string((word << 6U) + bit) + " has a tail but no head");
        }
      }
      if (expected != words_[word]) {
        // The XOR is non-zero here, so its lowest set bit names the first slot that disagrees: in
        // word 3, a difference of 0b0100 gives slot 192 + 2 = 194.
        const std::size_t i =
            (word << 6U) + static_cast<std::size_t>(std::countr_zero(expected ^ words_[word]));
        fail("slot " + std::to_string(i) + " holds " + std::to_string(slots_[i].aggregate) +
             " but its bit is " + ((words_[word] >> (i & 63U)) & 1U ? "set" : "clear"));
      }
    }
  }
  // The summary against the words, group by group (bits past the last word stay
  // clear); then the marked slots and the best level, reached through the summary.
  for (std::size_t group = 0; whole_window && group < summary_.size(); ++group) {
    std::uint64_t expected = 0;
    for (std::size_t bit = 0; bit < 64 && (group << 6U) + bit < words_.size(); ++bit) {
      expected |= static_cast<std::uint64_t>(words_[(group << 6U) + bit] != 0) << bit;
    }
    if (expected != summary_[group]) {
      const std::size_t word =
          (group << 6U) + static_cast<std::size_t>(std::countr_zero(expected ^ summary_[group]));
      fail("summary bit of word " + std::to_string(word) + " disagrees with the word");
    }
  }
  std::size_t best = kNoIndex;
  for (std::size_t group = 0; group < summary_.size(); ++group) {
    // Each step clears the lowest set bit: 0b1100, then 0b1000, then 0.
    for (std::uint64_t words = summary_[group]; words != 0; words &= words - 1) {
      const std::size_t word = (group << 6U) + static_cast<std::size_t>(std::countr_zero(words));
      // The range test must come first, as it guards the read of words_[word].
      if (word >= words_.size() || words_[word] == 0) {
        fail("summary bit of word " + std::to_string(word) + " set for no level");
      }
      for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
        const std::size_t i = (word << 6U) + static_cast<std::size_t>(std::countr_zero(bits));
        if (slots_[i].aggregate <= 0) {
          fail("slot " + std::to_string(i) + " holds " + std::to_string(slots_[i].aggregate) +
               " but its bit is set");
        }
        // Ascending order: the first marked slot is the lowest, the last the highest.
        if (best == kNoIndex || is_bid_) best = i;
      }
    }
  }
  // Without any marked slot both must be kNoIndex.
  if (best != best_index_) {
    fail("best slot cached as " + std::to_string(best_index_) + ", found " + std::to_string(best));
  }
  // With no window size is 0, so every price counts as outside.
  const auto outside = [&](std::int64_t price) { return window_offset(price) >= size; };
  for (const auto& [price, aggregate] : far_levels_) {
    if (!outside(price)) fail("fallback level " + std::to_string(price) + " inside the window");
    if (aggregate <= 0) {
      fail("fallback level " + std::to_string(price) + " holds " + std::to_string(aggregate));
    }
  }
  // An empty queue may stay here as long as it is present.
  for (const auto& [price, queue] : far_queues_) {
    if (!outside(price)) fail("fallback queue " + std::to_string(price) + " inside the window");
    if (!queue.present()) fail("fallback queue " + std::to_string(price) + " is absent");
  }
}

}  // namespace mbo::detail
