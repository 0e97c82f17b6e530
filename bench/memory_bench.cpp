// Peak resident memory per live order of one engine replaying one workload.
//
//   memory_bench ENGINE WORKLOAD     ENGINE: production | reference | venue
//
// Run one process per engine: the figure is the growth of the process's peak
// resident set while the engine replays the stream, divided by the orders resting at
// the end. The stream is generated first; the allocator then returns its free memory
// to the system and the peak is reset, so neither the generator's memory nor the
// stream itself is counted.

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_workload.h"
#include "matching_engine.h"
#include "testing/event_stream.h"
#include "testing/reference_engine.h"
#include "venue_model.h"

namespace {

// A field of /proc/self/status in bytes, e.g. "VmRSS" or "VmHWM".
long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size())) * 1024;
  }
  throw std::runtime_error(std::string("no ") + field + " in /proc/self/status");
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear) throw std::runtime_error("cannot reset the peak through /proc/self/clear_refs");
}

// The peak growth while `replay` runs.
template <typename Replay>
long peak_growth(const Replay& replay) {
  malloc_trim(0);
  const long before = status_bytes("VmRSS");
  reset_peak();
  replay();
  return status_bytes("VmHWM") - before;
}

template <typename Engine>
long replay_peak_growth(const mbo::testing::EventColumns& c) {
  return peak_growth([&c] {
    auto engine = std::make_unique<Engine>();
    for (std::size_t i = 0; i < c.rows(); ++i) {
      static_cast<void>(engine->apply_event_code(c.ts_ns[i], static_cast<char>(c.action[i]),
                                                 static_cast<char>(c.side[i]), c.price_ticks[i],
                                                 c.size[i], c.order_id[i]));
    }
  });
}

// The venue model's replay of the same rows, as engine_bench's BM_VenueReplay runs it.
long venue_peak_growth(const mbo::testing::EventColumns& c) {
  return peak_growth([&c] {
    const mbo::venue::EventColumnsView view{
        c.ts_ns.data(), c.action.data(),   c.side.data(), c.price_ticks.data(),
        c.size.data(),  c.order_id.data(), c.rows()};
    auto model = std::make_unique<mbo::venue::VenueModel>();
    std::size_t row = 0;
    model->replay(view, row, view.rows, false);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s production|reference|venue typical|deep\n", argv[0]);
    return 2;
  }
  try {
    const mbo::testing::GeneratedStream stream =
        mbo::testing::generate_stream(mbo::bench::bench_workload(argv[2]));
    long growth = 0;
    if (std::strcmp(argv[1], "production") == 0) {
      growth = replay_peak_growth<mbo::MatchingEngineCpp>(stream.columns);
    } else if (std::strcmp(argv[1], "reference") == 0) {
      growth = replay_peak_growth<mbo::ReferenceEngine>(stream.columns);
    } else if (std::strcmp(argv[1], "venue") == 0) {
      growth = venue_peak_growth(stream.columns);
    } else {
      throw std::invalid_argument(std::string("unknown engine '") + argv[1] +
                                  "'; expected 'production', 'reference' or 'venue'");
    }
    const auto live = static_cast<double>(stream.live_orders_at_end);
    std::printf(
        "%s %s: peak resident growth %.1f MiB, %zu live orders at the end (peak %zu): %.1f "
        "bytes per live order\n",
        argv[1], argv[2], static_cast<double>(growth) / (1024.0 * 1024.0),
        stream.live_orders_at_end, stream.peak_live_orders, static_cast<double>(growth) / live);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "memory_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
