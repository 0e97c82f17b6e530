#include "lobster_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "digit_run.h"
#include "format_error.h"

namespace mbo::decoders {

namespace {

constexpr std::int64_t kAdd = 1;
constexpr std::int64_t kExecution = 4;
constexpr std::int64_t kHidden = 5;
constexpr std::int64_t kCross = 6;
constexpr std::int64_t kHalt = 7;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr int kOrderbookFile = 1;
// The bits of the ask's pairs of orderbook columns: columns 0, 1 of a level (an even pair)
// are the ask's, 2, 3 (an odd one) the bid's.
constexpr std::uint64_t kAskPairs = 0x5555555555555555U;

std::string row_name(std::int64_t row) { return "row " + std::to_string(row); }

// The whitespace Python's str.strip() and int() pass over, in ASCII.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

std::string_view stripped(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// `text` as Python's repr() writes the str the Python loader decoded it to (ASCII, each
// other byte replaced by U+FFFD), which its error messages quote.
std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else if (ch == quote || ch == '\\') {
      out.append(1, '\\').append(1, ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x").append(1, kHex[c >> 4U]).append(1, kHex[c & 0xFU]);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

enum class Parsed : std::uint8_t { kOk, kInvalid, kOverflow };
Parsed parse_int(std::string_view field, std::int64_t& value);

// An orderbook field as numpy reads an int64: spaces or tabs around, a sign, digits.
bool careful_int(std::string_view field, std::int64_t& value) {
  std::string_view digits = field;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
    digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
    digits.remove_suffix(1);
  return !digits.empty() && digits.find('_') == std::string_view::npos &&
         parse_int(digits, value) == Parsed::kOk;
}

// A decimal integer as Python's int() reads it (whitespace around it, a sign, single
// underscores between digits), and whether it fits an int64.
Parsed parse_int(std::string_view field, std::int64_t& value) {
  std::string_view text = stripped(field);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Parsed::kInvalid;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool after_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && after_digit && i + 1 < text.size() && text[i + 1] >= '0' &&
        text[i + 1] <= '9') {
      after_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return Parsed::kInvalid;
    after_digit = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (overflow || magnitude > kMost + (negative ? 1 : 0)) return Parsed::kOverflow;
  value =
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return Parsed::kOk;
}

#if defined(__SSE2__)
// Which of the 16 bytes at `a` and at `b` are the same, a bit each (the first the lowest).
std::uint16_t same_bytes(const char* a, const char* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}
#endif

// How many of the first `n` bytes of `a` and `b` are the same, from the front.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const std::uint16_t same = same_bytes(a + i, b + i);
    if (same != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(same));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    // The first byte is the lowest (little-endian).
    if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// How many of the last `n` bytes before `a_end` and `b_end` are the same, from the back.
std::size_t common_suffix(const char* a_end, const char* b_end, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const std::uint16_t same = same_bytes(a_end - i - 16, b_end - i - 16);
    if (same != 0xFFFF) return i + static_cast<std::size_t>(std::countl_one(same));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a_end - i - 8, sizeof x);
    std::memcpy(&y, b_end - i - 8, sizeof y);
    if (x != y) return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
  }
  while (i < n &&
         a_end[-1 - static_cast<std::ptrdiff_t>(i)] == b_end[-1 - static_cast<std::ptrdiff_t>(i)])
    ++i;
  return i;
}

// Reads the orderbook columns [first, stop) from text[from, to) when each of their fields is
// 1 to 8 digits (the usual prices and sizes), sixteen bytes at a time: the commas are found
// first, so that the fields are read independently of one another. `text` may be read 16
// bytes before `from` and after `to`. Sets the bit of each pair whose value changed (as
// `pairs` does by pair index) and stores each field's end. False for anything else (the
// careful reading decides about it), with some of the columns read.
bool read_short_fields(const char* text, std::size_t from, std::size_t to, std::size_t first,
                       std::size_t stop, std::int64_t* row, std::uint32_t* ends,
                       std::uint64_t& pairs) {
#if defined(__SSE2__)
  std::size_t column = first;
  std::size_t start = from;
  auto field = [&](std::size_t finish) {
    const std::size_t length = finish - start;
    if (length - 1 >= 8) return false;
    std::uint64_t word = 0;
    std::memcpy(&word, text + finish - 8, sizeof word);
    const auto value = static_cast<std::int64_t>(last_digits_value(word, length));
    pairs |= static_cast<std::uint64_t>(row[column] != value) << ((column / 2) % 64);
    row[column] = value;
    ends[column] = static_cast<std::uint32_t>(finish);
    ++column;
    start = finish + 1;
    return true;
  };
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma = _mm_set1_epi8(',');
  for (std::size_t at = from; at < to; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i digit = _mm_sub_epi8(bytes, zero);
    const auto digits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit)));
    const auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)));
    const unsigned within = to - at >= 16 ? 0xFFFFU : (1U << (to - at)) - 1;
    if (((digits | commas) & within) != within) return false;
    for (unsigned left = commas & within; left != 0; left &= left - 1) {
      if (column + 1 == stop || !field(at + static_cast<std::size_t>(std::countr_zero(left)))) {
        return false;
      }
    }
  }
  return column + 1 == stop && field(to);
