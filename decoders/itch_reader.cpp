#include "itch_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "format_error.h"
#include "tick_resolution.h"

namespace mbo::decoders {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;  // holds the longest message (65535 bytes)
constexpr std::size_t kChunkAhead = 1 << 20;   // rows; the loaders' default chunk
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

// The same as 32-bit values, 0x10000 (the length of no message) for a type ITCH 5.0 does not
// have, and the longest.
constexpr std::array<std::uint32_t, 256> kLengthsOrNone = [] {
  std::array<std::uint32_t, 256> lengths{};
  for (std::size_t kind = 0; kind < lengths.size(); ++kind) {
    lengths[kind] = kMessageLengths[kind] == 0 ? 0x10000U : kMessageLengths[kind];
  }
  return lengths;
}();
constexpr std::size_t kLongestMessage =
    *std::max_element(kMessageLengths.begin(), kMessageLengths.end());

// Big-endian fields as one load and a byte swap each (a loop over the bytes cost more than
// the rest of a message's decoding).
template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
std::uint16_t be16(const std::uint8_t* p) { return __builtin_bswap16(load<std::uint16_t>(p)); }
std::uint32_t be32(const std::uint8_t* p) { return __builtin_bswap32(load<std::uint32_t>(p)); }
std::uint64_t be64(const std::uint8_t* p) { return __builtin_bswap64(load<std::uint64_t>(p)); }
// The 6-byte time at bytes 5 to 10: the 8 bytes from 3 on (inside every message), its
// 48 low bits.
std::int64_t time_of(const std::uint8_t* m) {
  return static_cast<std::int64_t>(be64(m + 3) & ((std::uint64_t{1} << 48U) - 1));
}

// The wide columns of the rows go to memory past the caches (streaming stores) where the
// processor has them: a chunk's columns are larger than the caches and are read only after
// the conversion, and a store through the caches first reads each line in and evicts the
// order table. The price column while the division by the tick is to read it again, and the
// byte columns (no byte is stored that way), are written as usual.
template <typename T>
void stream_store(T* at, T value) {
#if defined(__x86_64__)
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 8) {
    _mm_stream_si64(reinterpret_cast<long long*>(at), static_cast<long long>(value));
  } else {
    _mm_stream_si32(reinterpret_cast<int*>(at), static_cast<int>(value));
  }
#else
  *at = value;
#endif
}

// Orders the streamed stores before any store after it (that of a chunk's size, seen by the
// thread that takes the chunk).
void stream_fence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

std::string message_name(std::int64_t number) { return "message " + std::to_string(number); }

// The types each pass converts, and those whose order reference (bytes 11 to 18) names a
// live order to fetch ahead.
constexpr std::array<bool, 256> types_of(const char* kinds) {
  std::array<bool, 256> picked{};
  for (const char* k = kinds; *k != 0; ++k) picked[static_cast<std::uint8_t>(*k)] = true;
  return picked;
}
constexpr std::array<bool, 256> kOrderTypes = types_of("AFECXDUP");
constexpr std::array<bool, 256> kAllStocksTypes = types_of("AFECXDUPRHS");
constexpr std::array<bool, 256> kDirectoryTypes = types_of("AFUR");
constexpr std::array<bool, 256> kFetchedTypes = types_of("AFECXDU");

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
    : stream_(std::move(source)), buffer_(kBufferBytes), block_at_(kBlock), block_number_(kBlock) {}

ItchReader::ItchReader(std::unique_ptr<ByteSource> source, std::uint16_t locate,
                       std::int64_t tick_units)
    : ItchReader(std::move(source)) {
  locate_ = locate;
  single_ = std::make_unique<Stock>(1024);
  single_->set_tick(tick_units);
}

void ItchReader::RowCursor::commit(EventChunk& out) const {
  stream_fence();
  out.extend_to(rows);
}

ItchReader::RowCursor::RowCursor(EventChunk& out, std::size_t room) {
  out.room(room);
  columns = RowPointers(out, 0);
  rows = out.rows();
}

