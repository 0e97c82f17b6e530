// How often each distinct price occurs among the book's order prices, and the tick they lie
// on: the largest tick on whose grid all but at most one in kOutlierShare prices lie, so that
// a corrupt price or two cannot rescale a whole file (the readers then refuse those few by
// record). The Python loaders infer the tick by the same rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "tick_grid.h"

namespace mbo::decoders {

class PriceTally {
 public:
  // Prices off the inferred grid that inference passes over: at most one in this many.
  static constexpr std::int64_t kOutlierShare = 1000;
  // The most frequent distinct prices whose pairwise divisors are the candidate ticks.
  static constexpr std::size_t kCandidatePrices = 16;

  PriceTally() { grow(256); }

  // Counts `price` `times` more times.
  void add(std::int64_t price, std::int64_t times = 1) {
    // Prices repeat in runs (the same few levels): a run is counted before its first lookup.
    if (run_ != 0 && price == run_price_) {
      run_ += times;
      return;
    }
    flush();
    run_price_ = price;
    run_ = times;
  }

  [[nodiscard]] std::int64_t total() const { return total_ + run_; }

  // The greatest common divisor of the prices counted (0 while none but 0 is).
  [[nodiscard]] std::uint64_t divisor() const {
    std::uint64_t every = run_ != 0 ? magnitude(run_price_) : 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0) every = gcd_of(every, magnitude(keys_[i]));
    }
    return every;
  }

  // The tick in price units (1 when there are no prices or all are 0).
  [[nodiscard]] std::int64_t inferred_tick() {
    flush();
    std::vector<std::pair<std::int64_t, std::int64_t>> counted;  // (price, count) by price
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0) counted.emplace_back(keys_[i], counts_[i]);
    }
    if (counted.empty()) return 1;
    std::sort(counted.begin(), counted.end());
    std::uint64_t every = 0;
    for (const auto& [price, count] : counted) every = gcd_of(every, magnitude(price));
    if (every == 0 || every > kInt64Max) every = 1;
    const std::int64_t allowed = total_ / kOutlierShare;
    if (allowed == 0 || counted.size() < 2) return static_cast<std::int64_t>(every);

    // By count, most frequent first; among equal counts the higher price first.
    std::vector<std::size_t> order(counted.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&counted](std::size_t a, std::size_t b) {
      return counted[a].second > counted[b].second ||
             (counted[a].second == counted[b].second && a > b);
    });
    order.resize(std::min(order.size(), kCandidatePrices));
    std::set<std::uint64_t> candidates;
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        const std::uint64_t c =
            gcd_of(magnitude(counted[order[i]].first), magnitude(counted[order[j]].first));
        if (c > every && c <= kInt64Max) candidates.insert(c);
      }
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      std::int64_t off = 0;
      for (const auto& [price, count] : counted) {
        if (magnitude(price) % *it != 0) off += count;
      }
      if (off <= allowed) return static_cast<std::int64_t>(*it);
    }
    return static_cast<std::int64_t>(every);
  }

 private:
  static constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

  // Adds the current run to the table (open addressing; a count of 0 marks an empty slot).
  void flush() {
    if (run_ == 0) return;
    if ((used_ + 1) * 2 > keys_.size()) grow(keys_.size() * 2);
    std::size_t i = slot_of(run_price_);
    if (counts_[i] == 0) {
      keys_[i] = run_price_;
      ++used_;
    }
    counts_[i] += run_;
    total_ += run_;
    run_ = 0;
  }

  [[nodiscard]] std::size_t slot_of(std::int64_t price) const {
    const auto hash = static_cast<std::uint64_t>(price) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask_) {
      if (counts_[i] == 0 || keys_[i] == price) return i;
    }
  }

  void grow(std::size_t capacity) {
    std::vector<std::int64_t> old_keys(capacity);
    std::vector<std::int64_t> old_counts(capacity);
    old_keys.swap(keys_);
    old_counts.swap(counts_);
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_counts[i] != 0) {
        const std::size_t j = slot_of(old_keys[i]);
        keys_[j] = old_keys[i];
        counts_[j] = old_counts[i];
      }
    }
  }

  std::vector<std::int64_t> keys_;
  std::vector<std::int64_t> counts_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t used_ = 0;
  std::int64_t total_ = 0;  // prices in the table, the current run not included
  std::int64_t run_price_ = 0;
  std::int64_t run_ = 0;
};

}  // namespace mbo::decoders
