// Event: one market event as a row of the feed, for tests and benchmarks.

#ifndef MATCHING_ENGINE_TESTING_MARKET_EVENT_H_
#define MATCHING_ENGINE_TESTING_MARKET_EVENT_H_

#include <cstdint>

namespace mbo::testing {

/// One market event as the feed carries it, with the action as a one-byte code.
struct Event {
  std::int64_t ts_ns;
  char code;
  char side;
  std::int64_t price_ticks;
  std::int32_t size;
  std::int64_t order_id;
};

}  // namespace mbo::testing

#endif  // MATCHING_ENGINE_TESTING_MARKET_EVENT_H_
