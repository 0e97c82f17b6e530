// The power queue model: a unit cancelled at a level came from behind an own order with
// probability f(behind) / (f(ahead) + f(behind)), f(x) = x^n. n = 1 spreads cancels evenly
// over the queue (each queued unit as likely to leave); a larger n puts them behind the
// larger part (mostly behind an order near the front, mostly ahead of one near the back), a
// smaller one towards an even split. With nothing queued either side the share is 1.

#ifndef VENUE_LEVELS_POWER_QUEUE_H_
#define VENUE_LEVELS_POWER_QUEUE_H_

#include <cmath>

#include "queue_model.h"

namespace mbo::venue {

class PowerQueue final : public QueueModel {
 public:
  /// REQUIRES: n > 0 and finite (the registry checks the range).
  explicit PowerQueue(double n) : n_(n) {}

  [[nodiscard]] double behind_share(double ahead, double behind) const override {
    if (behind <= 0.0) return ahead <= 0.0 ? 1.0 : 0.0;
    if (ahead <= 0.0) return 1.0;
    // As 1 / (1 + (ahead / behind)^n): the ratio keeps large sizes and exponents finite.
    return 1.0 / (1.0 + std::pow(ahead / behind, n_));
  }

 private:
  double n_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_POWER_QUEUE_H_
