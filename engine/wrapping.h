// Two's-complement wrapping arithmetic.
//
// The engine does not range-check level aggregates, remaining sizes or positions:
// market data is applied as received. These helpers make such sums well defined by
// computing them in the unsigned type of the same width, where overflow wraps modulo
// 2^N, and converting back (a modular conversion since C++20).

#ifndef MATCHING_ENGINE_WRAPPING_H_
#define MATCHING_ENGINE_WRAPPING_H_

#include <cstdint>
#include <type_traits>

namespace mbo {

template <typename T>
requires std::is_signed_v<T> && std::is_integral_v<T>
constexpr T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

template <typename T>
requires std::is_signed_v<T> && std::is_integral_v<T>
constexpr T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

}  // namespace mbo

#endif  // MATCHING_ENGINE_WRAPPING_H_
