// The lines of a text input, read in blocks (a line is handed out as a view into the block,
// valid until the next call). Which bytes end a line is the caller's choice: the Python
// loaders split message files as str.splitlines does and orderbook files at \n, \r\n, \r.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "byte_stream.h"
#include "format_error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mbo::decoders {

class LineReader {
 public:
  // A line longer than this is refused rather than buffered without bound.
  static constexpr std::size_t kLongestLine = 16U << 20;

  // `splitlines`: also \v, \f and \x1c-\x1e end a line, as in Python's str.splitlines.
  LineReader(std::unique_ptr<ByteSource> source, bool splitlines)
      : stream_(std::move(source)), buffer_(64 << 10), splitlines_(splitlines) {}

  // The next line without its ending; false at the end of the input.
  bool next(std::string_view& line) {
    for (;;) {
      const std::uint8_t* begin = buffer_.data() + pos_;
      const std::uint8_t* end = buffer_.data() + end_;
      const std::uint8_t* p = begin + scanned_;
      p = find_line_end(p, end);
      // A \r at the end of the block may be the first half of \r\n: read on first.
      if (p < end && !(*p == '\r' && p + 1 == end && !at_end_)) {
        line = std::string_view(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(p - begin));
        std::size_t used = static_cast<std::size_t>(p - begin) + 1;
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++used;
        pos_ += used;
        scanned_ = 0;
        return true;
      }
      scanned_ = static_cast<std::size_t>(p - begin);
      if (at_end_) {
        if (pos_ == end_) return false;
        line = std::string_view(reinterpret_cast<const char*>(begin), end_ - pos_);
        pos_ = end_;
        scanned_ = 0;
        return true;
      }
      refill();
    }
  }

 private:
  // The first byte in [p, end) that ends a line, or end. Every such byte is below 0x1f, so
  // eight bytes at a time are passed over while none of them is (a word test that may flag
  // a later byte wrongly, but never misses one); a flagged word is looked at byte by byte.
  [[nodiscard]] const std::uint8_t* find_line_end(const std::uint8_t* p,
                                                  const std::uint8_t* end) const {
#if defined(__SSE2__)
    // Sixteen bytes at a time: the bytes at most 0x1e are flagged exactly (min(x, 0x1e) ==
    // x), and the first flagged one that ends a line is found from the flags.
    const __m128i most = _mm_set1_epi8(0x1e);
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto flags = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, most), bytes)));
      for (; flags != 0; flags &= flags - 1) {
        const std::uint8_t* at = p + std::countr_zero(flags);
        if (ends_line(*at)) return at;
      }
      p += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    for (;;) {
      while (end - p >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        if (((word - kOnes * 0x1f) & ~word & kHighs) != 0) break;
        p += 8;
      }
      const std::uint8_t* const stop = end - p >= 8 ? p + 8 : end;
      for (; p < stop; ++p) {
        if (*p <= 0x1e && ends_line(*p)) return p;
      }
      if (p == end) return end;
    }
  }

  [[nodiscard]] bool ends_line(std::uint8_t c) const {
    if (c == '\n' || c == '\r') return true;
    return splitlines_ && (c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e));
  }

  void refill() {
    const std::size_t have = end_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, have);
    pos_ = 0;
    end_ = have;
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= kLongestLine) {
        throw FormatError("rows",
                          "a line longer than " + std::to_string(kLongestLine >> 20) + " MiB");
      }
      buffer_.resize(buffer_.size() * 2);
    } else if (buffer_.size() < (1U << 20) && end_ * 2 < buffer_.size()) {
      buffer_.resize(1U << 20);  // a file of more than a block: read in larger ones
    }
    const std::size_t got = stream_.read(std::span(buffer_).subspan(end_, buffer_.size() - end_));
    end_ += got;
    if (got == 0) at_end_ = true;
  }

  DecodedStream stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after pos_ known not to end a line
  bool at_end_ = false;
  bool splitlines_;
};

}  // namespace mbo::decoders
