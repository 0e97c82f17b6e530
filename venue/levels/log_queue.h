// The log queue model: a unit cancelled at a level came from behind an own order with
// probability f(behind) / (f(ahead) + f(behind)), f(x) = ln(1 + x / scale). With scale 1
// this is the usual logarithmic form; a larger scale moves it towards the even spread of the
// power model with n = 1, a smaller one towards an even split between ahead and behind
// whatever their sizes. With nothing queued either side the share is 1.

#ifndef VENUE_LEVELS_LOG_QUEUE_H_
#define VENUE_LEVELS_LOG_QUEUE_H_

#include <cmath>

#include "queue_model.h"

namespace mbo::venue {

class LogQueue final : public QueueModel {
 public:
  /// REQUIRES: scale > 0 and finite (the registry checks the range).
  explicit LogQueue(double scale) : scale_(scale) {}

  [[nodiscard]] double behind_share(double ahead, double behind) const override {
    const double back = std::log1p(std::max(behind, 0.0) / scale_);
    const double front = std::log1p(std::max(ahead, 0.0) / scale_);
    if (back <= 0.0) return front <= 0.0 ? 1.0 : 0.0;
    return back / (front + back);
  }

 private:
  double scale_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_LOG_QUEUE_H_