#else
  static_cast<void>(text);
  static_cast<void>(from);
  static_cast<void>(to);
  static_cast<void>(first);
  static_cast<void>(stop);
  static_cast<void>(row);
  static_cast<void>(ends);
  static_cast<void>(pairs);
  return false;
#endif
}

constexpr const char* kTooLarge = "Python int too large to convert to C long";

// Seconds after midnight as decimal text ("34200.0042") in ns; digits with at most 9
// decimals, as the Python loader takes them.
std::int64_t parse_time(std::int64_t row, std::string_view field) {
  const std::string_view text = stripped(field);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || (dot != std::string_view::npos && !digits(fraction)) ||
      fraction.size() > 9) {
    throw FormatError(row_name(row),
                      "time " + py_repr(text) + " is not seconds with at most 9 decimals");
  }
  const std::string_view significant =
      whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  std::uint64_t seconds = 0;
  for (const char c : significant.substr(0, 19))
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  std::uint64_t nanos = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    nanos = nanos * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (significant.size() > 10 || seconds > (kMost - nanos) / 1'000'000'000) {
    throw FormatError(row_name(row), kTooLarge);
  }
  return static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos);
}

}  // namespace

LobsterReader::LobsterReader(const OpenInput& messages, const OpenInput& orderbook,
                             std::int64_t tick_units, std::int64_t epoch_ns)
    : open_messages_(messages),
      open_orderbook_(orderbook),
      messages_(messages(), true),
      epoch_ns_(epoch_ns),
      tick_units_(tick_units) {
  if (orderbook) orderbook_ = std::make_unique<LineReader>(orderbook(), false);
}

void LobsterReader::check_row_counts() {
  // The Python loader compares the files' row counts before it converts a row, after it
  // parsed both files whole. So when one file ends before the other, or a row is refused,
  // the rows of both are counted afresh; only when they differ are both parsed to the end,
  // so that what is wrong with a row comes before the count, as the Python loader reports
  // it. Returns when the counts agree.
  if (rows_counted_) return;
  rows_counted_ = true;
  const OpenInput& messages = open_messages_;
  const OpenInput& orderbook = open_orderbook_;
  std::int64_t message_rows = 0;
  std::int64_t book_rows = 0;
  std::string_view line;
  LineReader counting(messages(), true);
  for (std::int64_t lines = 0; counting.next(line);) {
    ++lines;
    if (!stripped(line).empty()) message_rows = lines;
  }
  LineReader counting_book(orderbook(), false);
  while (counting_book.next(line)) {
    if (!line.substr(0, line.find('#')).empty()) ++book_rows;
  }
  if (message_rows == book_rows && book_rows != 0) return;
  LobsterReader parsing(messages, {}, 1, 0);
  Message m{};
  while (parsing.next_message(m)) {
  }
  parsing.orderbook_ = std::make_unique<LineReader>(orderbook(), false);
  while (parsing.next_book_row()) {
  }
  if (book_rows == 0) refuse_empty_orderbook();
  throw FormatError(row_name(std::min(message_rows, book_rows)),
                    std::to_string(book_rows) + " orderbook rows for " +
                        std::to_string(message_rows) + " messages",
                    kOrderbookFile);
}

// Reads a message line of the usual shape in one pass: a time of at most 9 whole digits
// and 1 to 9 decimals, then five integers of at most 18 digits (an optional '-'), and
// optionally a seventh column. Such values fit an int64 without overflow checks, and
// parse_int and parse_time read them the same. Anything else (spaces, signs, underscores,
// longer numbers, a wrong column count) returns false and takes the general path, which
// also words the errors.
bool LobsterReader::parse_plain_message(std::string_view line, Message& m) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::uint64_t seconds = 0;
  const std::size_t whole = read_digits(p, end, seconds);
  if (whole == 0 || whole > 9) return false;
  std::uint64_t nanos = 0;
  if (p < end && *p == '.') {
    ++p;
    const std::size_t decimals = read_digits(p, end, nanos);
    if (decimals == 0 || decimals > 9) return false;
    static constexpr std::uint64_t kScale[] = {
        1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
    nanos *= kScale[9 - decimals];
  }
  m.ts = static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos);
  std::int64_t* const values[] = {&m.kind, &m.order_id, &m.size, &m.price, &m.direction};
  for (std::int64_t* value : values) {
    if (p == end || *p != ',') return false;
    ++p;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    std::uint64_t magnitude = 0;
    const std::size_t count = read_digits(p, end, magnitude);
    if (count == 0 || count > 18) return false;
    *value = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
  }
  // A seventh column is allowed and not read; an eighth is an error of the general path.
  return p == end || (*p == ',' && std::find(p + 1, end, ',') == end);
}

