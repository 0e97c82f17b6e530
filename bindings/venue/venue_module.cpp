// The extension module mbo_replay._venue: the venue model (venue/venue_model.h) for the
// replay driver and the ground-truth checks.
//
// One VenueModel object owns one model and, once set_events() has been called, holds
// references to six event columns (numpy arrays, kept alive and never copied) and a
// cursor into them: replay(stop, ...) applies rows from the cursor on. Fills, depth,
// own orders and marks come back as plain Python values and numpy arrays.
// C++ exceptions map as pybind11 maps them; bad arguments raise ValueError naming the
// value and what was expected.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "level_venue_binding.h"
#include "mbo_level_book.h"
#include "venue_columns.h"
#include "venue_model.h"

namespace py = pybind11;
using mbo::venue::AmendResult;
using mbo::venue::EventColumnsView;
using mbo::venue::FillModel;
using mbo::venue::OwnFill;
using mbo::venue::QueuePlace;
using mbo::venue::TimeInForce;
using mbo::venue::VenueModel;

namespace {

// A model with the event columns it replays.
struct BoundVenue {
  // The switches reach FillModel by position and are all bool, so swapping two would still compile
  // and quietly change how own orders fill. record_marks is not part of the fill model and goes to
  // the venue model as an argument of its own.
  BoundVenue(bool trade_through, bool crossing, bool taker_depletes, bool hidden_quantity,
             bool record_marks)
      : model(FillModel{trade_through, crossing, taker_depletes, hidden_quantity}, record_marks) {}

