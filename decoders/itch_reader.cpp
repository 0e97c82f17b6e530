#include "itch_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "format_error.h"

namespace mbo::decoders {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;  // holds the longest message (65535 bytes)
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Length of each message type, type byte included; 0 for a type ITCH 5.0 does not have.
constexpr std::array<std::uint8_t, 256> kMessageLengths = [] {
  std::array<std::uint8_t, 256> lengths{};
  const std::pair<char, std::uint8_t> known[] = {
      {'S', 12}, {'R', 39}, {'H', 25}, {'Y', 20}, {'L', 26}, {'V', 35}, {'W', 12}, {'K', 28},
      {'J', 35}, {'h', 21}, {'A', 36}, {'F', 40}, {'E', 31}, {'C', 36}, {'X', 23}, {'D', 19},
      {'U', 35}, {'P', 44}, {'Q', 40}, {'B', 19}, {'I', 50}, {'N', 20}, {'O', 48}};
  for (const auto& [kind, length] : known) lengths[static_cast<std::uint8_t>(kind)] = length;
  return lengths;
}();

std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(big_endian(p, 2)); }
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(big_endian(p, 4)); }
std::uint64_t be64(const std::uint8_t* p) { return big_endian(p, 8); }

std::string message_name(std::int64_t number) { return "message " + std::to_string(number); }

// A byte as Python writes a one-byte bytes literal (b'Z', b'\x00'), as the Python reader
// names it.
std::string byte_literal(std::uint8_t byte) {
  if (byte == '\'') return "b\"'\"";
  if (byte == '\\') return "b'\\\\'";
  if (byte >= 0x20 && byte < 0x7f) return std::string("b'") + static_cast<char>(byte) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("b'\\x") + kHex[byte >> 4U] + kHex[byte & 0xFU] + "'";
}

}  // namespace

ItchReader::ItchReader(std::unique_ptr<ByteSource> source)
    : stream_(std::move(source)), buffer_(kBufferBytes) {}

ItchReader::ItchReader(std::unique_ptr<ByteSource> source, std::uint16_t locate,
                       std::int64_t tick_units)
    : ItchReader(std::move(source)) {
  locate_ = locate;
  tick_units_ = tick_units;
  converting_ = true;
}

template <typename OnMessage>
bool ItchReader::each_message(OnMessage&& on_message) {
  for (;;) {
    const std::size_t have = end_ - pos_;
    const std::size_t length = have >= 2 ? be16(buffer_.data() + pos_) : 0;
    if (have < 2 || have < 2 + length) {
      ahead_ = ahead_ > pos_ ? ahead_ - pos_ : 0;
      std::memmove(buffer_.data(), buffer_.data() + pos_, have);
      end_ = have;
      pos_ = 0;
      const std::size_t got = stream_.read(std::span(buffer_).subspan(end_));
      end_ += got;
      if (got != 0) continue;
      if (have == 0) return false;
      const std::string where =
          message_name(next_message_) + " (byte " + std::to_string(offset_) + ")";
      if (have < 2) throw FormatError(where, "truncated length prefix");
      throw FormatError(where, "truncated: " + std::to_string(have - 2) + " of " +
                                   std::to_string(length) + " bytes");
    }
    const std::uint8_t* m = buffer_.data() + pos_ + 2;
    const std::size_t expected = kMessageLengths[m[0]];
    if (length == 0 || expected != length) {
      const std::string where =
          message_name(next_message_) + " (byte " + std::to_string(offset_) + ")";
      if (length == 0) throw FormatError(where, "empty message (length 0)");
      char kind[8];
      std::snprintf(kind, sizeof kind, "0x%02X", m[0]);
      if (expected == 0) throw FormatError(where, std::string("unknown message type byte ") + kind);
      throw FormatError(where, std::string("type '") + static_cast<char>(m[0]) + "' message of " +
                                   std::to_string(length) + " bytes (expected " +
                                   std::to_string(expected) + ")");
    }
    message_offset_ = offset_;
    pos_ += 2 + length;
    offset_ += 2 + length;
    if (converting_) prefetch_ahead();
    const std::int64_t number = next_message_++;
    if (!on_message(m, number)) return true;
  }
}

void ItchReader::prefetch_ahead() {
  // The orders of the next few messages are most often not in cache: ask for them now.
  constexpr std::size_t kLookaheadBytes = 1200;
  if (ahead_ < pos_) ahead_ = pos_;
  while (ahead_ - pos_ < kLookaheadBytes && end_ - ahead_ >= 2) {
    const std::size_t length = be16(buffer_.data() + ahead_);
    if (length < 19 || end_ - ahead_ - 2 < length) break;
    const std::uint8_t* m = buffer_.data() + ahead_ + 2;
    if (be16(m + 1) == locate_) orders_.prefetch(be64(m + 11));
    ahead_ += 2 + length;
  }
}

ItchDirectory ItchReader::scan(std::unique_ptr<ByteSource> source) {
  ItchReader reader(std::move(source));
  ItchDirectory directory;
  reader.each_message([&directory](const std::uint8_t* m, std::int64_t) {
    const std::uint16_t locate = be16(m + 1);
    if (m[0] == 'R') {
      directory.symbols[locate] = std::string(reinterpret_cast<const char*>(m + 11), 8);
    } else if (m[0] == 'A' || m[0] == 'F' || m[0] == 'U') {
      directory.order_locates.insert(locate);
    }
    return true;
  });
  directory.messages = reader.next_message_;
  return directory;
}

