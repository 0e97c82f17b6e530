// Prices on a tick grid: the largest tick dividing a set of prices, and prices in price units
// written as decimal currency text for error messages ("100.3", "0.25", "200").
#pragma once

#include <cstdint>
#include <string>

#include "format_error.h"

namespace mbo::decoders {

// |value| without overflow for the most negative value.
inline std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
}

inline std::uint64_t gcd_of(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Greatest common divisor of the magnitudes fed so far (0 while all were 0 or none came).
class GridDivisor {
 public:
  void add(std::int64_t price) {
    // Prices repeat (the same few levels): most calls end at the first test, and a division
    // is only paid for a new price, Euclid's steps only when the divisor shrinks.
    if (price == last_ || divisor_ == 1) return;
    last_ = price;
    const std::uint64_t m = magnitude(price);
    if (divisor_ == 0 || m % divisor_ != 0) divisor_ = gcd_of(divisor_, m);
  }
  [[nodiscard]] std::uint64_t value() const { return divisor_; }

 private:
  std::uint64_t divisor_ = 0;
  std::int64_t last_ = 0;  // 0 leaves the divisor as it is, like the last price seen
};

// `units` price units (units_per_price of them make one currency unit) as decimal text.
inline std::string decimal_text(std::int64_t units, std::int64_t units_per_price) {
  const std::uint64_t whole_units = magnitude(units);
  const auto per = static_cast<std::uint64_t>(units_per_price);
  std::string text = units < 0 ? "-" : "";
  text += std::to_string(whole_units / per);
  std::uint64_t fraction = whole_units % per;
  if (fraction != 0) {
    std::string digits;
    for (std::uint64_t scale = per / 10; scale > 0; scale /= 10) {
      digits += static_cast<char>('0' + (fraction / scale) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Below 1e-6 Python's Decimal writes an exponent ("1E-9", "2.5E-8"); the Python loaders'
    // messages do, so these do too.
    const std::size_t zeros = digits.find_first_not_of('0');
    if (whole_units < per && zeros >= 6) {
      std::string tiny = units < 0 ? "-" : "";
      tiny.push_back(digits[zeros]);
      if (digits.size() > zeros + 1) tiny.append(".").append(digits, zeros + 1);
      return tiny.append("E-").append(std::to_string(zeros + 1));
    }
    text += "." + digits;
  }
  return text;
}

// The prices found off a given tick: how many, and the first (its record, row or message).
struct OffGridPrices {
  std::int64_t count = 0;
  std::int64_t first_at = -1;
  std::int64_t first_price = 0;

  void add(std::int64_t at, std::int64_t price) {
    if (count++ == 0) {
      first_at = at;
      first_price = price;
    }
  }
  // The error naming the first ("<word> <first_at>") and the count.
  [[noreturn]] void refuse(const char* word, std::int64_t tick, std::int64_t units_per_price,
                           int file = 0) const {
    throw FormatError(std::string(word) + " " + std::to_string(first_at),
                      "price " + decimal_text(first_price, units_per_price) +
                          " is not a multiple of the tick size " +
                          decimal_text(tick, units_per_price) + " (" + std::to_string(count) +
                          " price(s) off the grid in all)",
                      file);
  }
};

}  // namespace mbo::decoders
