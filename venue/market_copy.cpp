// VenueModel::copy_market_from: a model made to continue from another's market, without
// its own orders (declared in venue_model.h). Kept apart from the replay's code: it runs
// a few times a replay, never per event.

#include "venue_model.h"

namespace mbo::venue {

void VenueModel::copy_market_from(const VenueModel& other) {
  if (&other == this) return;
  // This model's own side goes first, so that a throw below leaves an empty model.
  own_ = OwnBook{};
  next_own_id_ = kFirstOwnOrderId;
  position_ = 0;
  fills_.clear();
  mark_times_.clear();
  mark_sums_.clear();
  have_mark_ = false;
  watch_ = MarketWatch{};
  watch_mask_ = 0;
  fired_ = 0;
  queue_changes_.clear();
  try {
    public_.copy_from(other.public_);
    book_states_ = other.book_states_;
    phases_ = other.phases_;
  } catch (...) {
    // The public book is empty by now; the rest describes a replay of nothing.
    book_states_ = BookStateTally{};
    phases_ = PhaseTally{};
    next_seq_ = 1;
    counts_ = VenueCounts{};
    throw;
  }
  next_seq_ = other.next_seq_;
  counts_ = other.counts_;
}

}  // namespace mbo::venue
