#include "dbn_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "format_error.h"

namespace mbo::decoders {

namespace {

constexpr std::uint8_t kMboRtype = 0xA0;
constexpr std::size_t kMboRecordBytes = 56;
constexpr std::int64_t kUndefinedPrice = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint8_t kFlagLast = 0x80;
constexpr std::uint8_t kFlagSnapshot = 0x20;

// What an action byte is, as bits, so that a record's checks are a table lookup and a few
// tests: 0 for a byte that is no action.
enum ActionKind : std::uint8_t {
  kKnown = 1,    // one of A C M R T F N
  kOrder = 2,    // A C M: its price is one of the book's order prices
  kCounted = 4,  // A C M F: its size and order id enter the engine, its price is used
  kPlaced = 8,   // A M: placed on a side of the book
};
constexpr auto kActionKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (const char a : {'A', 'C', 'M', 'R', 'T', 'F', 'N'})
    kinds[static_cast<std::uint8_t>(a)] = kKnown;
  for (const char a : {'A', 'C', 'M'}) kinds[static_cast<std::uint8_t>(a)] |= kOrder;
  for (const char a : {'A', 'C', 'M', 'F'}) kinds[static_cast<std::uint8_t>(a)] |= kCounted;
  for (const char a : {'A', 'M'}) kinds[static_cast<std::uint8_t>(a)] |= kPlaced;
  return kinds;
}();
constexpr auto kKnownSides = [] {
  std::array<bool, 256> known{};
  for (const char s : {'A', 'B', 'N'}) known[static_cast<std::uint8_t>(s)] = true;
  return known;
}();

template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;  // DBN is little-endian, as are the hosts this builds for
}

std::string record_name(std::int64_t index) { return "record " + std::to_string(index); }

}  // namespace

struct DbnReader::Record {
  std::int64_t index;
  std::uint8_t action;
  std::uint8_t side;
  std::uint8_t flags;
  std::int64_t price;  // kUndefinedPrice when the record has none
  std::int64_t size;
  std::uint64_t order_id;
  std::int64_t ts;
  [[nodiscard]] bool defined() const { return price != kUndefinedPrice; }
};

