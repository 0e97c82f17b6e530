// Helpers for the venue model tests: event builders, the two model kinds every typed
// test runs against (VenueModel and the plain ReferenceVenue), scripted steps mixing
// venue events with own orders, and printers for failed comparisons.

#ifndef VENUE_TESTS_VENUE_TEST_UTIL_H_
#define VENUE_TESTS_VENUE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fill_model.h"
#include "reference_venue.h"
#include "venue_model.h"

namespace mbo::venue::testing {

// ---- Venue events ----------------------------------------------------------------

inline VenueEvent add(char side, std::int64_t price, std::int32_t size, std::int64_t id) {
  return {0, kAdd, static_cast<std::uint8_t>(side), price, size, id};
}
inline VenueEvent cancel(std::int64_t id, std::int32_t size) {
  return {0, kCancel, kBid, 0, size, id};
}
inline VenueEvent modify(char side, std::int64_t price, std::int32_t size, std::int64_t id) {
  return {0, kModify, static_cast<std::uint8_t>(side), price, size, id};
}
inline VenueEvent execute(char side, std::int64_t price, std::int32_t size, std::int64_t id) {
  return {0, kExecute, static_cast<std::uint8_t>(side), price, size, id};
}
inline VenueEvent trade(char side, std::int64_t price, std::int32_t size) {
  return {0, kTrade, static_cast<std::uint8_t>(side), price, size, 0};
}
inline VenueEvent clear() { return {0, kClear, 0, 0, 0, 0}; }
inline VenueEvent aggressor(char side, std::int64_t price, std::int32_t size, std::int64_t id) {
  return {0, kAggressorFill, static_cast<std::uint8_t>(side), price, size, id};
}
inline VenueEvent phase(char code) { return {0, kPhase, static_cast<std::uint8_t>(code), 0, 0, 0}; }

inline constexpr std::int64_t kOwn0 = kFirstOwnOrderId;
inline constexpr std::int64_t kOwn1 = kFirstOwnOrderId + 1;
inline constexpr std::int64_t kOwn2 = kFirstOwnOrderId + 2;
inline constexpr std::int64_t kOwn3 = kFirstOwnOrderId + 3;
inline constexpr std::int64_t kOwn4 = kFirstOwnOrderId + 4;

/// A fill of a resting own order (maker) or of an own aggressive order (taker), made by
/// `rule`, the public book locked or crossed then if `crossed`.
inline OwnFill maker(std::int64_t id, char side, std::int64_t price, std::int32_t size,
                     std::int64_t ts, FillRule rule = FillRule::kExecutionAhead,
                     bool crossed = false) {
  return {id, price, ts, size, side, false, rule, crossed};
}
inline OwnFill taker(std::int64_t id, char side, std::int64_t price, std::int32_t size,
                     std::int64_t ts, FillRule rule = FillRule::kTaker, bool crossed = false) {
  return {id, price, ts, size, side, true, rule, crossed};
}

using Fills = std::vector<OwnFill>;
using Rows = std::vector<OwnOrderRow>;

// ---- Scripts of steps ----------------------------------------------------------------

/// One call on a model: a venue event or an own-order operation.
struct Step {
  enum class Kind : std::uint8_t { kEvent, kLimit, kMarket, kCancelOwn, kOrder, kAmend };
  Kind kind = Kind::kEvent;
  VenueEvent event;  // for own orders: side, price, size, order_id (cancel, amend)
  bool immediate = false;
  TimeInForce tif = TimeInForce::kGoodTillCancel;  // kOrder
  bool post_only = false;                          // kOrder, kAmend
};

inline Step ev(const VenueEvent& event) { return {Step::Kind::kEvent, event, false}; }
/// A limit order that rests what it does not fill.
inline Step rest(char side, std::int64_t price, std::int32_t size) {
  return {Step::Kind::kLimit, {0, 0, static_cast<std::uint8_t>(side), price, size, 0}, false};
}
/// A limit order that drops what it does not fill.
inline Step ioc(char side, std::int64_t price, std::int32_t size) {
  return {Step::Kind::kLimit, {0, 0, static_cast<std::uint8_t>(side), price, size, 0}, true};
}
inline Step market(char side, std::int32_t size) {
  return {Step::Kind::kMarket, {0, 0, static_cast<std::uint8_t>(side), 0, size, 0}, false};
}
inline Step cancel_own(std::int64_t id) {
  return {Step::Kind::kCancelOwn, {0, 0, 0, 0, 0, id}, false};
}
/// A limit order with a time in force, post-only or not (place_order()).
inline Step order(char side, std::int64_t price, std::int32_t size, TimeInForce tif,
                  bool post_only = false) {
  return {Step::Kind::kOrder,
          {0, 0, static_cast<std::uint8_t>(side), price, size, 0},
          false,
          tif,
          post_only};
}
/// An amend of own order `id` to `price` with `remaining` left.
inline Step amend_own(std::int64_t id, std::int64_t price, std::int32_t remaining,
                      bool post_only = false) {
  return {Step::Kind::kAmend,
          {0, 0, 0, price, remaining, id},
          false,
          TimeInForce::kGoodTillCancel,
          post_only};
}

/// Runs `step` at time `ts_ns` (placements and events alike); returns what an own-order
/// step returned (the resting id, kNoRestingOrder or kOrderRefused of a placement, the
/// AmendResult of an amend as a number, whether a cancel removed an order), else 0.
template <typename Model>
std::int64_t run_step(Model& model, Step step, std::int64_t ts_ns) {
  step.event.ts_ns = ts_ns;
  const VenueEvent& e = step.event;
  switch (step.kind) {
    case Step::Kind::kEvent:
      model.apply(e);
      break;
    case Step::Kind::kLimit:
      return model.place_limit(ts_ns, static_cast<char>(e.side), e.price, e.size, step.immediate);
    case Step::Kind::kMarket:
      model.place_market(ts_ns, static_cast<char>(e.side), e.size);
      break;
    case Step::Kind::kCancelOwn:
      return model.cancel(e.order_id) ? 1 : 0;
    case Step::Kind::kOrder:
      return model.place_order(ts_ns, static_cast<char>(e.side), e.price, e.size, step.tif,
                               step.post_only);
    case Step::Kind::kAmend:
      return static_cast<std::int64_t>(
          model.amend(ts_ns, e.order_id, e.price, e.size, step.post_only));
  }
  return 0;
}

/// Applies venue events in order, each at time 0.
template <typename Model>
void apply_all(Model& model, const std::vector<VenueEvent>& events) {
  for (const VenueEvent& e : events) model.apply(e);
}

/// The model's internal check, where it has one (the reference has none).
template <typename Model>
std::string invariants_of(const Model& model) {
  if constexpr (requires { model.check_invariants(); }) {
    return model.check_invariants();
  } else {
    return {};
  }
}

/// Steps from an empty model, step i (from 1) at time i; own orders take ids kOwn0,
/// kOwn1, ... in the order they are placed. Then every own fill, the resting own
/// orders and the public book.
struct ScriptCase {
  const char* name;
  FillModel fill_model;
  std::vector<Step> steps;
  Fills fills;
  Rows own;
  std::pair<DepthLevels, DepthLevels> book;
};

/// Runs a case and checks, besides what it lists, the model's invariants after every
/// step, the position its fills add up to, and that the same venue events without
/// the own orders give the same public book.
template <typename Model>
void check_script(const ScriptCase& c) {
  SCOPED_TRACE(c.name);
  Model model(c.fill_model);
  Model venue_only(c.fill_model);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto ts = static_cast<std::int64_t>(i + 1);
    run_step(model, c.steps[i], ts);
    if (c.steps[i].kind == Step::Kind::kEvent) run_step(venue_only, c.steps[i], ts);
    ASSERT_EQ(invariants_of(model), "") << "after step " << ts;
  }
  EXPECT_EQ(model.fills(), c.fills);
  EXPECT_EQ(model.own_orders(), c.own);
  EXPECT_EQ(model.depth(100, false), c.book);
  EXPECT_EQ(venue_only.depth(100, false), c.book);
  std::int64_t position = 0;
  for (const OwnFill& f : c.fills) position += f.side == kBid ? f.size : -f.size;
  EXPECT_EQ(model.position(), position);
}

