#include "itch_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "format_error.h"
#include "tick_resolution.h"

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
  single_ = std::make_unique<Stock>(1024);
  single_->tick_units = tick_units;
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
    const std::uint16_t locate = be16(m + 1);
    if (single_ && locate == locate_) {
      single_->orders.prefetch(be64(m + 11));
    } else if (all_ != nullptr && (*all_)[locate]) {
      (*all_)[locate]->orders.prefetch(be64(m + 11));
    }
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
  Stock& s = *single_;
  const bool more = each_message([&](const std::uint8_t* m, std::int64_t number) {
    if (be16(m + 1) != locate_) return true;
    take(s, m, number, out);
    if (s.off_grid.count != 0) out.clear();  // an error is coming; keep counting
    return out.rows() < rows;
  });
  if (more) return true;
  finished_ = true;
  if (s.off_grid.count != 0) s.off_grid.refuse("message", s.tick_units, kUnitsPerCurrency);
  return false;
}

std::vector<std::unique_ptr<ItchReader::Stock>> ItchReader::convert_all(
    std::unique_ptr<ByteSource> source, const std::vector<std::int64_t>& ticks,
    std::map<std::uint16_t, std::string>& symbols) {
  ItchReader reader(std::move(source));
  // A stock's state is made at its first order message; most stocks of a day are small.
  std::vector<std::unique_ptr<Stock>> stocks(1U << 16U);
  reader.all_ = &stocks;
  reader.converting_ = true;
  reader.each_message([&](const std::uint8_t* m, std::int64_t number) {
    const std::uint16_t locate = be16(m + 1);
    if (m[0] == 'R') {
      symbols[locate] = std::string(reinterpret_cast<const char*>(m + 11), 8);
      return true;
    }
    if (std::strchr("AFECXDUP", m[0]) == nullptr) return true;
    std::unique_ptr<Stock>& stock = stocks[locate];
    if (!stock) {
      stock = std::make_unique<Stock>(16);
      stock->tick_units = ticks[locate];
    }
    reader.take(*stock, m, number, stock->rows);
    return true;
  });
  return stocks;
}

std::map<std::uint16_t, ItchReader::StockRows> ItchReader::read_all_stocks(
    const std::function<std::unique_ptr<ByteSource>()>& open, std::int64_t tick_units) {
  std::vector<std::int64_t> ticks(1U << 16U, tick_units);
  std::map<std::uint16_t, std::string> symbols;
  auto stocks = convert_all(open(), ticks, symbols);
  bool off_grid = false;
  bool found_again = false;  // an inferred tick some used price is off: read again to name it
  for (std::size_t locate = 0; locate < stocks.size(); ++locate) {
    Stock* stock = stocks[locate].get();
    if (stock == nullptr) continue;
    if (stock->tick_units == 0) {
      stock->tick_units = stock->order_prices.inferred_tick();
      ticks[locate] = stock->tick_units;
      found_again = found_again ||
                    stock->used_prices.value() % static_cast<std::uint64_t>(stock->tick_units) != 0;
    }
    off_grid = off_grid || stock->off_grid.count != 0;
  }
  if (found_again) {
    stocks = convert_all(open(), ticks, symbols);
    off_grid = true;
  }
  if (off_grid) {
    // The stock whose first price off its tick came first is named, as its reader names it.
    const Stock* first = nullptr;
    for (const auto& stock : stocks) {
      if (stock && stock->off_grid.count != 0 &&
          (first == nullptr || stock->off_grid.first_at < first->off_grid.first_at)) {
        first = stock.get();
      }
    }
    if (first == nullptr) throw std::logic_error("a price off the tick grid was not found again");
    first->off_grid.refuse("message", first->tick_units, kUnitsPerCurrency);
  }
  std::map<std::uint16_t, StockRows> out;
  for (std::size_t locate = 0; locate < stocks.size(); ++locate) {
    Stock* stock = stocks[locate].get();
    if (stock == nullptr) continue;
    divide_prices(stock->rows, stock->tick_units);
    const auto number = static_cast<std::uint16_t>(locate);
    const auto named = symbols.find(number);
    StockRows& rows = out[number];
    rows.rows = std::move(stock->rows);
    rows.tick_units = stock->tick_units;
    if (named != symbols.end()) rows.symbol = named->second;
    rows.counts = stock->counts.named();
    stocks[locate].reset();  // its order table goes as its rows are handed over
  }
  return out;
}

