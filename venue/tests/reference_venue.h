// ReferenceVenue: the venue model written plainly, as the oracle for VenueModel.
//
// Every price level is one vector holding public and own entries together in queue
// order, and every lookup is a scan over the levels. Nothing is cached: an own order's
// queue position is the public size that stands before its entry, recounted on each
// query. It offers the operations of the contract (venue_contract.h), checked below,
// with the same results as VenueModel, so that typed tests run against both and the
// differential test compares them event by event.
//
// Thread safety: none.

#ifndef VENUE_TESTS_REFERENCE_VENUE_H_
#define VENUE_TESTS_REFERENCE_VENUE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "fill_model.h"
#include "venue_contract.h"

namespace mbo::venue {

class ReferenceVenue {
 public:
  explicit ReferenceVenue(FillModel fill_model = {}, bool record_marks = false)
      : fill_model_(fill_model), record_marks_(record_marks) {}

  // ---- The VenueContract operations (venue_contract.h says what each does) -------

  void apply(const VenueEvent& event);
  void replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
              bool stop_after_fill);

  std::int64_t place_limit(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           bool immediate);
  std::int64_t place_order(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           TimeInForce tif, bool post_only);
  void place_market(std::int64_t ts_ns, char side, std::int32_t size);
  bool cancel(std::int64_t order_id);
  AmendResult amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                    std::int32_t remaining, bool post_only);

  [[nodiscard]] std::optional<std::int64_t> best(char side, bool include_own) const;
  [[nodiscard]] std::pair<DepthLevels, DepthLevels> depth(std::size_t levels,
                                                          bool include_own) const;
  [[nodiscard]] bool crossed() const;
  [[nodiscard]] std::vector<OwnOrderRow> own_orders() const;
  [[nodiscard]] std::size_t own_order_count() const;
  [[nodiscard]] std::size_t public_order_count() const;
  [[nodiscard]] std::int64_t position() const { return position_; }
  [[nodiscard]] std::int64_t now_ns() const { return now_ns_; }
  [[nodiscard]] char phase() const { return phase_; }
  [[nodiscard]] bool matching() const { return phase_ == kPhaseOpen; }
  [[nodiscard]] const VenueCounts& counts() const { return counts_; }
  [[nodiscard]] const std::vector<OwnFill>& fills() const { return fills_; }
  std::vector<OwnFill> take_fills() { return std::exchange(fills_, {}); }
  [[nodiscard]] const std::vector<std::int64_t>& mark_times() const { return mark_times_; }
  [[nodiscard]] const std::vector<std::int64_t>& mark_sums() const { return mark_sums_; }

 private:
  struct Entry {
    bool own = false;
    std::int64_t order_id = 0;
    std::int32_t size = 0;  // remaining
  };
  struct Level {
    std::vector<Entry> queue;
    std::int64_t taken = 0;  // public size own takers already took, counted from the front
  };
  using Side = std::map<std::int64_t, Level>;
  struct Place {
    char side = kBid;
    std::int64_t price = 0;
    std::size_t index = 0;  // in the level's queue
  };

  Side& levels(char side) { return side == kBid ? bids_ : asks_; }
  const Side& levels(char side) const { return side == kBid ? bids_ : asks_; }
  /// Prices of a side, best first.
  [[nodiscard]] std::vector<std::int64_t> prices(char side) const;
  [[nodiscard]] static bool better(char side, std::int64_t price, std::int64_t than) {
    return side == kBid ? price > than : price < than;
  }
  [[nodiscard]] std::optional<Place> find(bool own, std::int64_t order_id) const;
  [[nodiscard]] static std::int64_t public_size(const Level& level);
  Entry& entry(const Place& place) { return levels(place.side)[place.price].queue[place.index]; }

  /// Lowers an entry by `amount` (at most its size); it leaves at 0, and so does an
  /// emptied level.
  void reduce(const Place& place, std::int32_t amount);
  void join(bool own, std::int64_t order_id, char side, std::int64_t price, std::int32_t size);

  void add(const VenueEvent& event);
  void cancel_public(const VenueEvent& event);
  void modify(const VenueEvent& event);
  void execute(const VenueEvent& event);
  void trade(const VenueEvent& event);
  void aggressor_fill(const VenueEvent& event);
  void clear();

  /// The venue executed `volume` at (side, price): own orders at better prices fill
  /// (trade-through), then own entries at the level before index `stop`. Returns the
  /// volume left.
  std::int64_t execution(char side, std::int64_t price, std::size_t stop, std::int64_t volume,
                         std::int64_t ts_ns);
  /// A public order of `volume` arrived at (side, price).
  void arrival(char side, std::int64_t price, std::int64_t volume, std::int64_t ts_ns);
  /// Fills the own entries of (side, price) in queue order from index `from`, those
  /// before `stop` only, out of `volume`; returns the volume left.
  std::int64_t fill_own_entries(char side, std::int64_t price, std::size_t from, std::size_t stop,
                                std::int64_t volume, std::int64_t ts_ns, FillRule rule);
  void log_fill(std::int64_t order_id, char side, std::int64_t price, std::int32_t size,
                std::int64_t ts_ns, bool taker, FillRule rule);
  std::int32_t take(std::int64_t ts_ns, char side, std::optional<std::int64_t> limit,
                    std::int32_t size, std::int64_t taker_id);
  /// Whether an order on `side` at `price` would meet anything on the other side.
  [[nodiscard]] bool would_take(char side, std::int64_t price) const;
  void mark();

  FillModel fill_model_;
  bool record_marks_;
  Side bids_;
  Side asks_;
  std::int64_t next_own_id_ = kFirstOwnOrderId;
  std::int64_t position_ = 0;
  std::int64_t now_ns_ = 0;
  char phase_ = kPhaseOpen;
  VenueCounts counts_;
  std::vector<OwnFill> fills_;
  std::vector<std::int64_t> mark_times_;
  std::vector<std::int64_t> mark_sums_;
};

static_assert(VenueContract<ReferenceVenue>);

}  // namespace mbo::venue

#endif  // VENUE_TESTS_REFERENCE_VENUE_H_