// The rows converted from a run of buffered records, written through raw pointers into room
// the chunk's columns keep for them (RowPointers): one room check per row rather than one
// per column. The rows written are counted into the chunk when the writer goes, an error
// leaving included.
class DbnReader::Rows {
 public:
  Rows(EventChunk& chunk, std::size_t expected) : chunk_(chunk) { open(expected); }
  ~Rows() { close(); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // The chunk's rows, those written here included.
  [[nodiscard]] std::size_t total() const { return base_ + written_; }

  // Adds `amount` to the size of row `row` (of the chunk's, counted in total()), up to the
  // largest 32-bit size.
  void grow_size(std::size_t row, std::int64_t amount) {
    std::int32_t* size = row >= base_ ? at_.size + (row - base_) : chunk_.size.data() + row;
    *size = static_cast<std::int32_t>(std::min<std::int64_t>(*size + amount, kInt32Max));
  }

  void push(std::int64_t ts, std::uint8_t action, std::uint8_t side, std::int64_t price,
            std::int64_t size, std::int64_t order_id, std::int64_t record) {
    if (written_ == room_) [[unlikely]] {
      close();
      open(std::max<std::size_t>(room_ * 2, 64));
    }
    at_.store(written_++, ts, action, side, price, size, order_id, record);
  }

 private:
  void open(std::size_t count) {
    base_ = chunk_.rows();
    room_ = count;
    chunk_.room(count);
    at_ = RowPointers(chunk_, base_);
  }
  void close() {
    chunk_.extend_to(base_ + written_);
    written_ = 0;
  }

  EventChunk& chunk_;
  std::size_t base_ = 0;
  std::size_t written_ = 0;
  std::size_t room_ = 0;
  RowPointers at_;
};

DbnReader::DbnReader(std::unique_ptr<ByteSource> source, DbnOptions options)
    : stream_(std::move(source), DecodedStream::kDefaultMaxRatio, options.bomb_check_bytes,
              options.read_ahead),
      options_(options),
      tick_units_(options.tick_units) {
  if (options_.instrument_id) chosen_ = options_.instrument_id;
  read_header();
}

void DbnReader::read_header() {
  metadata_ = read_dbn_header(stream_);
  if (metadata_.schema != 0) {
    throw FormatError("header", "unsupported schema " + std::to_string(metadata_.schema) +
                                    " (only MBO, schema 0)");
  }
  record_bytes_ = kMboRecordBytes + (metadata_.ts_out ? 8 : 0);
  record_head_ = static_cast<std::uint16_t>(record_bytes_ / 4 | kMboRtype << 8);
}

bool DbnReader::convert(EventChunk& out, std::size_t rows) {
  if (finished_) return false;
  try {
    while (out.rows() < rows) {
      if (draining_) {
        drain_held(out, rows);
        continue;
      }
      if (unread_.empty()) {
        unread_ = stream_.next_bytes();
        if (unread_.empty()) {
          if (watching_) decide(false);  // no trade came: the stretch was open
          if (draining_) continue;
          finish();
          return false;
        }
      }
      // While the opening stretch is watched its rows are held back; a call converts until
      // its phase is known, so that the rows after it go to `out`.
      EventChunk& to = watching_ ? held_ : out;
      const std::size_t want = watching_ ? kMostHeldRows : rows;
      if (cut_bytes_ != 0 || unread_.size() < record_bytes_) {
        // A record cut by the end of a block: gathered here, converted once whole.
        const std::size_t n = std::min(record_bytes_ - cut_bytes_, unread_.size());
        std::memcpy(cut_record_.data() + cut_bytes_, unread_.data(), n);
        cut_bytes_ += n;
        unread_ = unread_.subspan(n);
        if (cut_bytes_ < record_bytes_) continue;
        cut_bytes_ = 0;
        convert_records(cut_record_.data(), 1, to, want);
      } else {
        const std::size_t done =
            convert_records(unread_.data(), unread_.size() / record_bytes_, to, want);
        unread_ = unread_.subspan(done * record_bytes_);
      }
      if (watching_ && held_.rows() >= kMostHeldRows) decide(false);
      if (off_grid_.count != 0 || several_instruments_) {  // an error is coming
        out.clear();
        held_.clear();
        draining_ = false;
      }
    }
  } catch (const FormatError&) {
    finished_ = true;
    unread_ = {};
    // Garbage records may come out of a damaged zstd frame before libzstd sees the damage;
    // then the frame is the error to report.
    stream_.drain(options_.bomb_check_bytes);
    throw;
  }
  return true;
}

// Converts `records` whole records from `bytes` (in the stream's block, or the one cut
// record) until the chunk holds `rows` rows, or until the opening stretch's watch starts or
// ends (its rows go elsewhere then); returns how many it converted.
std::size_t DbnReader::convert_records(const std::uint8_t* bytes, std::size_t records,
                                       EventChunk& out, std::size_t rows) {
  const bool watched = watching_;
  Rows written(out, std::min(records * 2, rows - std::min(rows, out.rows())));
  std::size_t i = 0;
  for (; i < records && written.total() < rows && watching_ == watched; ++i) {
    // The order a few records ahead is most often not in cache yet: ask for it now.
    constexpr std::size_t kAhead = 8;
    if (i + kAhead < records) {
      orders_.prefetch(load<std::uint64_t>(bytes + (i + kAhead) * record_bytes_ + 16));
    }
    take(bytes + i * record_bytes_, written);
    ++next_record_;
  }
  return i;
}

// The stretch's phase is known: its rows come out (drain_held) before any that follow.
void DbnReader::decide(bool pre_open) {
  watching_ = false;
  draining_ = true;
  held_next_ = 0;
  levels_.clear();
  if (pre_open) {
    counts_.add(kPreOpens);
    // The phase row goes first, stamped with the stretch's first record.
    held_phase_ = stretch_record_ >= 0;
  }
  stretch_record_at_ = stretch_record_;
  stretch_ts_at_ = stretch_ts_;
  stretch_record_ = -1;
}

void DbnReader::drain_held(EventChunk& out, std::size_t rows) {
  if (held_phase_) {
    out.push(stretch_ts_at_, 'P', 'P', 0, 0, 0, stretch_record_at_);
    held_phase_ = false;
  }
  const std::size_t n = std::min(held_.rows() - held_next_, rows - std::min(rows, out.rows()));
  for (std::size_t i = held_next_; i < held_next_ + n; ++i) {
    out.push(held_.ts_ns[i], held_.action[i], held_.side[i], held_.price[i], held_.size[i],
             held_.order_id[i], held_.record_index[i]);
  }
  held_next_ += n;
  if (held_next_ == held_.rows()) {
    held_.clear();
    held_next_ = 0;
    draining_ = false;
  }
}

void DbnReader::finish() {
  finished_ = true;
  if (cut_bytes_ != 0) {
    throw FormatError(record_name(next_record_), "truncated: the last record has " +
                                                     std::to_string(cut_bytes_) + " of " +
                                                     std::to_string(record_bytes_) + " bytes");
  }
  if (several_instruments_) throw several_instruments(instruments_seen_);
  if (options_.instrument_id && instruments_seen_.count(*options_.instrument_id) == 0) {
    throw missing_instrument(*options_.instrument_id, instruments_seen_);
  }
  if (off_grid_.count != 0) off_grid_.refuse("record", tick_units_, kUnitsPerCurrency);
}

std::vector<std::pair<std::string, std::int64_t>> DbnReader::counts() const {
  auto out = counts_.named();
  if (trades_ != 0) out.emplace_back("trades", trades_);
  return out;
}

void DbnReader::refuse_record_type(const std::uint8_t* p) const {
  const std::size_t length = static_cast<std::size_t>(p[0]) * 4;
  char type[8];
  std::snprintf(type, sizeof type, "0x%02X", p[1]);
  throw FormatError(record_name(next_record_),
                    std::string("record type ") + type + " of " + std::to_string(length) +
                        " bytes where an MBO record (type 0xA0, " + std::to_string(record_bytes_) +
                        " bytes) was expected");
}

// The error of a time out of range (it does not fit, or ts_recv goes back); kept out of
// take() so that the path of every record carries no message building.
void DbnReader::refuse_time(const Record& r) const {
  if (r.ts < 0) {
    throw FormatError(record_name(r.index),
                      std::string(options_.use_ts_event ? "ts_event" : "ts_recv") +
                          " does not fit a signed 64-bit time in ns");
  }
  throw FormatError(record_name(r.index), "time " + std::to_string(r.ts) +
                                              " ns is before the time of the row before (" +
                                              std::to_string(last_ts_) + " ns)");
}

// Follows the instruments seen; returns whether a record of `instrument` is converted.
bool DbnReader::follow_instrument(std::uint32_t instrument) {
  if (instrument != last_instrument_seen_ || instruments_seen_.empty()) {
    instruments_seen_.insert(instrument);
    last_instrument_seen_ = instrument;
  }
  converting_instrument_ = kNoInstrument;
  if (several_instruments_) return false;
  if (!chosen_) chosen_ = instrument;
  if (instrument != *chosen_) {
    if (!options_.instrument_id) several_instruments_ = true;
    return false;
  }
  converting_instrument_ = instrument;
  return true;
}

void DbnReader::take(const std::uint8_t* p, Rows& out) {
  if (load<std::uint16_t>(p) != record_head_) [[unlikely]] {
    refuse_record_type(p);
  }
  const auto instrument = load<std::uint32_t>(p + 4);
  if (instrument != converting_instrument_ && !follow_instrument(instrument)) return;
  const auto raw_size = load<std::uint32_t>(p + 32);
  const auto ts_event = load<std::uint64_t>(p + 8);
  const auto ts_recv = load<std::uint64_t>(p + 40);
  const std::uint64_t ts = options_.use_ts_event ? ts_event : ts_recv;
  const Record r{next_record_,
                 p[38],
                 p[39],
                 p[36],
                 load<std::int64_t>(p + 24),
                 static_cast<std::int64_t>(raw_size),
                 load<std::uint64_t>(p + 16),
                 static_cast<std::int64_t>(ts)};
  // check() names what is wrong; the same tests, by table, decide whether to call it.
  const std::uint8_t kind = kActionKinds[r.action];
  if (kind == 0 || !kKnownSides[r.side] || ((kind & kPlaced) != 0 && r.side == 'N') ||
      ((kind & kCounted) != 0 && (raw_size > kInt32Max || r.order_id > kInt64Max))) [[unlikely]] {
    check(r);
  }
  if (ts > kInt64Max) [[unlikely]] {
    refuse_time(r);
  }
  // ts_recv never goes back in a venue's file (a replay with latency relies on it); ts_event
  // of snapshot records lies before the snapshot, so it is not held to that.
  if (!options_.use_ts_event) {
    if (r.ts < last_ts_) [[unlikely]] {
      refuse_time(r);
    }
    last_ts_ = r.ts;
  }
  if (opening_ != Opening::kAfter) follow_opening(r);
  if (watching_) [[unlikely]] {
    watch(r);
  }
  if ((kind & kCounted) != 0 && r.defined()) {
    if ((kind & kOrder) != 0 && tick_units_ == 0) order_prices_.add(r.price);
    const auto slot = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(r.price) * 0x9E3779B97F4A7C15ULL) >> 58);
    std::int64_t& settled = settled_prices_[slot];
    if (settled != r.price) {
      used_prices_.add(r.price);
      if (tick_units_ != 0 && r.price % tick_units_ != 0) {
        off_grid_.add(r.index, r.price);  // every one is counted: never settled
      } else {
        settled = r.price;
      }
    }
  }
  walk(r, out);
}

