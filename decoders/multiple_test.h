// Divisibility of 32-bit values by a divisor fixed in advance, by one multiplication and one
// comparison instead of a division (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019): with c = ceil(2^64 / d), n is a multiple of d exactly when
// n * c mod 2^64 < c, for every n and d below 2^32. The ITCH reader checks every price it
// emits against the tick and the divisor of the prices so far; a division per row cost more
// than the rest of the row.
#pragma once

#include <cstdint>
#include <limits>

#include "tick_grid.h"

namespace mbo::decoders {

class MultipleOf {
 public:
  // `divisor` 0, like any divisor of 2^32 or more, has no multiple below 2^32 but 0.
  explicit MultipleOf(std::uint64_t divisor) {
    if (divisor == 0 || divisor > std::numeric_limits<std::uint32_t>::max()) {
      factor_ = 1;  // n * 1 <= 0: n is 0
      return;
    }
    // ceil(2^64 / d), which wraps to 0 for d = 1: then every n passes (n * 0 <= 2^64 - 1).
    factor_ = std::numeric_limits<std::uint64_t>::max() / divisor + 1;
  }

  [[nodiscard]] bool holds(std::uint32_t value) const { return value * factor_ <= factor_ - 1; }

 private:
  std::uint64_t factor_ = 0;
};

// GridDivisor for 32-bit prices: the greatest common divisor of those fed so far (0 while
// all were 0 or none came), where a price on the current divisor's grid costs one
// multiplication.
class PriceDivisor {
 public:
  void add(std::uint32_t price) {
    if (!on_grid_.holds(price)) shrink(price);
  }
  [[nodiscard]] std::uint64_t value() const { return divisor_; }

 private:
  [[gnu::noinline]] void shrink(std::uint32_t price) {
    divisor_ = gcd_of(divisor_, price);
    on_grid_ = MultipleOf(divisor_);
  }

  std::uint64_t divisor_ = 0;
  MultipleOf on_grid_{0};
};

}  // namespace mbo::decoders