LobsterReader::Message LobsterReader::parse_message(std::string_view line) const {
  Message m{};
  if (parse_plain_message(line, m)) return m;
  std::string_view fields[7];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (count < 7) fields[count] = line.substr(start, comma - start);
    ++count;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != 6 && count != 7) {
    throw FormatError(row_name(parse_row_),
                      "expected 6 or 7 comma-separated columns, got " + std::to_string(count));
  }
  m.ts = parse_time(parse_row_, fields[0]);
  std::int64_t values[5];
  bool too_large = false;
  for (std::size_t i = 0; i < 5; ++i) {
    const Parsed parsed = parse_int(fields[i + 1], values[i]);
    if (parsed == Parsed::kInvalid) {
      throw FormatError(row_name(parse_row_),
                        "invalid literal for int() with base 10: " + py_repr(fields[i + 1]));
    }
    too_large = too_large || parsed == Parsed::kOverflow;
  }
  if (too_large) throw FormatError(row_name(parse_row_), kTooLarge);
  m.kind = values[0];
  m.order_id = values[1];
  m.size = values[2];
  m.price = values[3];
  m.direction = values[4];
  return m;
}

void LobsterReader::check_message(const Message& m) const {
  if (m.kind < kAdd || m.kind > kHalt) {
    throw FormatError(row_name(row_), "unknown message type " + std::to_string(m.kind));
  }
  if (m.kind == kHalt && (m.price < -1 || m.price > 1)) {
    throw FormatError(row_name(row_), "halt message price " + std::to_string(m.price) +
                                          " is not -1 (halted), 0 (quoting) or 1 (trading)");
  }
  if (m.kind > kExecution) return;
  if (m.direction != 1 && m.direction != -1) {
    throw FormatError(row_name(row_),
                      "direction " + std::to_string(m.direction) + " is neither 1 nor -1");
  }
  if (m.size < 0 || m.size > kInt32Max) {
    throw FormatError(row_name(row_), "size " + std::to_string(m.size) + " is outside 0 .. 2^31-1");
  }
  // Negative ids are the seed orders' own.
  if (m.order_id < 0) {
    throw FormatError(row_name(row_), "order id " + std::to_string(m.order_id) + " is negative");
  }
}

bool LobsterReader::next_message(Message& m) {
  std::string_view line;
  while (messages_.next(line)) {
    if (stripped(line).empty()) {  // blank lines are allowed at the end only
      if (blank_lines_++ == 0) blank_row_ = parse_row_;
      continue;
    }
    if (blank_lines_ != 0) {
      throw FormatError(row_name(blank_row_), "expected 6 or 7 comma-separated columns, got 1");
    }
    m = parse_message(line);
    if (m.ts < last_ts_) {
      throw FormatError(row_name(parse_row_), "time " + std::to_string(m.ts) +
                                                  " ns is before the time of the row before (" +
                                                  std::to_string(last_ts_) + " ns)");
    }
    last_ts_ = m.ts;
    ++parse_row_;
    return true;
  }
  return false;
}

bool LobsterReader::next_ahead(Message& m) {
  while (ahead_count_ < kAhead && !parsed_all_) {
    ParsedAhead& slot = ahead_[(ahead_begin_ + ahead_count_) % kAhead];
    try {
      if (!next_message(slot.message)) {
        parsed_all_ = true;
        break;
      }
      slot.error = nullptr;
      book_.prefetch(slot.message.order_id);
    } catch (...) {
      slot.error = std::current_exception();
      parsed_all_ = true;  // nothing after an unreadable line is parsed
    }
    ++ahead_count_;
  }
  if (ahead_count_ == 0) return false;
  ParsedAhead& front = ahead_[ahead_begin_];
  ahead_begin_ = (ahead_begin_ + 1) % kAhead;
  --ahead_count_;
  if (front.error) std::rethrow_exception(front.error);
  m = front.message;
  return true;
}

bool LobsterReader::parse_plain_book_row(std::string_view line) {
  if (parse_changed_fields(line)) return true;
  field_ends_.clear();  // the next row is read whole
  return false;
}