// The opening stretch's first record, and its first trade, which ends it open: a book still
// uncrossed when the venue first matches was a matching one.
void DbnReader::watch(const Record& r) {
  if (stretch_record_ < 0) {
    stretch_record_ = r.index;
    stretch_ts_ = r.ts;
  }
  if (r.action == 'T' || r.action == 'F') decide(false);
}

void DbnReader::follow_opening(const Record& r) {
  const bool snapshot = (r.flags & kFlagSnapshot) != 0 || r.action == 'R';
  if (opening_ == Opening::kUnseen) {
    opening_ = snapshot ? Opening::kInSnapshot : Opening::kAfter;
  } else if (!snapshot) {
    session_start_ns_ = r.ts;
    opening_ = Opening::kAfter;
  }
}

void DbnReader::check(const Record& r) const {
  static constexpr char kActions[] = "ACMRTFN";
  static constexpr char kSides[] = "ABN";
  if (r.action == 0 || std::strchr(kActions, r.action) == nullptr) {
    throw FormatError(record_name(r.index), "unknown action byte " + std::to_string(r.action) +
                                                " (expected one of A C M R T F N)");
  }
  if (r.side == 0 || std::strchr(kSides, r.side) == nullptr) {
    throw FormatError(record_name(r.index),
                      "unknown side byte " + std::to_string(r.side) + " (expected one of A B N)");
  }
  if ((r.action == 'A' || r.action == 'M') && r.side == 'N') {
    throw FormatError(record_name(r.index),
                      "an Add or Modify with side N cannot be placed on the book");
  }
  const bool counted = r.action == 'A' || r.action == 'C' || r.action == 'M' || r.action == 'F';
  if (counted && r.size > kInt32Max) {
    throw FormatError(record_name(r.index),
                      "size does not fit the engine's 32-bit size (at most 2147483647)");
  }
  if (counted && r.order_id > kInt64Max) {
    throw FormatError(record_name(r.index), "order id does not fit the engine's signed 64-bit id");
  }
}

