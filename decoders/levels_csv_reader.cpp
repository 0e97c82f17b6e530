/*
 * Merges a CSV file of price levels and an optional CSV file of trades, by time, into the rows of
 * an EventChunk. Opening a file fixes where its columns are; convert() then holds one parsed row
 * of each file and passes the one due first to depth_row() or trade_row(). Depth rows change a
 * two-sided book, and its changes go out level by level or, with a depth limit, as changes of the
 * best levels in view. Trades of unknown side are judged against that same book. Tick and lot
 * sizes may be given or worked out from the values met on the way.
 */
#include "levels_csv_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "format_error.h"

namespace mbo::decoders {
namespace {

// The size column holds int32 lots, so no amount may come to more lots than this.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Also the exponent of the unit itself: a price of 12.5 is held as 12'500'000'000.
constexpr int kMostDecimals = 9;  // prices and amounts are kept in units of 1e-9

std::string line_name(std::int64_t line) { return "line " + std::to_string(line); }

// Trims blanks and tabs first, then takes off one pair of enclosing quotes; blanks inside the
// quotes stay. The result is a view into `text` and lives no longer than it.
std::string_view stripped(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `text` for a message: control and non-ASCII bytes as \xNN, so that a message is always
// valid text whatever the file holds.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out.append("\\x").append(1, kHex[c >> 4U]).append(1, kHex[c & 0xFU]);
    } else {
      out += ch;
    }
  }
  return out;
}

// `text` quoted for a message, cut to a readable length.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  // The cut counts bytes before escaping, so 40 unprintable bytes still give 160 characters.
  std::string out = "'" + escaped(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out + "'";
}

// An empty field counts as a field: "a,,b" gives three and a trailing comma adds an empty last
// one, which is what read_row()'s check against the header's count relies on. The views point into
// `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(stripped(line.substr(start)));
      return out;
    }
    out.push_back(stripped(line.substr(start, comma - start)));
    start = comma + 1;
  }
}

// A decimal number ("-12.5", "0.001", "1.5e-05") in units of 1e-9, and how many decimals it
// has once trailing zeros are dropped; false when it is not one, is finer than 1e-9 or does
// not fit an int64 of units.
bool parse_decimal(std::string_view text, std::int64_t& units, int& decimals) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::uint64_t mantissa = 0;
  int fraction = 0;  // digits after the point
  int digits = 0;
  bool point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (__builtin_mul_overflow(mantissa, 10U, &mantissa) ||
        __builtin_add_overflow(mantissa, static_cast<unsigned>(c - '0'), &mantissa)) {
      return false;
    }
    if (point) ++fraction;
  }
  // Refuses "", "-" and "."; "5." and ".5" each have a digit and pass.
  if (digits == 0) return false;
  int exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negative_exponent = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
      negative_exponent = text[at++] == '-';
    }
    const std::size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // Stops a long exponent before it can overflow the int; it is tested before each further
      // digit is taken in.
      if (exponent > 100) return false;
      exponent = exponent * 10 + (text[at] - '0');
    }
    if (at == first) return false;
    if (negative_exponent) exponent = -exponent;
  }
  if (at != text.size()) return false;
  // value = mantissa / 10^scale; trailing zeros of the mantissa are no finer a step.
  int scale = fraction - exponent;
  // "2.50" comes in as 250 with scale 2 and becomes 25 with scale 1, so padding with zeros does
  // not make the inferred lot finer. The test for 0 matters, as 0 % 10 is 0 too.
  while (mantissa != 0 && mantissa % 10 == 0 && scale > 0) {
    mantissa /= 10;
    --scale;
  }
  // Zero has no decimals however it is written; without this "0e-50" would be refused as too fine.
  if (mantissa == 0) scale = 0;
  if (scale > kMostDecimals) return false;
  decimals = std::max(0, scale);
  // The loop below does not run at scale 9, so the range has to be checked here as well before the
  // cast to a signed value.
  if (mantissa > kMost) return false;
  for (int i = scale; i < kMostDecimals; ++i) {
    if (__builtin_mul_overflow(mantissa, 10U, &mantissa) || mantissa > kMost) return false;
  }
  units = negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa);
  return true;
}

