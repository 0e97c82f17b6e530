/*
 * Turns numpy event columns into raw pointers the venue models can read, and turns the models'
 * results back into Python values. hold_columns checks each array through column_data and returns
 * the pointers together with references to the arrays, so the pointers are valid only as long as
 * that result is kept. stop_at_time then searches such a view to turn a time limit into a row
 * limit. The remaining functions convert enums, tallies and rows, and share no state.
 */
#include "venue_columns.h"

namespace mbo::bindings {
namespace {

// Indexed by the numbers hold_columns passes to column_data, so the order here must match the
// calls there or errors will name the wrong column.
constexpr const char* kColumnNames[6] = {"ts_ns",       "action", "side",
                                         "price_ticks", "size",   "order_id"};

// Checks that the array can be read as plain consecutive T values and returns its buffer without
// copying. Nothing is converted: an int32 array given for price_ticks fails with 'must hold i64
// values'.
template <typename T>
const T* column_data(const py::array& array, int index, char kind, py::ssize_t length) {
  const std::string name = kColumnNames[index];
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != kind || dtype.itemsize() != static_cast<py::ssize_t>(sizeof(T))) {
    throw py::value_error("column " + name + " must hold " + std::string(1, kind) +
                          std::to_string(sizeof(T) * 8) + " values, got dtype " +
                          py::str(dtype).cast<std::string>());
  }
  // The view is walked by adding to a pointer, so a stepped slice such as a[::2], whose values are
  // not adjacent, has to be refused.
  if (array.ndim() != 1 || (array.flags() & py::array::c_style) == 0) {
    throw py::value_error("column " + name + " must be a one-dimensional contiguous array");
  }
  if (array.shape(0) != length) {
    throw py::value_error("column " + name + " has " + std::to_string(array.shape(0)) +
                          " rows, ts_ns has " + std::to_string(length));
  }
  const void* data = array.data();
  // A buffer can start at an odd offset within a larger one, and reading a T through a misaligned
  // pointer is undefined behaviour in C++.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    throw py::value_error("column " + name + " is not aligned for its element type");
  }
  return static_cast<const T*>(data);
}

}  // namespace

HeldColumns hold_columns(const py::array& ts_ns, const py::array& action, const py::array& side,
                         const py::array& price, const py::array& size, const py::array& order_id) {
  // The 0 is only a placeholder that avoids asking for a missing dimension. column_data rejects a
  // ts_ns that is not one-dimensional on the next check, so it never becomes a row count.
  const py::ssize_t length = ts_ns.ndim() == 1 ? ts_ns.shape(0) : 0;
  HeldColumns held;
  held.view.ts_ns = column_data<std::int64_t>(ts_ns, 0, 'i', length);
  held.view.action = column_data<std::uint8_t>(action, 1, 'u', length);
  held.view.side = column_data<std::uint8_t>(side, 2, 'u', length);
  held.view.price = column_data<std::int64_t>(price, 3, 'i', length);
  held.view.size = column_data<std::int32_t>(size, 4, 'i', length);
  held.view.order_id = column_data<std::int64_t>(order_id, 5, 'i', length);
  held.view.rows = static_cast<std::size_t>(length);
  // Holds a reference to each array, so the pointers above stay valid after the caller drops its
  // own.
  held.arrays = {ts_ns, action, side, price, size, order_id};
  return held;
}

std::size_t stop_at_time(const venue::EventColumnsView& view, std::size_t row, std::size_t stop,
                         std::int64_t until_ns) {
  // With no rows left to search, stop goes back unchanged. This also keeps first from passing last
  // below.
  if (row >= stop || row >= view.rows) return stop;
  // Rows are in time order for a replay with a clock: a binary search away.
  const std::int64_t* first = view.ts_ns + row;
  const std::int64_t* last = view.ts_ns + std::min(stop, view.rows);
  // upper_bound finds the first row later than until_ns, so rows stamped exactly until_ns are
  // included. For times 10, 20, 20, 30 with row 0, stop 4 and until_ns 20, the result is 3.
  return static_cast<std::size_t>(std::upper_bound(first, last, until_ns) - view.ts_ns);
}

py::dict book_states_dict(const venue::BookStateTally& t, const venue::PhaseTally& phases) {
  py::dict out;
  out["events"] = t.events;
  out["locked_events"] = t.locked_events;
  out["crossed_events"] = t.crossed_events;
  out["locked_ns"] = t.locked_ns;
  out["crossed_ns"] = t.crossed_ns;
  out["locked_events_not_matching"] = t.locked_events_not_matching;
  out["crossed_events_not_matching"] = t.crossed_events_not_matching;
  out["locked_ns_not_matching"] = t.locked_ns_not_matching;
  out["crossed_ns_not_matching"] = t.crossed_ns_not_matching;
  out["first_crossed_event"] = t.first_crossed_event;
  out["first_crossed_ns"] = t.first_crossed_ns;
  out["first_ns"] = t.first_ns;
  out["last_ns"] = t.last_ns;
  out["gap_count"] = t.gap_count;
  out["backward_steps"] = t.backward_steps;
  py::list gaps;
  // Only the first longest_gap_count entries are read, so unused slots never reach Python.
  for (std::size_t i = 0; i < t.longest_gap_count; ++i) {
    gaps.append(py::make_tuple(t.longest_gaps[i].start_ns, t.longest_gaps[i].length_ns));
  }
  out["gaps"] = gaps;
  out["phase"] = std::string(1, phases.phase());
  out["phase_changes"] = phases.changes();
  py::list spans;
  for (const auto& span : phases.spans()) {
    spans.append(py::make_tuple(std::string(1, span.phase), span.start_ns, span.first_event));
  }
  out["phase_spans"] = spans;
  out["phase_spans_dropped"] = phases.spans_dropped();
  py::dict in_phase;
  // Each phase code gets a key, whether or not that phase occurred, so callers can look one up
  // without testing for it.
  for (const char code : venue::kPhaseCodes) {
    in_phase[py::str(std::string(1, code))] = phases.in_phase_ns(code);
  }
  out["phase_ns"] = in_phase;
  out["phase_since_ns"] = phases.since_ns();
  return out;
}

py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& values) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

venue::TimeInForce time_in_force(const std::string& tif) {
  if (tif == "GTC") return venue::TimeInForce::kGoodTillCancel;
  if (tif == "IOC") return venue::TimeInForce::kImmediateOrCancel;
  if (tif == "FOK") return venue::TimeInForce::kFillOrKill;
  throw py::value_error("tif must be 'GTC', 'IOC' or 'FOK', got '" + tif + "'");
}

const char* amend_result_name(venue::AmendResult result) {
  switch (result) {
    case venue::AmendResult::kKeptPlace:
      return "kept_place";
    case venue::AmendResult::kLostPlace:
      return "lost_place";
    case venue::AmendResult::kRefused:
      return "refused";
    // Leaves the switch for the final return, so the function has a value to give on every path.
    case venue::AmendResult::kNotResting:
      break;
  }
  return "not_resting";
}

PlaceTuple place_tuple(const venue::QueuePlace& place) {
  return {place.order_id, place.ts_ns, place.ahead, place.level_size, place.at_best};
}

std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t>> trade_tuples(
    const std::vector<venue::TradeRow>& trades) {
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t>> out;
  out.reserve(trades.size());
  for (const auto& trade : trades) {
    out.emplace_back(trade.ts_ns, std::string(1, trade.side), trade.price, trade.size);
  }
  return out;
}

}  // namespace mbo::bindings
