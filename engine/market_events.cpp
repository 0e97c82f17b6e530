// Application of market-by-order events: add, cancel, modify and trade, one at a time
// or as a batch of columns.

#include <algorithm>
#include <stdexcept>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

using detail::EntryNode;
using detail::kNoNode;

char MatchingEngineCpp::action_code(const std::string& action) {
  if (action == "add") return 'A';
  if (action == "cancel") return 'C';
  if (action == "modify") return 'M';
  if (action == "trade") return 'T';
  throw std::runtime_error(kUnknownActionMessage);
}

std::vector<FillRow> MatchingEngineCpp::apply_event(std::int64_t ts_ns, const std::string& action,
                                                    char side, std::int64_t price_ticks,
                                                    std::int32_t size, std::int64_t order_id) {
  const char code = action_code(action);
  return apply_event_code(ts_ns, code, side, price_ticks, size, order_id);
}

std::vector<FillRow> MatchingEngineCpp::apply_event_code(std::int64_t ts_ns, char code, char side,
                                                         std::int64_t price_ticks,
                                                         std::int32_t size, std::int64_t order_id) {
  const std::size_t fills_before = fill_log_.size();
  dispatch_event(ts_ns, code, side, price_ticks, size, order_id);
  // Rows are taken by position, so a reallocation of the log during the call is
  // harmless. Most events fill nothing and return an empty vector without allocating.
  if (fill_log_.size() == fills_before) return {};
  return {fill_log_.begin() + static_cast<std::ptrdiff_t>(fills_before), fill_log_.end()};
}

void MatchingEngineCpp::dispatch_event(std::int64_t ts_ns, char code, char side,
                                       std::int64_t price_ticks, std::int32_t size,
                                       std::int64_t order_id) {
  now_ns_ = ts_ns;
  switch (code) {
    case 'A':
      add_public(order_id, side, price_ticks, size);
      return;
    case 'C':
      cancel_public(order_id, side, price_ticks, size);
      return;
    case 'M':
      modify_public(order_id, side, price_ticks, size);
      return;
    case 'T':
      consume_level(side, price_ticks, size, ts_ns);
      return;
    default:
      throw std::runtime_error(kUnknownActionMessage);
  }
}

void MatchingEngineCpp::add_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                   std::int32_t size) {
  // An existing order with the same id is overwritten without a look at it: its old
  // level keeps its size and its old queue entry stays (as a loose entry).
  if (side == kBid || side == kAsk) {
    PriceLadder& book = book_of(side);
    const std::size_t at = book.window_index(price_ticks);
    if (at != PriceLadder::kNotInWindow) {
      // The common case: one window position serves the queue and the level.
      push_back(book.queue_at(at), new_record(false, order_id, side, price_ticks, size));
      book.add_at(at, size);
      return;
    }
  }
  record_order(false, order_id, side, price_ticks, size);
  add_to_book(side, price_ticks, size);
}

void MatchingEngineCpp::cancel_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                      std::int32_t size) {
  const std::size_t slot = public_index_.find_slot(order_id, pool_);
  if (slot == detail::OrderIndex::kNoSlot) {
    // Unknown id: the event's level loses the full size; no order or queue changes.
    reduce_level(side, price_ticks, size);
    return;
  }
  const std::uint32_t node = public_index_.node_at(slot);
  EntryNode& order = pool_[node];
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  if (order.side == kBid || order.side == kAsk) {
    PriceLadder& book = book_of(order.side);
    const std::size_t at = book.window_index(order.price_ticks);
    if (at != PriceLadder::kNotInWindow) {
      book.reduce_at(at, amount);
      if (order.size != 0) return;
      public_index_.erase_at(slot);
      if (order.is_linked() && loose_public_.empty()) {
        // The common case: the order's only entry leaves its queue; an emptied
        // window queue is thereby absent.
        unlink(book.queue_at(at), node);
        pool_.release(node);
        return;
      }
      remove_entries(order.side, order.price_ticks, false, order_id, node);
      forget_record(node);
      return;
    }
  }
  reduce_level(order.side, order.price_ticks, amount);
  if (order.size != 0) return;
  public_index_.erase_at(slot);
  remove_entries(order.side, order.price_ticks, false, order_id, node);
  forget_record(node);
}

