// Construction, book queries, the level/queue rules and the bookkeeping of queue
// entries and order records.

#include "matching_engine.h"

#include <stdexcept>

#include "wrapping.h"

namespace mbo {

using detail::EntryNode;
using detail::kNoNode;

// Answers queries on the book, with -1 for a side that has no level, and keeps queue entries and
// order records in step. An entry is one pool node: while it carries its order's record the id
// index leads to it, and once stripped of the record it is loose and merely counted per id. The
// functions that strip, add or free loose nodes keep these counts current, because
// remove_entries() relies on them to skip or stop its scan.
std::pair<std::int64_t, std::int64_t> MatchingEngineCpp::book_top() const {
  std::int64_t best_bid = -1;
  std::int64_t best_ask = -1;
  if (!bids().best(best_bid)) best_bid = -1;
  if (!asks().best(best_ask)) best_ask = -1;
  return {best_bid, best_ask};
}

namespace {

void walk_levels(const detail::PriceLadder& book, std::size_t wanted,
                 std::vector<DepthLevel>& out) {
  std::int64_t price = 0;
  // The loop appends before it tests the size, so a request for 0 levels has to be turned away
  // here.
  if (wanted == 0 || !book.best(price)) return;
  std::int32_t aggregate = book.level(price);
  for (;;) {
    out.emplace_back(price, aggregate);
    if (out.size() >= wanted || !book.next_level(price, price, aggregate)) return;
  }
}

}  // namespace

BookDepth MatchingEngineCpp::book_depth(std::int32_t levels) const {
  // Must precede the casts: -1 as std::size_t would be a huge count and return the whole book.
  if (levels < 0) throw std::length_error(kDepthLengthMessage);
  BookDepth depth;
  walk_levels(bids(), static_cast<std::size_t>(levels), depth.first);
  walk_levels(asks(), static_cast<std::size_t>(levels), depth.second);
  return depth;
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
  if (ts_ns < now_ns_) throw std::runtime_error(kTimeBackwardsMessage);
  now_ns_ = ts_ns;
}

// Only the exact bytes 'B' and 'A' use the ladders' queues. A byte such as 'S' gets a queue of its
// own, although book_of() counts its level among the asks.
detail::QueueLinks* MatchingEngineCpp::find_queue(char side, std::int64_t price_ticks) {
  if (side == kBid) return bids().find_queue(price_ticks);
  if (side == kAsk) return asks().find_queue(price_ticks);
  return odd_queues_.find(side, price_ticks);
}

detail::QueueLinks& MatchingEngineCpp::make_queue(char side, std::int64_t price_ticks) {
  if (side == kBid) return bids().make_queue(price_ticks);
  if (side == kAsk) return asks().make_queue(price_ticks);
  return odd_queues_.make(side, price_ticks);
}

void MatchingEngineCpp::drop_queue(char side, std::int64_t price_ticks) {
  if (side == kBid) {
    bids().drop_queue(price_ticks);
  } else if (side == kAsk) {
    asks().drop_queue(price_ticks);
  } else {
    odd_queues_.drop(side, price_ticks);
  }
}

std::uint32_t MatchingEngineCpp::record_order(bool is_own, std::int64_t order_id, char side,
                                              std::int64_t price_ticks, std::int32_t size) {
  const std::uint32_t node = new_record(is_own, order_id, side, price_ticks, size);
  push_back(make_queue(side, price_ticks), node);
  return node;
}

// Expects the id index to have let go of the node already, as the exchange in new_record()
// ensures.
void MatchingEngineCpp::forget_record(std::uint32_t node) {
  EntryNode& entry = pool_[node];
  if (!entry.is_linked()) {
    pool_.release(node);
    return;
  }
  entry.flags &= static_cast<std::uint8_t>(~EntryNode::kRecord);
  ++loose_of(entry.is_own())[entry.order_id];
}

// The node must be unlinked and counted as loose beforehand; the lookup is not checked.
void MatchingEngineCpp::release_loose(std::uint32_t node) {
  const EntryNode& entry = pool_[node];
  auto& loose = loose_of(entry.is_own());
  const auto it = loose.find(entry.order_id);
  if (--it->second == 0) loose.erase(it);
  pool_.release(node);
}

void MatchingEngineCpp::append_to_queue(char side, std::int64_t price_ticks, bool is_own,
                                        std::int64_t order_id) {
  const std::uint32_t node = pool_.allocate();
  EntryNode& entry = pool_[node];
  entry = EntryNode{};
  entry.order_id = order_id;
  // Set before push_back(), which adds kLinked to these flags; assigning them afterwards would
  // wipe it out.
  entry.flags = is_own ? EntryNode::kOwn : 0;
  push_back(make_queue(side, price_ticks), node);
  ++loose_of(is_own)[order_id];
}

void MatchingEngineCpp::remove_from_queue(char side, std::int64_t price_ticks, bool is_own,
                                          std::int64_t order_id) {
  remove_entries(side, price_ticks, is_own, order_id, index_of(is_own).find(order_id, pool_));
}

void MatchingEngineCpp::remove_entries(char side, std::int64_t price_ticks, bool is_own,
                                       std::int64_t order_id, std::uint32_t record) {
  QueueLinks* queue = find_queue(side, price_ticks);
  if (queue == nullptr) return;
  if (record != kNoNode) {
    // A queued record stands in the queue of its own side and price.
    const EntryNode& entry = pool_[record];
    if (entry.is_linked() && entry.side == side && entry.price_ticks == price_ticks) {
      // Unlinked but not freed: the index may still lead to this node, so its release is left to
      // the caller.
      unlink(*queue, record);
    }
  }
  auto& loose = loose_of(is_own);
  if (!loose.empty()) {
    auto it = loose.find(order_id);
    // Only ids with loose entries need a scan of the queue.
    for (std::uint32_t node = it == loose.end() ? kNoNode : queue->head; node != kNoNode;) {
      const EntryNode& entry = pool_[node];
      const std::uint32_t next = entry.next;
      if (!entry.is_record() && entry.is_own() == is_own && entry.order_id == order_id) {
        unlink(*queue, node);
        pool_.release(node);
        // The count spans the id's loose entries in all queues, so at zero nothing is left to
        // find, and the erase invalidates the iterator.
        if (--it->second == 0) {
          loose.erase(it);
          break;
        }
      }
      node = next;
    }
  }
  if (queue->empty()) drop_queue(side, price_ticks);
}

// A loose entry takes the size of the live order with its id, or 0 if there is none: after id 1 is
// added with 10 at 100 and again with 5 at 101, its entry at 100 counts as 5.
std::int32_t MatchingEngineCpp::size_of_entry(const EntryNode& entry) const {
  if (entry.is_record()) return entry.size;
  const std::uint32_t order = index_of(entry.is_own()).find(entry.order_id, pool_);
  return order == kNoNode ? 0 : pool_[order].size;
}

}  // namespace mbo
