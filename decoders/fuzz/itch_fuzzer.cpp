// libFuzzer target: arbitrary bytes as an ITCH 5.0 file, scanned for its directory, then read
// whole and in chunks for the stock the first byte picks (locate 13 or 14), with a given
// tick or an inferred one; and all stocks in one pass, each against its own reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "byte_stream.h"
#include "fuzz/fuzz_checks.h"
#include "itch_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mbo::decoders;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  try {
    ItchReader::scan(std::make_unique<MemorySource>(file));
  } catch (const FormatError&) {
  }
  const auto locate = static_cast<std::uint16_t>((choice & 1) != 0 ? 14 : 13);
  const std::int64_t tick = (choice & 2) != 0 ? 100 : 0;
  fuzzing::check_reader(
      [&](std::int64_t units) {
        return std::make_unique<ItchReader>(std::make_unique<MemorySource>(file), locate, units);
      },
      tick);
  // All stocks in one pass: each stock's rows are those of its own reader.
  std::map<std::uint16_t, ItchReader::StockRows> stocks;
  try {
    stocks =
        ItchReader::read_all_stocks([&] { return std::make_unique<MemorySource>(file); }, tick);
  } catch (const FormatError&) {
    return 0;
  }
  for (auto& [number, stock] : stocks) {
    auto make = [&, n = number](std::int64_t units) {
      return std::make_unique<ItchReader>(std::make_unique<MemorySource>(file), n, units);
    };
    EventChunk alone;
    try {
      auto reader = make(tick);
      alone = read_all(*reader, make);
      if (reader->tick_units() != stock.tick_units) fuzzing::fail("a stock's tick differs");
    } catch (const FormatError&) {
      fuzzing::fail("a stock alone refused what all stocks at once accepted");
    }
    const EventChunk& rows = stock.rows;
    if (rows.rows() != alone.rows() || !fuzzing::same(rows.ts_ns, alone.ts_ns, 0) ||
        !fuzzing::same(rows.action, alone.action, 0) || !fuzzing::same(rows.side, alone.side, 0) ||
        !fuzzing::same(rows.price, alone.price, 0) || !fuzzing::same(rows.size, alone.size, 0) ||
        !fuzzing::same(rows.order_id, alone.order_id, 0) ||
        !fuzzing::same(rows.record_index, alone.record_index, 0)) {
      fuzzing::fail("a stock's rows differ from its own reader's");
    }
  }
  return 0;
}