void MatchingEngineCpp::modify_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                      std::int32_t size) {
  const std::uint32_t node = public_index_.find(order_id, pool_);
  if (node == kNoNode) {
    add_public(order_id, side, price_ticks, size);
    return;
  }
  EntryNode& order = pool_[node];
  const std::int32_t old_size = order.size;
  if (order.side == side && order.price_ticks == price_ticks) {
    // A size change in place keeps the queue place, whether it grows or shrinks.
    const std::int32_t delta = wrapping_sub(size, old_size);
    if (delta > 0) {
      add_to_book(side, price_ticks, delta);
    } else if (delta < 0) {
      reduce_level(side, price_ticks, wrapping_sub(old_size, size));
    }
    order.size = size;
    if (size == 0) {
      public_index_.erase(order_id, pool_);
      remove_entries(side, price_ticks, false, order_id, node);
      forget_record(node);
    }
    return;
  }
  // A move to another side or price loses time priority; the record's node moves to
  // the back of the new queue. A moved order of size 0 stays live there.
  reduce_level(order.side, order.price_ticks, old_size);
  remove_entries(order.side, order.price_ticks, false, order_id, node);
  order.side = side;
  order.price_ticks = price_ticks;
  order.size = size;
  push_back(make_queue(side, price_ticks), node);
  add_to_book(side, price_ticks, size);
}

namespace {

// The batch loop fetches ahead in three stages (batch_lookahead_ rows, then a half and
// a quarter of it), each far enough behind the one before for its line to have
// arrived: the order index slot and the level's slot, then the order's node (for an
// add or a trade, the queue end it will touch), then for a trade what the front node
// leads to.

// Always inlined, as the member prefetches: a call that only prefetches gets deleted.
[[gnu::always_inline]] inline void prefetch_node(const detail::EntryPool& pool,
                                                 std::uint32_t node) {
  if (const EntryNode* entry = pool.address_or_null(node)) __builtin_prefetch(entry);
}

}  // namespace

void MatchingEngineCpp::prefetch_slots(const EventBatch& batch, std::size_t row) const {
  const char code = batch.action[row];
  if (code == 'C' || code == 'M' || code == 'A') public_index_.prefetch(batch.order_id[row]);
  book_of(batch.side[row]).prefetch(batch.price_ticks[row]);
}

void MatchingEngineCpp::prefetch_node_of(const EventBatch& batch, std::size_t row) const {
  const char code = batch.action[row];
  if (code == 'C' || code == 'M') {
    prefetch_node(pool_, public_index_.guess(batch.order_id[row]));
  } else if (code == 'A' || code == 'T') {
    prefetch_node(pool_, book_of(batch.side[row]).peek_queue(batch.price_ticks[row], code == 'A'));
  }
}

void MatchingEngineCpp::prefetch_front_of(const EventBatch& batch, std::size_t row) const {
  if (batch.action[row] != 'T') return;
  // The front node arrived at the second stage: a trade that uses up the front order
  // erases it from the index and moves on to the next node. (The same stage for a
  // cancel's queue neighbours measured slower: most cancels hit recent, cached orders.)
  const EntryNode* front =
      pool_.address_or_null(book_of(batch.side[row]).peek_queue(batch.price_ticks[row], false));
  if (front == nullptr) return;
  public_index_.prefetch(front->order_id);
  prefetch_node(pool_, front->next);
}

void MatchingEngineCpp::record_mark(std::int64_t ts_ns, MarkRecorder& marks) const {
  std::int64_t best_bid = 0;
  std::int64_t best_ask = 0;
  if (!bids().best(best_bid) || !asks().best(best_ask) || best_bid < 0 || best_ask < 0) return;
  marks.times.push_back(ts_ns);
  // Both are non-negative but may be large; the sum wraps rather than overflows.
  marks.sums.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(best_bid) +
                                                 static_cast<std::uint64_t>(best_ask)));
}

