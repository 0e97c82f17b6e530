// The decoders' building blocks where a fault would hide from the Python comparisons: the
// order table under heavy churn, the bound on decompression, decimal price text, line
// endings split across the blocks a text file is read in, divisibility and division by
// multiplication, and columns written in bulk.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "digit_run.h"
#include "event_chunk.h"
#include "format_error.h"
#include "line_reader.h"
#include "multiple_test.h"
#include "order_table.h"
#include "page_faulter.h"
#include "tick_grid.h"
#include "tick_resolution.h"

namespace mbo::decoders {
namespace {

TEST(OrderTable, AgreesWithAStandardMapUnderChurn) {
  OrderTable<std::int64_t> table;
  std::unordered_map<std::uint64_t, std::int64_t> expected;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200'000; ++step) {
    const std::uint64_t key = rng() % 5'000;  // few keys: long probe runs, many deletions
    if (rng() % 3 == 0) {
      table.erase(key);
      expected.erase(key);
    } else {
      const auto value = static_cast<std::int64_t>(rng() % 1000);
      EXPECT_EQ(table.assign(key, value), expected.count(key) == 1);
      expected[key] = value;
    }
  }
  ASSERT_EQ(table.size(), expected.size());
  for (std::uint64_t key = 0; key < 5'000; ++key) {
    const std::int64_t* found = table.find(key);
    ASSERT_EQ(found != nullptr, expected.count(key) == 1) << key;
    if (found != nullptr) {
      EXPECT_EQ(*found, expected[key]);
    }
  }
  EXPECT_EQ(table.find(OrderTable<std::int64_t>::kEmpty), nullptr);
}

// The calls by slot index, as the ITCH reader makes them: a lookup then a change or an erase,
// and an insert that finds an old value.
TEST(OrderTable, IndexedCallsAgreeWithAStandardMapUnderChurn) {
  OrderTable<std::int64_t> table(16);  // grown many times on the way
  std::unordered_map<std::uint64_t, std::int64_t> expected;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 200'000; ++step) {
    const std::uint64_t key = rng() % 5'000;
    const std::size_t at = table.index_of(key);
    ASSERT_EQ(at != OrderTable<std::int64_t>::kNone, expected.count(key) == 1) << key;
    switch (rng() % 3) {
      case 0:
        if (at != OrderTable<std::int64_t>::kNone) {
          table.erase_at(at);
          expected.erase(key);
        }
        break;
      case 1:
        if (at != OrderTable<std::int64_t>::kNone) {
          EXPECT_EQ(table.value_at(at), expected[key]);
          table.value_at(at) += 1;
          expected[key] += 1;
        }
        break;
      default: {
        const auto [value, existed] = table.find_or_add(key);
        ASSERT_EQ(existed, expected.count(key) == 1);
        EXPECT_EQ(*value, existed ? expected[key] : 0);
        *value = static_cast<std::int64_t>(rng() % 1000);
        expected[key] = *value;
      }
    }
  }
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [key, value] : expected) EXPECT_EQ(*table.find(key), value);
  EXPECT_EQ(table.index_of(OrderTable<std::int64_t>::kEmpty), OrderTable<std::int64_t>::kNone);
}

// Divisors and values around every power of two, the 32-bit ends and the largest multiples.
TEST(MultipleOf, AgreesWithTheRemainderAroundEveryPowerOfTwo) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint64_t> divisors = {
      0, 3, 5, 7, 10, 25, 100, 10'000, 1'000'000'007, std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::uint64_t> values = {0, 3, 100, 10'000, 1'000'000'007};
  for (int k = 0; k <= 33; ++k) {
    const std::uint64_t power = std::uint64_t{1} << k;
    for (const std::uint64_t near : {power - 1, power, power + 1}) {
      divisors.push_back(near);
      if (near <= kMax32) values.push_back(near);
    }
  }
  for (const std::uint64_t d : divisors) {
    std::vector<std::uint64_t> tried = values;
    if (d != 0 && d <= kMax32) {
      for (const std::uint64_t q : {std::uint64_t{1}, std::uint64_t{2}, kMax32 / d}) {
        for (const std::uint64_t v : {q * d - 1, q * d, q * d + 1}) {
          if (v <= kMax32) tried.push_back(v);
        }
      }
    }
    const MultipleOf test(d);
    for (const std::uint64_t v : tried) {
      const bool multiple = d == 0 ? v == 0 : v % d == 0;
      EXPECT_EQ(test.holds(static_cast<std::uint32_t>(v)), multiple) << v << " of " << d;
    }
  }
}

