// The CPython extension module _matching_engine_cpp.
//
// Defines two types: FillRow, a read-only record of one own fill, and
// MatchingEngineCpp, which owns one engine (std::unique_ptr holder). Each method
// converts its positional arguments with pybind11's standard casters, calls one engine
// operation or one batch entry point, and converts the result into new Python objects.
// Failures reach Python through pybind11's default exception table, e.g.
// std::runtime_error -> RuntimeError, std::out_of_range -> IndexError,
// std::length_error and pybind11::value_error -> ValueError,
// std::bad_alloc -> MemoryError. The module is built for one CPython minor version
// and refuses to import under any other.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "batch.h"
#include "matching_engine.h"
#include "uninitialised_guard.h"

namespace py = pybind11;

PYBIND11_MODULE(_matching_engine_cpp, m) {
  using mbo::FillRow;
  using mbo::MatchingEngineCpp;

  py::class_<FillRow>(m, "FillRow")
      .def_readonly("order_id", &FillRow::order_id)
      .def_readonly("side", &FillRow::side)
      .def_readonly("price_ticks", &FillRow::price_ticks)
      .def_readonly("size", &FillRow::size)
      .def_readonly("ts_ns", &FillRow::ts_ns);
  mbo::bindings::refuse_unconstructed_instances<FillRow>();

  py::class_<MatchingEngineCpp>(m, "MatchingEngineCpp")
      .def(py::init<>())
      .def("apply_event", &MatchingEngineCpp::apply_event)
      .def("apply_events_batch", &mbo::bindings::apply_events_batch)
      .def("apply_events_batch_with_marks", &mbo::bindings::apply_events_batch_with_marks)
      .def("apply_events_until_fill", &mbo::bindings::apply_events_until_fill)
      .def("place_limit", &MatchingEngineCpp::place_limit)
      .def("place_market", &MatchingEngineCpp::place_market)
      .def("cancel", &MatchingEngineCpp::cancel)
      .def("book_top", &MatchingEngineCpp::book_top)
      .def("book_depth", &MatchingEngineCpp::book_depth)
      .def("position", &MatchingEngineCpp::position)
      .def("advance_time", &MatchingEngineCpp::advance_time)
      .def("own_orders", &MatchingEngineCpp::own_orders);
  mbo::bindings::refuse_unconstructed_instances<MatchingEngineCpp>();
}