bool parse_bool(std::string_view text, bool& value) {
  const std::string word = lowered(text);
  if (word == "true" || word == "1" || word == "t") {
    value = true;
    return true;
  }
  if (word == "false" || word == "0" || word == "f") {
    value = false;
    return true;
  }
  return false;
}

// Exact for the exponents 0 to 9 that settle_lot() passes.
std::int64_t power_of_ten(int exponent) {
  std::int64_t value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

}  // namespace

// Both headers are read and checked here, so a missing column is reported before any row is
// converted. A lot size that is given counts as settled from the start, and each amount is then
// checked against it as it is read.
LevelsCsvReader::LevelsCsvReader(const OpenInput& depth, const OpenInput& trades,
                                 LevelsCsvOptions options)
    : options_(std::move(options)),
      tick_units_(options_.tick_units),
      lot_units_(options_.lot_units),
      lot_settled_(options_.lot_units != 0),
      view_(options_.depth) {
  if (!options_.time_column.empty() && options_.time_column != "timestamp" &&
      options_.time_column != "local_timestamp") {
    throw std::invalid_argument("time column must be 'timestamp' or 'local_timestamp', got '" +
                                options_.time_column + "'");
  }
  open(depth_, depth, kDepthFile);
  // An empty function means there is no trades file; its input is marked done, and convert() never
  // tries to read from it.
  has_trades_ = static_cast<bool>(trades);
  if (has_trades_) {
    open(trades_, trades, kTradesFile);
  } else {
    trades_.done = true;
  }
}

void LevelsCsvReader::open(Input& input, const OpenInput& open_input, int file) {
  input.file = file;
  input.lines = std::make_unique<LineReader>(open_input(), false);
  std::string_view header;
  if (!input.lines->next(header)) {
    throw FormatError(line_name(1), "empty file: expected a header row naming the columns", file);
  }
  // Left in place, it would become part of the first column's name, which would then match none of
  // the names below.
  if (header.starts_with("\xEF\xBB\xBF")) header.remove_prefix(3);  // a byte-order mark
  const std::vector<std::string_view> names = fields_of(header);
  Columns& c = input.columns;
  c.count = names.size();
  std::string listed;
  int timestamp = -1;
  int local_timestamp = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names are matched without regard to case and in any order, and unknown columns are ignored.
    // Of two columns with the same name the later one is used.
    const std::string name = lowered(names[i]);
    listed += (listed.empty() ? "" : ", ") + escaped(name);
    const int index = static_cast<int>(i);
    if (name == "timestamp") timestamp = index;
    if (name == "local_timestamp") local_timestamp = index;
    if (name == "side") c.side = index;
    if (name == "price") c.price = index;
    if (name == "amount") c.amount = index;
    if (name == "is_snapshot" && file == kDepthFile) c.snapshot = index;
    if (name == "symbol") c.symbol = index;
  }
  const char* kind = file == kDepthFile ? "depth" : "trades";
  // Does not return: read_row() uses these positions as indexes unchecked, so no required column
  // may stay at -1.
  auto missing = [&](const std::string& what) {
    throw FormatError(line_name(1),
                      "the " + std::string(kind) + " file's header has no " + what +
                          " column (its columns: " + listed + ")",
                      file);
  };
  if (options_.time_column == "timestamp") {
    c.time = timestamp;
    if (c.time < 0) missing("'timestamp'");
  } else if (options_.time_column == "local_timestamp") {
    c.time = local_timestamp;
    if (c.time < 0) missing("'local_timestamp'");
  } else {
    // With no column asked for, the local time is preferred and the other is the fallback. The
    // choice is made for each file separately.
    c.time = local_timestamp >= 0 ? local_timestamp : timestamp;
    if (c.time < 0) missing("time (local_timestamp or timestamp)");
  }
  if (c.side < 0) missing("'side'");
  if (c.price < 0) missing("'price'");
  if (c.amount < 0) missing("'amount'");
}