bool LobsterReader::parse_changed_fields(std::string_view line) {
  const std::size_t columns = book_row_.size();
  if (book_rows_ == 0 || line.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::size_t size = line.size();
  const std::size_t last_size = last_size_;
  // The columns [first, stop) are read from line[from, to); the others are as in the last
  // row: those before the first byte that differs from it, and those after the last.
  std::size_t first = 0;
  std::size_t stop = columns;
  std::size_t from = 0;
  std::size_t to = size;
  const auto grown = static_cast<std::uint32_t>(size - last_size);  // modulo 2^32
  if (!field_ends_.empty()) {
    const char* const last = last_text_.data() + kTextPad;
    const std::size_t shorter = std::min(size, last_size);
    const std::size_t same_front = common_prefix(line.data(), last, shorter);
    if (same_front == size && size == last_size) {
      row_changed_ = 0;
      changed_pairs_ = 0;
      every_pair_changed_ = false;
      size_unchecked_ = false;
      ++book_rows_;
      return true;
    }
    // The shared tail ends no earlier than the shared front, so each comma is counted once.
    const std::size_t same_back =
        common_suffix(line.data() + size, last + last_size, shorter - same_front);
    const std::uint32_t* const ends = field_ends_.data();
    const std::uint32_t* const commas_end = ends + columns - 1;  // the last field ends the row
    // The columns ended by a comma before the first difference...
    first = static_cast<std::size_t>(std::lower_bound(ends, commas_end, same_front) - ends);
    from = first == 0 ? 0 : ends[first - 1] + 1;
    // ...and those after a comma within the shared tail, at the same place from the end. As
    // many columns must lie between them as in the last row: counted as they are read.
    const std::size_t tail = last_size - same_back;
    stop = static_cast<std::size_t>(std::lower_bound(ends, commas_end, tail) - ends) + 1;
    to = stop == columns ? size : ends[stop - 1] + grown;
  } else {
    field_ends_.resize(columns);
  }
  // The row is read from a copy with room around it, for reads of whole words and blocks.
  text_.resize(size + 2 * kTextPad);
  std::memcpy(text_.data() + kTextPad, line.data(), size);
  const char* const begin = text_.data() + kTextPad;
  std::int64_t* const row = book_row_.data();
  std::uint32_t* const ends = field_ends_.data();
  std::uint64_t pairs = 0;
  bool size_unchecked = false;
  if (!read_short_fields(begin, from, to, first, stop, row, ends, pairs)) {
    // Signs, longer numbers or anything else: field by field (the columns read already are
    // read again; their changes are counted in `pairs` still).
    const char* p = begin + from;
    const char* const end = begin + to;
    for (std::size_t column = first; column < stop; ++column) {
      const bool negative = p < end && *p == '-';
      if (negative) ++p;
      std::uint64_t magnitude = 0;
      const std::size_t digits = read_digits(p, end, magnitude);
      if (digits == 0 || digits > 18) return false;
      const auto value = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
      // Columns 1 and 3 of a level are sizes.
      size_unchecked = size_unchecked || ((column & 1U) != 0 && value != (value & kInt32Max));
      pairs |= static_cast<std::uint64_t>(row[column] != value) << ((column / 2) % 64);
      row[column] = value;
      ends[column] = static_cast<std::uint32_t>(p - begin);
      if (column + 1 == stop) {
        if (p != end) return false;
      } else {
        if (p == end || *p != ',') return false;
        ++p;
      }
    }
  }
  // The shared tail moved with the row's length.
  for (std::size_t column = stop; column < columns; ++column) ends[column] += grown;
  std::swap(text_, last_text_);
  last_size_ = size;
  row_changed_ =
      static_cast<std::uint8_t>(((pairs & kAskPairs) != 0 ? side_bit(LobsterBook::kAsk) : 0) |
                                ((pairs & ~kAskPairs) != 0 ? side_bit(LobsterBook::kBid) : 0));
  changed_pairs_ = pairs;
  every_pair_changed_ = columns > 128;
  size_unchecked_ = size_unchecked;
  ++book_rows_;
  return true;
}

bool LobsterReader::next_book_row() {
  std::string_view line;
  for (;;) {
    if (!orderbook_->next(line)) return false;
    // A row of the usual shape has no comment and is read in one pass; the columns of one
    // that is not may have been written over, so both sides count as changed.
    if (parse_plain_book_row(line)) return true;
    line = line.substr(0, line.find('#'));
    if (!line.empty()) break;
  }
  std::size_t column = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  row_changed_ = kBothSides;
  every_pair_changed_ = true;
  size_unchecked_ = true;
  for (;;) {
    // Plain fields ("-123", "4500") are read in one pass; any other goes the careful way.
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    std::uint64_t magnitude = 0;
    const std::size_t count = read_digits(q, end, magnitude);
    // Modular, so that a run too long to be taken here wraps rather than overflows.
    std::int64_t value = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
    if (count == 0 || count > 18 || (q < end && *q != ',')) {
      const char* comma = std::find(p, end, ',');
      q = comma;
      const std::string_view field(p, static_cast<std::size_t>(comma - p));
      if (!careful_int(field, value)) {
        throw FormatError("rows",
                          "not an orderbook file (could not convert string " + py_repr(field) +
                              " to int64 at row " + std::to_string(book_rows_) + ", column " +
                              std::to_string(column + 1) + ".)",
                          kOrderbookFile);
      }
    }
    if (column < book_row_.size()) {
      book_row_[column] = value;
    } else if (book_rows_ == 0) {
      book_row_.push_back(value);
    }
    ++column;
    if (q == end) break;
    p = q + 1;
  }
  if (book_rows_ == 0) {
    book_columns_ = column;
  } else if (column != book_columns_) {
    throw FormatError("rows",
                      "not an orderbook file (the number of columns changed from " +
                          std::to_string(book_columns_) + " to " + std::to_string(column) +
                          " at row " + std::to_string(book_rows_ + 1) + ")",
                      kOrderbookFile);
  }
  if (book_columns_ % 4 != 0) {
    throw FormatError(
        "row 0", "expected 4 columns per level, got " + std::to_string(book_columns_) + " columns",
        kOrderbookFile);
  }
  ++book_rows_;
  return true;
}

void LobsterReader::check_book_row() {
  for (std::size_t i = 1; i < book_row_.size(); i += 2) {
    if (book_row_[i] < 0 || book_row_[i] > kInt32Max) {
      throw FormatError(row_name(row_),
                        "size " + std::to_string(book_row_[i]) + " is outside 0 .. 2^31-1",
                        kOrderbookFile);
    }
  }
}

void LobsterReader::follow_prices(const Message& m) {
  if (m.kind <= kExecution) {
    if (tick_units_ == 0) {
      prices_.add(m.price);
    } else if (m.price % tick_units_ != 0) {
      off_grid_messages_.add(row_, m.price);
    }
  }
  if (!orderbook_) return;
  // Most of a row repeats the row before: a column is looked at when its price or size
  // changes, and its run of one price shown counted once, when it ends.
  const std::size_t pairs = book_row_.size() / 2;
  if (runs_.size() != pairs) runs_.resize(pairs);
  if (restart_runs_ || every_pair_changed_) {
    for (std::size_t pair = 0; pair < pairs; ++pair) follow_column(pair);
  } else {
    for (std::uint64_t left = changed_pairs_; left != 0; left &= left - 1) {
      follow_column(static_cast<std::size_t>(std::countr_zero(left)));
    }
  }
  restart_runs_ = false;
}

void LobsterReader::follow_column(std::size_t pair) {
  ColumnRun& run = runs_[pair];
  const std::int64_t price = book_row_[2 * pair];
  const bool shown = book_row_[2 * pair + 1] > 0;  // an empty level: size 0, a dummy price
  if (run.open) {
    if (shown && price == run.price) return;
    end_run(run);
  }
  if (!shown) return;
  run = ColumnRun{price, row_, tick_units_ != 0 && price % tick_units_ != 0, true};
  if (run.off_grid) off_grid_book_.add(row_, price);
}

void LobsterReader::end_run(ColumnRun& run) {
  // Shown from row `since` to the row before this one.
  const std::int64_t rows = row_ - run.since;
  if (tick_units_ == 0) prices_.add(run.price, rows);
  if (run.off_grid) off_grid_book_.count += rows - 1;  // the first was counted at the start
  run.open = false;
}

void LobsterReader::end_runs() {
  for (ColumnRun& run : runs_) {
    if (run.open) end_run(run);
  }
}

std::uint64_t LobsterReader::used_divisor() const {
  std::uint64_t divisor = prices_.divisor();
  for (const ColumnRun& run : runs_) {
    if (run.open) divisor = gcd_of(divisor, magnitude(run.price));
  }
  return divisor;
}

std::int64_t LobsterReader::inferred_tick() {
  end_runs();
  restart_runs_ = true;  // every shown column starts a run at the next row
  return prices_.inferred_tick();
}

bool LobsterReader::convert(EventChunk& out, std::size_t rows) {
  if (finished_) return false;
  try {
    return convert_rows(out, rows);
  } catch (const FormatError&) {
    // A row count that differs is reported before the fault of any one row.
    if (orderbook_) check_row_counts();
    throw;
  }
}

bool LobsterReader::convert_rows(EventChunk& out, std::size_t rows) {
  out_ = &out;
  Message m{};
  while (out.rows() < rows) {
    if (!next_ahead(m)) {
      finish();
      return false;
    }
    check_message(m);
    if (orderbook_) {
      if (!next_book_row()) {
        check_row_counts();  // throws: fewer orderbook rows than messages
        throw std::logic_error("the orderbook file ended first, yet its rows were as many");
      }
      if (size_unchecked_) check_book_row();
    }
    follow_prices(m);
    // Wraps as the Python loader's int64 addition does (no real day comes near it).
    emit_ts_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(m.ts) +
                                         static_cast<std::uint64_t>(epoch_ns_));
    if (row_ == 0) {
      if (orderbook_) seed(m);
    }
    emit_row_ = row_;
    apply(m);
    if (orderbook_) {
      conform(LobsterBook::kAsk);
      conform(LobsterBook::kBid);
    }
    ++row_;
    if (off_grid_messages_.count != 0 || off_grid_book_.count != 0 || seed_error_) {
      out.clear();  // an error is coming
    }
  }
  return true;
}

