// The level venue model's replay against the venue model's replay of the same day: the
// standard generated workloads replayed as order-level actions by the venue model, and as
// the price-level feeds derived from them (MBP-10, MBP-1 and every level) by the level venue
// model under a queue model. Marks are off and no own order rests, as in engine_bench's
// BM_VenueReplay: the hot path of a backtest. Each iteration replays the whole day into a
// fresh model; construction is not timed. The rows of a level feed differ in number from the
// day's events (a depth-N feed drops changes beyond its depth, an execution is a trade and a
// level's fall): items are the day's events in every benchmark, so items per second compare
// the days, as bench/levels_bench.py reports them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_workload.h"
#include "levels/level_feed.h"
#include "levels/level_venue_model.h"
#include "levels/queue_model_registry.h"
#include "testing/event_stream.h"
#include "venue_model.h"

namespace {

using mbo::testing::EventColumns;
using mbo::venue::EventColumnsView;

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

EventColumnsView view_of(const EventColumns& c) {
  return EventColumnsView{c.ts_ns.data(), c.action.data(),   c.side.data(), c.price_ticks.data(),
                          c.size.data(),  c.order_id.data(), c.rows()};
}

// The level feed of `depth` levels derived from a workload, once per process, and the
// columns the level venue model replays (level rows carry no order id).
struct DerivedFeed {
  explicit DerivedFeed(std::size_t depth) : feed(depth, false) {}
  mbo::venue::LevelFeed feed;
  std::vector<std::int64_t> no_ids;
};

EventColumnsView feed(const std::string& workload, std::size_t depth) {
  static std::map<std::pair<std::string, std::size_t>, DerivedFeed> feeds;
  const auto key = std::pair{workload, depth};
  auto it = feeds.find(key);
  if (it == feeds.end()) {
    it = feeds.emplace(key, DerivedFeed(depth)).first;
    it->second.feed.apply_all(view_of(stream(workload)));
    it->second.no_ids.assign(it->second.feed.rows().rows(), 0);
  }
  mbo::venue::LevelRows& rows = it->second.feed.rows();
  return EventColumnsView{rows.ts_ns.data(), rows.action.data(), rows.side.data(),
                          rows.price.data(), rows.size.data(),   it->second.no_ids.data(),
                          rows.rows()};
}

void count_events(benchmark::State& state, const std::string& workload) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream(workload).rows()));
}

void BM_OrderLevelReplay(benchmark::State& state, const std::string& workload) {
  const EventColumnsView view = view_of(stream(workload));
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
  count_events(state, workload);
}

// The level feed of state.range(0) levels a side (0: every level) under `queue_model`.
void BM_LevelReplay(benchmark::State& state, const std::string& workload,
                    const std::string& queue_model) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const EventColumnsView view = feed(workload, depth);
  for ([[maybe_unused]] const auto& _ : state) {
    state.PauseTiming();
    auto model = std::make_unique<mbo::venue::LevelVenueModel>(
        mbo::venue::make_queue_model(queue_model, {}), mbo::venue::FillModel{}, depth, false);
    state.ResumeTiming();
    std::size_t row = 0;
    model->replay(view, row, view.rows, false);
    benchmark::DoNotOptimize(row);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(view.rows);
  count_events(state, workload);
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}
void depths(benchmark::internal::Benchmark* bench) {
  configure(bench);
  for (const int depth : {10, 1, 0}) bench->Arg(depth);
}

}  // namespace

BENCHMARK_CAPTURE(BM_OrderLevelReplay, typical, std::string("typical"))->Apply(configure);
BENCHMARK_CAPTURE(BM_LevelReplay, typical, std::string("typical"), std::string("risk-averse"))
    ->Apply(depths);
BENCHMARK_CAPTURE(BM_LevelReplay, typical_power, std::string("typical"), std::string("power"))
    ->Apply(depths);
BENCHMARK_CAPTURE(BM_OrderLevelReplay, deep, std::string("deep"))->Apply(configure);
BENCHMARK_CAPTURE(BM_LevelReplay, deep, std::string("deep"), std::string("risk-averse"))
    ->Apply(depths);

BENCHMARK_MAIN();