void DbnReader::emit(const Record& r, Rows& out, std::uint8_t action, std::uint8_t side,
                     std::int64_t price, std::int64_t size) {
  emit_at(r.ts, r, out, action, side, price, size);
}

void DbnReader::emit_at(std::int64_t ts, const Record& r, Rows& out, std::uint8_t action,
                        std::uint8_t side, std::int64_t price, std::int64_t size) {
  out.push(ts, action, side, price, size, static_cast<std::int64_t>(r.order_id), r.index);
  last_row_ts_ = ts;
}

void DbnReader::walk(const Record& r, Rows& out) {
  switch (r.action) {
    case 'A': {
      if (!r.defined()) {
        counts_.add(kUndefinedPriceOrders);
        return;  // as the conversion has always done: no end-of-event check here
      }
      if (watching_) [[unlikely]] {
        if (const LiveOrder* old = orders_.find(r.order_id)) {
          track(old->side, old->price, -std::max<std::int64_t>(old->remaining, 0));
        }
        track(r.side, r.price, r.size);
      }
      if (orders_.assign(r.order_id, LiveOrder{r.side, r.price, r.size})) {
        counts_.add(kReplacedOrders);
      }
      emit(r, out, r.action, r.side, r.price, r.size);
      break;
    }
    case 'C': {
      LiveOrder* live = orders_.find(r.order_id);
      if (live == nullptr) {
        counts_.add(kUnknownOrderEvents);
      } else if (r.price == live->price && r.side == live->side && !has_pending(r.order_id)) {
        emit(r, out, r.action, r.side, r.price, r.size);
        track(live->side, live->price, -std::clamp<std::int64_t>(r.size, 0, live->remaining));
        live->remaining -= r.size;
        if (live->remaining <= 0) orders_.erase(r.order_id);
      } else {
        cancel(r, out);
      }
      break;
    }
    case 'M':
      modify(r, out);
      break;
    case 'F':
      fill(r, out);
      break;
    case 'T':
      ++trades_;
      traders_.push_back(r.order_id);
      // A trade without an aggressor side is an auction's uncross, where resting orders
      // fill at the uncross price rather than their own.
      if (r.side == 'N') auction_event_ = true;
      break;
    case 'R':
      clear(r, out);
      break;
    default:
      break;
  }
  if ((r.flags & kFlagLast) != 0) {
    if (!pending_.empty()) {
      counts_.add(kUnmatchedFills, static_cast<std::int64_t>(pending_.size()));
      pending_.clear();
    }
    traders_.clear();
    auction_event_ = false;
    if (watching_ && levels_.locked_or_crossed()) [[unlikely]] {
      decide(true);  // no matching venue's book crosses: a pre-open
    }
  }
}

