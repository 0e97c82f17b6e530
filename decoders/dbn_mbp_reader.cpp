/*
 * Converts DBN market-by-price records into the level venue model's rows, a chunk at a time. The
 * constructor reads the header, which fixes the depth, the record length and the two leading bytes
 * expected of the records. convert() then passes whole records, taken in place or pieced together
 * across blocks, to take(), which filters by instrument, validates, and writes rows through
 * emit(). Level rows come from comparing the record's sides with view_, so records must be handled
 * in file order. Malformed records throw at once, while off-grid prices and instrument errors are
 * gathered and thrown by finish() at the end of input.
 */
#include "dbn_mbp_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "format_error.h"

namespace mbo::decoders {
namespace {

constexpr std::uint8_t kMbp1Rtype = 0x01;
constexpr std::uint8_t kMbp10Rtype = 0x0A;
constexpr std::size_t kLevelsOffset = 48;  // the header, event fields and times before them
constexpr std::size_t kLevelBytes = 32;    // bid_px, ask_px, bid_sz, ask_sz, bid_ct, ask_ct
// The largest int64 stands for "no price", so it has to be tested for before a price is compared
// or written out.
constexpr std::int64_t kUndefinedPrice = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint8_t kFlagLast = 0x80;
constexpr std::uint8_t kFlagSnapshot = 0x20;

// Copies the bytes instead of casting the pointer, since a record may start at an address not
// aligned for T.
template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;  // DBN is little-endian, as are the hosts this builds for
}

std::string record_name(std::int64_t index) { return "record " + std::to_string(index); }

const char* schema_name(std::size_t levels) { return levels == 1 ? "MBP-1" : "MBP-10"; }

}  // namespace

// The fixed fields of one record; its levels stay in the raw bytes until read_levels(). `size` is
// kept unsigned so that its range can be tested before it enters a row, and `ts` is already cast
// to signed, so it has meaning only once take() has checked the unsigned value.
struct DbnMbpReader::Record {
  std::int64_t index;
  std::uint8_t action;
  std::uint8_t side;
  std::uint8_t flags;
  std::int64_t price;
  std::uint32_t size;
  std::int64_t ts;
};

DbnMbpReader::DbnMbpReader(std::unique_ptr<ByteSource> source, DbnMbpOptions options)
    : stream_(std::move(source), DecodedStream::kDefaultMaxRatio, options.bomb_check_bytes,
              options.read_ahead),
      options_(options),
      tick_units_(options.tick_units) {
  if (options_.instrument_id) chosen_ = options_.instrument_id;
  read_header();
}

void DbnMbpReader::read_header() {
  metadata_ = read_dbn_header(stream_);
  if (metadata_.schema == kMbp1Schema) {
    depth_ = 1;
  } else if (metadata_.schema == kMbp10Schema) {
    depth_ = 10;
  } else {
    // An MBO file is the likeliest mistake: say so, as it is read by the order-level reader.
    const std::string named = metadata_.schema == 0 ? ", MBO (orders, not price levels)" : "";
    throw FormatError("header", "unsupported schema " + std::to_string(metadata_.schema) + named +
                                    " (expected MBP-1, schema 1, or MBP-10, schema 2)");
  }
  // A depth of 0 in the options accepts either schema.
  if (options_.levels != 0 && options_.levels != depth_) {
    throw FormatError("header", std::string("the file's schema is ") + schema_name(depth_) + " (" +
                                    std::to_string(depth_) + (depth_ == 1 ? " level" : " levels") +
                                    " a side), not " + schema_name(options_.levels));
  }
  // MBP-1 gives 48 + 32 = 80 bytes and MBP-10 gives 48 + 320 = 368, each 8 more with ts_out. The
  // longest, 376, must fit in cut_record_ (384 bytes); a deeper schema would need that array
  // enlarged.
  record_bytes_ = kLevelsOffset + depth_ * kLevelBytes + (metadata_.ts_out ? 8 : 0);
  const std::uint8_t rtype = depth_ == 1 ? kMbp1Rtype : kMbp10Rtype;
  // Length in 4-byte words in the low byte, type in the high byte, matching a little-endian load
  // of a record's first two bytes. An 80-byte MBP-1 record gives 20 words and type 1, so 0x0114.
  // One comparison then checks both.
  record_head_ = static_cast<std::uint16_t>((record_bytes_ / 4) | (std::size_t{rtype} << 8U));
  view_ = venue::DepthView(depth_);
  bids_.reserve(depth_);
  asks_.reserve(depth_);
}