void LobsterReader::finish() {
  finished_ = true;
  if (orderbook_ && (book_rows_ == 0 || next_book_row())) {
    check_row_counts();  // throws: more orderbook rows than messages, or none at all
    throw std::logic_error("the message file ended first, yet its rows were as many");
  }
  end_runs();  // their rows counted
  if (off_grid_messages_.count != 0)
    off_grid_messages_.refuse("row", tick_units_, kUnitsPerCurrency);
  if (off_grid_book_.count != 0) {
    off_grid_book_.refuse("row", tick_units_, kUnitsPerCurrency, kOrderbookFile);
  }
  if (!seed_error_) return;
  // With the tick still to be inferred, a price off its grid is found by a second pass
  // (see tick_resolution.h), whose error comes first.
  if (tick_units_ == 0 && used_divisor() % static_cast<std::uint64_t>(inferred_tick()) != 0) return;
  throw *seed_error_;
}

void LobsterReader::refuse_empty_orderbook() {
  // An orderbook file without data reads as a single empty column.
  throw FormatError("row 0", "expected 4 columns per level, got 1 columns", kOrderbookFile);
}

void LobsterReader::emit(std::uint8_t action, Side side, std::int64_t price, std::int64_t size,
                         std::int64_t id) {
  out_->push(emit_ts_, action, side == LobsterBook::kBid ? 'B' : 'A', price, size, id, emit_row_);
  book_changed_ |= side_bit(side);
  if (action == 'A') {
    book_.add(id, side, price, size);
  } else if (book_.find(id) != nullptr) {
    book_.take(id, size);
  }
}

