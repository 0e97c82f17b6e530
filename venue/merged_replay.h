// MergedReplay: the venue events of several instruments, one venue model each, replayed in
// one merged order: the order in which the instruments' feeds interleave them in time.
//
// Each lane is one instrument's venue model with its event columns and its cursor, all owned
// by the caller, which keeps them alive and in place while the MergedReplay uses them. The
// merged order comes as runs: run r applies the rows of lane lanes[r] from its cursor up to
// (not including) row ends[r] of its columns, and merged_ends[r] counts the merged rows
// through run r. The merged rows' times never go back, so that the rows up to a time are a
// prefix of the runs. Each model replays only its own rows: no lane's book, fills or watch
// depends on another lane's rows; the runs decide only which lane moves when.
//
// replay() returns where a lane stops early (VenueModel::replay): after a row that filled
// an own order resting there, or where its watch fired. Every other lane is then exactly at
// the merged rows before that point, as the instruments' feeds had delivered them.
//
// Invariants: run() is the first run not yet applied whole; its lane's cursor lies between
// the run's first row and ends[run()]; every other lane's cursor is the end of its last run
// before run() (0 before its first).
//
// Thread safety: none. One object serves one call at a time.

#ifndef VENUE_MERGED_REPLAY_H_
#define VENUE_MERGED_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "venue_model.h"

namespace mbo::venue {

/// The sort keys of one lane's rows for merge_runs(): its times (non-decreasing), its feed's
/// rank and, where the feed gives one, a tie key per row (its record number in the feed).
struct MergeKeys {
  const std::int64_t* ts_ns = nullptr;
  const std::int64_t* tie = nullptr;  // null: 0 for every row
  std::size_t rows = 0;
  std::int64_t rank = 0;
};

/// The runs merging lanes make (see MergedReplay): lanes[r] runs up to row ends[r], and
/// merged_ends[r] rows are merged through run r.
struct MergedRuns {
  std::vector<std::uint16_t> lanes;
  std::vector<std::int64_t> ends;
  std::vector<std::int64_t> merged_ends;
};

/// Merges the lanes' rows by (time, rank, tie, lane index): rows of one time come in the
/// order of their feeds' ranks, rows of one feed in the order of their tie keys, and a
/// lane's own rows always in their order (a heap merge never reorders within a lane).
/// REQUIRES: at most 65535 lanes; each lane's times non-decreasing.
MergedRuns merge_runs(const std::vector<MergeKeys>& lanes);

class MergedReplay {
 public:
  /// One instrument: its model, the columns it replays and its cursor into them.
  struct Lane {
    VenueModel* model = nullptr;
    const EventColumnsView* columns = nullptr;
    std::size_t* row = nullptr;
  };
  /// Where a replay() ended: the merged rows applied so far, and the lane that stopped
  /// early (a fill or a watch), or -1 when the replay reached its stop or its time.
  struct Stop {
    std::size_t merged_row = 0;
    std::ptrdiff_t lane = -1;
  };

  /// REQUIRES: every lane's pointers are valid for the life of this object.
  explicit MergedReplay(std::vector<Lane> lanes) : lanes_(std::move(lanes)) {}

  [[nodiscard]] std::size_t lane_count() const { return lanes_.size(); }

  /// Takes the runs of the lanes' current columns (borrowed until the next set_runs(), and
  /// kept alive by the caller meanwhile) and starts at run 0: every lane's cursor must be
  /// at row 0. Throws std::invalid_argument, keeping the runs it had, when a run names a
  /// lane that does not exist, a lane's ends go back or pass its rows, a cursor is not at
  /// row 0, or the merged ends do not count the runs' rows.
  void set_runs(const std::uint16_t* lanes, const std::int64_t* ends,
                const std::int64_t* merged_ends, std::size_t runs);

  /// Applies merged rows from the cursor up to merged row `stop` (exclusive) and, with
  /// `until_ns`, no row stamped later; returns where it ended. A lane's own early stop (a
  /// fill of an own order resting there, a watch that fired) ends the call after that row:
  /// Stop::lane names it, and its model says what happened (fills(), fired()).
  /// On a throw (a row the model refused), the lane's cursor is at that row.
  Stop replay(std::size_t stop, std::optional<std::int64_t> until_ns);

  /// The merged rows applied so far, and all the merged rows of the runs.
  [[nodiscard]] std::size_t merged_row() const;
  [[nodiscard]] std::size_t merged_rows() const {
    return runs_ == 0 ? 0 : static_cast<std::size_t>(merged_ends_[runs_ - 1]);
  }
  [[nodiscard]] std::size_t run() const { return run_; }
  /// The time of the next merged row to apply; nullopt once every row is applied.
  [[nodiscard]] std::optional<std::int64_t> next_ts() const;

 private:
  std::vector<Lane> lanes_;
  const std::uint16_t* run_lanes_ = nullptr;
  const std::int64_t* ends_ = nullptr;
  const std::int64_t* merged_ends_ = nullptr;
  std::size_t runs_ = 0;
  std::size_t run_ = 0;
};

}  // namespace mbo::venue

#endif  // VENUE_MERGED_REPLAY_H_
