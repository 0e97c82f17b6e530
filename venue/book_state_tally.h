// BookStateTally: how much of a replay the public book spent locked (best bid equal to
// the best ask) or crossed (best bid above the best ask), in events and in time. A real
// venue's book is neither outside auctions, so a large share points at a wrong input.

#ifndef VENUE_BOOK_STATE_TALLY_H_
#define VENUE_BOOK_STATE_TALLY_H_

#include <cstdint>
#include <optional>

namespace mbo::venue {

struct BookStateTally {
  std::uint64_t events = 0;          // events applied
  std::uint64_t locked_events = 0;   // events after which the public book was locked
  std::uint64_t crossed_events = 0;  // ... crossed
  std::uint64_t locked_ns = 0;       // time from each such event to the next event
  std::uint64_t crossed_ns = 0;
  std::int64_t first_crossed_event = -1;  // index of the first crossing event, -1: none
  std::int64_t first_crossed_ns = 0;      // its time

  enum class State : std::uint8_t { kOpen, kLocked, kCrossed };

  /// Accounts one event at `ts_ns` that left the best prices `bid` and `ask`. The state
  /// before it lasted from `previous_ns` to `ts_ns` (nothing for time going backwards).
  void record(std::int64_t previous_ns, std::int64_t ts_ns, std::optional<std::int64_t> bid,
              std::optional<std::int64_t> ask) {
    if (events > 0 && ts_ns > previous_ns && state != State::kOpen) {
      // Unsigned: venue timestamps are data, and their difference may exceed int64.
      const std::uint64_t elapsed =
          static_cast<std::uint64_t>(ts_ns) - static_cast<std::uint64_t>(previous_ns);
      (state == State::kLocked ? locked_ns : crossed_ns) += elapsed;
    }
    state = State::kOpen;
    if (bid && ask && *bid >= *ask) {
      state = *bid == *ask ? State::kLocked : State::kCrossed;
      if (state == State::kLocked) {
        ++locked_events;
      } else {
        ++crossed_events;
        if (first_crossed_event < 0) {
          first_crossed_event = static_cast<std::int64_t>(events);
          first_crossed_ns = ts_ns;
        }
      }
    }
    ++events;
  }

  State state = State::kOpen;
};

}  // namespace mbo::venue

#endif  // VENUE_BOOK_STATE_TALLY_H_
