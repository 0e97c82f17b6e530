// What the venue modules' bindings share: checking the six event columns a model replays
// (numpy arrays, borrowed, never copied), and the book-state tally and marks as Python values.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "book_state_tally.h"
#include "phase_tally.h"
#include "venue_model.h"

namespace mbo::bindings {

namespace py = pybind11;

/// Six event columns and the arrays that keep them alive.
struct HeldColumns {
  std::vector<py::array> arrays;
  venue::EventColumnsView view;
};

/// The columns as the venue models take them; raises ValueError naming the column for a
/// wrong dtype, shape, length or alignment.
HeldColumns hold_columns(const py::array& ts_ns, const py::array& action, const py::array& side,
                         const py::array& price, const py::array& size, const py::array& order_id);

/// The first row after `row` stamped later than `until_ns`, within [row, stop).
std::size_t stop_at_time(const venue::EventColumnsView& view, std::size_t row, std::size_t stop,
                         std::int64_t until_ns);

/// The book states and phases of a replay, as a dict (see the venue model's book_states()).
py::dict book_states_dict(const venue::BookStateTally& tally, const venue::PhaseTally& phases);

py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& values);

/// A time in force by its name ("GTC", "IOC", "FOK"); ValueError for another.
venue::TimeInForce time_in_force(const std::string& tif);

/// What an amend did, as the driver names it ("kept_place", ...).
const char* amend_result_name(venue::AmendResult result);

/// An own order's place as Python takes it: (order id, ts_ns, ahead, level size, at best).
using PlaceTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool>;
PlaceTuple place_tuple(const venue::QueuePlace& place);

/// Trades noted by a watch as (ts_ns, side, price, size).
std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t>> trade_tuples(
    const std::vector<venue::TradeRow>& trades);

}  // namespace mbo::bindings