TEST(PriceDivisor, KeepsTheDivisorGridDivisorKeeps) {
  std::mt19937_64 rng(5);
  for (const std::uint64_t grid : {1ULL, 2ULL, 100ULL, 4096ULL, 1'000'003ULL, 1ULL << 31U}) {
    PriceDivisor fast;
    GridDivisor plain;
    for (int i = 0; i < 2'000; ++i) {
      std::uint64_t price = (rng() % (0xFFFF'FFFFULL / grid + 1)) * grid;
      if (rng() % 50 == 0) price = 0;
      if (rng() % 400 == 0) price = rng() % 0xFFFF'FFFFULL;  // a stray shrinks the divisor
      fast.add(static_cast<std::uint32_t>(price));
      plain.add(static_cast<std::int64_t>(price));
      ASSERT_EQ(fast.value(), plain.value()) << grid << " after " << price;
    }
  }
  EXPECT_EQ(PriceDivisor().value(), 0U);
}

// Prices in ticks as the division gives them, for ticks odd, even and powers of 2: multiples
// of the tick of either sign up to the ends of the range, and prices off the grid.
TEST(DividePrices, AgreesWithTheDivision) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int64_t> ticks = {1, 2, 3, 100, 4096, 10'000, 1'000'000'007, kMax};
  for (const std::int64_t tick : ticks) {
    EventChunk chunk;
    std::vector<std::int64_t> prices = {0, 1, -1, kMax, kMin, kMin + 1};
    for (const std::int64_t q : std::vector<std::int64_t>{1, 7, 12'345, kMax / tick, kMin / tick}) {
      for (const std::int64_t delta : {-1, 0, 1}) {
        for (const std::int64_t sign : {1, -1}) {
          std::int64_t price = 0;
          if (!__builtin_mul_overflow(q, sign * tick, &price) &&
              !__builtin_add_overflow(price, delta, &price)) {
            prices.push_back(price);
          }
        }
      }
    }
    for (const std::int64_t price : prices) chunk.push(0, 'A', 'B', price, 1, 0, 0);
    divide_prices(chunk, tick);
    for (std::size_t i = 0; i < prices.size(); ++i) {
      EXPECT_EQ(chunk.price[i], prices[i] / tick) << prices[i] << " by " << tick;
    }
  }
}

// Written in bulk past its size, a column keeps every value through its growth, also once it
// is large enough to be marked for huge pages and is remapped by realloc.
TEST(Column, KeepsWhatWasWrittenInBulkThroughItsGrowth) {
  Column<std::int64_t> column;
  std::size_t size = 0;
  for (std::size_t step = 1000; size < (std::size_t{80} << 20) / sizeof(std::int64_t);
       step = step * 3 / 2) {
    column.room(step);
    for (std::size_t i = 0; i < step; ++i) {
      column.data()[size + i] = static_cast<std::int64_t>((size + i) * 7);
    }
    size += step;
    column.extend(step);
  }
  ASSERT_EQ(column.size(), size);
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ(column[i], static_cast<std::int64_t>(i * 7)) << i;
  }
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(plain.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 19));
  return out;
}

std::uint64_t drain_all(DecodedStream& stream) {
  std::vector<std::uint8_t> block(1 << 16);
  std::uint64_t total = 0;
  while (const std::size_t got = stream.read(std::span(block))) total += got;
  return total;
}

TEST(DecodedStream, RefusesADecompressionBombAfterItsFirstBlocks) {
  const auto bomb = compress(std::vector<std::uint8_t>(64 << 20, 0));
  DecodedStream stream(std::make_unique<MemorySource>(bomb), 1000, 1 << 20);
  try {
    drain_all(stream);
    FAIL() << "the bomb was decompressed in full";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.where(), "zstd frame 0");
    EXPECT_NE(error.problem().find("refused as a decompression bomb"), std::string::npos);
  }
}

TEST(DecodedStream, PassesPlainBytesAndConcatenatesFrames) {
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5, 6, 7};
  DecodedStream raw(std::make_unique<MemorySource>(plain));
  EXPECT_FALSE(raw.compressed());
  EXPECT_EQ(drain_all(raw), plain.size());

  auto two = compress(plain);
  const auto second = compress(std::vector<std::uint8_t>(1000, 9));
  two.insert(two.end(), second.begin(), second.end());
  DecodedStream frames(std::make_unique<MemorySource>(two));
  EXPECT_TRUE(frames.compressed());
  EXPECT_EQ(drain_all(frames), plain.size() + 1000);

  two.resize(two.size() - 3);
  DecodedStream cut(std::make_unique<MemorySource>(two));
  EXPECT_THROW(drain_all(cut), FormatError);
}

