// Turning a reader's prices (venue price units) into ticks, for whole files and for chunks.
//
// A reader converts with raw prices and follows the book's order prices (a tally, from
// which the tick is inferred) and the divisor of every price the conversion uses. With a
// tick given, the reader checks each price against it and refuses the first off the grid
// once the input ends (with the count of all). With the tick inferred, every used price is
// on the grid exactly when that divisor is a multiple of the tick; when one is not, a
// second pass over the input with that tick names the first price off the grid.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "event_chunk.h"

namespace mbo::decoders {

// The quotient of a multiple of a positive divisor, by a shift and a multiplication by the
// inverse of the divisor's odd part modulo 2^64 (a 64-bit division per row cost as much as
// converting the row). Of a value that is not a multiple, it is some other number.
class ExactQuotient {
 public:
  explicit ExactQuotient(std::int64_t divisor) {
    const auto magnitude = static_cast<std::uint64_t>(divisor);
    shift_ = static_cast<unsigned>(std::countr_zero(magnitude));
    const std::uint64_t odd = magnitude >> shift_;
    // Newton's iteration: odd * odd is 1 modulo 8, and each step doubles the bits that hold.
    inverse_ = odd;
    for (int step = 0; step < 5; ++step) inverse_ *= 2 - odd * inverse_;
  }
  [[nodiscard]] std::int64_t of(std::int64_t multiple) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(multiple >> shift_) * inverse_);
  }

 private:
  unsigned shift_ = 0;
  std::uint64_t inverse_ = 1;
};

// Prices are divided by the tick they lie on, exactly, checked by multiplying back; a price
// off the grid (refused later) is divided as it is.
inline void divide_prices(EventChunk& chunk, std::int64_t units) {
  if (units == 1) return;
  const ExactQuotient ticks(units);
  for (std::int64_t& price : chunk.price) {
    const std::int64_t quotient = ticks.of(price);
    std::int64_t back = 0;
    if (!__builtin_mul_overflow(quotient, units, &back) && back == price) {
      price = quotient;
    } else {
      price /= units;
    }
  }
}

// The prices of a reader's last conversion in ticks: a reader that writes them in ticks once
// the tick is known says so (prices_in_ticks()); the others' are divided here.
template <typename Reader>
void to_ticks(const Reader& reader, EventChunk& chunk, std::int64_t units) {
  if constexpr (requires { reader.prices_in_ticks(); }) {
    if (reader.prices_in_ticks()) return;
  }
  divide_prices(chunk, units);
}

// Reads `checker` (a reader made with the tick given) to its end; it throws the grid error.
template <typename Reader>
[[noreturn]] void refuse_off_grid(Reader& checker) {
  EventChunk scratch;
  while (checker.convert(scratch, 1 << 16)) scratch.clear();
  throw std::logic_error("a price off the tick grid was not found again");
}

// The tick of `reader` once it has converted what it has so far.
template <typename Reader, typename MakeChecker>
std::int64_t settle_tick(Reader& reader, MakeChecker&& make_checker) {
  if (reader.tick_units() != 0) return reader.tick_units();
  const std::int64_t units = reader.inferred_tick();
  if (reader.used_divisor() % static_cast<std::uint64_t>(units) != 0) {
    auto checker = make_checker(units);
    refuse_off_grid(*checker);
  }
  reader.set_tick_units(units);
  return units;
}

// Every row of the input in one chunk, prices in ticks. The columns' fresh pages are faulted
// in by a second thread ahead of the conversion (page_faulter.h).
template <typename Reader, typename MakeChecker>
EventChunk read_all(Reader& reader, MakeChecker&& make_checker) {
  PageFaulter faulter;  // declared first: it outlives the chunk on every path
  EventChunk all;
  all.fault_ahead_with(&faulter);
  while (reader.convert(all, SIZE_MAX)) {
  }
  all.fault_ahead_with(nullptr);
  to_ticks(reader, all, settle_tick(reader, make_checker));
  return all;
}

// The next chunk of rows, prices in ticks; false once the input is exhausted. An inferred
// tick comes from the first chunk, and later prices are checked against it.
template <typename Reader, typename MakeChecker>
bool next_chunk(Reader& reader, EventChunk& out, std::size_t rows, MakeChecker&& make_checker) {
  out.clear();
  const bool more = reader.convert(out, rows);
  to_ticks(reader, out, settle_tick(reader, make_checker));
  return more || out.rows() != 0;
}

}  // namespace mbo::decoders
