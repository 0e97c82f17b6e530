// Reading a run of ASCII decimal digits, eight at a time where eight bytes are there, for
// the text formats' integer and fixed-point fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mbo::decoders {

// Reads the digits from `p` on, stopping at the first other byte or at `end`; `value` is
// their number modulo 2^64 and the result how many there were. Callers bound the count
// (18 digits always fit an int64) and go their careful way beyond it.
inline std::size_t read_digits(const char*& p, const char* end, std::uint64_t& value) {
  constexpr std::uint64_t kZeros = 0x3030303030303030U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  std::size_t count = 0;
  value = 0;
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);  // the first byte is the lowest (little-endian)
    // The high bit of a byte below '0' (borrow) or above '9' (carry past 0x7f) is set; the
    // borrows and carries only disturb the bytes after the first such one.
    const std::uint64_t others = ((word + 0x4646464646464646U) | (word - kZeros)) & kHighs;
    const auto digits = static_cast<std::size_t>(std::countr_zero(others)) / 8;
    if (digits != 0) {
      // The digits moved to the top bytes (zeros in front), then joined pairwise: 8 digits
      // into 4 two-digit, 2 four-digit and one eight-digit number.
      std::uint64_t d = (word - kZeros) << (8 * (8 - digits));
      d = (d * 10) + (d >> 8);
      d = (((d & 0x000000FF000000FFU) * (100 + (1000000ULL << 32))) +
           (((d >> 16) & 0x000000FF000000FFU) * (1 + (10000ULL << 32)))) >>
          32;
      static constexpr std::uint64_t kPower[] = {1,       10,        100,        1'000,      10'000,
                                                 100'000, 1'000'000, 10'000'000, 100'000'000};
      value = value * kPower[digits] + d;
      count += digits;
      p += digits;
    }
    if (digits != 8) return count;
  }
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++count) {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return count;
}

}  // namespace mbo::decoders
