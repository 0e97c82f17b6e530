// libFuzzer target: arbitrary bytes as a LOBSTER message file and, after the first 0x00
// byte if there is one, its orderbook file; read whole and in chunks, with a given tick or
// an inferred one (the first byte picks).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "byte_stream.h"
#include "fuzz/fuzz_checks.h"
#include "lobster_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mbo::decoders;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const auto* split = static_cast<const std::uint8_t*>(std::memchr(input.data(), 0, input.size()));
  const std::size_t message_bytes =
      split == nullptr ? input.size() : static_cast<std::size_t>(split - input.data());
  const auto messages = input.subspan(0, message_bytes);
  LobsterReader::OpenInput orderbook;
  if (split != nullptr) {
    const auto book = input.subspan(message_bytes + 1);
    orderbook = [book] { return std::make_unique<MemorySource>(book); };
  }
  fuzzing::check_reader(
      [&](std::int64_t units) {
        return std::make_unique<LobsterReader>(
            [messages] { return std::make_unique<MemorySource>(messages); }, orderbook, units, 0);
      },
      (choice & 1) != 0 ? 100 : 0);
  return 0;
}
