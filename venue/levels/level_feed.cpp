/*
 * Turns order-level venue events into rows of price-level data. Each event changes an order book,
 * and the helpers that reduce or add orders note every level they touch; afterwards show() turns
 * those levels into rows, either one per level or as the difference between the old and new view
 * of limited depth. The counts of orders per level are kept beside the book and must change in
 * step with it. A trade is written before the book changes, so its record holds the state before
 * it, whereas the record of any other change is written after the view moved.
 */
#include "level_feed.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "level_venue_model.h"

namespace mbo::venue {
namespace {

// Level totals are summed in 64 bits but rows carry 32-bit sizes, so this is the ceiling a row can
// show.
constexpr std::int64_t kLargestSize = std::numeric_limits<std::int32_t>::max();

}  // namespace

void LevelFeed::apply_all(const EventColumnsView& columns) {
  for (std::size_t row = 0; row < columns.rows; ++row) {
    apply(columns[row], static_cast<std::int64_t>(row));
  }
}

void LevelFeed::apply(const VenueEvent& event, std::int64_t source_row) {
  // The list belongs to one event. An unknown modify re-enters apply() and clears it again, which
  // loses nothing because no level was touched yet.
  touched_.clear();
  const char side = side_of(event.side);
  switch (event.action) {
    case kAdd: {
      if (event.size <= 0) {
        ++counts_.ignored_sizes;
        return;
      }
      // An id rests once at most. Re-adding order 7, resting as 5 at 100, as 2 at 101 touches 100
      // first and then 101, so both levels are shown.
      if (const std::uint32_t old = book_.find(event.order_id); old != kNoSlot) {
        reduce(old, book_.order(old).size);  // the id's old order leaves
      }
      add(event.order_id, side, event.price, event.size);
      break;
    }
    case kCancel: {
      const std::uint32_t slot = book_.find(event.order_id);
      if (slot == kNoSlot) return;
      if (event.size <= 0) {
        ++counts_.ignored_sizes;
        return;
      }
      // Capped at what rests: a cancel of 5 on an order of 3 takes 3.
      reduce(slot, std::min(event.size, book_.order(slot).size));
      break;
    }
    case kModify: {
      const std::uint32_t slot = book_.find(event.order_id);
      if (slot == kNoSlot) {
        // A modify of an unknown id is an add. The inner call has already shown its rows, so the
        // outer one returns rather than falling through to show().
        apply(VenueEvent{event.ts_ns, kAdd, event.side, event.price, event.size, event.order_id},
              source_row);
        return;
      }
      // Size 0 passes: at an unchanged price it reduces the order by its whole size, and with a
      // new price or side the order leaves and nothing is added.
      if (event.size < 0) {
        ++counts_.ignored_sizes;
        return;
      }
      const PublicOrder& order = book_.order(slot);
      // A change of side or price takes the order out and adds it anew with a fresh sequence
      // number, behind the orders already at its new level.
      if (order.side() != side || book_.price_of(slot) != event.price) {
        reduce(slot, order.size);
        if (event.size > 0) add(event.order_id, side, event.price, event.size);
      } else if (event.size < order.size) {
        reduce(slot, order.size - event.size);
      } else if (event.size > order.size) {
        book_.grow(slot, event.size - order.size);
        // Growing does not go through add() or reduce(), so the level is noted here; its order
        // count stays as it was.
        touched_.push_back({side, event.price});
      }
      break;
    }
    case kExecute: {
      if (event.size <= 0) {
        ++counts_.ignored_sizes;
        return;
      }
      const std::uint32_t slot = book_.find(event.order_id);
      // Comes before reduce(), which would already lower the order count the record reads. A known
      // order's own side overrides the event's. The trade row keeps the full volume: executing 5
      // of an order showing 3 reports 5, while the level falls by 3.
      trade_row(event, slot == kNoSlot ? side : book_.order(slot).side(), source_row);
      if (slot != kNoSlot) reduce(slot, std::min(event.size, book_.order(slot).size));
      break;
    }
    case kAggressorFill: {
      if (event.size <= 0) {
        ++counts_.ignored_sizes;
        return;
      }
      // An aggressor's fill while the venue is not matching is its uncross, as in the venue
      // model; a feed of levels shows it by the phase it opens.
      if (!matching_) rows_.push(event.ts_ns, kPhase, kPhaseOpen, 0, 0, source_row);
      // Further fills push no phase row until a phase other than open sets this false again.
      matching_ = true;
      const std::uint32_t slot = book_.find(event.order_id);
      if (slot == kNoSlot) return;
      reduce(slot, std::min(event.size, book_.order(slot).size));
      break;
    }
    case kTrade:
      if (event.size <= 0) {
        ++counts_.ignored_sizes;
        return;
      }
      trade_row(event, side, source_row);
      execute_front(side, event.price, event.size);
      break;
    case kClear:
      book_.clear();
      // Counts and view must empty together with the book, or later events would be compared with
      // levels that no longer exist. The record that follows therefore shows both sides empty.
      bid_counts_.clear();
      ask_counts_.clear();
      view_.clear();
      rows_.push(event.ts_ns, kClear, 'N', 0, 0, source_row);
      record(event, kClear, 'N', 0, source_row);
      return;
    case kPhase:
      // Checked before anything is pushed, so an unknown code leaves neither a row nor a changed
      // matching state.
      if (!is_phase_code(event.side)) {
        throw std::invalid_argument("unknown trading phase code " + std::to_string(event.side) +
                                    " (expected one of O P Q H C)");
      }
      rows_.push(event.ts_ns, kPhase, event.side, 0, 0, source_row);
      matching_ = event.side == kPhaseOpen;
      return;
    default:
      throw std::invalid_argument("unknown venue action byte " + std::to_string(event.action) +
                                  " (expected one of A C M E X T R P)");
  }
  show(event, source_row);
}

void LevelFeed::add(std::int64_t order_id, char side, std::int64_t price, std::int32_t size) {
  book_.add(order_id, side, price, size, next_seq_++);
  ++order_count(side, price);
  touched_.push_back({side, price});
}

void LevelFeed::reduce(std::uint32_t slot, std::int32_t amount) {
  const PublicOrder& order = book_.order(slot);
  // Side and price are copied, and a whole removal is counted, before the book changes, since the
  // order may be gone afterwards.
  const char side = order.side();
  const std::int64_t price = book_.price_of(slot);
  if (amount >= order.size) forget_order(side, price);
  book_.reduce(slot, amount);
  touched_.push_back({side, price});
}

void LevelFeed::execute_front(char side, std::int64_t price, std::int64_t volume) {
  // The orders the trade takes whole leave the level's count.
  std::int64_t left = volume;
  // Must walk the queue before the book executes it. With orders of 3, 2 and 4 and a volume of 6,
  // the first two leave the count, and the third stays because the 1 left is less than its 4.
  for (std::uint32_t slot = book_.front(side, price); slot != kNoSlot && left > 0;
       slot = book_.order(slot).next) {
    if (left < book_.order(slot).size) break;
    left -= book_.order(slot).size;
    forget_order(side, price);
  }
  book_.execute_front(side, price, volume);
  touched_.push_back({side, price});
}

void LevelFeed::forget_order(char side, std::int64_t price) {
  auto& counts = side == kBid ? bid_counts_ : ask_counts_;
  const auto it = counts.find(price);
  // A level whose last order leaves is erased, so the map does not collect dead prices.
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

void LevelFeed::trade_row(const VenueEvent& event, char resting_side, std::int64_t source_row) {
  matching_ = true;  // a trade opens the venue (the level venue model's uncross)
  // The vendor's trade record names the aggressor's side and shows the book before it.
  record(event, kTrade, static_cast<std::uint8_t>(opposite(resting_side)), event.price, source_row);
  rows_.push(event.ts_ns, kTrade, static_cast<std::uint8_t>(resting_side), event.price, event.size,
             source_row);
}

std::int32_t LevelFeed::shown_size(std::int64_t size) {
  if (size <= kLargestSize) return static_cast<std::int32_t>(size);
  // Counts showings, not distinct levels: an oversized level is counted again each time its side
  // is read.
  ++counts_.clamped_level_sizes;
  return static_cast<std::int32_t>(kLargestSize);
}

void LevelFeed::show(const VenueEvent& event, std::int64_t source_row) {
  if (touched_.empty()) return;
  const std::size_t rows_before = rows_.rows();
  if (view_.depth() == 0) {
    // Every level is shown: each level touched is one row with its size now.
    std::sort(touched_.begin(), touched_.end(), [](const Touched& a, const Touched& b) {
      return a.side != b.side ? a.side < b.side : a.price < b.price;
    });
    // Sorting put repeats side by side. An id re-added at its old price touches the level twice
    // but gives one row, with the final size.
    for (std::size_t i = 0; i < touched_.size(); ++i) {
      if (i > 0 && touched_[i].side == touched_[i - 1].side &&
          touched_[i].price == touched_[i - 1].price) {
        continue;
      }
      const PublicLevel* level = book_.side(touched_[i].side).find(touched_[i].price);
      rows_.push(event.ts_ns, kLevel, static_cast<std::uint8_t>(touched_[i].side),
                 touched_[i].price, level == nullptr ? 0 : shown_size(level->size), source_row);
    }
    return;
  }
  for (const char side : {kBid, kAsk}) {
    const std::vector<ShownLevel>& shown = view_.shown(side);
    const BookSide& levels = book_.side(side);
    // A change beyond the levels shown of a side that shows all it can changes no view.
    const bool matters = std::any_of(touched_.begin(), touched_.end(), [&](const Touched& t) {
      // With depth 2 and bids 101 and 100 shown, a change at 99 is skipped while one at 100
      // counts. The size test comes first and also keeps back() from being called on an empty
      // side.
      return t.side == side &&
             (shown.size() < view_.depth() || !levels.better(shown.back().price, t.price));
    });
    if (!matters) continue;
    scratch_.clear();
    levels.walk([&](std::int64_t price, const PublicLevel& level) {
      if (scratch_.size() >= view_.depth()) return false;
      scratch_.push_back(ShownLevel{price, shown_size(level.size)});
      return true;
    });
    view_.update(
        side, scratch_,
        [&](std::uint8_t action, std::uint8_t side_byte, std::int64_t price, std::int64_t size) {
          // The narrowing loses nothing, as sizes here are either 0 or already limited by
          // shown_size().
          rows_.push(event.ts_ns, action, side_byte, price, static_cast<std::int32_t>(size),
                     source_row);
        });
  }
  // No row means the visible levels did not change, so no record is due either.
  if (rows_.rows() == rows_before) return;
  // The vendor's record of a change names the order-level action; executions are the
  // resting order's fall.
  const std::uint8_t action =
      event.action == kAdd || event.action == kModify ? event.action : kCancel;
  // The first level touched stands for the event; for an order that moved, that is the level it
  // left.
  record(event, action, static_cast<std::uint8_t>(touched_.front().side), touched_.front().price,
         source_row);
}

void LevelFeed::record(const VenueEvent& event, std::uint8_t action, std::uint8_t side,
                       std::int64_t price, std::int64_t source_row) {
  if (!keep_records_) return;
  LevelRecords& out = records_;
  out.ts_ns.push_back(event.ts_ns);
  out.action.push_back(action);
  out.side.push_back(side);
  out.price.push_back(price);
  out.size.push_back(action == kClear ? 0 : event.size);
  out.source_row.push_back(source_row);
  // The level's place among those shown (a trade's: on the resting side).
  std::uint8_t index = 0;
  const char level_side = action == kTrade ? opposite(side_of(side)) : side_of(side);
  const std::vector<ShownLevel>& levels = view_.shown(level_side);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].price == price) index = static_cast<std::uint8_t>(i);
  }
  out.depth_index.push_back(index);
  for (const char book_side : {kBid, kAsk}) {
    const std::vector<ShownLevel>& shown = view_.shown(book_side);
    auto& prices = book_side == kBid ? out.bid_price : out.ask_price;
    auto& sizes = book_side == kBid ? out.bid_size : out.ask_size;
    auto& counts = book_side == kBid ? out.bid_count : out.ask_count;
    // Each record adds exactly depth entries per side, padded with zeros, so level i of record r
    // lies at r * depth + i in these columns.
    for (std::size_t i = 0; i < view_.depth(); ++i) {
      if (i < shown.size()) {
        prices.push_back(shown[i].price);
        sizes.push_back(shown[i].size);
        counts.push_back(order_count(book_side, shown[i].price));
      } else {
        prices.push_back(0);
        sizes.push_back(0);
        counts.push_back(0);
      }
    }
  }
}

}  // namespace mbo::venue
