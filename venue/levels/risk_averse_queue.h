// The risk-averse queue model: cancels at a level always come from behind an own order, so
// its size ahead shrinks only by trades at the level (and when the level shrinks below it).
// No parameters. A fill it gives is one the venue gave any order queued where ours was, at
// least as late as the real queue would have: the conservative end of the models.

#ifndef VENUE_LEVELS_RISK_AVERSE_QUEUE_H_
#define VENUE_LEVELS_RISK_AVERSE_QUEUE_H_

#include "queue_model.h"

namespace mbo::venue {

class RiskAverseQueue final : public QueueModel {
 public:
  [[nodiscard]] double behind_share(double /*ahead*/, double /*behind*/) const override {
    return 1.0;
  }
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_RISK_AVERSE_QUEUE_H_
