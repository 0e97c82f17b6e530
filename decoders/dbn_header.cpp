/*
 * Parses the metadata that opens a DBN stream and words the errors for a file that holds several
 * instruments or lacks the chosen one. read_dbn_header() checks an 8-byte prefix, loads the
 * metadata block, takes the fixed fields at set offsets and walks the variable rest with a Cursor
 * that refuses to leave the block. The stream has to stand at its first byte on entry; on success
 * it is left just past the metadata, ready for the records. Malformed input ends in a FormatError.
 */
#include "dbn_header.h"

#include <algorithm>
#include <cstring>

namespace mbo::decoders {
namespace {

// The variable part starts at this offset. Shorter metadata is refused before any fixed field is
// read, which keeps offsets such as b + 45 inside the block.
constexpr std::size_t kFixedMetadataBytes = 100;
constexpr std::uint32_t kMostMetadataBytes = 256U << 20;

template <typename T>
T load(const std::uint8_t* p) {
  // Fields lie at unaligned offsets such as 18, where reading through a cast pointer would be
  // undefined behaviour.
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;  // DBN is little-endian, as are the hosts this builds for
}

// Bounds-checked reads over the metadata block.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::uint8_t>& block, std::size_t pos)
      : block_(block), pos_(pos) {}

  const std::uint8_t* take(std::size_t count) {
    // pos_ never passes the block's size, so the subtraction cannot wrap, whereas pos_ + count
    // could for a huge count.
    if (count > block_.size() - pos_) {
      throw FormatError("header", "metadata ends inside a field");
    }
    const std::uint8_t* p = block_.data() + pos_;
    pos_ += count;
    return p;
  }
  std::uint32_t u32() { return load<std::uint32_t>(take(4)); }
  std::string cstr(std::size_t length) {
    const auto* p = reinterpret_cast<const char*>(take(length));
    // Text ends at the first NUL, or fills the field without one; the cursor moves by the full
    // length either way.
    return {p, strnlen(p, length)};
  }
  // A count of items of at least `item_bytes` each cannot exceed what the rest of the block
  // holds, so a damaged count cannot make the reader loop over millions of empty items.
  std::uint32_t count(std::size_t item_bytes, const char* what) {
    const std::uint32_t n = u32();
    const std::size_t room = block_.size() - pos_;
    // Dividing avoids an overflow in n * item_bytes. With 220 bytes left and 22-byte items, 10
    // pass and 11 are refused.
    if (n > room / item_bytes) {
      throw FormatError("header", std::string(what) + " count " + std::to_string(n) +
                                      " does not fit the " + std::to_string(room) +
                                      " bytes of metadata left (at least " +
                                      std::to_string(item_bytes) + " bytes each)");
    }
    return n;
  }

 private:
  // Held by reference, so the block must outlive the cursor and must not be resized meanwhile.
  const std::vector<std::uint8_t>& block_;
  std::size_t pos_;
};

// A file of thousands of instruments is summarised: the first ids, then a count.
std::string listed(const std::set<std::uint32_t>& seen) {
  constexpr std::size_t kIdsListed = 20;
  std::string text;
  std::size_t shown = 0;
  for (const std::uint32_t id : seen) {
    if (shown++ == kIdsListed) break;
    text += (text.empty() ? "" : ", ") + std::to_string(id);
  }
  if (seen.size() > kIdsListed) text += " and " + with_commas(seen.size() - kIdsListed) + " more";
  return text;
}

}  // namespace

