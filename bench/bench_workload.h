// The workload a benchmark replays: a standard generated stream, shrunk for a smoke
// run.
//
// With MBO_BENCH_EVENTS=N in the environment every workload has N events and at most
// N/4 live orders: `make bench-smoke` (CI) runs each benchmark that way to show that
// it still builds and runs; its figures mean nothing.

#ifndef MATCHING_ENGINE_BENCH_BENCH_WORKLOAD_H_
#define MATCHING_ENGINE_BENCH_BENCH_WORKLOAD_H_

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testing/event_stream.h"

namespace mbo::bench {

/// The parameters of the workload `name` (testing::workload()), shrunk as above.
/// Throws std::invalid_argument for an unknown name or a MBO_BENCH_EVENTS that is not
/// a positive number.
inline testing::StreamParams bench_workload(const std::string& name) {
  testing::StreamParams params = testing::workload(name);
  const char* events = std::getenv("MBO_BENCH_EVENTS");
  if (events == nullptr) return params;
  char* end = nullptr;
  const unsigned long long rows = std::strtoull(events, &end, 10);
  if (end == events || *end != '\0' || rows == 0) {
    throw std::invalid_argument("MBO_BENCH_EVENTS must be a positive number of events");
  }
  params.events = static_cast<std::size_t>(rows);
  params.live_orders = std::max<std::size_t>(1, std::min(params.live_orders, params.events / 4));
  return params;
}

}  // namespace mbo::bench

#endif  // MATCHING_ENGINE_BENCH_BENCH_WORKLOAD_H_
