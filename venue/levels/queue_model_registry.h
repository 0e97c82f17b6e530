// The named queue models and their parameters: what the command line's --queue-model and
// --queue-param and the Python QueueModel name, checked here once, before a replay starts.
//
//   risk-averse            cancels always behind an own order (risk_averse_queue.h)
//   power   n = 2          share behind f(behind) / (f(ahead) + f(behind)), f(x) = x^n,
//                          0 < n <= 100 (power_queue.h)
//   log     scale = 1      the same with f(x) = ln(1 + x / scale), 0 < scale <= 1e9
//                          (log_queue.h)

#ifndef VENUE_LEVELS_QUEUE_MODEL_REGISTRY_H_
#define VENUE_LEVELS_QUEUE_MODEL_REGISTRY_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queue_model.h"

namespace mbo::venue {

/// One parameter of a queue model: its default and the range it may take, low excluded,
/// high included.
struct QueueParameter {
  std::string_view name;
  double default_value;
  double above;    // values must be greater than this
  double at_most;  // and at most this
  std::string_view meaning;
};

struct QueueModelInfo {
  std::string_view name;
  std::string_view summary;
  std::span<const QueueParameter> parameters;
};

using QueueParameters = std::vector<std::pair<std::string, double>>;

/// Every named model, in the order the documentation lists them.
[[nodiscard]] std::span<const QueueModelInfo> queue_models();

/// The model `name` with `parameters` (those not given take their defaults). Throws
/// std::invalid_argument naming the value and what was expected for an unknown model, a
/// parameter the model does not take, one given twice, or a value out of its range
/// (NaN included).
[[nodiscard]] std::unique_ptr<QueueModel> make_queue_model(std::string_view name,
                                                           const QueueParameters& parameters);

/// The parameters of `name` with every default filled in, in the model's order; throws as
/// make_queue_model().
[[nodiscard]] QueueParameters resolved_parameters(std::string_view name,
                                                  const QueueParameters& parameters);

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_QUEUE_MODEL_REGISTRY_H_