std::string with_commas(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 12345 the comma goes before index 2, where 3 digits remain: 12,345. The test on i keeps
    // 123 from starting with one.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

FormatError several_instruments(const std::set<std::uint32_t>& seen) {
  return FormatError("records", "the file holds " + with_commas(seen.size()) +
                                    " instruments (ids " + listed(seen) +
                                    "); choose one by instrument_id");
}

FormatError missing_instrument(std::uint32_t chosen, const std::set<std::uint32_t>& seen) {
  const std::string ids = listed(seen);
  return FormatError("records", "no records of instrument " + std::to_string(chosen) + " (ids " +
                                    (ids.empty() ? "none" : ids) + ")");
}

DbnMetadata read_dbn_header(DecodedStream& stream) {
  DbnMetadata metadata;
  std::uint8_t prefix[8] = {};
  const std::size_t got = stream.read_fully(std::span(prefix));
  if (got < 8 || std::memcmp(prefix, "DBN", 3) != 0) {
    throw FormatError("header", "not a DBN file (no 'DBN' signature)");
  }
  metadata.version = prefix[3];
  if (metadata.version < 1 || metadata.version > 3) {
    throw FormatError("header", "unsupported DBN version " + std::to_string(metadata.version) +
                                    " (supported: 1, 2, 3)");
  }
  const auto metadatabytes = load<std::uint32_t>(prefix + 4);
  if (metadatabytes > kMostMetadataBytes) {
    throw FormatError("header",
                      "metadata of " + std::to_string(metadatabytes) + " bytes is beyond the " +
                          std::to_string(kMostMetadataBytes >> 20) + " MiB this reader accepts");
  }
  // Grow the block as bytes arrive rather than trusting the length with an allocation.
  std::vector<std::uint8_t> block;
  std::size_t have = 0;
  while (have < metadatabytes) {
    // For 10000 bytes the block grows to 4096, 8192 and then 10000, so a false length on a short
    // stream costs little memory.
    block.resize(std::min<std::size_t>(metadatabytes, std::max<std::size_t>(have * 2, 4096)));
    const std::size_t n = stream.read_fully(std::span(block).subspan(have, block.size() - have));
    have += n;
    // read_fully() falls short only at the end of the stream; the check below then reports the
    // truncation.
    if (n == 0 || have < block.size()) break;
  }
  if (metadatabytes < kFixedMetadataBytes || have < metadatabytes) {
    throw FormatError("header", "truncated metadata (" + std::to_string(have) + " of " +
                                    std::to_string(metadatabytes) + " bytes)");
  }
  const std::uint8_t* b = block.data();
  metadata.dataset =
      std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), 16));
  metadata.schema = load<std::uint16_t>(b + 16);
  metadata.start_ns = load<std::uint64_t>(b + 18);
  metadata.end_ns = load<std::uint64_t>(b + 26);
  std::size_t cstr_len = 22;
  if (metadata.version == 1) {
    metadata.ts_out = b[52] != 0;  // after limit and record_count
  } else {
    metadata.ts_out = b[44] != 0;  // after limit, stype_in and stype_out
    cstr_len = load<std::uint16_t>(b + 45);
    if (cstr_len == 0) throw FormatError("header", "symbol length of 0 in the metadata");
  }
  Cursor cursor(block, kFixedMetadataBytes);
  if (cursor.u32() != 0) {
    throw FormatError("header", "embedded schema definitions are not supported");
  }
  for (std::uint32_t n = cursor.count(cstr_len, "symbol"); n > 0; --n) {
    metadata.symbols.push_back(cursor.cstr(cstr_len));
  }
  for (const char* list : {"partial symbol", "not-found symbol"}) {
    // Read only to move the cursor on, as the mappings come after these lists.
    for (std::uint32_t n = cursor.count(cstr_len, list); n > 0; --n) cursor.cstr(cstr_len);
  }
  std::set<std::string> mapped;
  // A mapping takes at least its symbol and a 4-byte interval count, hence cstr_len + 4.
  for (std::uint32_t n = cursor.count(cstr_len + 4, "mapping"); n > 0; --n) {
    const std::string raw_symbol = cursor.cstr(cstr_len);
    for (std::uint32_t k = cursor.count(8 + cstr_len, "mapping interval"); k > 0; --k) {
      cursor.take(8);  // start and end dates
      std::string id = cursor.cstr(cstr_len);
      // The first symbol seen for an id is kept and later ones are dropped; the pairs stay in file
      // order.
      if (mapped.insert(id).second) metadata.instrument_symbols.emplace_back(id, raw_symbol);
    }
  }
  return metadata;
}

}  // namespace mbo::decoders
