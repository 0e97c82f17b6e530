// The header of a DBN file (versions 1 to 3), read the same way for every schema, and the
// errors every DBN reader gives about the instruments of its records.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "format_error.h"

namespace mbo::decoders {

struct DbnMetadata {
  int version = 0;
  std::string dataset;
  std::uint16_t schema = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  bool ts_out = false;
  std::vector<std::string> symbols;
  // instrument id as text -> raw symbol, the first mapping of each id, in file order
  std::vector<std::pair<std::string, std::string>> instrument_symbols;
};

// Reads the "DBN" signature, the version and the metadata from the start of `stream`; throws
// FormatError("header", ...) when they are not DBN's. The schema is not checked here.
DbnMetadata read_dbn_header(DecodedStream& stream);

// A count with thousands separators ("12,345"), as the Python loaders write counts.
std::string with_commas(std::size_t count);

// The error of a file of several instruments read without a choice, listing the first ids.
FormatError several_instruments(const std::set<std::uint32_t>& seen);
// The error of a chosen instrument with no records, listing the ids there are.
FormatError missing_instrument(std::uint32_t chosen, const std::set<std::uint32_t>& seen);

}  // namespace mbo::decoders
