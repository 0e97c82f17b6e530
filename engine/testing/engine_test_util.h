// Small helpers that keep each engine test assertion to one line, and the engine kinds
// every typed engine test runs against: the production MatchingEngineCpp and the
// ReferenceEngine, each with its peer.

#ifndef MATCHING_ENGINE_TESTING_ENGINE_TEST_UTIL_H_
#define MATCHING_ENGINE_TESTING_ENGINE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "matching_engine.h"
#include "testing/engine_peer.h"
#include "testing/market_event.h"
#include "testing/reference_engine.h"
#include "testing/reference_peer.h"

namespace mbo::testing {

inline Event add(char side, std::int64_t price, std::int32_t size, std::int64_t id,
                 std::int64_t ts = 0) {
  return {ts, 'A', side, price, size, id};
}
inline Event cancel(char side, std::int64_t price, std::int32_t size, std::int64_t id,
                    std::int64_t ts = 0) {
  return {ts, 'C', side, price, size, id};
}
inline Event modify(char side, std::int64_t price, std::int32_t size, std::int64_t id,
                    std::int64_t ts = 0) {
  return {ts, 'M', side, price, size, id};
}
inline Event trade(char side, std::int64_t price, std::int32_t size, std::int64_t ts = 0) {
  return {ts, 'T', side, price, size, 0};
}

/// An engine that checks its internal invariants through its peer when it goes out of
/// scope, so that every typed test ends with the check; what disagreed is reported
/// as a test failure.
template <typename Engine, typename Peer>
class CheckedEngine : public Engine {
 public:
  CheckedEngine() = default;
  CheckedEngine(const CheckedEngine&) = delete;
  CheckedEngine& operator=(const CheckedEngine&) = delete;
  ~CheckedEngine() {
    try {
      Peer(*this).check_invariants(CheckScope::kWhole, allow_unqueued_);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "at the end of the test: " << error.what();
    }
  }
  /// The test removes an order's queue entry through the peer on purpose.
  void allow_unqueued_orders() { allow_unqueued_ = true; }

 private:
  bool allow_unqueued_ = false;
};

/// An engine class and its test peer.
template <typename EngineT, typename PeerT>
struct EngineKind {
  using Engine = CheckedEngine<EngineT, PeerT>;
  using Peer = PeerT;
};
using ProductionKind = EngineKind<MatchingEngineCpp, EnginePeer>;
using ReferenceKind = EngineKind<ReferenceEngine, ReferencePeer>;
using EngineKinds = ::testing::Types<ProductionKind, ReferenceKind>;

template <typename Kind>
using EngineOf = typename Kind::Engine;
template <typename Kind>
using PeerOf = typename Kind::Peer;

/// Names the typed-test instances "Production" and "Reference".
struct EngineKindNames {
  template <typename Kind>
  static std::string GetName(int /*index*/) {
    return std::is_same_v<Kind, ProductionKind> ? "Production" : "Reference";
  }
};

/// Applies the events in order and returns the fills of the last one.
template <typename Engine>
std::vector<FillRow> apply_all(Engine& engine, const std::vector<Event>& events) {
  std::vector<FillRow> fills;
  for (const Event& e : events) {
    fills = engine.apply_event_code(e.ts_ns, e.code, e.side, e.price_ticks, e.size, e.order_id);
  }
  return fills;
}

/// Expects `statement` to throw exactly `Exception` with message `message`.
#define EXPECT_THROW_MSG(statement, Exception, message)          \
  do {                                                           \
    try {                                                        \
      statement;                                                 \
      ADD_FAILURE() << "expected " #Exception ": " << (message); \
    } catch (const Exception& error) {                           \
      EXPECT_STREQ(error.what(), message);                       \
    }                                                            \
  } while (false)

inline constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

}  // namespace mbo::testing

namespace mbo {
// Printers so that failed comparisons show values, not bytes.
inline void PrintTo(const FillRow& f, std::ostream* os) {
  *os << "{id " << f.order_id << " side " << f.side << " px " << f.price_ticks << " size " << f.size
      << " ts " << f.ts_ns << "}";
}
inline void PrintTo(const QueueEntry& e, std::ostream* os) {
  *os << (e.is_own ? "own " : "pub ") << e.order_id;
}
}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_ENGINE_TEST_UTIL_H_
