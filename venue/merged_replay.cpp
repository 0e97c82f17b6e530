#include "merged_replay.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <tuple>

namespace mbo::venue {

MergedRuns merge_runs(const std::vector<MergeKeys>& lanes) {
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::size_t>;
  const auto key = [&lanes](std::size_t lane, std::size_t row) {
    const MergeKeys& k = lanes[lane];
    return Key{k.ts_ns[row], k.rank, k.tie == nullptr ? 0 : k.tie[row], lane};
  };
  std::priority_queue<Key, std::vector<Key>, std::greater<>> next;  // each lane's next row
  std::vector<std::size_t> at(lanes.size(), 0);
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    if (lanes[lane].rows != 0) next.push(key(lane, 0));
  }
  MergedRuns runs;
  std::int64_t merged = 0;
  while (!next.empty()) {
    const std::size_t lane = std::get<3>(next.top());
    next.pop();
    // The lane's rows go while they come before every other lane's next row; the keys are
    // unique (the lane index is the last), so the lane stops before the next one's row.
    std::size_t& row = at[lane];
    const std::size_t start = row;
    do {
      ++row;
    } while (row < lanes[lane].rows && (next.empty() || key(lane, row) < next.top()));
    merged += static_cast<std::int64_t>(row - start);
    runs.lanes.push_back(static_cast<std::uint16_t>(lane));
    runs.ends.push_back(static_cast<std::int64_t>(row));
    runs.merged_ends.push_back(merged);
    if (row < lanes[lane].rows) next.push(key(lane, row));
  }
  return runs;
}

void MergedReplay::set_runs(const std::uint16_t* lanes, const std::int64_t* ends,
                            const std::int64_t* merged_ends, std::size_t runs) {
  std::vector<std::int64_t> lane_end(lanes_.size(), 0);
  std::int64_t merged = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t lane = lanes[r];
    if (lane >= lanes_.size()) {
      throw std::invalid_argument("run " + std::to_string(r) + " names lane " +
                                  std::to_string(lane) + " of " + std::to_string(lanes_.size()));
    }
    const auto rows = static_cast<std::int64_t>(lanes_[lane].columns->rows);
    if (ends[r] < lane_end[lane] || ends[r] > rows) {
      throw std::invalid_argument("run " + std::to_string(r) + " ends lane " +
                                  std::to_string(lane) + " at row " + std::to_string(ends[r]) +
                                  ", expected from " + std::to_string(lane_end[lane]) + " to " +
                                  std::to_string(rows));
    }
    merged += ends[r] - lane_end[lane];
    lane_end[lane] = ends[r];
    if (merged_ends[r] != merged) {
      throw std::invalid_argument("run " + std::to_string(r) + " ends at merged row " +
                                  std::to_string(merged_ends[r]) + ", its rows make " +
                                  std::to_string(merged));
    }
  }
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    if (*lanes_[lane].row != 0) {
      throw std::invalid_argument("lane " + std::to_string(lane) + " has its cursor at row " +
                                  std::to_string(*lanes_[lane].row) + ", expected 0");
    }
  }
  run_lanes_ = lanes;
  ends_ = ends;
  merged_ends_ = merged_ends;
  runs_ = runs;
  run_ = 0;
}

std::size_t MergedReplay::merged_row() const {
  if (run_ >= runs_) return merged_rows();
  const Lane& lane = lanes_[run_lanes_[run_]];
  // The run's rows not yet applied lie between the lane's cursor and the run's end.
  return static_cast<std::size_t>(merged_ends_[run_]) -
         (static_cast<std::size_t>(ends_[run_]) - *lane.row);
}

std::optional<std::int64_t> MergedReplay::next_ts() const {
  for (std::size_t r = run_; r < runs_; ++r) {
    const Lane& lane = lanes_[run_lanes_[r]];
    // A later run's lane stands at that run's first row: the end of its run before.
    const std::size_t row =
        r == run_ ? *lane.row
                  : static_cast<std::size_t>(ends_[r]) -
                        static_cast<std::size_t>(merged_ends_[r] - merged_ends_[r - 1]);
    if (row < static_cast<std::size_t>(ends_[r])) return lane.columns->ts_ns[row];
  }
  return std::nullopt;
}

MergedReplay::Stop MergedReplay::replay(std::size_t stop, std::optional<std::int64_t> until_ns) {
  while (run_ < runs_) {
    const std::size_t lane_index = run_lanes_[run_];
    const Lane& lane = lanes_[lane_index];
    const auto run_end = static_cast<std::size_t>(ends_[run_]);
    const auto run_merged_end = static_cast<std::size_t>(merged_ends_[run_]);
    if (*lane.row == run_end) {  // a run without rows
      ++run_;
      continue;
    }
    const std::size_t at = run_merged_end - (run_end - *lane.row);
    if (at >= stop) return {at, -1};
    // The rows this call may apply of the run: up to `stop`, and none stamped after
    // `until_ns` (the rows are in time order, so those are a prefix of the run).
    std::size_t end = run_merged_end > stop ? run_end - (run_merged_end - stop) : run_end;
    if (until_ns) {
      const std::int64_t* ts = lane.columns->ts_ns;
      if (ts[*lane.row] > *until_ns) return {at, -1};
      if (ts[end - 1] > *until_ns) {
        end = static_cast<std::size_t>(std::upper_bound(ts + *lane.row, ts + end, *until_ns) - ts);
      }
    }
    VenueModel& model = *lane.model;
    // Only a lane with an own order resting can fill one; a fill stops the replay there, so
    // that it is booked before any row after it, in any lane.
    const bool fills_stop = model.own_order_count() != 0;
    const std::size_t logged = model.fills().size();
    model.replay(*lane.columns, *lane.row, end, fills_stop);
    const bool stopped =
        *lane.row < end || model.fired() != 0 || (fills_stop && model.fills().size() != logged);
    if (*lane.row == run_end) ++run_;
    if (stopped) {
      return {merged_row(), static_cast<std::ptrdiff_t>(lane_index)};
    }
    if (end < run_end) return {merged_row(), -1};
  }
  return {merged_rows(), -1};
}

}  // namespace mbo::venue
