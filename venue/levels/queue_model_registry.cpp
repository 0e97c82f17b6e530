/*
 * Turns a model's name and its given parameters into a ready QueueModel, with one constant table
 * as the source for the listing, the checks and the error texts. A request passes through
 * resolved_parameters(), which finds the table entry, lays down its defaults and overwrites them
 * with the checked values given. Only then does make_queue_model() build the object, so a refused
 * request creates no model.
 */
#include "queue_model_registry.h"

#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "log_queue.h"
#include "power_queue.h"
#include "risk_averse_queue.h"

namespace mbo::venue {
namespace {

constexpr std::array<QueueParameter, 1> kPowerParameters = {
    QueueParameter{"n", 2.0, 0.0, 100.0, "the exponent of f(x) = x^n"}};
constexpr std::array<QueueParameter, 1> kLogParameters = {
    QueueParameter{"scale", 1.0, 0.0, 1e9, "the size unit of f(x) = ln(1 + x / scale)"}};

// The entries hold spans into the arrays above, which must therefore keep static storage. A name
// added here also needs its own branch in make_queue_model(), whose last return takes whatever it
// has not tested.
constexpr std::array<QueueModelInfo, 3> kModels = {
    QueueModelInfo{"risk-averse", "cancels always come from behind an own order", {}},
    QueueModelInfo{"power",
                   "a cancel is behind with probability f(behind) / (f(ahead) + "
                   "f(behind)), f(x) = x^n",
                   kPowerParameters},
    QueueModelInfo{"log",
                   "a cancel is behind with probability f(behind) / (f(ahead) + "
                   "f(behind)), f(x) = ln(1 + x / scale)",
                   kLogParameters},
};

// Parameter values print as the user would write them: 2, 0.5, 1e+09.
std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string model_names() {
  std::string names;
  for (const QueueModelInfo& model : kModels) {
    names += (names.empty() ? "" : ", ") + std::string(model.name);
  }
  return names;
}

// The reference points into kModels, so callers may keep it.
const QueueModelInfo& find_model(std::string_view name) {
  for (const QueueModelInfo& model : kModels) {
    if (model.name == name) return model;
  }
  throw std::invalid_argument("unknown queue model '" + std::string(name) + "' (expected one of " +
                              model_names() + ")");
}

}  // namespace

std::span<const QueueModelInfo> queue_models() { return kModels; }

QueueParameters resolved_parameters(std::string_view name, const QueueParameters& parameters) {
  const QueueModelInfo& model = find_model(name);
  QueueParameters out;
  for (const QueueParameter& parameter : model.parameters) {
    out.emplace_back(std::string(parameter.name), parameter.default_value);
  }
  // Since `out` already holds defaults, its values cannot tell a parameter given from one left
  // out; these flags can, even when the value given equals the default.
  std::vector<bool> given(out.size(), false);
  for (const auto& [key, value] : parameters) {
    // `out` was filled in the table's order, so one index serves `out`, `given` and
    // model.parameters alike.
    std::size_t at = 0;
    while (at < out.size() && out[at].first != key) ++at;
    if (at == out.size()) {
      std::string taken;
      for (const QueueParameter& parameter : model.parameters) {
        taken += (taken.empty() ? "" : ", ") + std::string(parameter.name);
      }
      throw std::invalid_argument(
          "queue model " + std::string(model.name) + " has no parameter '" + key + "' (" +
          (taken.empty() ? "it takes none" : "its parameters: " + taken) + ")");
    }
    if (given[at]) {
      throw std::invalid_argument("queue model " + std::string(model.name) + ": parameter " + key +
                                  " given twice");
    }
    // For "power", n = 0 is refused and n = 100 accepted.
    const QueueParameter& range = model.parameters[at];
    // Written so that NaN fails the test.
    if (!(value > range.above && value <= range.at_most)) {
      throw std::invalid_argument("queue model " + std::string(model.name) + ": " + key +
                                  " must be greater than " + number(range.above) + " and at most " +
                                  number(range.at_most) + ", got " + number(value));
    }
    given[at] = true;
    out[at].second = value;
  }
  return out;
}

std::unique_ptr<QueueModel> make_queue_model(std::string_view name,
                                             const QueueParameters& parameters) {
  // This throws for an unknown name, so the last return is reached only for "risk-averse"; filled
  // defaults make values[0] exist even when no parameters were given.
  const QueueParameters values = resolved_parameters(name, parameters);
  if (name == "power") return std::make_unique<PowerQueue>(values[0].second);
  if (name == "log") return std::make_unique<LogQueue>(values[0].second);
  return std::make_unique<RiskAverseQueue>();
}

}  // namespace mbo::venue
