// libFuzzer target: arbitrary bytes as an ITCH 5.0 file, scanned for its directory, then read
// whole and in chunks for the stock the first byte picks (locate 13 or 14), with a given
// tick or an inferred one.
#include <cstddef>
#include <cstdint>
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
  fuzzing::check_reader(
      [&](std::int64_t units) {
        return std::make_unique<ItchReader>(std::make_unique<MemorySource>(file), locate, units);
      },
      (choice & 2) != 0 ? 100 : 0);
  return 0;
}
