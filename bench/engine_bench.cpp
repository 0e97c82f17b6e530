// Replay throughput of the production engine and the reference engine over the
// standard generated workloads, and the floor: a loop that only reads the six columns
// and sums them (the memory-bandwidth limit of any replay of the same data).
//
// Each iteration replays the whole stream into a fresh engine; construction and
// destruction are not timed. Run through bench/compare_engines.py for medians of
// several repetitions and the ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_workload.h"
#include "matching_engine.h"
#include "testing/event_stream.h"
#include "testing/market_event.h"
#include "testing/reference_engine.h"
#include "venue_model.h"

namespace {

using mbo::testing::EventColumns;

// Streams are generated once per process and shared by every benchmark.
const EventColumns& stream(const std::string& workload) {
  static std::map<std::string, EventColumns> streams;
  auto it = streams.find(workload);
  if (it == streams.end()) {
    it = streams
             .emplace(workload,
                      mbo::testing::generate_stream(mbo::bench::bench_workload(workload)).columns)
             .first;
  }
  return it->second;
}

mbo::EventBatch batch_of(const EventColumns& c) {
  return mbo::EventBatch{c.rows(),
                         c.ts_ns.data(),
                         reinterpret_cast<const char*>(c.action.data()),
                         reinterpret_cast<const char*>(c.side.data()),
                         c.price_ticks.data(),
                         c.size.data(),
                         c.order_id.data()};
}

void count_events(benchmark::State& state, std::size_t rows) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rows));
}

// apply_event_code once per row, as a caller without a batch entry point does.
template <typename Engine>
void replay_per_row(benchmark::State& state, const std::string& workload) {
  const EventColumns& c = stream(workload);
  const mbo::EventBatch b = batch_of(c);
  for ([[maybe_unused]] const auto& _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<Engine>();
    state.ResumeTiming();
    for (std::size_t i = 0; i < b.rows; ++i) {
      benchmark::DoNotOptimize(engine->apply_event_code(
          b.ts_ns[i], b.action[i], b.side[i], b.price_ticks[i], b.size[i], b.order_id[i]));
    }
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  count_events(state, c.rows());
}

// The production engine's batch entry point at a look-ahead distance of `lookahead` rows.
void run_batch(benchmark::State& state, const std::string& workload, std::size_t lookahead) {
  const EventColumns& c = stream(workload);
  const mbo::EventBatch b = batch_of(c);
  std::vector<mbo::FillRow> fills;
  for ([[maybe_unused]] const auto& _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<mbo::MatchingEngineCpp>();
    engine->set_batch_lookahead(lookahead);
    fills.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->apply_event_batch(b, fills));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  count_events(state, c.rows());
}

// The batch entry point as users get it, which prefetches ahead in the columns.
void BM_ApplyEventBatch(benchmark::State& state, const std::string& workload) {
  run_batch(state, workload, mbo::MatchingEngineCpp::kDefaultBatchLookahead);
}

// The batch loop at another look-ahead distance (state.range(0) rows; 0: none), to
// tune the default on another machine.
void BM_BatchLookahead(benchmark::State& state, const std::string& workload) {
  run_batch(state, workload, static_cast<std::size_t>(state.range(0)));
}

// The venue model's replay of the same rows (marks off, no own orders): the hot path
// of the backtest driver.
void BM_VenueReplay(benchmark::State& state, const std::string& workload) {
  const EventColumns& c = stream(workload);
  const mbo::venue::EventColumnsView view{
      c.ts_ns.data(), c.action.data(),   c.side.data(), c.price_ticks.data(),
      c.size.data(),  c.order_id.data(), c.rows()};
  for ([[maybe_unused]] const auto& _ : state) {
    state.PauseTiming();
    auto model = std::make_unique<mbo::venue::VenueModel>();
    state.ResumeTiming();
    std::size_t row = 0;
    model->replay(view, row, view.rows, false);
    benchmark::DoNotOptimize(row);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  count_events(state, c.rows());
}

// Reads every field of every row once and sums them.
void BM_Floor(benchmark::State& state, const std::string& workload) {
  const EventColumns& c = stream(workload);
  const mbo::EventBatch b = batch_of(c);
  for ([[maybe_unused]] const auto& _ : state) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < b.rows; ++i) {
      total += b.ts_ns[i] + b.action[i] + b.side[i] + b.price_ticks[i] + b.size[i] + b.order_id[i];
    }
    benchmark::DoNotOptimize(total);
  }
  count_events(state, c.rows());
}

// The first benchmark: a small synthetic stream (adds near a random-walking mid,
// cancels of live orders, trades at the touch), construction and destruction timed
// too. bench/batch_bench.py rebuilds the same stream in Python and compares with it.
using mbo::testing::Event;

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
  for ([[maybe_unused]] const auto& _ : state) {
    mbo::MatchingEngineCpp engine;
    for (const Event& e : events) {
      benchmark::DoNotOptimize(
          engine.apply_event_code(e.ts_ns, e.code, e.side, e.price_ticks, e.size, e.order_id));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Production(benchmark::State& state, const std::string& workload) {
  replay_per_row<mbo::MatchingEngineCpp>(state, workload);
}
void BM_Reference(benchmark::State& state, const std::string& workload) {
  replay_per_row<mbo::ReferenceEngine>(state, workload);
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace

// Registration order is the report's order: per workload, floor, production per row,
// production batch, reference per row.
BENCHMARK_CAPTURE(BM_Floor, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_Production, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_ApplyEventBatch, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_Reference, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_VenueReplay, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_Floor, deep, std::string("deep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_Production, deep, std::string("deep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_ApplyEventBatch, deep, std::string("deep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_Reference, deep, std::string("deep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_VenueReplay, deep, std::string("deep"))->Apply(configure);

// Not in the default report (bench/compare_engines.py --sweep runs them).
void sweep(benchmark::internal::Benchmark* bench) {
  configure(bench);
  for (const int rows : {0, 2, 4, 8, 16, 32, 64, 128}) bench->Arg(rows);
}
BENCHMARK_CAPTURE(BM_BatchLookahead, typical, std::string("typical"))->Apply(sweep);
BENCHMARK_CAPTURE(BM_BatchLookahead, deep, std::string("deep"))->Apply(sweep);

BENCHMARK(BM_ApplyEventCode)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
