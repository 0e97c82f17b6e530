// BookStateTally: how much of a replay the public book spent locked (best bid equal to
// the best ask) or crossed (best bid above the best ask), in events and in time, and
// the shape of the event times: the first and last, pauses of at least kGapNs between
// consecutive events (counted, the longest kept) and steps back in time. A real venue's
// book is neither locked nor crossed outside auctions and its times never go back, so a
// large share or any step back points at a wrong input.

#ifndef VENUE_BOOK_STATE_TALLY_H_
#define VENUE_BOOK_STATE_TALLY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mbo::venue {

struct BookStateTally {
  /// A pause between two consecutive events this long or longer is a gap.
  static constexpr std::uint64_t kGapNs = 60ULL * 1000 * 1000 * 1000;
  /// How many of the longest gaps are kept.
  static constexpr std::size_t kLongestGaps = 3;

  struct Gap {
    std::int64_t start_ns = 0;    // the time of the event before the pause
    std::uint64_t length_ns = 0;  // to the event after it
  };

  std::uint64_t events = 0;          // events applied
  std::uint64_t locked_events = 0;   // events after which the public book was locked
  std::uint64_t crossed_events = 0;  // ... crossed
  std::uint64_t locked_ns = 0;       // time from each such event to the next event
  std::uint64_t crossed_ns = 0;
  // Of those, the events and time while the venue was not matching.
  std::uint64_t locked_events_not_matching = 0;
  std::uint64_t crossed_events_not_matching = 0;
  std::uint64_t locked_ns_not_matching = 0;
  std::uint64_t crossed_ns_not_matching = 0;
  /// Whether the venue matches at the events recorded from now on (set by the model).
  bool matching = true;
  std::int64_t first_crossed_event = -1;  // index of the first crossing event, -1: none
  std::int64_t first_crossed_ns = 0;      // its time
  std::int64_t first_ns = 0;              // time of the first event (0: none yet)
  std::int64_t last_ns = 0;               // time of the last event
  std::uint64_t gap_count = 0;            // pauses of at least kGapNs
  std::uint64_t backward_steps = 0;       // events stamped earlier than the one before
  // The longest gaps, longest first; of equal ones the earlier first. Only the first
  // longest_gap_count entries are set.
  std::array<Gap, kLongestGaps> longest_gaps{};
  std::size_t longest_gap_count = 0;

  enum class State : std::uint8_t { kOpen, kLocked, kCrossed };

  /// Accounts one event at `ts_ns` that left the best prices `bid` and `ask`. The state
  /// before it lasted from `previous_ns`, the time of the event before, to `ts_ns`
  /// (nothing for time going backwards).
  void record(std::int64_t previous_ns, std::int64_t ts_ns, std::optional<std::int64_t> bid,
              std::optional<std::int64_t> ask) {
    if (bid && ask && *bid >= *ask) {
      advance(previous_ns, ts_ns);
      record_touching(*bid == *ask, ts_ns);
    } else {
      record_open(previous_ns, ts_ns);
    }
  }
  /// record() of an event that left the book neither locked nor crossed.
  void record_open(std::int64_t previous_ns, std::int64_t ts_ns) {
    // Unsigned: venue timestamps are data, and their difference may exceed int64.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(ts_ns) - static_cast<std::uint64_t>(previous_ns);
    // Nearly every event of a replay follows an open book, shortly after the event
    // before: one test (the conditions joined without branches) leaves it a count and a
    // time. The rest take the whole path.
    if (steady_ & (ts_ns >= previous_ns) & (elapsed < kGapNs)) [[likely]] {
      last_ns = ts_ns;
      ++events;
      return;
    }
    record_open_rarely(previous_ns, ts_ns);
  }
  /// Starts an uncross: `matching` turns true at the first event that leaves the book
  /// neither locked nor crossed (the uncross's own executions see the auction's book).
  void start_uncross() {
    matching_once_uncrossed_ = true;
    steady_ = false;
  }
  /// Ends an uncross under way without turning `matching` true (a phase was entered).
  void end_uncross() { matching_once_uncrossed_ = false; }
  [[nodiscard]] bool uncrossing() const { return matching_once_uncrossed_; }
  State state = State::kOpen;
  bool state_matching = true;  // `matching` at the event that left `state`

 private:
  // record_open() of an event the steady path does not take.
  void record_open_rarely(std::int64_t previous_ns, std::int64_t ts_ns) {
    advance(previous_ns, ts_ns);
    state = State::kOpen;
    ++events;
    if (matching_once_uncrossed_) {
      matching = true;
      matching_once_uncrossed_ = false;
    }
    steady_ = true;
  }

  // The time from the event before: the state it left lasted that long.
  void advance(std::int64_t previous_ns, std::int64_t ts_ns) {
    // Unsigned: venue timestamps are data, and their difference may exceed int64.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(ts_ns) - static_cast<std::uint64_t>(previous_ns);
    if (ts_ns >= previous_ns && elapsed < kGapNs && events != 0) [[likely]] {
      if (state != State::kOpen) add_touching(elapsed);
    } else {
      advance_rarely(previous_ns, ts_ns, elapsed);
    }
    last_ns = ts_ns;
  }
  // advance() of the first event, a gap or a step back.
  void advance_rarely(std::int64_t previous_ns, std::int64_t ts_ns, std::uint64_t elapsed) {
    if (events == 0) {
      first_ns = ts_ns;
    } else if (ts_ns > previous_ns) {
      if (state != State::kOpen) add_touching(elapsed);
      if (elapsed >= kGapNs) note_gap(previous_ns, elapsed);
    } else if (ts_ns < previous_ns) {
      ++backward_steps;
    }
  }
  // The time a locked or crossed state lasted.
  void add_touching(std::uint64_t elapsed) {
    const bool locked = state == State::kLocked;
    (locked ? locked_ns : crossed_ns) += elapsed;
    if (!state_matching) (locked ? locked_ns_not_matching : crossed_ns_not_matching) += elapsed;
  }
  void record_touching(bool is_locked, std::int64_t ts_ns) {
    steady_ = false;
    state_matching = matching;
    if (is_locked) {
      state = State::kLocked;
      ++locked_events;
      if (!matching) ++locked_events_not_matching;
    } else {
      state = State::kCrossed;
      ++crossed_events;
      if (!matching) ++crossed_events_not_matching;
      if (first_crossed_event < 0) {
        first_crossed_event = static_cast<std::int64_t>(events);
        first_crossed_ns = ts_ns;
      }
    }
    ++events;
  }

  void note_gap(std::int64_t start_ns, std::uint64_t length_ns) {
    ++gap_count;
    // Insertion into the short list behind every kept gap at least as long, so that
    // of equal gaps the earlier stays ahead.
    std::size_t at = 0;
    while (at < longest_gap_count && longest_gaps[at].length_ns >= length_ns) ++at;
    if (at == kLongestGaps) return;
    if (longest_gap_count < kLongestGaps) ++longest_gap_count;
    for (std::size_t i = longest_gap_count - 1; i > at; --i) longest_gaps[i] = longest_gaps[i - 1];
    longest_gaps[at] = Gap{start_ns, length_ns};
  }

  // The last event recorded left the book open, it was not the first, and no uncross
  // is under way: the next open event needs only its count and time (record_open()).
  bool steady_ = false;
  // An uncross is under way (start_uncross()). Private, as the steady path must know
  // when one starts.
  bool matching_once_uncrossed_ = false;
};

}  // namespace mbo::venue

#endif  // VENUE_BOOK_STATE_TALLY_H_
