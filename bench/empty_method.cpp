// A pybind11 module with one method that takes apply_event's six arguments, converts
// them the same way and does nothing: the binding's own cost per call, against which
// bench/python_bench.py measures MatchingEngineCpp.apply_event.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct EmptyEngine {
  // Same parameter types as MatchingEngineCpp::apply_event; returns an empty list, as
  // apply_event does for every event that fills nothing.
  std::vector<int> apply_event(std::int64_t /*ts_ns*/, const std::string& /*action*/, char /*side*/,
                               std::int64_t /*price_ticks*/, std::int32_t /*size*/,
                               std::int64_t /*order_id*/) {
    return {};
  }
};

}  // namespace

PYBIND11_MODULE(_empty_method, m) {
  pybind11::class_<EmptyEngine>(m, "EmptyEngine")
      .def(pybind11::init<>())
      .def("apply_event", &EmptyEngine::apply_event);
}