template <typename Wanted>
bool ItchReader::frame_block(Wanted&& wanted) {
  block_next_ = block_end_ = 0;
  for (;;) {
    // Locals, so that the stores below (an int64_t may alias the size_t members) do not
    // reload them for each message.
    const std::uint8_t* b = buffer_.data();
    const std::size_t end = end_;
    std::uint32_t* at = block_at_.data();
    std::int64_t* numbers = block_number_.data();
    std::size_t p = pos_;
    std::int64_t number = next_message_;
    std::size_t n = 0;
    const auto keep = [&](std::size_t length) {
      // Every message is written to the next free entry; only those wanted keep it.
      at[n] = static_cast<std::uint32_t>(p + 2);
      numbers[n] = number;
      n += static_cast<std::size_t>(wanted(b + p + 2));
      ++number;
      p += 2 + length;
    };
    // While the longest message fits in what is left, a length equal to its type's is that
    // of a whole message, and one comparison checks the type, the length and that it is not 0.
    while (n < kBlock && p + 2 + kLongestMessage <= end) {
      const std::uint32_t length = be16(b + p);
      if (kLengthsOrNone[b[p + 2]] != length) break;
      keep(length);
    }
    while (n < kBlock && end - p >= 2) {
      const std::size_t length = be16(b + p);
      // Checked in this order, the type byte is read only inside a whole message.
      if (end - p - 2 < length || length == 0 || kMessageLengths[b[p + 2]] != length) break;
      keep(length);
    }
    pos_ = p;
    next_message_ = number;
    block_end_ = n;
    if (n != 0) return true;
    if (!refill()) return false;
  }
}

bool ItchReader::refill() {
  const std::size_t have = end_ - pos_;
  const std::size_t length = have >= 2 ? be16(buffer_.data() + pos_) : 0;
  if (have >= 2 && have >= 2 + length) refuse_framing(length);
  std::memmove(buffer_.data(), buffer_.data() + pos_, have);
  base_ += pos_;
  end_ = have;
  pos_ = 0;
  const std::size_t got = stream_.read(std::span(buffer_).subspan(end_));
  end_ += got;
  if (got != 0) return true;
  if (have == 0) return false;
  const std::string where = message_name(next_message_) + " (byte " + std::to_string(base_) + ")";
  if (have < 2) throw FormatError(where, "truncated length prefix");
  throw FormatError(
      where, "truncated: " + std::to_string(have - 2) + " of " + std::to_string(length) + " bytes");
}

void ItchReader::refuse_framing(std::size_t length) const {
  const std::string where =
      message_name(next_message_) + " (byte " + std::to_string(base_ + pos_) + ")";
  if (length == 0) throw FormatError(where, "empty message (length 0)");
  const std::uint8_t kind = buffer_[pos_ + 2];
  const std::size_t expected = kMessageLengths[kind];
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", kind);
  if (expected == 0) throw FormatError(where, std::string("unknown message type byte ") + text);
  throw FormatError(where, std::string("type '") + static_cast<char>(kind) + "' message of " +
                               std::to_string(length) + " bytes (expected " +
                               std::to_string(expected) + ")");
}

// Inlined where it is called: GCC takes a function whose only effect is a prefetch for one
// without effects, and drops the calls.
template <typename TableOf>
[[gnu::always_inline]] inline void ItchReader::prefetch(std::size_t i, TableOf&& table_of) const {
  const std::uint8_t* m = buffer_.data() + block_at_[i];
  if (!kFetchedTypes[m[0]]) return;
  const OrderTable<LiveOrder>* orders = table_of(be16(m + 1));
  if (orders == nullptr) return;
  orders->prefetch(be64(m + 11));
  if (m[0] == 'U') orders->prefetch(be64(m + 19));
}

ItchDirectory ItchReader::scan(std::unique_ptr<ByteSource> source) {
  ItchReader reader(std::move(source));
  ItchDirectory directory;
  std::vector<bool> has_orders(1U << 16U);
  while (reader.frame_block([](const std::uint8_t* m) { return kDirectoryTypes[m[0]]; })) {
    for (std::size_t i = 0; i < reader.block_end_; ++i) {
      const std::uint8_t* m = reader.buffer_.data() + reader.block_at_[i];
      const std::uint16_t locate = be16(m + 1);
      if (m[0] == 'R') {
        directory.symbols[locate] = std::string(reinterpret_cast<const char*>(m + 11), 8);
      } else {
        has_orders[locate] = true;
      }
    }
  }
  for (std::size_t locate = 0; locate < has_orders.size(); ++locate) {
    if (has_orders[locate]) directory.order_locates.insert(static_cast<std::uint16_t>(locate));
  }
  directory.messages = reader.next_message_;
  return directory;
}

bool ItchReader::convert(EventChunk& out, std::size_t rows) {
  single_->rows_in_ticks = single_->tick_units != 0;
  if (finished_) return false;
  if (out.rows() >= rows) return true;
  Stock& s = *single_;
  for (;;) {
    if (block_next_ == block_end_) {
      // The stock's messages, and the system events, which are every stock's.
      if (!frame_block(
              [this](const std::uint8_t* m) { return be16(m + 1) == locate_ || m[0] == 'S'; })) {
        break;
      }
    }
    if (convert_block(s, out, rows)) return true;
  }
  finished_ = true;
  if (s.off_grid.count != 0) s.off_grid.refuse("message", s.tick_units, kUnitsPerCurrency);
  return false;
}