// ---- Model kinds -----------------------------------------------------------------

using ModelKinds = ::testing::Types<VenueModel, ReferenceVenue>;

/// Names the typed-test instances "Model" and "Reference".
struct ModelKindNames {
  template <typename Model>
  static std::string GetName(int /*index*/) {
    return std::is_same_v<Model, VenueModel> ? "Model" : "Reference";
  }
};

inline bool same_counts(const VenueCounts& a, const VenueCounts& b) {
  return a.unknown_order_events == b.unknown_order_events &&
         a.replaced_orders == b.replaced_orders && a.ignored_sizes == b.ignored_sizes &&
         a.trade_volume_beyond_level == b.trade_volume_beyond_level &&
         a.executions_beyond_size == b.executions_beyond_size &&
         a.aggressor_fills == b.aggressor_fills;
}

inline std::string describe(const VenueCounts& c) {
  return "unknown " + std::to_string(c.unknown_order_events) + " replaced " +
         std::to_string(c.replaced_orders) + " ignored " + std::to_string(c.ignored_sizes) +
         " beyond " + std::to_string(c.trade_volume_beyond_level) + " beyond size " +
         std::to_string(c.executions_beyond_size) + " aggressor " +
         std::to_string(c.aggressor_fills);
}

inline std::string byte_text(std::uint8_t byte) {
  if (byte >= 0x21 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  return "0x" + std::to_string(static_cast<int>(byte));
}

inline std::string describe(const Step& step) {
  const VenueEvent& e = step.event;
  std::ostringstream out;
  switch (step.kind) {
    case Step::Kind::kEvent:
      out << byte_text(e.action) << " id " << e.order_id;
      break;
    case Step::Kind::kLimit:
      out << (step.immediate ? "ioc" : "rest");
      break;
    case Step::Kind::kMarket:
      out << "market";
      break;
    case Step::Kind::kCancelOwn:
      return "cancel own " + std::to_string(e.order_id);
    case Step::Kind::kOrder:
      out << (step.tif == TimeInForce::kFillOrKill          ? "fok"
              : step.tif == TimeInForce::kImmediateOrCancel ? "ioc"
                                                            : "gtc")
          << (step.post_only ? " post-only" : "");
      break;
    case Step::Kind::kAmend:
      out << "amend own " << e.order_id << (step.post_only ? " post-only" : "") << " to px "
          << e.price << " left " << e.size;
      return out.str();
  }
  out << " " << byte_text(e.side) << " px " << e.price << " size " << e.size;
  return out.str();
}

/// Venue events as the six columns replay() takes.
struct StreamColumns {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> order_id;

  void push(const VenueEvent& e) {
    ts_ns.push_back(e.ts_ns);
    action.push_back(e.action);
    side.push_back(e.side);
    price.push_back(e.price);
    size.push_back(e.size);
    order_id.push_back(e.order_id);
  }
  [[nodiscard]] EventColumnsView view() const {
    return {ts_ns.data(), action.data(),   side.data(), price.data(),
            size.data(),  order_id.data(), ts_ns.size()};
  }
};

}  // namespace mbo::venue::testing

namespace mbo::venue {
// Printers so that failed comparisons show values, not bytes.
inline void PrintTo(const OwnFill& f, std::ostream* os) {
  *os << "{" << f.order_id << " " << f.side << " px " << f.price << " size " << f.size << " ts "
      << f.ts_ns << (f.taker ? " taker " : " maker ") << rule_name(f.rule)
      << (f.crossed_book ? " crossed}" : "}");
}
inline void PrintTo(const FillModel& m, std::ostream* os) {
  *os << "{trade_through " << m.trade_through << " crossing " << m.crossing << " taker_depletes "
      << m.taker_depletes << " hidden_quantity " << m.hidden_quantity << "}";
}
inline void PrintTo(const OwnOrderRow& r, std::ostream* os) {
  *os << "{" << r.order_id << " " << r.side << " px " << r.price << " left " << r.remaining
      << " ahead " << r.ahead << "}";
}
}  // namespace mbo::venue

#endif  // VENUE_TESTS_VENUE_TEST_UTIL_H_
