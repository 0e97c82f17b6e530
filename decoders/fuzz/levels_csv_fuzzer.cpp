// libFuzzer target: arbitrary bytes as a levels CSV's depth file and, after the first 0x00
// byte if there is one, its trades file, read whole and in chunks of 3 rows. The first byte
// picks the options: the feed's depth (every level or 2), a given tick and lot or inferred
// ones, the time column. Whatever the bytes, the reader refuses them with a FormatError or
// gives rows, sizes never negative, and the chunks (the tick and the lot settled by the whole
// read) give the very same rows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "byte_stream.h"
#include "fuzz/fuzz_checks.h"
#include "levels_csv_reader.h"

namespace {

using namespace mbo::decoders;

// Every row of `reader`, prices in ticks and sizes in lots; a fresh reader from make(units)
// finds a price off the grid again.
template <typename Make>
EventChunk read_whole(LevelsCsvReader& reader, Make& make) {
  EventChunk all;
  while (reader.convert(all, SIZE_MAX)) {
  }
  to_ticks(reader, all, settle_tick(reader, make));
  reader.settle_lot();
  reader.to_lots(all);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const auto* split = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
  const std::span<const std::uint8_t> depth =
      split == nullptr ? rest : rest.first(static_cast<std::size_t>(split - rest.data()));
  const std::span<const std::uint8_t> trades =
      split == nullptr ? std::span<const std::uint8_t>{}
                       : rest.subspan(static_cast<std::size_t>(split - rest.data()) + 1);
  LevelsCsvOptions options;
  options.depth = (choice & 1) != 0 ? 2 : 0;
  options.tick_units = (choice & 2) != 0 ? 500'000'000 : 0;
  options.lot_units = (choice & 4) != 0 ? 10'000'000 : 0;
  if ((choice & 8) != 0) options.time_column = "timestamp";
  auto make = [&](std::int64_t tick_units) {
    LevelsCsvOptions given = options;
    given.tick_units = tick_units;
    LevelsCsvReader::OpenInput trades_input;
    if (split != nullptr) trades_input = [&] { return std::make_unique<MemorySource>(trades); };
    return std::make_unique<LevelsCsvReader>([&] { return std::make_unique<MemorySource>(depth); },
                                             trades_input, given);
  };
  EventChunk whole;
  std::int64_t tick = 0;
  std::int64_t lot = 0;
  try {
    auto reader = make(options.tick_units);
    whole = read_whole(*reader, make);
    tick = reader->tick_units();
    lot = reader->lot_units();
  } catch (const FormatError&) {
    return 0;
  }
  for (std::size_t i = 0; i < whole.rows(); ++i) {
    if (whole.size[i] < 0) fuzzing::fail("negative size");
  }
  options.lot_units = lot;
  auto chunked = make(tick);
  EventChunk chunk;
  std::size_t at = 0;
  try {
    for (;;) {
      chunk.clear();
      const bool more = chunked->convert(chunk, 3);
      to_ticks(*chunked, chunk, settle_tick(*chunked, make));
      chunked->settle_lot();
      chunked->to_lots(chunk);
      if (at + chunk.rows() > whole.rows()) fuzzing::fail("chunks give more rows");
      if (!fuzzing::same(chunk.ts_ns, whole.ts_ns, at) ||
          !fuzzing::same(chunk.action, whole.action, at) ||
          !fuzzing::same(chunk.side, whole.side, at) ||
          !fuzzing::same(chunk.price, whole.price, at) ||
          !fuzzing::same(chunk.size, whole.size, at)) {
        fuzzing::fail("chunks differ from the whole read");
      }
      at += chunk.rows();
      if (!more) break;
    }
  } catch (const FormatError&) {
    fuzzing::fail("chunks refused what the whole read accepted");
  }
  if (at != whole.rows()) fuzzing::fail("chunks give fewer rows than the whole read");
  return 0;
}