// A record may give several rows or none, so `out` can end with more than `rows`. Bytes not yet
// converted stay in unread_ or cut_record_ for the next call. After the end of input or a
// FormatError, further calls return false.
bool DbnMbpReader::convert(EventChunk& out, std::size_t rows) {
  if (finished_) return false;
  try {
    while (out.rows() < rows) {
      if (unread_.empty()) {
        unread_ = stream_.next_bytes();
        if (unread_.empty()) {
          finish();
          return false;
        }
      }
      if (cut_bytes_ != 0 || unread_.size() < record_bytes_) {
        // A record cut by the end of a block: gathered here, converted once whole.
        const std::size_t n = std::min(record_bytes_ - cut_bytes_, unread_.size());
        std::memcpy(cut_record_.data() + cut_bytes_, unread_.data(), n);
        cut_bytes_ += n;
        unread_ = unread_.subspan(n);
        // A record of another type is told by its first two bytes, cut or not.
        if (cut_bytes_ >= 2 && load<std::uint16_t>(cut_record_.data()) != record_head_) {
          refuse_record_type(cut_record_.data());
        }
        if (cut_bytes_ < record_bytes_) continue;
        cut_bytes_ = 0;
        take(cut_record_.data(), out);
        ++next_record_;
      } else {
        // Whole records are converted straight from the block. What is left over is either the
        // start of a cut record or records held for the next call because `out` is full.
        std::size_t done = 0;
        const std::size_t records = unread_.size() / record_bytes_;
        while (done < records && out.rows() < rows) {
          take(unread_.data() + done * record_bytes_, out);
          ++next_record_;
          ++done;
        }
        unread_ = unread_.subspan(done * record_bytes_);
      }
      // Emptying `out` also keeps the loop from reaching `rows`, so this call runs on to the end
      // of input, where finish() throws with all the instruments and off-grid prices gathered.
      if (off_grid_.count != 0 || several_instruments_) out.clear();  // an error is coming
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

// The order decides which error is reported when several apply: truncation, then several
// instruments, then an absent choice, then prices off the tick. It is called inside convert()'s
// try, so these errors take the same path as those of a single record.
void DbnMbpReader::finish() {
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

// Reads only the first two bytes, since a cut record may hold no more than that. For example,
// bytes 0x0E 0xA0 are reported as type 0xA0 of 14 * 4 = 56 bytes.
void DbnMbpReader::refuse_record_type(const std::uint8_t* p) const {
  const std::size_t length = static_cast<std::size_t>(p[0]) * 4;
  std::string found;
  if (p[1] == kMbp1Rtype || p[1] == kMbp10Rtype) {
    found = std::string("an ") + schema_name(p[1] == kMbp1Rtype ? 1 : 10) + " record";
  } else {
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", p[1]);
    found = std::string("a record of type ") + type;
  }
  throw FormatError(record_name(next_record_), found + " of " + std::to_string(length) +
                                                   " bytes where an " + schema_name(depth_) +
                                                   " record of " + std::to_string(record_bytes_) +
                                                   " bytes was expected");
}

// Returns whether the record is to be converted. Without a choice in the options the first id seen
// is adopted, and a second id marks the file as ambiguous; from then on nothing is converted but
// ids are still collected for the message. With a choice, records of other ids are skipped without
// error.
bool DbnMbpReader::follow_instrument(std::uint32_t instrument) {
  instruments_seen_.insert(instrument);
  if (several_instruments_) return false;
  if (!chosen_) chosen_ = instrument;
  if (instrument != *chosen_) {
    if (!options_.instrument_id) several_instruments_ = true;
    return false;
  }
  return true;
}

void DbnMbpReader::check_codes(const Record& r) const {
  static constexpr char kActions[] = "ACMRTFN";
  static constexpr char kSides[] = "ABN";
  // strchr also finds the terminating zero of the string, so a zero byte has to be refused
  // separately.
  if (r.action == 0 || std::strchr(kActions, r.action) == nullptr) {
    throw FormatError(record_name(r.index), "unknown action byte " + std::to_string(r.action) +
                                                " (expected one of A C M R T F N)");
  }
  if (r.side == 0 || std::strchr(kSides, r.side) == nullptr) {
    throw FormatError(record_name(r.index),
                      "unknown side byte " + std::to_string(r.side) + " (expected one of A B N)");
  }
}

// Sets the session start to the first record that is neither flagged snapshot nor a clear, but
// only when the file opens with such records. A file that opens with an ordinary record leaves it
// unset.
void DbnMbpReader::follow_opening(const Record& r) {
  const bool snapshot = (r.flags & kFlagSnapshot) != 0 || r.action == 'R';
  if (opening_ == Opening::kUnseen) {
    opening_ = snapshot ? Opening::kInSnapshot : Opening::kAfter;
  } else if (opening_ == Opening::kInSnapshot && !snapshot) {
    session_start_ns_ = r.ts;
    opening_ = Opening::kAfter;
  }
}

// Fills bids_ and asks_ best level first, without gaps, as the comparisons in trade() and take()
// need. An empty level is told by its size alone, whatever its price.
void DbnMbpReader::read_levels(const std::uint8_t* p, const Record& r) {
  bids_.clear();
  asks_.clear();
  for (int side = 0; side < 2; ++side) {
    const bool is_bid = side == 0;
    std::vector<venue::ShownLevel>& levels = is_bid ? bids_ : asks_;
    const char* name = is_bid ? "bid" : "ask";
    bool ended = false;
    for (std::size_t i = 0; i < depth_; ++i) {
      const std::uint8_t* level = p + kLevelsOffset + i * kLevelBytes;
      const auto price = load<std::int64_t>(level + (is_bid ? 0 : 8));
      const auto size = load<std::uint32_t>(level + (is_bid ? 16 : 20));
      const std::string where = std::string(name) + " level " + std::to_string(i);
      if (size == 0) {
        ended = true;  // an empty level: those after it must be empty too
        continue;
      }
      if (ended) {
        throw FormatError(record_name(r.index),
                          where + " holds size " + std::to_string(size) +
                              " after an empty level: the levels are out of order");
      }
      if (price == kUndefinedPrice) {
        throw FormatError(record_name(r.index),
                          where + " holds size " + std::to_string(size) + " but no price");
      }
      if (size > kInt32Max) {
        throw FormatError(record_name(r.index),
                          where +
                              " size does not fit the engine's 32-bit size (at most "
                              "2147483647)");
      }
      // Strict on both sides, so a repeated price is refused too: bids of 100.00 and 100.00 fail
      // as surely as 100.00 and 100.25. With no gaps allowed, the last level kept is level i - 1.
      if (!levels.empty() &&
          (is_bid ? price >= levels.back().price : price <= levels.back().price)) {
        throw FormatError(record_name(r.index),
                          std::string(name) + " levels out of order: level " + std::to_string(i) +
                              " at " + decimal_text(price, kUnitsPerCurrency) + " is not " +
                              (is_bid ? "below" : "above") + " level " + std::to_string(i - 1) +
                              " at " + decimal_text(levels.back().price, kUnitsPerCurrency));
      }
      levels.push_back(venue::ShownLevel{price, static_cast<std::int64_t>(size)});
    }
  }
}

void DbnMbpReader::emit(EventChunk& out, const Record& r, std::uint8_t action, std::uint8_t side,
                        std::int64_t price, std::int64_t size) {
  // Phase and clear rows carry a price of 0 that is no market price, so it must not affect the
  // tick or the grid check.
  if (action != 'P' && action != 'R') {
    used_prices_.add(price);
    if (tick_units_ == 0) {
      if (action == 'L' && size > 0) level_prices_.add(price);
    } else if (price % tick_units_ != 0) {
      off_grid_.add(r.index, price);
    }
  }
  out.push(r.ts, action, side, price, size, 0, r.index);
}

void DbnMbpReader::trade(const Record& r, EventChunk& out) {
  counts_.add(kTrades);
  if (r.price == kUndefinedPrice) {
    counts_.add(kUndefinedPriceTrades);
    return;
  }
  // The aggressor's side names the trade; the level venue model takes the resting side.
  std::uint8_t resting = r.side == 'B' ? 'A' : 'B';
  // The view still holds the levels of the records before this one. With 100.00 bid and 100.25
  // asked, a trade at 100.25 is put against the asks, and one at 100.10 is counted and dropped.
  // The bid is tested first, so it wins when a crossed book satisfies both.
  if (r.side == 'N') {
    const auto& bids = view_.shown('B');
    const auto& asks = view_.shown('A');
    if (!bids.empty() && r.price <= bids.front().price) {
      resting = 'B';
    } else if (!asks.empty() && r.price >= asks.front().price) {
      resting = 'A';
    } else {
      counts_.add(kUnsidedTrades);
      return;
    }
  }
  if (r.size > kInt32Max) {
    throw FormatError(record_name(r.index),
                      "size does not fit the engine's 32-bit size (at most 2147483647)");
  }
  emit(out, r, 'T', resting, r.price, r.size);
  // Reached only when a row went out: a trade dropped above does not end the wait for the first
  // trade.
  before_first_trade_ = false;
}

void DbnMbpReader::take(const std::uint8_t* p, EventChunk& out) {
  if (load<std::uint16_t>(p) != record_head_) [[unlikely]] {
    refuse_record_type(p);
  }
  // Skipped records are not validated beyond their type and length and do not enter the counts,
  // but convert() still numbers them, so a record index is a position in the file.
  if (!follow_instrument(load<std::uint32_t>(p + 4))) return;
  const auto ts_event = load<std::uint64_t>(p + 8);
  const auto ts_recv = load<std::uint64_t>(p + 32);
  const std::uint64_t ts = options_.use_ts_event ? ts_event : ts_recv;
  const Record r{next_record_,
                 p[28],
                 p[29],
                 p[30],
                 load<std::int64_t>(p + 16),
                 load<std::uint32_t>(p + 24),
                 static_cast<std::int64_t>(ts)};
  check_codes(r);
  if (ts > kInt64Max) {
    throw FormatError(record_name(r.index),
                      std::string(options_.use_ts_event ? "ts_event" : "ts_recv") +
                          " does not fit a signed 64-bit time in ns");
  }
  // Equal times are accepted. Times taken from ts_event are not held to any order.
  if (!options_.use_ts_event) {
    if (r.ts < last_ts_) {
      throw FormatError(record_name(r.index), "time " + std::to_string(r.ts) +
                                                  " ns is before the time of the row before (" +
                                                  std::to_string(last_ts_) + " ns)");
    }
    last_ts_ = r.ts;
  }
  counts_.add(kRecords);
  if (opening_ != Opening::kAfter) follow_opening(r);
  if (r.action == 'R') {
    counts_.add(kClears);
    emit(out, r, 'R', 'N', 0, 0);
    // With the view emptied, the next record's levels are all new to it and come out as rows
    // again. The clear's own levels are not read.
    view_.clear();
    before_first_trade_ = true;
    pre_open_told_ = false;
    return;
  }
  // Levels are checked before any row of the record goes out. The trade then comes before the view
  // is updated, because an unsided trade is matched against the earlier levels and its row must
  // precede the level changes.
  read_levels(p, r);
  if (r.action == 'T') trade(r, out);
  // Before the first trade, a book locked or crossed at the end of a venue event is a
  // pre-open's: the phase row goes before the rows that show it.
  if (before_first_trade_ && !pre_open_told_ && (r.flags & kFlagLast) != 0 && !bids_.empty() &&
      !asks_.empty() && bids_.front().price >= asks_.front().price) {
    counts_.add(kPreOpens);
    emit(out, r, 'P', 'P', 0, 0);
    pre_open_told_ = true;
  }
  // Called by the view for each change it finds, so that level rows share this record's time and
  // index.
  auto row = [&](std::uint8_t action, std::uint8_t side, std::int64_t price, std::int64_t size) {
    if (action == venue::DepthView::kOutOfViewRow) counts_.add(kOutOfView);
    emit(out, r, action, side, price, size);
  };
  view_.update('B', bids_, row);
  view_.update('A', asks_, row);
}

}  // namespace mbo::decoders