template <bool kRecordMarks, MatchingEngineCpp::Lookahead kAhead>
bool MatchingEngineCpp::run_rows(const EventBatch& batch, std::size_t& row, std::size_t end,
                                 std::size_t ahead, std::vector<FillRow>& fills,
                                 bool stop_after_fill, MarkRecorder* marks) {
  for (; row < end; ++row) {
    if constexpr (kAhead == Lookahead::kWholeRows) {
      prefetch_slots(batch, row + ahead);
      prefetch_node_of(batch, row + ahead / 2);
      prefetch_front_of(batch, row + ahead / 4);
    } else if constexpr (kAhead == Lookahead::kOrderSlots) {
      // Whatever the row's action: a trade's id names no order, and its request is
      // wasted, but a test of the action code would be mispredicted on most rows.
      public_index_.prefetch(batch.order_id[row + ahead]);
    }
    const char code = batch.action[row];
    const std::int64_t ts_ns = batch.ts_ns[row];
    if (code != 'T') {
      dispatch_event(ts_ns, code, batch.side[row], batch.price_ticks[row], batch.size[row],
                     batch.order_id[row]);
      if constexpr (kRecordMarks) record_mark(ts_ns, *marks);
      continue;
    }
    // Only trades fill own orders, so only they look at the log.
    const std::size_t fills_before = fill_log_.size();
    now_ns_ = ts_ns;
    consume_level(batch.side[row], batch.price_ticks[row], batch.size[row], ts_ns);
    if constexpr (kRecordMarks) record_mark(ts_ns, *marks);
    if (fill_log_.size() == fills_before) continue;
    fills.insert(fills.end(), fill_log_.begin() + static_cast<std::ptrdiff_t>(fills_before),
                 fill_log_.end());
    if (stop_after_fill) {
      ++row;
      return true;
    }
  }
  return false;
}

template <bool kRecordMarks>
std::size_t MatchingEngineCpp::run_batch(const EventBatch& batch, std::vector<FillRow>& fills,
                                         bool stop_after_fill, MarkRecorder* marks) {
  // The rows run in chunks; each chunk decides afresh how to look ahead, so a batch
  // that builds a deep book from empty looks ahead in full once the book has outgrown
  // the caches. Each kind of look-ahead runs a loop of its own.
  constexpr std::size_t kChunkRows = 4096;
  std::size_t row = 0;
  while (row < batch.rows) {
    const std::size_t chunk_end = std::min(batch.rows, row + kChunkRows);
    const bool is_deep = pool_.capacity() >= kLookaheadMinNodes;
    const std::size_t ahead = is_deep ? batch_lookahead_ : batch_lookahead_ / 2;
    // Rows whose look-ahead rows exist, then the tail without look-ahead.
    const std::size_t ahead_end =
        ahead != 0 && batch.rows > ahead ? std::min(chunk_end, batch.rows - ahead) : row;
    if (row < ahead_end) {
      const bool stopped = is_deep
                               ? run_rows<kRecordMarks, Lookahead::kWholeRows>(
                                     batch, row, ahead_end, ahead, fills, stop_after_fill, marks)
                               : run_rows<kRecordMarks, Lookahead::kOrderSlots>(
                                     batch, row, ahead_end, ahead, fills, stop_after_fill, marks);
      if (stopped) return row;
    }
    if (run_rows<kRecordMarks, Lookahead::kNone>(batch, row, chunk_end, 0, fills, stop_after_fill,
                                                 marks)) {
      return row;
    }
  }
  return batch.rows;
}

std::size_t MatchingEngineCpp::apply_event_batch(const EventBatch& batch,
                                                 std::vector<FillRow>& fills,
                                                 bool stop_after_fill) {
  return run_batch<false>(batch, fills, stop_after_fill, nullptr);
}

void MatchingEngineCpp::apply_event_batch(const EventBatch& batch, std::vector<FillRow>& fills,
                                          MarkRecorder& marks) {
  // Most rows of a replay leave both sides with a level, so room for a mark per row
  // spares the regrowth copies of the two vectors.
  marks.times.reserve(marks.times.size() + batch.rows);
  marks.sums.reserve(marks.sums.size() + batch.rows);
  run_batch<true>(batch, fills, /*stop_after_fill=*/false, &marks);
}

}  // namespace mbo