void LobsterReader::add_synthetic(Side side, std::int64_t price, std::int64_t size) {
  emit('A', side, price, size, next_synthetic_id_--);
}

void LobsterReader::seed(const Message& first) {
  // The book before message 0: orderbook row 0 with message 0 undone, level by level in the
  // file's order (the asks of every level, then the bids; message 0's level last if new).
  struct Level {
    Side side;
    std::int64_t price;
    std::int64_t size;
  };
  std::vector<Level> levels;
  auto entry = [&levels](Side side, std::int64_t price) -> std::int64_t& {
    for (Level& level : levels) {
      if (level.side == side && level.price == price) return level.size;
    }
    levels.push_back({side, price, 0});
    return levels.back().size;
  };
  for (const Side side : {LobsterBook::kAsk, LobsterBook::kBid}) {
    for (std::size_t i = side == LobsterBook::kAsk ? 0 : 2; i < book_row_.size(); i += 4) {
      if (book_row_[i + 1] > 0) entry(side, book_row_[i]) = book_row_[i + 1];
    }
  }
  if (first.kind <= kExecution) {
    std::int64_t& size =
        entry(first.direction == 1 ? LobsterBook::kBid : LobsterBook::kAsk, first.price);
    size += first.kind == kAdd ? -first.size : first.size;
    if (size < 0) {
      // Raised once the input is read: a price off the tick grid is reported before it.
      seed_error_ = FormatError("row 0",
                                "shows less at the price of message 0 than message 0 added (" +
                                    std::to_string(first.size) + ")",
                                kOrderbookFile);
      size = 0;
    } else if (size > std::numeric_limits<std::int32_t>::max()) {
      // Undoing an execution or a cancel can lift a level past what a size holds.
      seed_error_ = FormatError("row 0",
                                "with message 0 undone, the level at its price holds " +
                                    std::to_string(size) + ", outside 0 .. 2^31-1",
                                kOrderbookFile);
      size = 0;
    }
  }
  emit_row_ = -1;
  std::int64_t seeded = 0;
  for (const Level& level : levels) {
    if (level.size <= 0) continue;
    add_synthetic(level.side, level.price, level.size);
    ++seeded;
  }
  counts_.add(kSeedOrders, seeded);
}

