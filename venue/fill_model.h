// FillModel: which rules fill an own (simulated) order in the venue model, and FillRule,
// the rule that made each own fill.
//
// The venue model replays the venue's book exactly as the feed gives it: own orders
// never take size away from public orders, and the public book after every venue
// event is the venue's book (the convention of L3 backtesters: the market is not moved
// by our orders). Own orders fill only out of what the venue reports, and only while
// the venue is matching (see the trading phases in venue_model.h):
//
//  - execution ahead (always on): the venue executed v of public order X at level L.
//    Own orders at L queued ahead of X fill first out of v, in queue order; X is then
//    reduced by v. Own orders behind X do not fill.
//      queue X(3) own(1) Y(2) at 102; execute X 3: nothing of ours fills (X was ahead);
//      execute Y 1: own fills 1 (it was ahead of Y), Y keeps 1.
//  - trade_through: an execution at a price worse than an own resting price (an
//    executed bid below our bid, an executed ask above our ask) fills our order out of
//    that volume, at our price, best price first.
//      own bid 101; execute a public bid of 5 at 100: own fills min(5, ours) at 101.
//  - crossing: a public order added, or moved to a new price, at or through an own
//    resting price on the other side fills our order out of its size, at our price, once
//    per arriving public order, best price first.
//      own bid 101; add public ask 2 at 100: own fills 2 at 101; the ask rests at 100.
//  - hidden_quantity: an execution larger than the executed order's shown size (an
//    iceberg's reserve, hidden size) fills the own orders queued right behind that
//    order, before any other public order, out of the excess. Displayed size ahead of a
//    reserve keeps priority over it (the reserve refills at the back of the level), and
//    a public order behind ours that the venue did not execute shows that the excess
//    stopped before it.
//      queue X(2) own(1) Y(4) at 102; execute X 3: own fills 1 (X showed 2, the third
//      lot reached ours); Y is untouched, as the venue said.
//  - taker_depletes: liquidity an own aggressive order took from a public level is not
//    offered again to later own aggressive orders until the venue adds size there (the
//    public book itself never changes). Off, every own taker sees the full public level.
//
// One venue volume is shared: the fills an execution or an arriving order makes, over
// all rules, never exceed its size.

#ifndef VENUE_FILL_MODEL_H_
#define VENUE_FILL_MODEL_H_

#include <cstdint>
#include <string_view>

namespace mbo::venue {

struct FillModel {
  bool trade_through = true;
  bool crossing = true;
  bool taker_depletes = true;
  bool hidden_quantity = true;
};

/// The rule that made an own fill.
enum class FillRule : std::uint8_t {
  kExecutionAhead,  // a public order queued behind ours was executed (or a trade went
                    // through every public order of our level)
  kTradeThrough,    // an execution at a worse price than ours
  kCrossing,        // a public order arrived at or through our price
  kHiddenQuantity,  // an execution beyond the shown size of the order right ahead of ours
  kTaker,           // our aggressive order took public liquidity
  kSelfMatch,       // our aggressive order met our own resting order (both sides)
};

/// The rule's name as outputs spell it ("execution_ahead", ...).
[[nodiscard]] constexpr std::string_view rule_name(FillRule rule) {
  switch (rule) {
    case FillRule::kExecutionAhead:
      return "execution_ahead";
    case FillRule::kTradeThrough:
      return "trade_through";
    case FillRule::kCrossing:
      return "crossing";
    case FillRule::kHiddenQuantity:
      return "hidden_quantity";
    case FillRule::kTaker:
      return "taker";
    case FillRule::kSelfMatch:
      return "self_match";
  }
  return "unknown";
}

}  // namespace mbo::venue

#endif  // VENUE_FILL_MODEL_H_
