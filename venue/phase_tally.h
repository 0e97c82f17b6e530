// Trading phases: whether the venue is matching, by the phase code that phase rows carry
// (venue_model.h), and PhaseTally, the phases a replay went through and how long each
// lasted.
//
// Codes (a phase row's side byte):
//   'O' open      continuous matching
//   'P' pre-open  orders are accepted and may cross, nothing matches; an uncross follows
//   'Q' quoting   a reopening call (after a halt, an IPO): as pre-open
//   'H' halted    trading halted or paused
//   'C' closed    outside the venue's hours
// Only 'O' matches. A replay starts open: a feed that says nothing of its phases is
// taken to be matching throughout.

#ifndef VENUE_PHASE_TALLY_H_
#define VENUE_PHASE_TALLY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbo::venue {

inline constexpr char kPhaseOpen = 'O';
inline constexpr char kPhasePreOpen = 'P';
inline constexpr char kPhaseQuoting = 'Q';
inline constexpr char kPhaseHalted = 'H';
inline constexpr char kPhaseClosed = 'C';
inline constexpr std::array<char, 5> kPhaseCodes = {kPhaseOpen, kPhasePreOpen, kPhaseQuoting,
                                                    kPhaseHalted, kPhaseClosed};

/// Whether `code` is one of kPhaseCodes.
[[nodiscard]] constexpr bool is_phase_code(std::uint8_t code) {
  for (const char known : kPhaseCodes) {
    if (code == static_cast<std::uint8_t>(known)) return true;
  }
  return false;
}

/// One stretch of a replay in one phase: from `start_ns`, the time of the event that began
/// it, `first_event` its index among the events applied.
struct PhaseSpan {
  char phase = kPhaseOpen;
  std::int64_t start_ns = 0;
  std::uint64_t first_event = 0;

  friend bool operator==(const PhaseSpan&, const PhaseSpan&) = default;
};

class PhaseTally {
 public:
  /// Spans kept for reports (all are counted in changes() and in_phase_ns()).
  static constexpr std::size_t kKeptSpans = 64;

  [[nodiscard]] char phase() const { return phase_; }
  [[nodiscard]] bool matching() const { return phase_ == kPhaseOpen; }

  /// Enters `phase` (a code of kPhaseCodes) with event number `event` (counted from 0)
  /// at `ts_ns`; nothing when already in it. `first_ns` is the time of the replay's first
  /// event, where the opening span (open) began. A change at the event that began the
  /// current span replaces that span's phase: a span holds at least one event.
  void enter(char phase, std::int64_t ts_ns, std::uint64_t event, std::int64_t first_ns) {
    if (phase == phase_) return;
    ++changes_;
    if (spans_.empty()) {
      spans_.push_back(PhaseSpan{phase_, first_ns, 0});
      since_ = first_ns;
    }
    PhaseSpan& current = spans_.back();
    if (current.first_event == event) {
      current.phase = phase;
      current.start_ns = ts_ns;
    } else {
      ns_[index(phase_)] += static_cast<std::uint64_t>(ts_ns) - static_cast<std::uint64_t>(since_);
      if (spans_.size() < kKeptSpans) {
        spans_.push_back(PhaseSpan{phase, ts_ns, event});
      } else {
        ++spans_dropped_;
      }
    }
    since_ = ts_ns;
    phase_ = phase;
  }
  /// The spans so far, the first kKeptSpans of them, oldest first; empty while the replay
  /// has stayed open.
  [[nodiscard]] const std::vector<PhaseSpan>& spans() const { return spans_; }
  /// Spans begun beyond kKeptSpans.
  [[nodiscard]] std::uint64_t spans_dropped() const { return spans_dropped_; }
  [[nodiscard]] std::uint64_t changes() const { return changes_; }
  /// Time spent in `phase` in the spans that ended (the current one runs from since_ns()).
  [[nodiscard]] std::uint64_t in_phase_ns(char phase) const { return ns_[index(phase)]; }
  [[nodiscard]] std::int64_t since_ns() const { return since_; }

 private:
  static std::size_t index(char phase) {
    for (std::size_t i = 0; i < kPhaseCodes.size(); ++i) {
      if (kPhaseCodes[i] == phase) return i;
    }
    return 0;
  }

  char phase_ = kPhaseOpen;
  std::int64_t since_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t spans_dropped_ = 0;
  std::array<std::uint64_t, kPhaseCodes.size()> ns_{};
  std::vector<PhaseSpan> spans_;
};

}  // namespace mbo::venue

#endif  // VENUE_PHASE_TALLY_H_
