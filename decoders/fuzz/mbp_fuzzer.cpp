// libFuzzer target: arbitrary bytes (plain or zstd) as a DBN MBP-1 or MBP-10 file, read whole
// and in chunks. The first byte picks the options: an instrument or none, a given tick or an
// inferred one, the engine clock, the schema asked for, the second thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "byte_stream.h"
#include "dbn_mbp_reader.h"
#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mbo::decoders;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  DbnMbpOptions options;
  options.bomb_check_bytes = 1 << 20;  // small inputs that expand a lot are judged early
  options.read_ahead = (choice & 16) != 0;
  if ((choice & 1) != 0) options.instrument_id = 5602;
  options.use_ts_event = (choice & 2) != 0;
  options.levels = (choice & 4) != 0 ? ((choice & 32) != 0 ? 10 : 1) : 0;
  const std::int64_t tick = (choice & 8) != 0 ? 250'000'000 : 0;
  fuzzing::check_reader(
      [&](std::int64_t units) {
        DbnMbpOptions with_tick = options;
        with_tick.tick_units = units;
        return std::make_unique<DbnMbpReader>(std::make_unique<MemorySource>(file), with_tick);
      },
      tick);
  return 0;
}