void LobsterReader::apply(const Message& m) {
  if (m.kind > kExecution) {
    counts_.add(m.kind == kHidden ? kHiddenExecutions : m.kind == kCross ? kCrossTrades : kHalts);
    if (m.kind == kHalt) {
      // A trading phase: -1 halted, 0 quoting resumes, 1 trading resumes. The book is as it
      // was, so the row is not one the corrections follow.
      static constexpr std::uint8_t kPhases[] = {'H', 'Q', 'O'};
      out_->push(emit_ts_, 'P', kPhases[m.price + 1], 0, 0, 0, emit_row_);
    }
    return;
  }
  const Side side = m.direction == 1 ? LobsterBook::kBid : LobsterBook::kAsk;
  if (m.kind == kAdd) {
    if (book_.find(m.order_id) != nullptr) counts_.add(kReplacedOrders);
    if (!removed_.empty()) forget_removal(m.order_id);
    emit('A', side, m.price, m.size, m.order_id);
    return;
  }
  std::int64_t left = m.size;
  if (const LobsterBook::Order* held = book_.find(m.order_id); held != nullptr) {
    const std::int64_t taken = std::min(m.size, held->remaining);
    const Side held_side = held->side;
    const std::int64_t held_price = held->price;
    if (m.kind == kExecution) {
      execute(held_side, m.price, taken, m.order_id);
    } else {
      emit('C', held_side, held_price, taken, m.order_id);
    }
    left -= taken;
    if (left <= 0) return;
  }
  if (const auto it = removed_.empty() ? removed_.end() : removed_.find(m.order_id);
      it != removed_.end()) {
    // The corrections took this order's size before the venue named it: the cancel is done
    // already; an execution was of the front of its level.
    const Removed removed = it->second;
    const std::int64_t absorbed = std::min(left, removed.amount);
    it->second.amount -= absorbed;
    if (it->second.amount <= 0) forget_removal(m.order_id);
    counts_.add(kRemovedOrderEvents);
    if (m.kind == kExecution) execute_front(removed.side, removed.price, m.price, absorbed);
    return;
  }
  if (left < m.size) return;  // more than the order held: LOBSTER's own rounding
  const std::int64_t target = book_.front_synthetic(side, m.price);
  if (target == LobsterBook::kNoOrder) {
    counts_.add(kUnknownOrderEvents);
    if (m.kind == kExecution) {
      if (book_.total(side, m.price) > 0) {
        // An order entered unseen was executed: it stood at the front.
        execute_front(side, m.price, m.price, m.size);
      } else {
        execute(side, m.price, m.size, m.order_id);
      }
    }
    return;
  }
  const std::int64_t taken = std::min(m.size, book_.find(target)->remaining);
  if (m.kind == kExecution) {
    execute(side, m.price, taken, target);
  } else {
    emit('C', side, m.price, taken, target);
  }
}

void LobsterReader::execute(Side side, std::int64_t price, std::int64_t size, std::int64_t id) {
  emit('E', side, price, size, id);
  counts_.add(kExecutions);
}

void LobsterReader::execute_front(Side side, std::int64_t level_price, std::int64_t price,
                                  std::int64_t volume) {
  for (const std::int64_t id : book_.queue(side, level_price)) {
    if (volume <= 0) return;
    const std::int64_t amount = std::min(volume, book_.find(id)->remaining);
    execute(side, price, amount, id);
    volume -= amount;
  }
}

void LobsterReader::conform(Side side) {
  // A side the file showed exactly last time, unchanged in the file and in the book since,
  // is shown exactly still.
  const std::uint8_t bit = side_bit(side);
  if ((matched_ & bit) != 0 && ((row_changed_ | book_changed_) & bit) == 0) return;
  book_changed_ = static_cast<std::uint8_t>(book_changed_ & ~bit);
  matched_ = static_cast<std::uint8_t>(matched_ & ~bit);
  // The row's levels of this side, best first; a side showing all its levels is known down
  // to its last shown price, one showing fewer entirely.
  const std::size_t levels = book_row_.size() / 4;
  const std::size_t first = side == LobsterBook::kAsk ? 0 : 2;
  const auto& ours = book_.levels(side);
  // Whether our levels from the best on are the row's shown ones (prices and sizes, in
  // order), and none more: down to the last shown price when all levels are shown (the next
  // of ours lies beyond it then), else at all.
  auto shows_ours = [&](auto it, const auto end) {
    std::size_t shown = 0;
    for (std::size_t i = first; i < book_row_.size(); i += 4) {
      if (book_row_[i + 1] <= 0) continue;
      while (it != end && it->second.total <= 0) ++it;
      if (it == end || it->first != book_row_[i] || it->second.total != book_row_[i + 1]) {
        return false;
      }
      ++it;
      ++shown;
    }
    if (shown == levels && shown != 0) return true;
    while (it != end && it->second.total <= 0) ++it;
    return it == end;
  };
  if (side == LobsterBook::kBid ? shows_ours(ours.rbegin(), ours.rend())
                                : shows_ours(ours.begin(), ours.end())) {
    matched_ |= bit;
    forget_unshown_removals(side);
    return;
  }

  std::int64_t listed_prices[64];
  std::int64_t listed_sizes[64];
  std::vector<std::pair<std::int64_t, std::int64_t>> many;  // beyond 64 levels
  std::size_t listed = 0;
  auto listed_at = [&](std::size_t i) {
    return i < 64 ? std::pair{listed_prices[i], listed_sizes[i]} : many[i - 64];
  };
  for (std::size_t i = first; i < book_row_.size(); i += 4) {
    if (book_row_[i + 1] <= 0) continue;
    if (listed < 64) {
      listed_prices[listed] = book_row_[i];
      listed_sizes[listed] = book_row_[i + 1];
    } else {
      many.emplace_back(book_row_[i], book_row_[i + 1]);
    }
    ++listed;
  }
  const bool full = listed == levels && listed != 0;
  const std::int64_t last = full ? listed_at(listed - 1).first : 0;
  // The region: our levels from the best down to the last shown price (or all), best first.
  std::vector<std::int64_t> region;
  if (side == LobsterBook::kBid) {
    for (auto it = ours.rbegin(); it != ours.rend() && (!full || it->first >= last); ++it) {
      if (it->second.total > 0) region.push_back(it->first);
    }
  } else {
    for (auto it = ours.begin(); it != ours.end() && (!full || it->first <= last); ++it) {
      if (it->second.total > 0) region.push_back(it->first);
    }
  }
  for (const std::int64_t price : region) {
    bool wanted = false;
    for (std::size_t i = 0; i < listed && !wanted; ++i) wanted = listed_at(i).first == price;
    if (!wanted) correct_level(side, price, 0);
  }
  for (std::size_t i = 0; i < listed; ++i) {
    const auto [price, size] = listed_at(i);
    correct_level(side, price, size);
  }
  forget_unshown_removals(side);
}

