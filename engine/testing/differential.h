// Differential driving of two engines: one operation list applied to both, every
// result, exception and the full observable state compared after each step.
//
// Used by the differential test (random streams from seeds) and the fuzz target
// (operations decoded from arbitrary bytes). After every step both engines also check
// their internal invariants (the peers' check_invariants()). On the first divergence
// or broken invariant it reports the operations up to that step and what each engine
// said.

#ifndef MATCHING_ENGINE_TESTING_DIFFERENTIAL_H_
#define MATCHING_ENGINE_TESTING_DIFFERENTIAL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "records.h"
#include "testing/engine_peer.h"
#include "testing/reference_peer.h"

namespace mbo::testing {

/// One call on an engine.
struct Op {
  enum class Kind : std::uint8_t {
    kEventCode,    // apply_event_code(ts, code, side, price, size, id)
    kEventWord,    // apply_event(ts, word, side, price, size, id)
    kPlaceLimit,   // place_limit(side, price, size, word)
    kPlaceMarket,  // place_market(side, size)
    kCancel,       // cancel(id)
    kAdvanceTime,  // advance_time(ts)
    kDepth,        // book_depth(size)
  };
  Kind kind = Kind::kEventCode;
  std::int64_t ts_ns = 0;
  char code = 'A';
  char side = 'B';
  std::int64_t price_ticks = 0;
  std::int32_t size = 0;
  std::int64_t order_id = 0;
  std::string word;  // action word or time in force
};

inline std::string describe(const Op& op) {
  std::ostringstream out;
  const auto byte = [](char c) { return static_cast<int>(static_cast<unsigned char>(c)); };
  switch (op.kind) {
    case Op::Kind::kEventCode:
      out << "event_code(ts=" << op.ts_ns << " code=" << byte(op.code) << " side=" << byte(op.side)
          << " px=" << op.price_ticks << " size=" << op.size << " id=" << op.order_id << ")";
      break;
    case Op::Kind::kEventWord:
      out << "event(ts=" << op.ts_ns << " word='" << op.word << "' side=" << byte(op.side)
          << " px=" << op.price_ticks << " size=" << op.size << " id=" << op.order_id << ")";
      break;
    case Op::Kind::kPlaceLimit:
      out << "place_limit(side=" << byte(op.side) << " px=" << op.price_ticks << " size=" << op.size
          << " tif='" << op.word << "')";
      break;
    case Op::Kind::kPlaceMarket:
      out << "place_market(side=" << byte(op.side) << " size=" << op.size << ")";
      break;
    case Op::Kind::kCancel:
      out << "cancel(id=" << op.order_id << ")";
      break;
    case Op::Kind::kAdvanceTime:
      out << "advance_time(ts=" << op.ts_ns << ")";
      break;
    case Op::Kind::kDepth:
      out << "book_depth(" << op.size << ")";
      break;
  }
  return out.str();
}

inline void render(std::ostringstream& out, const std::vector<FillRow>& fills) {
  out << "[";
  for (const FillRow& f : fills) {
    out << "{" << f.order_id << " " << static_cast<int>(static_cast<unsigned char>(f.side)) << " "
        << f.price_ticks << " " << f.size << " " << f.ts_ns << "}";
  }
  out << "]";
}

inline void render(std::ostringstream& out, const BookDepth& depth) {
  out << "bids";
  for (const auto& [price, size] : depth.first) out << " " << price << ":" << size;
  out << " asks";
  for (const auto& [price, size] : depth.second) out << " " << price << ":" << size;
}

/// Applies `op` and renders its result, or the type and message of what it threw.
template <typename Engine>
std::string apply_op(Engine& engine, const Op& op) {
  std::ostringstream out;
  try {
    switch (op.kind) {
      case Op::Kind::kEventCode:
        render(out, engine.apply_event_code(op.ts_ns, op.code, op.side, op.price_ticks, op.size,
                                            op.order_id));
        break;
      case Op::Kind::kEventWord:
        render(out, engine.apply_event(op.ts_ns, op.word, op.side, op.price_ticks, op.size,
                                       op.order_id));
        break;
      case Op::Kind::kPlaceLimit: {
        const auto [id, fills] = engine.place_limit(op.side, op.price_ticks, op.size, op.word);
        out << id << " ";
        render(out, fills);
        break;
      }
      case Op::Kind::kPlaceMarket:
        render(out, engine.place_market(op.side, op.size));
        break;
      case Op::Kind::kCancel:
        out << engine.cancel(op.order_id);
        break;
      case Op::Kind::kAdvanceTime:
        engine.advance_time(op.ts_ns);
        out << "ok";
        break;
      case Op::Kind::kDepth:
        render(out, engine.book_depth(op.size));
        break;
    }
  } catch (const std::length_error& e) {
    out << "length_error: " << e.what();
  } catch (const std::out_of_range& e) {
    out << "out_of_range: " << e.what();
  } catch (const std::runtime_error& e) {
    out << "runtime_error: " << e.what();
  } catch (const std::exception& e) {
    out << "exception: " << e.what();
  }
  return out.str();
}

/// Everything observable: top, all levels, own orders with queue ahead, position,
/// clock.
template <typename Engine>
std::string observe(Engine& engine) {
  std::ostringstream out;
  const auto [bid, ask] = engine.book_top();
  out << "top " << bid << " " << ask << " | ";
  render(out, engine.book_depth(std::numeric_limits<std::int32_t>::max()));
  out << " | own";
  try {
    for (const auto& [id, side, price, size, ahead] : engine.own_orders()) {
      out << " " << id << "/" << side << "/" << price << "/" << size << "/" << ahead;
    }
  } catch (const std::exception& e) {
    out << " threw " << e.what();
  }
  out << " | pos " << engine.position() << " | now " << engine.now_ns();
  return out.str();
}

inline constexpr std::size_t kWholeCheckEvery = 1000;

/// Runs `ops` on a fresh pair of engines. Returns nullopt when they agree at every
/// step and keep their invariants, else a short report: the operations up to the
/// divergence or the broken invariant, and both answers.
template <typename EngineA, typename EngineB>
std::optional<std::string> first_divergence(const std::vector<Op>& ops) {
  EngineA a;
  EngineB b;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::string result_a = apply_op(a, ops[i]);
    const std::string result_b = apply_op(b, ops[i]);
    const std::string state_a = observe(a);
    const std::string state_b = observe(b);
    std::string broken;
    // The whole check reads every slot of the price windows, which far prices widen to
    // 2^18 ticks: every step gets the live check, every kWholeCheckEvery-th step and
    // the last one the whole check.
    const bool whole = (i + 1) % kWholeCheckEvery == 0 || i + 1 == ops.size();
    const CheckScope scope = whole ? CheckScope::kWhole : CheckScope::kLive;
    try {
      check_invariants(a, scope);
      check_invariants(b, scope);
    } catch (const std::logic_error& error) {
      broken = error.what();
    }
    if (result_a == result_b && state_a == state_b && broken.empty()) continue;
    std::ostringstream report;
    if (broken.empty()) {
      report << "engines diverge at step " << i << "; operations:\n";
    } else {
      report << "invariant broken at step " << i << ": " << broken << "; operations:\n";
    }
    for (std::size_t j = 0; j <= i; ++j) report << "  " << j << ": " << describe(ops[j]) << "\n";
    report << "production result: " << result_a << "\nreference result:  " << result_b
           << "\nproduction state: " << state_a << "\nreference state:  " << state_b << "\n";
    return report.str();
  }
  return std::nullopt;
}

/// Drops operations from a diverging list while the engines still diverge, so the
/// report shows a short list. Greedy: tries removing chunks from large to single ops.
template <typename EngineA, typename EngineB>
std::vector<Op> shrink(std::vector<Op> ops) {
  for (std::size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start + chunk <= ops.size();) {
      std::vector<Op> candidate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      candidate.insert(candidate.end(), ops.begin() + static_cast<std::ptrdiff_t>(start + chunk),
                       ops.end());
      if (first_divergence<EngineA, EngineB>(candidate)) {
        ops = std::move(candidate);
      } else {
        start += chunk;
      }
    }
  }
  return ops;
}

}  // namespace mbo::testing

#endif  // MATCHING_ENGINE_TESTING_DIFFERENTIAL_H_
