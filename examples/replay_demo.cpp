// Replays a small built-in event stream, rests an own bid in the queue, and prints
// the book, the own order's place in its queue and the fills a trade gives it.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "matching_engine.h"

namespace {

struct Event {
  std::int64_t ts_ns;
  const char* action;
  char side;
  std::int64_t price_ticks;
  std::int32_t size;
  std::int64_t order_id;
};

void print_book(const mbo::MatchingEngineCpp& engine) {
  const auto [bids, asks] = engine.book_depth(5);
  std::printf("  %10s %8s | %-8s %-10s\n", "bid size", "bid", "ask", "ask size");
  for (std::size_t i = 0; i < std::max(bids.size(), asks.size()); ++i) {
    if (i < bids.size()) {
      std::printf("  %10d %8lld | ", bids[i].second, static_cast<long long>(bids[i].first));
    } else {
      std::printf("  %10s %8s | ", "", "");
    }
    if (i < asks.size()) {
      std::printf("%-8lld %-10d", static_cast<long long>(asks[i].first), asks[i].second);
    }
    std::printf("\n");
  }
}

void print_own_orders(mbo::MatchingEngineCpp& engine) {
  for (const auto& [id, side, price, size, ahead] : engine.own_orders()) {
    std::printf("  own order %lld: %c %d @ %lld, %d queued ahead\n", static_cast<long long>(id),
                side, size, static_cast<long long>(price), ahead);
  }
}

void print_fills(const char* what, const std::vector<mbo::FillRow>& fills) {
  for (const mbo::FillRow& fill : fills) {
    std::printf("  %s fill: order %lld %c %d @ %lld at t=%lld ns\n", what,
                static_cast<long long>(fill.order_id), fill.side, fill.size,
                static_cast<long long>(fill.price_ticks), static_cast<long long>(fill.ts_ns));
  }
}

// The demo itself; throws what the engine throws.
void run_demo() {
  constexpr Event kOpening[] = {
      {1'000, "add", 'B', 100, 30, 1},    {1'100, "add", 'B', 100, 20, 2},
      {1'200, "add", 'B', 99, 50, 3},     {1'300, "add", 'A', 101, 25, 4},
      {1'400, "add", 'A', 102, 40, 5},    {1'500, "add", 'B', 98, 10, 6},
      {1'600, "modify", 'B', 100, 25, 1},  // order 1 shrinks in place
  };
  constexpr Event kLater[] = {
      {2'000, "trade", 'B', 100, 30, 0},   // takes order 1 whole and 5 of order 2
      {2'100, "cancel", 'B', 100, 15, 2},  // the rest of order 2 leaves
      {2'200, "trade", 'B', 100, 4, 0},    // reaches the own order
  };

  mbo::MatchingEngineCpp engine;
  for (const Event& e : kOpening) {
    engine.apply_event(e.ts_ns, e.action, e.side, e.price_ticks, e.size, e.order_id);
  }
  std::printf("Book after the opening events:\n");
  print_book(engine);

  engine.advance_time(1'700);
  const auto [id, fills] = engine.place_limit('B', 100, 10, "GTC");
  std::printf("\nPlaced own GTC bid 10 @ 100: id %lld, %zu immediate fills\n",
              static_cast<long long>(id), fills.size());
  print_own_orders(engine);

  for (const Event& e : kLater) {
    const auto own_fills =
        engine.apply_event(e.ts_ns, e.action, e.side, e.price_ticks, e.size, e.order_id);
    std::printf("\n%s %c %d @ %lld:\n", e.action, e.side, e.size,
                static_cast<long long>(e.price_ticks));
    print_fills("own", own_fills);
    print_own_orders(engine);
  }

  std::printf("\nBook at the end:\n");
  print_book(engine);
  const auto [best_bid, best_ask] = engine.book_top();
  std::printf("best bid %lld, best ask %lld, position %lld\n", static_cast<long long>(best_bid),
              static_cast<long long>(best_ask), static_cast<long long>(engine.position()));
}

}  // namespace

int main() {
  // The engine reports failures by exception (an allocation, an unknown action word).
  try {
    run_demo();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "replay_demo: %s\n", error.what());
    return 1;
  }
  return 0;
}