// Hands out one byte per read: every line ending meets the end of a block.
class ByteAtATime final : public ByteSource {
 public:
  explicit ByteAtATime(std::string text) : text_(std::move(text)) {}
  std::size_t read(std::span<std::uint8_t> dst) override {
    if (pos_ == text_.size() || dst.empty()) return 0;
    dst[0] = static_cast<std::uint8_t>(text_[pos_++]);
    return 1;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

std::vector<std::string> lines_of(const std::string& text, bool splitlines) {
  LineReader reader(std::make_unique<ByteAtATime>(text), splitlines);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  return lines;
}

TEST(LineReader, SplitsAtLineEndingsWhereverTheBlocksEnd) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines_of("a\r\nb\rc\n\nd", false), (Lines{"a", "b", "c", "", "d"}));
  EXPECT_EQ(lines_of("a\r", false), (Lines{"a"}));
  EXPECT_EQ(lines_of("a\vb\x1c", false), (Lines{"a\vb\x1c"}));
  // As Python's str.splitlines: \v, \f and \x1c-\x1e end lines too, \x1f does not.
  EXPECT_EQ(lines_of("a\vb\fc\x1c"
                     "d\x1d"
                     "e\x1e"
                     "f\x1f"
                     "g\r\n",
                     true),
            (Lines{"a", "b", "c", "d", "e",
                   "f\x1f"
                   "g"}));
}

TEST(ReadDigits, AgreesWithOneDigitAtATimeWhateverTheRunAndTheBytesLeft) {
  // Runs of 0 to 20 digits, ended by each kind of byte that stops them or by the end of
  // the text, at every distance from the end (the eight-byte path needs eight bytes).
  for (const char stop : {',', '.', '/', ':', ' ', '\xff', '\0'}) {
    for (std::size_t length = 0; length <= 20; ++length) {
      for (std::size_t tail = 0; tail <= 9; ++tail) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('0' + (i * 7 + 3) % 10);
        if (tail != 0) text += stop + std::string(tail - 1, '5');
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < length; ++i)
          expected = expected * 10 + static_cast<std::uint64_t>(text[i] - '0');
        const char* p = text.data();
        std::uint64_t value = 0;
        EXPECT_EQ(read_digits(p, text.data() + text.size(), value), length) << text;
        EXPECT_EQ(value, expected) << text;
        EXPECT_EQ(p, text.data() + length) << text;
      }
    }
  }
}

TEST(DecimalText, WritesPricesInCurrency) {
  EXPECT_EQ(decimal_text(100'300'000'000, 1'000'000'000), "100.3");
  EXPECT_EQ(decimal_text(250'000'000, 1'000'000'000), "0.25");
  EXPECT_EQ(decimal_text(200'000'000'000, 1'000'000'000), "200");
  EXPECT_EQ(decimal_text(-15, 10), "-1.5");
  EXPECT_EQ(decimal_text(1'000'150, 10'000), "100.015");
  EXPECT_EQ(decimal_text(INT64_MIN, 1), "-9223372036854775808");
  // Below 1e-6, as Python's Decimal writes it.
  EXPECT_EQ(decimal_text(1, 1'000'000'000), "1E-9");
  EXPECT_EQ(decimal_text(-25, 1'000'000'000), "-2.5E-8");
  EXPECT_EQ(decimal_text(1'000, 1'000'000'000), "0.000001");
}

}  // namespace
}  // namespace mbo::decoders

// A column filled through room() with a PageFaulter faulting ahead holds exactly what was
// written, across growths (which move the buffer) and a detach in the middle; the faulter
// then stops touching it.
TEST(PageFaulter, ColumnContentSurvivesFaultingAheadAndGrowth) {
  mbo::decoders::PageFaulter faulter;
  mbo::decoders::Column<std::int64_t> column;
  column.fault_ahead_with(&faulter);
  constexpr std::size_t kRows = std::size_t{6} << 20;  // 48 MiB: past the faulting threshold
  constexpr std::size_t kBlock = 1000;
  std::int64_t next = 0;
  while (column.size() < kRows) {
    std::int64_t* at = column.room(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) at[i] = next++ * 7 - 3;
    column.extend(kBlock);
    if (column.size() == kBlock * 3000) column.fault_ahead_with(nullptr);
    if (column.size() == kBlock * 4000) column.fault_ahead_with(&faulter);
  }
  column.fault_ahead_with(nullptr);
  for (std::size_t i = 0; i < column.size(); ++i) {
    ASSERT_EQ(column[i], static_cast<std::int64_t>(i) * 7 - 3) << "row " << i;
  }
}

// Requests may outlive nothing: forget() drops them, and a faulter destroyed with requests
// queued stops without touching the memory again.
TEST(PageFaulter, ForgetAndDestructionLeaveMemoryAlone) {
  std::vector<std::uint8_t> bytes(std::size_t{8} << 20, 0xAB);
  {
    mbo::decoders::PageFaulter faulter;
    faulter.fault_in(&bytes, bytes.data(), bytes.size());
    faulter.forget(&bytes);
    faulter.fault_in(&bytes, bytes.data(), bytes.size());
  }
  for (const std::uint8_t b : bytes) ASSERT_EQ(b, 0xAB);
}