  VenueModel model;
  mbo::bindings::HeldColumns columns;  // the arrays kept alive while the view points into them
  // Index of the next row to apply. The model moves it during replay(), so it stays correct when a
  // replay ends before `stop`. It refers to `columns` and has to be changed together with them.
  std::size_t row = 0;
};

// Swaps the columns under a model that keeps running: nothing here resets the book, own orders,
// fills or watch, which is how a long replay is fed in several pieces. When hold_columns() raises,
// nothing has been assigned yet, so the earlier columns and cursor stay in force.
void set_events(BoundVenue& self, const py::array& ts_ns, const py::array& action,
                const py::array& side, const py::array& price, const py::array& size,
                const py::array& order_id, bool continues) {
  self.columns = mbo::bindings::hold_columns(ts_ns, action, side, price, size, order_id);
  // Has to follow the assignment above, which replaces the whole view and with it any flag set
  // before.
  self.columns.view.last_event_continues = continues;
  self.row = 0;
}

// The market of `other` (see VenueModel::copy_market_from) with its event columns and
// cursor, so that replay() here goes on from where `other` stands.
void copy_market(BoundVenue& self, const BoundVenue& other) {
  // A model copied onto itself already stands where it should, and returning here means
  // copy_market_from() is not given its own object as the source.
  if (&self == &other) return;
  self.model.copy_market_from(other.model);
  // Copies the handles, not the data: both objects now hold references to the same numpy arrays.
  // Either one can later take new columns or be destroyed without pulling the memory from under
  // the other.
  self.columns = other.columns;
  self.row = other.row;
}

std::size_t replay(BoundVenue& self, std::size_t stop, bool stop_after_fill,
                   std::optional<std::int64_t> until_ns) {
  // Narrows `stop` before the model sees it, so the time limit costs nothing per applied row. With
  // rows stamped 10, 20, 20, 30, the cursor at 0, stop 4 and until_ns 20, `stop` becomes 3: both
  // rows at 20 are applied and the one at 30 is left for the next call. This relies on the rows
  // being in time order.
  if (until_ns) stop = mbo::bindings::stop_at_time(self.columns.view, self.row, stop, *until_ns);
  try {
    self.model.replay(self.columns.view, self.row, stop, stop_after_fill);
  } catch (const std::invalid_argument& error) {
    // pybind11 would turn std::invalid_argument into ValueError by itself; it is caught here to
    // put the cursor in front of the message. The cursor is not put back, so rows applied before
    // the error stay applied.
    throw py::value_error("row " + std::to_string(self.row) + ": " + error.what());
  }
  // The cursor, not `stop`: a fill or a fired watch can end the replay earlier, and the caller
  // needs to know where to resume.
  return self.row;
}

// replay() for a watched model, with what the caller reads at each stop in the same call:
// (cursor, fired, ts_ns of the last row applied, best bid, its size, best ask, its size).
py::tuple replay_watched(BoundVenue& self, std::size_t stop, bool stop_after_fill,
                         std::optional<std::int64_t> until_ns) {
  // Has to come before the reads below, which describe the model at the place where this replay
  // stopped. If it raises, no tuple is built and the caller gets the same ValueError as from
  // replay().
  const std::size_t row = replay(self, stop, stop_after_fill, until_ns);
  // Read once, so that the two prices and two sizes in the tuple belong to the same state of the
  // book.
  const mbo::venue::TopOfBook top = self.model.top();
  return py::make_tuple(row, self.model.fired(), self.model.now_ns(), top.bid, top.bid_size,
                        top.ask, top.ask_size);
}

// Compares the whole string, so an empty one or "BA" is refused rather than cut to its first
// character. The py::value_error thrown here is not a std::invalid_argument, so it passes
// unchanged through the catch blocks of the callers that use this inside a try.
char side_byte(const std::string& side) {
  if (side != "B" && side != "A") {
    throw py::value_error("side must be 'B' or 'A', got '" + side + "'");
  }
  return side[0];
}

void apply(BoundVenue& self, std::int64_t ts_ns, const std::string& action, const std::string& side,
           std::int64_t price, std::int32_t size, std::int64_t order_id) {
  // Only the first byte of each is used below, so the length has to be exactly one. The letters
  // themselves are not checked here, and side_byte() would be wrong for `side`: a phase action
  // carries its phase code there, such as 'Q'. Lengths are in UTF-8 bytes, so a single non-ASCII
  // character is refused too.
  if (action.size() != 1 || side.size() != 1) {
    throw py::value_error("action and side must be one character each, got '" + action + "' and '" +
                          side + "'");
  }
  try {
    // Goes straight to the model and leaves the held columns and the cursor alone, so a following
    // replay() continues from the same row on top of this event.
    self.model.apply(mbo::venue::VenueEvent{ts_ns, static_cast<std::uint8_t>(action[0]),
                                            static_cast<std::uint8_t>(side[0]), price, size,
                                            order_id});
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

std::int64_t place_limit(BoundVenue& self, std::int64_t ts_ns, const std::string& side,
                         std::int64_t price, std::int32_t size, bool immediate) {
  try {
    return self.model.place_limit(ts_ns, side_byte(side), price, size, immediate);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

std::int64_t place_order(BoundVenue& self, std::int64_t ts_ns, const std::string& side,
                         std::int64_t price, std::int32_t size, const std::string& tif,
                         bool post_only) {
  // Stands outside the try because it already raises ValueError for an unknown name, and it runs
  // first, so a misspelt time in force never reaches the model.
  const TimeInForce code = mbo::bindings::time_in_force(tif);
  try {
    return self.model.place_order(ts_ns, side_byte(side), price, size, code, post_only);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

const char* amend(BoundVenue& self, std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                  std::int32_t remaining, bool post_only) {
  try {
    // A refused amend or an order that no longer rests is an ordinary outcome, returned by name;
    // only arguments the model rejects become a ValueError. pybind11 builds the Python string
    // after this function has returned, so the name has to live in storage that outlasts the call.
    return mbo::bindings::amend_result_name(
        self.model.amend(ts_ns, order_id, price, remaining, post_only));
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

using mbo::bindings::place_tuple;
using mbo::bindings::PlaceTuple;

void watch(BoundVenue& self, std::uint32_t mask, std::int64_t depth_levels,
           const BoundVenue* seen) {
  // The parameter is signed so that a negative number from Python gets this message. Without the
  // check, the cast below would turn -1 into the largest std::size_t.
  if (depth_levels < 0) {
    throw py::value_error("depth_levels must be >= 0, got " + std::to_string(depth_levels));
  }
  try {
    // None from Python arrives as a null pointer and is handed on as one, which makes this model's
    // own book the starting point. Otherwise the comparison starts from the other object's model;
    // its columns and cursor play no part.
    self.model.watch(mask, static_cast<std::size_t>(depth_levels),
                     seen == nullptr ? nullptr : &seen->model);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

py::tuple top(const BoundVenue& self) {
  const mbo::venue::TopOfBook t = self.model.top();
  return py::make_tuple(t.bid, t.bid_size, t.ask, t.ask_size);
}

std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t>> take_trades(
    BoundVenue& self) {
  return mbo::bindings::trade_tuples(self.model.take_trades());
}

std::vector<PlaceTuple> take_queue_changes(BoundVenue& self) {
  std::vector<PlaceTuple> out;
  for (const QueuePlace& place : self.model.take_queue_changes()) out.push_back(place_tuple(place));
  return out;
}

// An id that is not resting gives None instead of an error, since an order can be filled during a
// replay before the caller asks about it.
std::optional<PlaceTuple> queue_of(const BoundVenue& self, std::int64_t order_id) {
  const auto place = self.model.queue_of(order_id);
  if (!place) return std::nullopt;
  return place_tuple(*place);
}

// Gives back no id, as nothing is left to amend or cancel; what was executed is collected through
// take_fills(), together with the fills of resting orders.
void place_market(BoundVenue& self, std::int64_t ts_ns, const std::string& side,
                  std::int32_t size) {
  try {
    self.model.place_market(ts_ns, side_byte(side), size);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

using FillTuple = std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t,
                             bool, std::string, bool>;

// Python unpacks these tuples by position, so the order here, in FillTuple and in the docstring of
// take_fills has to change together. Each fill is handed out once: a caller that drops the list
// cannot ask for it again.
std::vector<FillTuple> take_fills(BoundVenue& self) {
  std::vector<FillTuple> out;
  for (const OwnFill& fill : self.model.take_fills()) {
    out.emplace_back(fill.order_id, std::string(1, fill.side), fill.price, fill.size, fill.ts_ns,
                     fill.taker, std::string(mbo::venue::rule_name(fill.rule)), fill.crossed_book);
  }
  return out;
}

// An empty optional becomes None in Python through pybind11/stl.h, so a caller has to allow for a
// side without a price.
std::optional<std::int64_t> best(const BoundVenue& self, const std::string& side,
                                 bool include_own) {
  return self.model.best(side_byte(side), include_own);
}

py::tuple depth(const BoundVenue& self, std::int64_t levels, bool include_own) {
  // Zero levels are allowed here; only a negative number is refused, as the cast below would make
  // it a huge count.
  if (levels < 0) throw py::value_error("levels must be >= 0, got " + std::to_string(levels));
  auto [bids, asks] = self.model.depth(static_cast<std::size_t>(levels), include_own);
  return py::make_tuple(bids, asks);
}

std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t>>
own_orders(const BoundVenue& self) {
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t>> out;
  for (const auto& row : self.model.own_orders()) {
    out.emplace_back(row.order_id, std::string(1, row.side), row.price, row.remaining, row.ahead);
  }
  return out;
}

py::dict counts(const BoundVenue& self) {
  // Only a reference to the model's tallies, but the numbers are copied into the dict, so the
  // result does not change as the replay goes on. The six keys are set even when their count is 0,
  // and callers can index them without a check.
  const auto& c = self.model.counts();
  py::dict out;
  out["unknown_order_events"] = c.unknown_order_events;
  out["replaced_orders"] = c.replaced_orders;
  out["ignored_sizes"] = c.ignored_sizes;
  out["trade_volume_beyond_level"] = c.trade_volume_beyond_level;
  out["executions_beyond_size"] = c.executions_beyond_size;
  out["aggressor_fills"] = c.aggressor_fills;
  return out;
}

// The reference book's depth after every record flagged with `last_flag`: arrays of shape
// (checkpoints, levels, 2) of (price, size) per side, best first, size 0 past the last level.
py::tuple mbo_depths(const py::array& action, const py::array& side, const py::array& price,
                     const py::array& size, const py::array& order_id, const py::array& flags,
                     std::int64_t levels, std::int64_t last_flag, std::int64_t undefined_price) {
  // Unlike depth(), this needs at least one level, because the width of the result arrays and the
  // stride are computed from it.
  if (levels < 1) throw py::value_error("levels must be >= 1, got " + std::to_string(levels));
  // ensure() converts a column to the dtype the book takes and copies only when it has to; c_style
  // makes the data contiguous, so the plain pointers below can walk it. forcecast converts without
  // a range check: 300 in a wider integer column becomes 44 as a byte, so letters and flags have
  // to fit in one byte already.
  const auto a =
      py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(action);
  const auto s = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(side);
  const auto p =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(price);
  const auto z = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(size);
  const auto o =
      py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(order_id);
  const auto f =
      py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(flags);
  // ensure() reports failure by an empty handle rather than an exception. The test has to come
  // before size() and data(), which need a real array.
  if (!a || !s || !p || !z || !o || !f) throw py::value_error("record columns must be arrays");
  const py::ssize_t n = a.size();
  // The row count comes from `action`, and the loop reads the six pointers up to n - 1, so a
  // shorter column would be read past its end.
  for (const py::ssize_t length : {s.size(), p.size(), z.size(), o.size(), f.size()}) {
    if (a.ndim() != 1 || length != n) {
      throw py::value_error("record columns must be one-dimensional and of equal length");
    }
  }
  const auto* ad = a.data();
  const auto* sd = s.data();
  const auto* pd = p.data();
  const auto* zd = z.data();
  const auto* od = o.data();
  const auto* fd = f.data();
  py::ssize_t checkpoints = 0;
  // Counts the checkpoints first so that the results are allocated once at their exact size. The
  // test has to stay the same as the one in the loop below, or that loop would write outside the
  // arrays. One shared bit is enough: with last_flag 128, flags of 130 count and flags of 2 do
  // not.
  for (py::ssize_t i = 0; i < n; ++i) checkpoints += (fd[i] & last_flag) != 0;
  const auto width = static_cast<py::ssize_t>(levels);
  py::array_t<std::int64_t> bids({checkpoints, width, py::ssize_t{2}});
  py::array_t<std::int64_t> asks({checkpoints, width, py::ssize_t{2}});
  std::int64_t* bid_out = bids.mutable_data();
  std::int64_t* ask_out = asks.mutable_data();
  // A new array_t has uninitialised memory. The zeros are what a caller sees for levels the book
  // does not write, and they mark the end of a side by size 0.
  std::fill_n(bid_out, bids.size(), 0);
  std::fill_n(ask_out, asks.size(), 0);
  mbo::venue::MboLevelBook book(undefined_price);
  // Values per checkpoint and side, a price and a size for each level. With 10 levels the stride
  // is 20, so checkpoint 3 starts at offset 60 and its third level lies at 64 and 65.
  const auto stride = static_cast<std::size_t>(2 * levels);
  {
    // The loop touches only raw pointers and the C++ book, so other Python threads may run
    // meanwhile. The local array objects keep the buffers alive. The block ends before
    // make_tuple(), which needs the GIL again, and an exception also takes it back on the way out.
    py::gil_scoped_release release;
    std::size_t at = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
      // Applied before the flag is looked at, so a checkpoint includes the record that carries the
      // flag.
      book.apply(ad[i], sd[i], pd[i], zd[i], od[i]);
      if ((fd[i] & last_flag) != 0) {
        book.depth(static_cast<std::size_t>(levels), bid_out + at * stride, ask_out + at * stride);
        ++at;
      }
    }
  }
  return py::make_tuple(bids, asks);
}

py::dict book_states(const BoundVenue& self) {
  return mbo::bindings::book_states_dict(self.model.book_states(), self.model.phases());
}

py::tuple marks(const BoundVenue& self) {
  // Two parallel arrays: entry i of both belongs to the same change. The sum of bid and ask, twice
  // the mid price, stays a whole number where the mid would not: 100 and 101 give 201 instead of
  // 100.5.
  return py::make_tuple(mbo::bindings::int64_array(self.model.mark_times()),
                        mbo::bindings::int64_array(self.model.mark_sums()));
}

}  // namespace

// The name has to match the file name of the built extension, since Python looks for an init
// function derived from it on import.
PYBIND11_MODULE(_venue, m) {
  m.doc() =
      "The venue model: the venue's book from its actions, and own orders filled by a "
      "fill model.";
  // Set once at import, so that Python code compares and combines these names rather than
  // repeating the numbers. The WATCH_* values are bits to be joined with | into the mask of
  // watch().
  m.attr("GAP_NS") = mbo::venue::BookStateTally::kGapNs;
  m.attr("NO_RESTING_ORDER") = mbo::venue::kNoRestingOrder;
  m.attr("ORDER_REFUSED") = mbo::venue::kOrderRefused;
  m.attr("WATCH_TOP") = mbo::venue::kWatchTop;
  m.attr("WATCH_BEST_PRICE") = mbo::venue::kWatchBestPrice;
  m.attr("WATCH_DEPTH") = mbo::venue::kWatchDepth;
  m.attr("WATCH_TRADES") = mbo::venue::kWatchTrades;
  m.attr("WATCH_QUEUE") = mbo::venue::kWatchQueue;
  m.attr("WATCH_AT_BEST") = mbo::venue::kWatchAtBest;
  m.attr("MAX_WATCH_DEPTH") = mbo::venue::kMaxWatchDepth;
  m.def("mbo_depths", &mbo_depths, py::arg("action"), py::arg("side"), py::arg("price"),
        py::arg("size"), py::arg("order_id"), py::arg("flags"), py::arg("levels"),
        py::arg("last_flag"), py::arg("undefined_price"),
        "A reference price-level book replayed from raw MBO records: its depth after "
        "every record flagged with last_flag, as (bids, asks) arrays of shape "
        "(checkpoints, levels, 2).");
  // The Python class VenueModel is BoundVenue, the model together with its columns and cursor, so
  // `other` and `seen` take such objects. The constructor is keyword-only because five bools in a
  // row are easily mixed up, and their defaults exist only here. Keywords follow py::arg, not the
  // C++ parameter names: Python writes price_ticks where the functions above say price.
  py::class_<BoundVenue>(m, "VenueModel")
      .def(py::init<bool, bool, bool, bool, bool>(), py::kw_only(), py::arg("trade_through") = true,
           py::arg("crossing") = true, py::arg("taker_depletes") = true,
           py::arg("hidden_quantity") = true, py::arg("record_marks") = false)
      .def("set_events", &set_events, py::arg("ts_ns"), py::arg("action"), py::arg("side"),
           py::arg("price_ticks"), py::arg("size"), py::arg("order_id"), py::kw_only(),
           py::arg("continues") = false,
           "Hold six event columns and put the cursor at row 0; `continues`: the next "
           "columns carry on their last venue event (a watch does not end it there).")
      .def("replay", &replay, py::arg("stop"), py::arg("stop_after_fill") = false,
           py::arg("until_ns") = std::nullopt,
           "Apply rows from the cursor up to `stop` (and, with `until_ns`, no row stamped "
           "later; the rows must be in time order); return the new cursor.")
      .def("replay_watched", &replay_watched, py::arg("stop"), py::arg("stop_after_fill") = false,
           py::arg("until_ns") = std::nullopt,
           "replay(), returning (cursor, fired, ts_ns of the last row applied, best bid, its "
           "size, best ask, its size): what a watched replay reads at each stop, in one call.")
      .def("copy_market", &copy_market, py::arg("other"),
           "Take on the market of `other`: its public book, trading phase, queue sequence, "
           "tallies, counts, event columns and cursor, with none of its own orders, fills, "
           "marks or watch, so that replay() goes on from there as `other` would without "
           "its own orders. `other` is left as it is.")
      .def_property_readonly("row", [](const BoundVenue& self) { return self.row; })
      .def_property_readonly("rows", [](const BoundVenue& self) { return self.columns.view.rows; })
      .def("apply", &apply, py::arg("ts_ns"), py::arg("action"), py::arg("side"),
           py::arg("price_ticks"), py::arg("size"), py::arg("order_id"),
           "Apply one venue action: 'A' add, 'C' cancel, 'M' modify, 'E' execute, 'X' "
           "aggressor fill, 'T' trade, 'R' clear, 'P' phase (its code the side: 'O' open, "
           "'P' pre-open, 'Q' quoting, 'H' halted, 'C' closed).")
      .def("place_limit", &place_limit, py::arg("ts_ns"), py::arg("side"), py::arg("price_ticks"),
           py::arg("size"), py::arg("immediate") = false)
      .def("place_order", &place_order, py::arg("ts_ns"), py::arg("side"), py::arg("price_ticks"),
           py::arg("size"), py::arg("tif") = "GTC", py::arg("post_only") = false,
           "Place a limit order with time in force 'GTC', 'IOC' or 'FOK'; return the resting "
           "id, NO_RESTING_ORDER, or ORDER_REFUSED (a post-only order that would take "
           "liquidity, a fill-or-kill order that cannot fill whole).")
      .def("amend", &amend, py::arg("ts_ns"), py::arg("order_id"), py::arg("price_ticks"),
           py::arg("remaining"), py::arg("post_only") = false,
           "Amend a resting own order to a price and a size left to fill; return "
           "'kept_place', 'lost_place', 'refused' (post-only, would take liquidity) or "
           "'not_resting'.")
      .def("queue_of", &queue_of, py::arg("order_id"),
           "(order id, ts_ns, public size ahead, public size of its level, at best) of a "
           "resting own order, or None.")
      .def("watch", &watch, py::arg("mask"), py::arg("depth_levels") = 0,
           py::arg("seen") = py::none(),
           "Make replay() also stop where a WATCH_* condition of `mask` changed, from the "
           "book as it stands, or as `seen` (another model) holds it (0: stop watching).")
      .def(
          "check_watch",
          [](BoundVenue& self, std::int64_t ts_ns) { return self.model.check_watch(ts_ns); },
          py::arg("ts_ns"),
          "Check the watch now, as a replay does after a venue event; return the WATCH_* "
          "bits that fired (own places stamped ts_ns).")
      .def_property_readonly("watch_mask",
                             [](const BoundVenue& self) { return self.model.watch_mask(); })
      .def_property_readonly(
          "fired", [](const BoundVenue& self) { return self.model.fired(); },
          "WATCH_* bits that fired where the last replay() stopped.")
      .def("top", &top, "(best bid, its size, best ask, its size) of the public book.")
      .def("take_trades", &take_trades,
           "Trades noted by watched replays since the last call: (ts_ns, side, price, size).")
      .def("take_queue_changes", &take_queue_changes,
           "Own orders whose watched place changed since the last call: (order id, ts_ns, "
           "ahead, level size, at best).")
      .def("place_market", &place_market, py::arg("ts_ns"), py::arg("side"), py::arg("size"))
      .def(
          "cancel",
          [](BoundVenue& self, std::int64_t order_id) { return self.model.cancel(order_id); },
          py::arg("order_id"))
      .def("take_fills", &take_fills,
           "Own fills since the last call: (order id, side, price, size, ts_ns, taker, rule, "
           "crossed_book).")
      .def("best", &best, py::arg("side"), py::arg("include_own") = true)
      .def("depth", &depth, py::arg("levels"), py::arg("include_own") = true)
      .def_property_readonly("crossed", [](const BoundVenue& self) { return self.model.crossed(); })
      .def_property_readonly(
          "phase", [](const BoundVenue& self) { return std::string(1, self.model.phase()); },
          "The trading phase now: 'O' open, 'P' pre-open, 'Q' quoting, 'H' halted, 'C' closed.")
      .def_property_readonly("matching",
                             [](const BoundVenue& self) { return self.model.matching(); })
      .def("own_orders", &own_orders,
           "Resting own orders: (order id, side, price, remaining, public size ahead).")
      .def_property_readonly("own_order_count",
                             [](const BoundVenue& self) { return self.model.own_order_count(); })
      .def_property_readonly("public_order_count",
                             [](const BoundVenue& self) { return self.model.public_order_count(); })
      .def_property_readonly("position",
                             [](const BoundVenue& self) { return self.model.position(); })
      .def_property_readonly("now_ns", [](const BoundVenue& self) { return self.model.now_ns(); })
      .def("counts", &counts)
      .def("book_states", &book_states,
           "Events and ns the public book spent locked or crossed (and of them, while the "
           "venue was not matching), the first crossing, the first and last event times, "
           "gaps of at least GAP_NS (count and the longest three as (start ns, length ns)), "
           "steps back in time, and the trading phases: the phase now, the changes, the "
           "spans kept as (code, start ns, first event), and ns per phase of the spans "
           "ended (the current one runs from phase_since_ns).")
      .def("marks", &marks, "(times, best bid + best ask) at each change of the public sum.")
      .def("check_invariants",
           [](const BoundVenue& self) { return self.model.check_invariants(); });
  // Adds its bindings to this same module object, so one import of _venue provides both sets.
  mbo::bindings::register_levels(m);
}