bool ItchReader::convert_block(Stock& s, EventChunk& out, std::size_t rows) {
  // Room for the block, and at once for the rest of the chunk asked for (up to kChunkAhead
  // rows): its columns are then allocated, and marked for huge pages, before their first
  // write rather than grown through smaller buffers.
  std::size_t room = kMostRows * (block_end_ - block_next_);
  if (rows != SIZE_MAX) room += std::min(rows - std::min(rows, out.rows()), kChunkAhead);
  RowCursor cursor(out, room);
  const auto table = [&s](std::uint16_t) { return &s.orders; };
  if (block_next_ == 0) {
    for (std::size_t i = 0; i < std::min(kFetchAhead, block_end_); ++i) prefetch(i, table);
  }
  // Locals, as in frame_block: the rows' byte columns may alias anything.
  const std::uint8_t* b = buffer_.data();
  const std::uint32_t* at = block_at_.data();
  const std::int64_t* numbers = block_number_.data();
  const std::size_t end = block_end_;
  for (std::size_t i = block_next_; i < end;) {
    // The messages that cannot fill the chunk (each gives at most kMostRows rows) go without
    // a check after each; the rest, and all once an error is coming, one at a time.
    std::size_t unchecked = end;
    if (s.off_grid.count != 0) {
      unchecked = i;
    } else if (rows != SIZE_MAX) {
      const std::size_t short_of = rows - std::min(rows, cursor.rows);
      unchecked = std::min(end, i + (short_of == 0 ? 0 : (short_of - 1) / kMostRows));
    }
    for (; i < unchecked; ++i) {
      if (i + kFetchAhead < end) prefetch(i + kFetchAhead, table);
      take(s, b + at[i], numbers[i], cursor);
    }
    if (i == end) break;
    if (i + kFetchAhead < end) prefetch(i + kFetchAhead, table);
    take(s, b + at[i], numbers[i], cursor);
    ++i;
    if (s.off_grid.count != 0) cursor.rows = 0;  // an error is coming; keep counting
    if (cursor.rows >= rows) {
      cursor.commit(out);
      block_next_ = i;
      return true;
    }
  }
  cursor.commit(out);
  block_next_ = end;
  return false;
}

