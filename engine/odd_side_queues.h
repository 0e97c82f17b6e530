// OddSideQueues: the level queues of public orders whose side byte is neither 'B'
// nor 'A'.
//
// Market data is applied as received. An order with any other side byte counts in
// the ask book (every byte but 'B' selects it) yet keeps its byte, in its record and
// in its queue key: a trade or a cancel naming side 'S' reaches the ('S', price)
// queue only, never the ('A', price) queue of the same level. Callers may rely on
// that, so these queues live here, apart from the price ladders' 'B' and 'A' queues.
// Keys are ordered with side bytes compared as signed 8-bit values (QueueKey), the
// same order on every platform whatever the signedness of `char`. Real feeds rarely
// carry such bytes; nothing here is on the fast path.
//
// Pointers to QueueLinks stay valid until the drop() of that key.

#ifndef MATCHING_ENGINE_ODD_SIDE_QUEUES_H_
#define MATCHING_ENGINE_ODD_SIDE_QUEUES_H_

#include <cstdint>
#include <map>

#include "price_ladder.h"
#include "records.h"

namespace mbo::detail {

class OddSideQueues {
 public:
  /// True when `side` is neither kBid nor kAsk, so that its queues live here.
  [[nodiscard]] static bool holds(char side) { return side != kBid && side != kAsk; }

  /// The queue at (side, price), or nullptr when there is none.
  QueueLinks* find(char side, std::int64_t price_ticks) {
    const auto it = queues_.find(QueueKey{side, price_ticks});
    return it == queues_.end() ? nullptr : &it->second;
  }

  /// The queue at (side, price), created empty if absent.
  QueueLinks& make(char side, std::int64_t price_ticks) {
    return queues_
        .try_emplace(QueueKey{side, price_ticks}, QueueLinks{kNoNode, QueueLinks::kEmptyQueue})
        .first->second;
  }

  /// Makes the queue at (side, price) absent. REQUIRES: it holds no entries.
  void drop(char side, std::int64_t price_ticks) { queues_.erase(QueueKey{side, price_ticks}); }

  /// Calls fn(key, links) for every present queue, in key order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [key, links] : queues_) fn(key, links);
  }

 private:
  std::map<QueueKey, QueueLinks> queues_;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ODD_SIDE_QUEUES_H_
