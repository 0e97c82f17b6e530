// mbo_stream: writes a generated workload as six .npy columns, for the Python
// benchmarks and for looking at the streams.
//
//   mbo_stream WORKLOAD OUT_DIR [SEED [EVENTS]]
//
// WORKLOAD is "typical", "typical_no_trades", "deep" or "book:LIVE:NEAR:TAIL"; OUT_DIR receives
// ts_ns.npy, action.npy, side.npy, price_ticks.npy, size.npy and order_id.npy (little-endian int64,
// uint8, uint8, int64, int32, int64). Prints the row count and the book size.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/event_stream.h"

namespace {

template <typename T>
void write_npy(const std::filesystem::path& path, const char* descr, const std::vector<T>& values) {
  std::string header = "{'descr': '" + std::string(descr) +
                       "', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) +
                       ",), }";
  // Magic (6) + version (2) + length (2) + header + newline, padded to 64 bytes.
  const std::size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
  out.write("\x93NUMPY\x01\x00", 8);
  const auto length = static_cast<std::uint16_t>(header.size());
  const char length_bytes[2] = {static_cast<char>(length & 0xFFU), static_cast<char>(length >> 8U)};
  out.write(length_bytes, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s WORKLOAD OUT_DIR [SEED [EVENTS]]\n", argv[0]);
    return 2;
  }
  try {
    const std::uint64_t seed = argc >= 4 ? std::stoull(argv[3]) : 1;
    mbo::testing::StreamParams params = mbo::testing::workload(argv[1], seed);
    if (argc == 5) params.events = std::stoull(argv[4]);
    const mbo::testing::GeneratedStream stream = mbo::testing::generate_stream(params);
    const std::filesystem::path dir(argv[2]);
    std::filesystem::create_directories(dir);
    const mbo::testing::EventColumns& c = stream.columns;
    write_npy(dir / "ts_ns.npy", "<i8", c.ts_ns);
    write_npy(dir / "action.npy", "|u1", c.action);
    write_npy(dir / "side.npy", "|u1", c.side);
    write_npy(dir / "price_ticks.npy", "<i8", c.price_ticks);
    write_npy(dir / "size.npy", "<i4", c.size);
    write_npy(dir / "order_id.npy", "<i8", c.order_id);
    std::printf("%s: %zu rows, %zu live orders at the end (peak %zu), %zu levels\n", argv[1],
                c.rows(), stream.live_orders_at_end, stream.peak_live_orders, stream.levels_at_end);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mbo_stream: %s\n", error.what());
    return 1;
  }
  return 0;
}
