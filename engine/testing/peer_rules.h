// PeerRules: the part of the test peers that is the same for both engines: direct
// calls of the internal level and queue rules, and the check that relates levels to
// the orders resting on them.
//
// EnginePeer (engine_peer.h) and ReferencePeer (reference_peer.h) derive from it and
// add what reads each engine's own storage, so one typed test runs against both.
// Production code must not include this header.

#ifndef MATCHING_ENGINE_TESTING_PEER_RULES_H_
#define MATCHING_ENGINE_TESTING_PEER_RULES_H_

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "wrapping.h"

namespace mbo {

/// How much of an engine's storage check_invariants() reads.
enum class CheckScope : std::uint8_t {
  kWhole,  // everything: every slot of the price windows, every queue, every node
  kLive,   // the live orders, their queues, the level bitmaps and the levels; its cost
           // does not grow with the width of the price windows (the per-step check)
};

template <typename Engine>
class PeerRules {
 public:
  explicit PeerRules(Engine& engine) : engine_(engine) {}

  // Shared rules.
  void add_to_book(char side, std::int64_t price, std::int32_t delta) {
    engine_.add_to_book(side, price, delta);
  }
  void reduce_level(char side, std::int64_t price, std::int32_t amount) {
    engine_.reduce_level(side, price, amount);
  }
  void append_to_queue(char side, std::int64_t price, bool is_own, std::int64_t id) {
    engine_.append_to_queue(side, price, is_own, id);
  }
  void remove_from_queue(char side, std::int64_t price, bool is_own, std::int64_t id) {
    engine_.remove_from_queue(side, price, is_own, id);
  }
  std::int32_t queue_ahead(char side, std::int64_t price, std::int64_t id) {
    return engine_.queue_ahead(side, price, id);
  }

  /// Seats an own order directly, without matching or taking an id.
  void add_own(std::int64_t id, char side, std::int64_t price, std::int32_t size) {
    engine_.add_own(id, side, price, size);
  }

  [[nodiscard]] const std::vector<FillRow>& fill_log() const { return engine_.fill_log_; }
  [[nodiscard]] std::int64_t next_order_id() const { return engine_.next_order_id_; }

 protected:
  /// Throws std::logic_error naming the first level whose aggregate is not the sum of
  /// the remaining sizes of the live orders at its book side and price (wrapping).
  /// That holds only for a well-formed feed: every cancel, modify and trade names a
  /// live order or level, and no add reuses a live id. `orders` lists every live order.
  void check_levels_match(const std::vector<Order>& orders) const {
    std::map<std::pair<bool, std::int64_t>, std::int32_t> sums;
    for (const Order& order : orders) {
      std::int32_t& sum = sums[{order.side == kBid, order.price_ticks}];
      sum = wrapping_add(sum, order.size);
    }
    const BookDepth depth = engine_.book_depth(std::numeric_limits<std::int32_t>::max());
    std::map<std::pair<bool, std::int64_t>, std::int32_t> levels;
    for (const auto& [price, aggregate] : depth.first) levels[{true, price}] = aggregate;
    for (const auto& [price, aggregate] : depth.second) levels[{false, price}] = aggregate;
    for (const auto& [key, sum] : sums) {
      const auto it = levels.find(key);
      const std::int32_t level = it == levels.end() ? 0 : it->second;
      // A level holds what is positive; orders of size 0 leave no level.
      if (level != (sum > 0 ? sum : 0)) fail_level(key, level, sum);
      if (it != levels.end()) levels.erase(it);
    }
    if (!levels.empty()) fail_level(levels.begin()->first, levels.begin()->second, 0);
  }

  Engine& engine_;

 private:
  [[noreturn]] static void fail_level(const std::pair<bool, std::int64_t>& key, std::int32_t level,
                                      std::int32_t sum) {
    throw std::logic_error(std::string(key.first ? "bid" : "ask") + " level " +
                           std::to_string(key.second) + " holds " + std::to_string(level) +
                           " but its orders sum to " + std::to_string(sum));
  }
};

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_PEER_RULES_H_