// Parses the next non-blank line into input.next, or sets input.done at the end of the file.
// input.next is filled only after every check has passed, so the merge in convert() never sees a
// half-read row.
bool LevelsCsvReader::read_row(Input& input) {
  std::string_view text;
  for (;;) {
    if (!input.lines->next(text)) {
      input.done = true;
      return false;
    }
    ++input.line;
    if (!stripped(text).empty()) break;  // blank lines are passed over
  }
  const int file = input.file;
  const std::string where = line_name(input.line);
  const std::vector<std::string_view> fields = fields_of(text);
  const Columns& c = input.columns;
  // The column positions were found in the header, so a shorter line would be indexed past its end
  // below.
  if (fields.size() != c.count) {
    throw FormatError(
        where,
        std::to_string(fields.size()) + " fields where the header names " + std::to_string(c.count),
        file);
  }
  Row row;
  row.line = input.line;
  // Time: integer microseconds.
  const std::string_view time = fields[static_cast<std::size_t>(c.time)];
  std::int64_t us = 0;
  bool digits = !time.empty();
  for (const char ch : time) {
    if (ch < '0' || ch > '9' || us > std::numeric_limits<std::int64_t>::max() / 10000) {
      digits = false;
      break;
    }
    us = us * 10 + (ch - '0');
  }
  if (!digits) {
    throw FormatError(where,
                      "time " + quoted(time) +
                          " is not a whole number of microseconds since the epoch that fits "
                          "64-bit nanoseconds",
                      file);
  }
  row.ts = us * 1000;
  // Times may repeat but not go back within a file. convert() compares only the next row of each
  // file, and that gives a merged order only if both files are sorted.
  if (row.ts < input.last_ts) {
    throw FormatError(where,
                      "time " + std::to_string(us) + " us is before the time of the line before (" +
                          std::to_string(input.last_ts / 1000) + " us)",
                      file);
  }
  input.last_ts = row.ts;
  // Side.
  const std::string side = lowered(fields[static_cast<std::size_t>(c.side)]);
  if (file == kDepthFile) {
    if (side == "bid" || side == "b") {
      row.side = 'B';
    } else if (side == "ask" || side == "a") {
      row.side = 'A';
    } else {
      throw FormatError(where, "unknown side " + quoted(side) + " (expected bid or ask)", file);
    }
  } else if (side == "buy" || side == "b" || side == "bid") {
    row.side = 'B';
  } else if (side == "sell" || side == "s" || side == "ask" || side == "a") {
    row.side = 'A';
  } else if (side.empty() || side == "unknown") {
    // 0 marks a trade without a side; trade_row() tries to find one from the book. Depth rows
    // cannot get this value.
    row.side = 0;
  } else {
    throw FormatError(where, "unknown side " + quoted(side) + " (expected buy, sell or unknown)",
                      file);
  }
  int decimals = 0;
  const std::string_view price = fields[static_cast<std::size_t>(c.price)];
  if (!parse_decimal(price, row.price, decimals)) {
    throw FormatError(where,
                      "price " + quoted(price) +
                          " is not a decimal number (at most 9 decimals, within the int64 range "
                          "of 1e-9 units)",
                      file);
  }
  const std::string_view amount = fields[static_cast<std::size_t>(c.amount)];
  if (!parse_decimal(amount, row.amount, decimals)) {
    throw FormatError(where,
                      "amount " + quoted(amount) +
                          " is not a decimal number (at most 9 decimals, within the int64 range "
                          "of 1e-9 units)",
                      file);
  }
  if (row.amount < 0) {
    throw FormatError(where, "negative amount " + quoted(amount) + ": sizes are 0 or more", file);
  }
  // Amounts of 0 are noted too; they are whole lots of any size and have no decimals, so they do
  // no harm to either path.
  note_amount(row.amount, decimals, input);
  if (c.snapshot >= 0) {
    const std::string_view flag = fields[static_cast<std::size_t>(c.snapshot)];
    if (!parse_bool(flag, row.snapshot)) {
      throw FormatError(where, "is_snapshot " + quoted(flag) + " is not true or false", file);
    }
  }
  if (c.symbol >= 0) {
    const std::string_view symbol = fields[static_cast<std::size_t>(c.symbol)];
    // The first symbol read, from either file, is the one that every later row with a symbol
    // column has to match exactly, case included.
    if (!symbol_) {
      symbol_ = std::string(symbol);
    } else if (*symbol_ != symbol) {
      throw FormatError(where,
                        "symbol " + quoted(symbol) + " where the files so far hold " +
                            quoted(*symbol_) + ": give the rows of one instrument",
                        file);
    }
  }
  input.next = row;
  return true;
}

