// Events per second through apply_event_code on a small synthetic stream: adds near a
// random-walking mid, cancels of live orders and trades at the touch.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "matching_engine.h"

namespace {

struct Event {
  std::int64_t ts_ns;
  char code;
  char side;
  std::int64_t price_ticks;
  std::int32_t size;
  std::int64_t order_id;
};

std::vector<Event> make_stream(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Event> events;
  events.reserve(count);
  std::vector<Event> live;
  std::int64_t mid = 10'000;
  std::int64_t next_id = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const auto ts = static_cast<std::int64_t>(i) * 1'000;
    const std::uint64_t roll = rng() % 100;
    if (roll < 2) mid += (rng() & 1U) != 0 ? 1 : -1;
    if (roll < 50 || live.size() < 100) {
      const char side = (rng() & 1U) != 0 ? 'B' : 'A';
      const auto offset = static_cast<std::int64_t>(1 + rng() % 10);
      const std::int64_t price = side == 'B' ? mid - offset : mid + offset;
      const Event add{ts, 'A', side, price, static_cast<std::int32_t>(1 + rng() % 100), next_id++};
      events.push_back(add);
      live.push_back(add);
    } else if (roll < 90) {
      const std::size_t pick = rng() % live.size();
      Event cancel = live[pick];
      cancel.ts_ns = ts;
      cancel.code = 'C';
      events.push_back(cancel);
      live[pick] = live.back();
      live.pop_back();
    } else {
      const char side = (rng() & 1U) != 0 ? 'B' : 'A';
      const std::int64_t price = side == 'B' ? mid - 1 : mid + 1;
      events.push_back(Event{ts, 'T', side, price, static_cast<std::int32_t>(1 + rng() % 50), 0});
    }
  }
  return events;
}

void BM_ApplyEventCode(benchmark::State& state) {
  const std::vector<Event> events = make_stream(static_cast<std::size_t>(state.range(0)), 42);
  for (auto _ : state) {
    mbo::MatchingEngineCpp engine;
    for (const Event& e : events) {
      benchmark::DoNotOptimize(
          engine.apply_event_code(e.ts_ns, e.code, e.side, e.price_ticks, e.size, e.order_id));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyEventCode)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
