// Own orders: validation, aggressive matching, resting, cancelling and listing.

#include <algorithm>
#include <stdexcept>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

using detail::EntryNode;
using detail::kNoNode;

namespace {

// Matches own orders against the opposite book and rests, cancels and lists what is left of them.
// A limit order is validated, takes an id from next_order_id_ and is matched level by level, and a
// remainder may then rest through add_own. Resting touches both the order's record and its level's
// aggregate, so cancel has to undo both. Any side byte but 'B' trades as a sell, and is stored as
// an ask when it rests.
char normalised_side(char side) { return side == kBid ? kBid : kAsk; }

}  // namespace

// Size is checked before price, so an order with both wrong reports the size.
void MatchingEngineCpp::validate_order(std::int32_t size, std::int64_t price_ticks) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  if (price_ticks <= 0) throw std::runtime_error(kPriceNotPositiveMessage);
}

std::pair<std::int64_t, std::vector<FillRow>> MatchingEngineCpp::place_limit(
    char side, std::int64_t price_ticks, std::int32_t size, const std::string& tif) {
  validate_order(size, price_ticks);
  // Validation comes first, so a rejected order uses up no id; an accepted one does, even if
  // nothing rests.
  const std::int64_t id = next_order_id_++;
  MatchResult match = match_active_order(id, side, size, price_ticks, true);
  std::int64_t resting_id = kNoRestingOrder;
  // Any other tif drops the remainder. With "GTC", an order for 10 that fills 6 rests 4 under the
  // id its fills carry.
  if (match.remaining >= 1 && tif == "GTC") {
    add_own(id, normalised_side(side), price_ticks, match.remaining);
    resting_id = id;
  }
  return {resting_id, std::move(match.fills)};
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  const std::int64_t id = next_order_id_++;
  // With is_limit false the price 0 is ignored: matching goes on until the size is filled or the
  // book runs out, and an unfilled rest is not reported.
  return match_active_order(id, side, size, 0, false).fills;
}

// Produces one fill per price level, not per resting order. A buy of 5 limited to 102 against asks
// of 4 at 102 and 5 at 103 fills 4, stops at 103 and returns 1 remaining.
MatchResult MatchingEngineCpp::match_active_order(std::int64_t order_id, char side,
                                                  std::int32_t size, std::int64_t price_ticks,
                                                  bool is_limit) {
  const bool is_buy = side == kBid;
  const char opposite = is_buy ? kAsk : kBid;
  const PriceLadder& book = book_of(opposite);
  MatchResult result{{}, size};
  // Walking the levels while consuming them visits the same prices as a list taken
  // beforehand: consuming a level changes no other level.
  std::int64_t price = 0;
  if (!book.best(price)) return result;
  std::int32_t aggregate = book.level(price);
  for (;;) {
    if (is_limit && (is_buy ? price > price_ticks : price < price_ticks)) break;
    if (result.remaining == 0) break;
    // The fill is decided by the level's aggregate, whatever its queue yields.
    const std::int32_t quantity = std::min(aggregate, result.remaining);
    consume_level(opposite, price, quantity, now_ns_);
    result.fills.push_back(FillRow{order_id, side, price, quantity, now_ns_});
    position_ = is_buy ? wrapping_add<std::int64_t>(position_, quantity)
                       : wrapping_sub<std::int64_t>(position_, quantity);
    result.remaining = wrapping_sub(result.remaining, quantity);
    // The step starts from the price just consumed, even if that level is now gone, and refreshes
    // price and aggregate for the next round.
    if (!book.next_level(price, price, aggregate)) break;
  }
  return result;
}

void MatchingEngineCpp::add_own(std::int64_t order_id, char side, std::int64_t price_ticks,
                                std::int32_t size) {
  record_order(true, order_id, side, price_ticks, size);
  add_to_book(side, price_ticks, size);
}

bool MatchingEngineCpp::cancel(std::int64_t order_id) {
  const std::uint32_t node = own_index_.find(order_id, pool_);
  if (node == kNoNode) return false;
  const EntryNode& order = pool_[node];
  // The index confirms an id by reading its node, so this must precede forget_record. That call
  // comes last because `order` refers into the same node.
  own_index_.erase(order_id, pool_);
  reduce_level(order.side, order.price_ticks, order.size);
  remove_entries(order.side, order.price_ticks, true, order_id, node);
  forget_record(node);
  return true;
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_index_.size());
  std::vector<std::int64_t> ids;
  ids.reserve(own_index_.size());
  own_index_.for_each([&](std::uint32_t node) { ids.push_back(pool_[node].order_id); });
  // The index visits entries in slot order, which follows the hash; sorting makes the listing
  // ascend by id.
  std::sort(ids.begin(), ids.end());
  for (const std::int64_t id : ids) {
    const std::uint32_t node = own_index_.find(id, pool_);
    if (node == kNoNode) throw std::out_of_range(kHashMapKeyNotFoundMessage);
    const EntryNode& order = pool_[node];
    // This throws when an indexed order has no queue entry, which fails the whole listing.
    const std::int32_t ahead = queue_ahead(order.side, order.price_ticks, order.order_id);
    rows.emplace_back(order.order_id, order.side, order.price_ticks, order.size, ahead);
  }
  return rows;
}

// Sums the entries before the own order, public and own alike: sizes 3 and 2 ahead give 5. A
// missing queue is created first and remains after the throw.
std::int32_t MatchingEngineCpp::queue_ahead(char side, std::int64_t price_ticks,
                                            std::int64_t order_id) {
  QueueLinks* queue = find_queue(side, price_ticks);
  if (queue == nullptr) queue = &make_queue(side, price_ticks);
  std::int32_t ahead = 0;
  for (std::uint32_t node = queue->head; node != kNoNode; node = pool_[node].next) {
    const EntryNode& entry = pool_[node];
    // The flag is needed because a public order may carry the same id.
    if (entry.is_own() && entry.order_id == order_id) return ahead;
    ahead = wrapping_add(ahead, size_of_entry(entry));
  }
  throw std::runtime_error(kOwnOrderNotInQueueMessage);
}

}  // namespace mbo