// With the lot settled, refuses an amount that is not a whole number of lots or is too many of
// them. Until then it only records what settle_lot() needs: the most decimals seen, and the
// largest amount with its place for an error message.
void LevelsCsvReader::note_amount(std::int64_t amount, int decimals, const Input& input) {
  if (lot_settled_) {
    if (amount % lot_units_ != 0) {
      throw FormatError(line_name(input.line),
                        "amount " + decimal_text(amount, kUnitsPerCurrency) +
                            " is not a whole number of lots of " +
                            decimal_text(lot_units_, kUnitsPerCurrency),
                        input.file);
    }
    if (amount / lot_units_ > kInt32Max) {
      throw FormatError(line_name(input.line),
                        "amount " + decimal_text(amount, kUnitsPerCurrency) +
                            " is more than 2147483647 lots of " +
                            decimal_text(lot_units_, kUnitsPerCurrency),
                        input.file);
    }
    return;
  }
  most_decimals_ = std::max(most_decimals_, decimals);
  if (amount > largest_amount_) {
    largest_amount_ = amount;
    largest_amount_line_ = input.line;
    largest_amount_file_ = input.file;
  }
}

std::int64_t LevelsCsvReader::settle_lot() {
  if (lot_settled_) return lot_units_;
  // With at most three decimals seen the lot is 10^6 units, that is 0.001, and an amount of 2.5 is
  // 2'500 lots. Every amount noted so far is a whole number of such lots.
  lot_units_ = power_of_ten(kMostDecimals - most_decimals_);
  lot_settled_ = true;
  // Checking the largest amount is enough, since the lot is the same for all. Amounts read later
  // are checked one by one in note_amount().
  if (largest_amount_ / lot_units_ > kInt32Max) {
    throw FormatError(line_name(largest_amount_line_),
                      "amount " + decimal_text(largest_amount_, kUnitsPerCurrency) +
                          " is more than 2147483647 lots of " +
                          decimal_text(lot_units_, kUnitsPerCurrency) +
                          " (the finest step of the amounts): give a larger lot size",
                      largest_amount_file_);
  }
  return lot_units_;
}

// Needs a settled lot: one that was not given is 0 until settle_lot() has run, and would be
// divided by here. Run it once per chunk, as it clears the order_id column it reads from and a
// second run would set every size to 0.
void LevelsCsvReader::to_lots(EventChunk& chunk) const {
  for (std::size_t i = 0; i < chunk.rows(); ++i) {
    chunk.size.data()[i] = static_cast<std::int32_t>(chunk.order_id[i] / lot_units_);
    chunk.order_id.data()[i] = 0;
  }
}