void LobsterReader::forget_removal(std::int64_t id) {
  const auto it = removed_.find(id);
  if (it == removed_.end()) return;
  auto& at_side = removed_at_[it->second.side];
  const auto level = at_side.find(it->second.price);
  std::vector<std::int64_t>& ids = level->second;
  // The ids of one level are few: the real orders the corrections took size from there.
  *std::find(ids.begin(), ids.end(), id) = ids.back();
  ids.pop_back();
  if (ids.empty()) at_side.erase(level);
  removed_.erase(it);
}

void LobsterReader::forget_unshown_removals(Side side) {
  // No order rests at a price the venue shows empty, so the venue names none of the orders
  // taken from there again (unless it adds the id anew, which forgets it too): only the
  // removals at shown levels, and beyond the last of all N shown levels, can still be named.
  auto& at_side = removed_at_[side];
  if (at_side.empty()) return;
  const std::size_t first = side == LobsterBook::kAsk ? 0 : 2;
  std::size_t listed = 0;
  std::int64_t last = 0;
  for (std::size_t i = first; i < book_row_.size(); i += 4) {
    if (book_row_[i + 1] <= 0) continue;
    last = book_row_[i];
    ++listed;
  }
  const bool full = listed == book_row_.size() / 4 && listed != 0;
  auto is_shown = [&](std::int64_t price) {
    for (std::size_t i = first; i < book_row_.size(); i += 4) {
      if (book_row_[i + 1] > 0 && book_row_[i] == price) return true;
    }
    return false;
  };
  for (auto it = at_side.begin(); it != at_side.end();) {
    const bool is_known =
        !full || (side == LobsterBook::kBid ? it->first >= last : it->first <= last);
    if (!is_known || is_shown(it->first)) {
      ++it;
      continue;
    }
    for (const std::int64_t id : it->second) removed_.erase(id);
    it = at_side.erase(it);
  }
}

void LobsterReader::correct_level(Side side, std::int64_t price, std::int64_t wanted) {
  const std::int64_t have = book_.total(side, price);
  if (have == wanted) return;
  counts_.add(kLevelCorrections);
  if (wanted > have) {
    add_synthetic(side, price, wanted - have);
    counts_.add(kUnseenSizeOrders);
    return;
  }
  std::int64_t surplus = have - wanted;
  std::vector<std::int64_t> queue = book_.queue(side, price);
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    if (surplus <= 0) return;
    if (*it < 0) {  // synthetic
      const std::int64_t amount = std::min(surplus, book_.find(*it)->remaining);
      emit('C', side, price, amount, *it);
      surplus -= amount;
    }
  }
  while (surplus > 0) {
    queue = book_.queue(side, price);
    std::int64_t id = queue.back();
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
      if (book_.find(*it)->remaining == surplus) {
        id = *it;
        break;
      }
    }
    const std::int64_t amount = std::min(surplus, book_.find(id)->remaining);
    emit('C', side, price, amount, id);
    const auto [entry, fresh] = removed_.try_emplace(id, Removed{side, price, 0});
    if (fresh) removed_at_[side][price].push_back(id);
    entry->second.amount += amount;
    counts_.add(kUnseenRemovals);
    surplus -= amount;
  }
}

}  // namespace mbo::decoders