std::vector<std::unique_ptr<ItchReader::Stock>> ItchReader::convert_all(
    std::unique_ptr<ByteSource> source, const std::vector<std::int64_t>& ticks,
    std::map<std::uint16_t, std::string>& symbols) {
  ItchReader reader(std::move(source));
  // A stock's state is made at its first message (an order or a trading action); most
  // stocks of a day are small.
  std::vector<std::unique_ptr<Stock>> stocks(1U << 16U);
  const auto make_room = [](Stock& s) {
    if (s.room_end - s.cursor.rows < kMostRows) {  // room for a block of its messages
      s.cursor.commit(s.rows);
      s.cursor = RowCursor(s.rows, kMostRows * kBlock);
      s.room_end = s.cursor.rows + kMostRows * kBlock;
    }
  };
  while (reader.frame_block([](const std::uint8_t* m) { return kAllStocksTypes[m[0]]; })) {
    const auto table = [&stocks](std::uint16_t locate) -> const OrderTable<LiveOrder>* {
      return stocks[locate] ? &stocks[locate]->orders : nullptr;
    };
    for (std::size_t i = 0; i < std::min(kFetchAhead, reader.block_end_); ++i) {
      reader.prefetch(i, table);
    }
    for (std::size_t i = 0; i < reader.block_end_; ++i) {
      if (i + kFetchAhead < reader.block_end_) reader.prefetch(i + kFetchAhead, table);
      const std::uint8_t* m = reader.buffer_.data() + reader.block_at_[i];
      const std::uint16_t locate = be16(m + 1);
      if (m[0] == 'R') {
        symbols[locate] = std::string(reinterpret_cast<const char*>(m + 11), 8);
        continue;
      }
      if (m[0] == 'S') {
        const std::int64_t number = reader.block_number_[i];
        if (!reader.system_event(m, number)) continue;
        for (const std::unique_ptr<Stock>& stock : stocks) {
          if (!stock || !stock->seen) continue;
          make_room(*stock);
          emit_phase(*stock, stock->cursor, number, time_of(m), reader.phase_of(*stock));
        }
        continue;
      }
      std::unique_ptr<Stock>& stock = stocks[locate];
      if (!stock) {
        stock = std::make_unique<Stock>(16);
        stock->set_tick(ticks[locate]);
        stock->rows_in_ticks = ticks[locate] != 0;
      }
      Stock& s = *stock;
      make_room(s);
      if (kOrderTypes[m[0]]) s.has_orders = true;
      reader.take(s, m, reader.block_number_[i], s.cursor);
    }
    reader.block_next_ = reader.block_end_;
  }
  for (const std::unique_ptr<Stock>& stock : stocks) {
    if (stock) stock->cursor.commit(stock->rows);
  }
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
      stock->set_tick(stock->order_prices.inferred_tick());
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
    if (stock == nullptr || !stock->has_orders) continue;  // trading actions alone
    if (!stock->rows_in_ticks) divide_prices(stock->rows, stock->tick_units);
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

namespace {

[[noreturn]] [[gnu::noinline]] void refuse_backwards(std::int64_t number, std::int64_t ts,
                                                     std::int64_t last_ts) {
  throw FormatError(message_name(number), "time " + std::to_string(ts) +
                                              " ns is before the time of the row before (" +
                                              std::to_string(last_ts) + " ns)");
}

}  // namespace

template <bool kNewPrice>
[[gnu::always_inline]] inline void ItchReader::emit(Stock& s, RowCursor& out, std::int64_t number,
                                                    std::int64_t ts, std::uint8_t action,
                                                    std::uint8_t side, std::uint32_t price,
                                                    std::int64_t shares, std::uint64_t ref) {
  // A replay with latency needs time that never goes backwards.
  if (ts < s.last_ts) refuse_backwards(number, ts, s.last_ts);
  s.last_ts = ts;
  // A price a row brings (an add's, an execution's at its own price) joins the divisor of
  // the prices used while the tick is to be inferred, or is checked against the tick once
  // that is known. The rows of a live order carry its add's price, which went through the
  // same: they are checked only once some price is off the grid, so that all are counted.
  if (kNewPrice || s.off_grid.count != 0) {
    if (s.tick_units == 0) {
      s.used_prices.add(price);
    } else if (!s.on_tick.holds(price)) {
      s.off_grid.add(number, price);
    }
  }
  const RowPointers& c = out.columns;
  const std::size_t i = out.rows++;
  stream_store(c.ts_ns + i, ts);
  c.action[i] = action;
  c.side[i] = side;
  if (s.rows_in_ticks) {
    stream_store(c.price + i, s.ticks.of(price));  // a price off the grid is refused later
  } else {
    c.price[i] = price;  // divided once the tick is known
  }
  stream_store(c.size + i, static_cast<std::int32_t>(shares));  // at most the 31-bit shares
  stream_store(c.order_id + i, static_cast<std::int64_t>(ref));
  stream_store(c.record_index + i, number);
}

[[gnu::always_inline]] inline void ItchReader::add(Stock& s, RowCursor& out, const std::uint8_t* m,
                                                   std::int64_t number, std::int64_t ts,
                                                   std::uint8_t side, std::uint32_t price,
                                                   std::uint32_t shares, std::uint64_t ref) const {
  if (shares > kInt32Max) {
    throw FormatError(where(number, m), "shares " + std::to_string(shares) +
                                            " do not fit the engine's 32-bit size (at most " +
                                            std::to_string(kInt32Max) + ")");
  }
  if (ref > kInt64Max) {
    throw FormatError(where(number, m), "order reference " + std::to_string(ref) +
                                            " does not fit the engine's signed 64-bit id");
  }
  const auto [live, existed] = s.orders.find_or_add(ref);
  if (existed) {
    // References are unique in a day: a damaged or spliced file. The new order replaces
    // the old one, whose rest is cancelled first, so no ghost size stays in the book.
    s.counts.add(kReplacedOrders);
    emit<false>(s, out, number, ts, 'C', live->side(), live->price(), live->remaining(), ref);
  }
  emit<true>(s, out, number, ts, 'A', side, price, shares, ref);
  *live = LiveOrder(price, shares, side);
  if (s.tick_units == 0) s.order_prices.add(price);
}

template <bool kNewPrice>
[[gnu::always_inline]] inline void ItchReader::take_shares(Stock& s, RowCursor& out, std::size_t at,
                                                           std::int64_t number, std::int64_t ts,
                                                           std::uint8_t action, std::uint64_t ref,
                                                           std::uint32_t price,
                                                           std::int64_t shares) {
  LiveOrder& live = s.orders.value_at(at);
  const std::int64_t amount = std::min<std::int64_t>(shares, live.remaining());
  const std::uint8_t side = live.side();
  live.take(static_cast<std::uint32_t>(amount));
  if (live.remaining() == 0) s.orders.erase_at(at);
  emit<kNewPrice>(s, out, number, ts, action, side, price, amount, ref);
}

std::string ItchReader::where(std::int64_t number, const std::uint8_t* m) const {
  const auto at = static_cast<std::uint64_t>(m - buffer_.data()) - 2;
  return message_name(number) + " (byte " + std::to_string(base_ + at) + ")";
}

bool ItchReader::system_event(const std::uint8_t* m, std::int64_t number) {
  bool open = false;
  switch (m[11]) {
    case 'S':
    case 'Q':
    case 'M':
      open = true;
      break;
    case 'O':
    case 'E':
    case 'C':
      break;
    default:
      throw FormatError(where(number, m), "unknown system event code " + byte_literal(m[11]) +
                                              " (expected one of b'O', b'S', b'Q', b'M', b'E', "
                                              "b'C')");
  }
  if (open == system_open_) return false;
  system_open_ = open;
  return true;
}

std::uint8_t ItchReader::phase_of(const Stock& s) const {
  if (!system_open_) return 'C';
  switch (s.trading) {
    case 'H':
    case 'P':
      return 'H';
    case 'Q':
      return 'Q';
    default:
      return 'O';
  }
}

void ItchReader::emit_phase(Stock& s, RowCursor& out, std::int64_t number, std::int64_t ts,
                            std::uint8_t phase) {
  emit<false>(s, out, number, ts, 'P', phase, 0, 0, 0);
  s.counts.add(kPhaseChanges);
}

[[gnu::always_inline]] inline void ItchReader::take(Stock& s, const std::uint8_t* m,
                                                    std::int64_t number, RowCursor& out) {
  const std::uint8_t kind = m[0];
  if (kind == 'R') {
    s.symbol = std::string(reinterpret_cast<const char*>(m + 11), 8);
    return;
  }
  if (kind == 'S') {  // one stock's reader: the system's hours are its own
    if (system_event(m, number) && s.seen) emit_phase(s, out, number, time_of(m), phase_of(s));
    return;
  }
  const bool trading_action = kind == 'H';
  if (!kOrderTypes[kind] && !trading_action) return;
  const std::int64_t ts = time_of(m);
  if (trading_action) {
    const std::uint8_t state = m[19];
    if (state != 'H' && state != 'P' && state != 'Q' && state != 'T') {
      throw FormatError(where(number, m), "unknown trading state " + byte_literal(state) +
                                              " (expected one of b'H', b'P', b'Q', b'T')");
    }
    s.trading = state;
    s.seen = true;
    emit_phase(s, out, number, ts, phase_of(s));
    return;
  }
  if (!s.seen) [[unlikely]] {
    // The stock's phase rows begin here: its phase, where the venue is not matching.
    s.seen = true;
    if (phase_of(s) != 'O') emit_phase(s, out, number, ts, phase_of(s));
  }
  const std::uint64_t ref = be64(m + 11);
  if (kind == 'A' || kind == 'F') {
    if (m[19] != 'B' && m[19] != 'S') {
      throw FormatError(where(number, m),
                        "unknown side byte " + byte_literal(m[19]) + " (expected b'B' or b'S')");
    }
    add(s, out, m, number, ts, m[19] == 'B' ? 'B' : 'A', be32(m + 32), be32(m + 20), ref);
    return;
  }
  if (kind == 'P') {
    s.counts.add(kHiddenExecutions);
    return;
  }
  const std::size_t at = s.orders.index_of(ref);
  if (at == OrderTable<LiveOrder>::kNone) {
    s.counts.add(kUnknownOrderEvents);
    return;
  }
  const LiveOrder live = s.orders.value_at(at);
  switch (kind) {
    case 'E':
      take_shares<false>(s, out, at, number, ts, 'E', ref, live.price(), be32(m + 19));
      s.counts.add(kExecutions);
      break;
    case 'C':
      take_shares<true>(s, out, at, number, ts, 'E', ref, be32(m + 32), be32(m + 19));
      s.counts.add(kExecutions);
      break;
    case 'X':
      take_shares<false>(s, out, at, number, ts, 'C', ref, live.price(), be32(m + 19));
      break;
    case 'D':
      take_shares<false>(s, out, at, number, ts, 'C', ref, live.price(), live.remaining());
      break;
    default:  // U: replace
      take_shares<false>(s, out, at, number, ts, 'C', ref, live.price(), live.remaining());
      add(s, out, m, number, ts, live.side(), be32(m + 31), be32(m + 27), be64(m + 19));
      break;
  }
}

}  // namespace mbo::decoders