// `rows` is where it stops, not a hard limit: a single input row can end a snapshot and add many
// rows at once. False comes only when both files are used up, and `out` may still hold rows then.
bool LevelsCsvReader::convert(EventChunk& out, std::size_t rows) {
  while (out.rows() < rows) {
    if (!depth_.next && !depth_.done) read_row(depth_);
    if (!trades_.next && !trades_.done) read_row(trades_);
    if (!depth_.next && !trades_.next) {
      // No later row will come to close a snapshot that ends the file, so it is applied here.
      if (in_snapshot_) end_snapshot(out);
      // Prices off the tick do not stop the conversion where they occur; they are reported here,
      // once the count covers the whole input.
      if (off_grid_.count != 0) {
        off_grid_.refuse("line", tick_units_, kUnitsPerCurrency, off_grid_file_);
      }
      return false;
    }
    // A snapshot being read takes its own rows first; otherwise trades go first at one time.
    const bool snapshot_goes_on =
        in_snapshot_ && depth_.next && depth_.next->snapshot && depth_.next->ts == snapshot_ts_;
    // At equal times the trade goes before the depth row, so a trade without a side is judged
    // against the book as it stood before that change.
    const bool trade_first =
        trades_.next &&
        (!depth_.next || (!snapshot_goes_on && trades_.next->ts <= depth_.next->ts));
    if (trade_first) {
      const Row row = *trades_.next;
      // Emptying the slot is what makes the next turn of the loop read another row from this file.
      trades_.next.reset();
      trade_row(row, out);
    } else {
      const Row row = *depth_.next;
      depth_.next.reset();
      depth_row(row, out);
    }
  }
  return true;
}

// Snapshot rows are only collected here; the book changes when the snapshot ends. It ends at a
// snapshot row of another time, an ordinary depth row, a trade or the end of the input, so
// snapshot rows in succession with the same time form one snapshot.
void LevelsCsvReader::depth_row(const Row& row, EventChunk& out) {
  counts_.add(kDepthRows);
  if (row.snapshot) {
    if (in_snapshot_ && row.ts != snapshot_ts_) end_snapshot(out);
    if (!in_snapshot_) {
      in_snapshot_ = true;
      snapshot_ts_ = row.ts;
      snapshot_line_ = row.line;
      snapshot_bids_.clear();
      snapshot_asks_.clear();
    }
    // Rows of amount 0 are left out, as the books hold only positive amounts; a price missing from
    // the snapshot is taken as gone anyway.
    if (row.amount > 0) (row.side == 'B' ? snapshot_bids_ : snapshot_asks_)[row.price] = row.amount;
    return;
  }
  if (in_snapshot_) end_snapshot(out);
  current_ts_ = row.ts;
  set_level(row.side, row.price, row.amount, row.line, out);
}

// Replaces the held book with the collected one and gives only the differences. With all levels
// wanted, held {100: 5, 101: 2} and a snapshot {101: 3} give 100 at 0, then 101 at 3; a level of
// unchanged amount gives no row. The rows carry the time and line of the snapshot's first row.
void LevelsCsvReader::end_snapshot(EventChunk& out) {
  in_snapshot_ = false;
  counts_.add(kSnapshots);
  current_ts_ = snapshot_ts_;
  for (const std::uint8_t side : {std::uint8_t{'B'}, std::uint8_t{'A'}}) {
    Book& fresh = side == 'B' ? snapshot_bids_ : snapshot_asks_;
    Book& held = book(side);
    if (options_.depth == 0) {
      for (const auto& [price, amount] : held) {
        if (!fresh.contains(price)) {
          emit(out, snapshot_ts_, 'L', side, price, 0, snapshot_line_);
        }
      }
      for (const auto& [price, amount] : fresh) {
        const auto it = held.find(price);
        if (it == held.end() || it->second != amount) {
          emit(out, snapshot_ts_, 'L', side, price, amount, snapshot_line_);
        }
      }
      held.swap(fresh);
    } else {
      held.swap(fresh);
      show(side, out);
    }
    // After the swap this holds the old book, which is no longer needed.
    fresh.clear();
  }
}