bool DbnReader::has_pending(std::uint64_t order_id) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [order_id](const PendingFill& f) { return f.order_id == order_id; });
}

void DbnReader::reduce(std::uint64_t order_id, std::int64_t amount) {
  LiveOrder* live = orders_.find(order_id);
  if (live == nullptr) return;  // already gone (an order of size 0 with a fill waiting)
  track(live->side, live->price, -std::clamp<std::int64_t>(amount, 0, live->remaining));
  live->remaining -= amount;
  if (live->remaining <= 0) orders_.erase(order_id);
}

// The waiting fills of a live order as rows, for `amount` of the order's size (what its
// Cancel or Modify takes away, at most what it holds): each an execute, or an aggressor
// fill, at the fill's price and time. When the fills reach the order's whole size, every
// fill waiting is passed whole, what goes beyond the size joining the last row (hidden
// quantity, the venue model's to judge); otherwise they stop at `amount` and the rest waits
// on. Returns the amount of the order's size executed.
std::int64_t DbnReader::execute_fills(const Record& r, Rows& out, std::int64_t amount) {
  if (!has_pending(r.order_id)) return 0;
  const LiveOrder live = *orders_.find(r.order_id);
  const bool whole = amount >= live.remaining;
  std::int64_t executed = 0;
  std::size_t last_row = SIZE_MAX;  // in `out`, of the last fill written
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->order_id != r.order_id) {
      ++it;
      continue;
    }
    if (executed >= amount) {
      if (!whole || last_row == SIZE_MAX) break;
      out.grow_size(last_row, it->left);  // beyond the shown size: one execution, the excess
      executed += it->left;
      it = pending_.erase(it);
      continue;
    }
    const std::int64_t take = whole ? it->left : std::min(it->left, amount - executed);
    // A fill is stamped with its own time, unless a later row came out since.
    emit_at(std::max(it->ts, last_row_ts_), r, out, it->aggressor ? 'X' : 'E', live.side, it->price,
            take);
    last_row = out.total() - 1;
    executed += take;
    it->left -= take;
    it = it->left == 0 ? pending_.erase(it) : it + 1;
  }
  const std::int64_t taken = std::min(executed, amount);
  reduce(r.order_id, taken);
  return taken;
}