bool ItchReader::convert(EventChunk& out, std::size_t rows) {
  if (finished_) return false;
  if (out.rows() >= rows) return true;
  const bool more = each_message([&](const std::uint8_t* m, std::int64_t number) {
    take(m, number, out);
    if (off_grid_count_ != 0) out.clear();  // an error is coming; keep counting
    return out.rows() < rows;
  });
  if (more) return true;
  finished_ = true;
  if (off_grid_count_ != 0) {
    throw FormatError(message_name(off_grid_message_),
                      "price " + decimal_text(off_grid_price_, kUnitsPerCurrency) +
                          " is not a multiple of the tick size " +
                          decimal_text(tick_units_, kUnitsPerCurrency) + " (" +
                          std::to_string(off_grid_count_) + " price(s) off the grid in all)");
  }
  return false;
}

void ItchReader::emit(EventChunk& out, std::int64_t number, std::int64_t ts, std::uint8_t action,
                      std::uint8_t side, std::int64_t price, std::int64_t shares,
                      std::uint64_t ref) {
  // A replay with latency needs time that never goes backwards.
  if (ts < last_ts_) {
    throw FormatError(message_name(number), "time " + std::to_string(ts) +
                                                " ns is before the time of the row before (" +
                                                std::to_string(last_ts_) + " ns)");
  }
  last_ts_ = ts;
  used_prices_.add(price);
  if (tick_units_ != 0 && price % tick_units_ != 0 && off_grid_count_++ == 0) {
    off_grid_message_ = number;
    off_grid_price_ = price;
  }
  out.push(ts, action, side, price, shares, static_cast<std::int64_t>(ref), number);
}

void ItchReader::add(EventChunk& out, std::int64_t number, std::int64_t ts, std::uint8_t side,
                     std::uint32_t price, std::uint32_t shares, std::uint64_t ref) {
  if (shares > kInt32Max) {
    throw FormatError(where(number), "shares " + std::to_string(shares) +
                                         " do not fit the engine's 32-bit size (at most " +
                                         std::to_string(kInt32Max) + ")");
  }
  if (ref > kInt64Max) {
    throw FormatError(where(number), "order reference " + std::to_string(ref) +
                                         " does not fit the engine's signed 64-bit id");
  }
  if (const LiveOrder* old = orders_.find(ref); old != nullptr) {
    // References are unique in a day: a damaged or spliced file. The new order replaces
    // the old one, whose rest is cancelled first, so no ghost size stays in the book.
    counts_.add(kReplacedOrders);
    take_shares(out, number, ts, 'C', ref, old->price, old->remaining);
  }
  emit(out, number, ts, 'A', side, price, shares, ref);
  orders_.assign(ref, LiveOrder{price, static_cast<std::int32_t>(shares), side});
  if (tick_units_ == 0) order_prices_.add(price);
}

void ItchReader::take_shares(EventChunk& out, std::int64_t number, std::int64_t ts,
                             std::uint8_t action, std::uint64_t ref, std::int64_t price,
                             std::int64_t shares) {
  LiveOrder* live = orders_.find(ref);
  const std::int64_t amount = std::min<std::int64_t>(shares, live->remaining);
  const std::uint8_t side = live->side;
  live->remaining -= static_cast<std::int32_t>(amount);
  if (live->remaining <= 0) orders_.erase(ref);
  emit(out, number, ts, action, side, price, amount, ref);
}

std::string ItchReader::where(std::int64_t number) const {
  return message_name(number) + " (byte " + std::to_string(message_offset_) + ")";
}

void ItchReader::take(const std::uint8_t* m, std::int64_t number, EventChunk& out) {
  const std::uint8_t kind = m[0];
  if (be16(m + 1) != locate_) return;
  switch (kind) {
    case 'R':
      symbol_ = std::string(reinterpret_cast<const char*>(m + 11), 8);
      return;
    case 'A':
    case 'F':
    case 'E':
    case 'C':
    case 'X':
    case 'D':
    case 'U':
    case 'P':
      break;
    default:
      return;
  }
  const auto ts = static_cast<std::int64_t>(big_endian(m + 5, 6));
  const std::uint64_t ref = be64(m + 11);
  if (kind == 'A' || kind == 'F') {
    if (m[19] != 'B' && m[19] != 'S') {
      throw FormatError(where(number),
                        "unknown side byte " + byte_literal(m[19]) + " (expected b'B' or b'S')");
    }
    add(out, number, ts, m[19] == 'B' ? 'B' : 'A', be32(m + 32), be32(m + 20), ref);
    return;
  }
  if (kind == 'P') {
    counts_.add(kHiddenExecutions);
    return;
  }
  const LiveOrder* live = orders_.find(ref);
  if (live == nullptr) {
    counts_.add(kUnknownOrderEvents);
    return;
  }
  switch (kind) {
    case 'E':
      take_shares(out, number, ts, 'E', ref, live->price, be32(m + 19));
      counts_.add(kExecutions);
      break;
    case 'C':
      take_shares(out, number, ts, 'E', ref, be32(m + 32), be32(m + 19));
      counts_.add(kExecutions);
      break;
    case 'X':
      take_shares(out, number, ts, 'C', ref, live->price, be32(m + 19));
      break;
    case 'D':
      take_shares(out, number, ts, 'C', ref, live->price, live->remaining);
      break;
    default: {  // U: replace
      const std::uint8_t side = live->side;
      take_shares(out, number, ts, 'C', ref, live->price, live->remaining);
      add(out, number, ts, side, be32(m + 31), be32(m + 27), be64(m + 19));
      break;
    }
  }
}

}  // namespace mbo::decoders