void ItchReader::emit(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts,
                      std::uint8_t action, std::uint8_t side, std::int64_t price,
                      std::int64_t shares, std::uint64_t ref) {
  // A replay with latency needs time that never goes backwards.
  if (ts < s.last_ts) {
    throw FormatError(message_name(number), "time " + std::to_string(ts) +
                                                " ns is before the time of the row before (" +
                                                std::to_string(s.last_ts) + " ns)");
  }
  s.last_ts = ts;
  s.used_prices.add(price);
  if (s.tick_units != 0 && price % s.tick_units != 0) s.off_grid.add(number, price);
  out.push(ts, action, side, price, shares, static_cast<std::int64_t>(ref), number);
}

void ItchReader::add(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts,
                     std::uint8_t side, std::uint32_t price, std::uint32_t shares,
                     std::uint64_t ref) {
  if (shares > kInt32Max) {
    throw FormatError(where(number), "shares " + std::to_string(shares) +
                                         " do not fit the engine's 32-bit size (at most " +
                                         std::to_string(kInt32Max) + ")");
  }
  if (ref > kInt64Max) {
    throw FormatError(where(number), "order reference " + std::to_string(ref) +
                                         " does not fit the engine's signed 64-bit id");
  }
  if (const LiveOrder* old = s.orders.find(ref); old != nullptr) {
    // References are unique in a day: a damaged or spliced file. The new order replaces
    // the old one, whose rest is cancelled first, so no ghost size stays in the book.
    s.counts.add(kReplacedOrders);
    take_shares(s, out, number, ts, 'C', ref, old->price, old->remaining);
  }
  emit(s, out, number, ts, 'A', side, price, shares, ref);
  s.orders.assign(ref, LiveOrder{price, static_cast<std::int32_t>(shares), side});
  if (s.tick_units == 0) s.order_prices.add(price);
}

void ItchReader::take_shares(Stock& s, EventChunk& out, std::int64_t number, std::int64_t ts,
                             std::uint8_t action, std::uint64_t ref, std::int64_t price,
                             std::int64_t shares) {
  LiveOrder* live = s.orders.find(ref);
  const std::int64_t amount = std::min<std::int64_t>(shares, live->remaining);
  const std::uint8_t side = live->side;
  live->remaining -= static_cast<std::int32_t>(amount);
  if (live->remaining <= 0) s.orders.erase(ref);
  emit(s, out, number, ts, action, side, price, amount, ref);
}

std::string ItchReader::where(std::int64_t number) const {
  return message_name(number) + " (byte " + std::to_string(message_offset_) + ")";
}

void ItchReader::take(Stock& s, const std::uint8_t* m, std::int64_t number, EventChunk& out) {
  const std::uint8_t kind = m[0];
  switch (kind) {
    case 'R':
      s.symbol = std::string(reinterpret_cast<const char*>(m + 11), 8);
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
    add(s, out, number, ts, m[19] == 'B' ? 'B' : 'A', be32(m + 32), be32(m + 20), ref);
    return;
  }
  if (kind == 'P') {
    s.counts.add(kHiddenExecutions);
    return;
  }
  const LiveOrder* live = s.orders.find(ref);
  if (live == nullptr) {
    s.counts.add(kUnknownOrderEvents);
    return;
  }
  switch (kind) {
    case 'E':
      take_shares(s, out, number, ts, 'E', ref, live->price, be32(m + 19));
      s.counts.add(kExecutions);
      break;
    case 'C':
      take_shares(s, out, number, ts, 'E', ref, be32(m + 32), be32(m + 19));
      s.counts.add(kExecutions);
      break;
    case 'X':
      take_shares(s, out, number, ts, 'C', ref, live->price, be32(m + 19));
      break;
    case 'D':
      take_shares(s, out, number, ts, 'C', ref, live->price, live->remaining);
      break;
    default: {  // U: replace
      const std::uint8_t side = live->side;
      take_shares(s, out, number, ts, 'C', ref, live->price, live->remaining);
      add(s, out, number, ts, side, be32(m + 31), be32(m + 27), be64(m + 19));
      break;
    }
  }
}

}  // namespace mbo::decoders