void LevelsCsvReader::set_level(std::uint8_t side, std::int64_t price, std::int64_t amount,
                                std::int64_t line, EventChunk& out) {
  Book& levels = book(side);
  const auto it = levels.find(price);
  const std::int64_t before = it == levels.end() ? 0 : it->second;
  if (amount == before) return;
  // `it` points at a level here: had there been none, `before` would be 0 and the function would
  // have returned above.
  if (amount == 0) {
    levels.erase(it);
  } else {
    levels[price] = amount;
  }
  // show() takes the line for its rows from this member, so it has to be set for ordinary changes
  // too, not only for snapshots.
  snapshot_line_ = line;
  if (options_.depth == 0) {
    emit(out, current_ts_, 'L', side, price, amount, line);
    return;
  }
  show(side, out);
}

// Passes the best options_.depth levels of one side to view_, which calls back with the rows to
// give. current_ts_ and snapshot_line_ must be set beforehand, as the rows take their time and
// line from them.
void LevelsCsvReader::show(std::uint8_t side, EventChunk& out) {
  const Book& levels = book(side);
  scratch_.clear();
  auto take = [&](const auto& level) {
    if (scratch_.size() >= options_.depth) return false;
    scratch_.push_back(venue::ShownLevel{level.first, level.second});
    return true;
  };
  // Both maps ascend by price, so the best bid is the last entry and the best ask the first. The
  // loops have no body: take() collects the level and ends the loop once enough are held.
  if (side == 'B') {
    for (auto it = levels.rbegin(); it != levels.rend() && take(*it); ++it) {
    }
  } else {
    for (auto it = levels.begin(); it != levels.end() && take(*it); ++it) {
    }
  }
  view_.update(
      static_cast<char>(side), scratch_,
      [&](std::uint8_t action, std::uint8_t row_side, std::int64_t price, std::int64_t amount) {
        if (action == venue::DepthView::kOutOfViewRow) counts_.add(kOutOfView);
        emit(out, current_ts_, action, row_side, price, amount, snapshot_line_);
      });
}

void LevelsCsvReader::trade_row(const Row& row, EventChunk& out) {
  counts_.add(kTradeRows);
  // Puts the snapshot's rows ahead of the trade and brings the book up to date before it is used
  // to find a side.
  if (in_snapshot_) end_snapshot(out);
  // The aggressor's side names the trade; the level venue model takes the resting side.
  std::uint8_t resting = row.side == 'B' ? 'A' : 'B';
  if (row.side == 0) {
    // At or below the best bid, the bid was resting; at or above the best ask, the ask was. With
    // 99 bid and 101 asked, a trade at 99 rests on 'B' and one at 101 on 'A', while one at 100 is
    // counted and dropped. If the book is crossed the bid is tested first.
    if (!bids_.empty() && row.price <= bids_.rbegin()->first) {
      resting = 'B';
    } else if (!asks_.empty() && row.price >= asks_.begin()->first) {
      resting = 'A';
    } else {
      counts_.add(kUnsidedTrades);
      return;
    }
  }
  emit(out, row.ts, 'T', resting, row.price, row.amount, row.line);
}

void LevelsCsvReader::emit(EventChunk& out, std::int64_t ts, std::uint8_t action, std::uint8_t side,
                           std::int64_t price, std::int64_t amount, std::int64_t line) {
  // Covers the price of every row given, removals and trades included, whereas level_prices_ below
  // takes only levels that hold size, and only while the tick is unknown.
  used_prices_.add(price);
  if (tick_units_ == 0) {
    if (action == 'L' && amount > 0) level_prices_.add(price);
  } else if (price % tick_units_ != 0 && off_grid_.count++ == 0) {
    off_grid_.first_at = line;
    off_grid_.first_price = price;
    off_grid_file_ = action == 'T' ? kTradesFile : kDepthFile;
  }
  // The amount waits in the order_id column until the lot is known (to_lots()). The record
  // index is the file's data row, from 0 (the header is line 1).
  out.push(ts, action, side, price, 0, amount, line - 2);
}

}  // namespace mbo::decoders
