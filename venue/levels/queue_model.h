// QueueModel: where size cancelled at a price level came from, seen from an own order queued
// there, when the feed shows only the level's total (price-level data). The level venue
// model (level_venue_model.h) asks it once per own order and cancel; everything else about a
// queue position (trades at the level, a level shrinking below the size ahead, size added
// behind) is the same for every model and lives in the level venue model.
//
// A model answers one question: the probability that a unit cancelled at the level was
// queued behind the own order rather than ahead of it, given the public size ahead and
// behind. ahead_after_cancel() turns that into the order's new size ahead.
//
// Models are named and take named parameters with stated ranges (queue_model_registry.h),
// so that a bad name or value is refused before a replay starts.

#ifndef VENUE_LEVELS_QUEUE_MODEL_H_
#define VENUE_LEVELS_QUEUE_MODEL_H_

#include <algorithm>

namespace mbo::venue {

class QueueModel {
 public:
  QueueModel() = default;
  QueueModel(const QueueModel&) = delete;
  QueueModel& operator=(const QueueModel&) = delete;
  virtual ~QueueModel() = default;

  /// The probability, from 0 to 1, that size cancelled at a level came from behind an own
  /// order with `ahead` public size in front of it and `behind` behind it.
  /// REQUIRES: ahead >= 0, behind >= 0.
  [[nodiscard]] virtual double behind_share(double ahead, double behind) const = 0;
};

/// The size ahead of an own order after `cancelled` of its level's public size left by
/// cancels, `ahead` and `behind` the public size in front of and behind the order before
/// them: the expected part from ahead by the model's share, and never less than what the
/// size behind cannot account for. Never below 0.
/// REQUIRES: ahead >= 0, behind >= 0, 0 < cancelled <= ahead + behind (within rounding).
[[nodiscard]] inline double ahead_after_cancel(const QueueModel& model, double ahead, double behind,
                                               double cancelled) {
  const double from_behind = std::clamp(model.behind_share(ahead, behind), 0.0, 1.0);
  const double from_ahead = std::max((1.0 - from_behind) * cancelled, cancelled - behind);
  return std::max(0.0, ahead - from_ahead);
}

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_QUEUE_MODEL_H_