void DbnReader::cancel(const Record& r, Rows& out) {
  const LiveOrder live = *orders_.find(r.order_id);
  const std::int64_t amount = std::min(r.size, live.remaining);
  const std::int64_t executed = execute_fills(r, out, amount);
  if (amount > executed || executed == 0) {
    emit(r, out, 'C', live.side, live.price, amount - executed);
    reduce(r.order_id, amount - executed);
  }
}

void DbnReader::modify(const Record& r, Rows& out) {
  if (!r.defined()) {
    counts_.add(kUndefinedPriceOrders);
    return;
  }
  LiveOrder* live = orders_.find(r.order_id);
  if (live == nullptr) {  // the venue model takes a modify of an unknown id as an add
    if (r.size > 0) {
      orders_.assign(r.order_id, LiveOrder{r.side, r.price, r.size});
      track(r.side, r.price, r.size);
    }
    emit(r, out, r.action, r.side, r.price, r.size);
    return;
  }
  std::int64_t executed = 0;
  if (has_pending(r.order_id)) {
    executed = execute_fills(r, out, live->remaining);
    // Fills beyond the order's size went with the last execution.
    std::erase_if(pending_, [&r](const PendingFill& f) { return f.order_id == r.order_id; });
    live = orders_.find(r.order_id);
    if (live == nullptr) {  // filled in full, then given a new size
      if (r.size > 0) {
        emit(r, out, 'A', r.side, r.price, r.size);
        orders_.assign(r.order_id, LiveOrder{r.side, r.price, r.size});
        track(r.side, r.price, r.size);
      }
      return;
    }
  }
  if (r.side != live->side || r.price != live->price) {  // to the back of another level
    emit(r, out, r.action, r.side, r.price, r.size);
    track(live->side, live->price, -std::max<std::int64_t>(live->remaining, 0));
    track(r.side, r.price, r.size);
    *live = LiveOrder{r.side, r.price, r.size};
  } else if (r.size > live->remaining && !options_.size_increase_keeps_priority) {
    emit(r, out, 'C', r.side, r.price, live->remaining);
    emit(r, out, 'A', r.side, r.price, r.size);
    counts_.add(kSizeIncreasesRequeued);
    track(r.side, r.price, r.size - std::max<std::int64_t>(live->remaining, 0));
    live->remaining = r.size;
  } else if (r.size != live->remaining || executed == 0) {
    emit(r, out, r.action, r.side, r.price, r.size);
    track(r.side, r.price, r.size - std::max<std::int64_t>(live->remaining, 0));
    live->remaining = r.size;
  }
  if (r.size <= 0) orders_.erase(r.order_id);
}

// Tells an aggressor's own fill from a resting order's: the one place that decides it. The
// aggressor is the trade's named order, or a live order filled away from its resting price
// (it moved through the book) outside an auction, whose uncross fills every order at one
// price.
void DbnReader::fill(const Record& r, Rows& out) {
  const LiveOrder* live = orders_.find(r.order_id);
  const bool aggressor =
      std::find(traders_.begin(), traders_.end(), r.order_id) != traders_.end() ||
      (live != nullptr && r.defined() && r.price != live->price && !auction_event_);
  if (aggressor) counts_.add(kAggressorFills);
  if (live == nullptr) {
    // An aggressor that never rested changes no order; an unknown resting order's fill
    // still trades through better own prices.
    if (!aggressor) counts_.add(kUnknownOrderEvents);
    if (r.defined() && r.side != 'N') emit(r, out, aggressor ? 'X' : 'E', r.side, r.price, r.size);
    return;
  }
  counts_.add(kFills);
  if (r.size > 0) {
    pending_.push_back({r.order_id, r.size, r.defined() ? r.price : live->price, r.ts, aggressor});
  }
}

void DbnReader::clear(const Record& r, Rows& out) {
  out.push(r.ts, 'R', 'N', 0, 0, 0, r.index);
  last_row_ts_ = r.ts;
  counts_.add(kClears);
  counts_.add(kClearedOrders, static_cast<std::int64_t>(orders_.size()));
  orders_.clear();
  pending_.clear();
  levels_.clear();
  // A clear starts the book afresh, and with it a stretch to watch until the next trade.
  if (!watching_ && !draining_) {
    watching_ = true;
    stretch_record_ = -1;
  }
}

}  // namespace mbo::decoders
