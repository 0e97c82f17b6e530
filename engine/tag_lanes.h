// lanes_equal(): which of eight 32-bit words equal a value, as a bit mask. The hash
// tables of the engine (order_index.h) and of the venue model (venue/order_slots.h)
// keep their hash tags in buckets of eight and compare a bucket's tags at once, so that
// a lookup takes no branch on where in its bucket an id stands.

#ifndef MATCHING_ENGINE_TAG_LANES_H_
#define MATCHING_ENGINE_TAG_LANES_H_

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mbo::detail {

inline constexpr std::size_t kTagLanes = 8;
using TagLanes = std::array<std::uint32_t, kTagLanes>;

/// Bit k set: lane k of `lanes` equals `value`.
/// REQUIRES: `lanes` is 16-byte aligned (a bucket member of a 64-byte aligned bucket).
inline unsigned lanes_equal(const TagLanes& lanes, std::uint32_t value) {
#if defined(__SSE2__)
  // __m128i may alias any type: the loads read the words as they are.
  const auto* quads = reinterpret_cast<const __m128i*>(lanes.data());
  const __m128i key = _mm_set1_epi32(static_cast<int>(value));
  const auto equal = [key](__m128i four) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, key))));
  };
  return equal(_mm_load_si128(quads)) | (equal(_mm_load_si128(quads + 1)) << 4U);
#else
  unsigned bits = 0;
  for (std::size_t k = 0; k < kTagLanes; ++k) {
    bits |= static_cast<unsigned>(lanes[k] == value) << k;
  }
  return bits;
#endif
}

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_TAG_LANES_H_
