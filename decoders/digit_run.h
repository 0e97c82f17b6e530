// Reading a run of ASCII decimal digits, eight at a time where eight bytes are there, for
// the text formats' integer and fixed-point fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mbo::decoders {

// How many of the eight bytes of `word` (the first byte the lowest, as loaded on a
// little-endian machine) are ASCII digits before the first other byte (8: all are).
inline std::size_t leading_digits(std::uint64_t word) {
  constexpr std::uint64_t kZeros = 0x3030303030303030U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  // The high bit of a byte below '0' (borrow) or above '9' (carry past 0x7f) is set; the
  // borrows and carries only disturb the bytes after the first such one.
  const std::uint64_t others = ((word + 0x4646464646464646U) | (word - kZeros)) & kHighs;
  return static_cast<std::size_t>(std::countr_zero(others)) / 8;
}

// The number written by the digits in the top bytes of `digits` (as byte values 0 to 9;
// the bytes below them 0): joined pairwise, 8 digits into 4 two-digit, 2 four-digit and
// one eight-digit number.
inline std::uint64_t joined_digits(std::uint64_t digits) {
  const std::uint64_t d = (digits * 10) + (digits >> 8);
  return (((d & 0x000000FF000000FFU) * (100 + (1000000ULL << 32))) +
          (((d >> 16) & 0x000000FF000000FFU) * (1 + (10000ULL << 32)))) >>
         32;
}

// The number the first `digits` bytes of `word` (1 to 8, all digits) write.
inline std::uint64_t digits_value(std::uint64_t word, std::size_t digits) {
  constexpr std::uint64_t kZeros = 0x3030303030303030U;
  return joined_digits((word - kZeros) << (8 * (8 - digits)));
}

// The number the last `digits` bytes of `word` (1 to 8, all digits) write; the bytes before
// them may be anything.
inline std::uint64_t last_digits_value(std::uint64_t word, std::size_t digits) {
  constexpr std::uint64_t kZeros = 0x3030303030303030U;
  const std::uint64_t kept = ~std::uint64_t{0} << (8 * (8 - digits));
  return joined_digits((word & kept) - (kZeros & kept));  // no borrow: each kept byte is >= '0'
}

// Reads the digits from `p` on, stopping at the first other byte or at `end`; `value` is
// their number modulo 2^64 and the result how many there were. Callers bound the count
// (18 digits always fit an int64) and go their careful way beyond it.
inline std::size_t read_digits(const char*& p, const char* end, std::uint64_t& value) {
  std::size_t count = 0;
  value = 0;
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    const std::size_t digits = leading_digits(word);
    if (digits != 0) {
      static constexpr std::uint64_t kPower[] = {1,       10,        100,        1'000,      10'000,
                                                 100'000, 1'000'000, 10'000'000, 100'000'000};
      value = value * kPower[digits] + digits_value(word, digits);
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
