// The level venue model (venue/levels/level_venue_model.h) and the level feed derived from
// order-level actions (venue/levels/level_feed.h), in the module mbo_replay._venue.
//
// LevelVenueModel mirrors the module's VenueModel: it holds six event columns (level rows)
// and a cursor into them, and answers the same calls, so the replay driver can drive either.
// Bad arguments (an unknown queue model, a parameter out of range, a bad side) raise
// ValueError naming the value and what was expected, before anything changes.

#include "level_venue_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "levels/level_feed.h"
#include "levels/level_venue_model.h"
#include "levels/queue_model_registry.h"
#include "venue_columns.h"

namespace mbo::bindings {
namespace {

using venue::FillModel;
using venue::LevelVenueModel;
using venue::OwnFill;

// The Python dict arrives as an ordered std::map, so parameters are handed on sorted by name,
// whatever order the caller wrote them in. Both resolve() and make() convert through here and so
// give the registry the same input.
venue::QueueParameters parameters_of(const std::map<std::string, double>& given) {
  return {given.begin(), given.end()};
}

// A level model with the level rows it replays.
struct BoundLevelVenue {
  // Members are initialised in the order they are declared below, so resolve() runs before make():
  // an unknown queue model or a bad parameter raises ValueError before a model exists, and Python
  // gets no half-built object. Keep queue_params declared ahead of model to preserve this. The
  // fourth FillModel flag is fixed at false and has no constructor argument.
  BoundLevelVenue(const std::string& queue_model, const std::map<std::string, double>& params,
                  std::size_t feed_depth, bool trade_through, bool crossing, bool taker_depletes,
                  bool record_marks)
      : queue_model_name(queue_model),
        queue_params(resolve(queue_model, params)),
        model(make(queue_model, params), FillModel{trade_through, crossing, taker_depletes, false},
              feed_depth, record_marks) {}

  // Static because it is called both while the object is still being constructed and, from
  // resolve_queue_model, with no object at all. Sharing it means the module function and the
  // queue_params property report the same values for the same input.
  static venue::QueueParameters resolve(const std::string& name,
                                        const std::map<std::string, double>& params) {
    try {
      return venue::resolved_parameters(name, parameters_of(params));
    } catch (const std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
  }
  // Builds the queue model from the caller's own parameters, not from the resolved ones. Ownership
  // of the result passes straight into LevelVenueModel, so this struct keeps no pointer to it.
  static std::unique_ptr<venue::QueueModel> make(const std::string& name,
                                                 const std::map<std::string, double>& params) {
    try {
      return venue::make_queue_model(name, parameters_of(params));
    } catch (const std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
  }

  std::string queue_model_name;
  // Kept for the queue_params property alone. It includes the defaults, so a model made with an
  // empty dict still reports the values it runs with.
  venue::QueueParameters queue_params;
  LevelVenueModel model;
  // The view inside holds raw pointers into numpy buffers, and the arrays stored beside it keep
  // those buffers alive. Replace the two together, as set_events does, or the view could outlive
  // its data.
  HeldColumns columns;
  // Index of the next row to apply. The model's replay moves it forward, set_events puts it back
  // to 0, and single actions given through apply() leave it where it is.
  std::size_t row = 0;
};

// Compares the whole string, so an empty string, a lower-case 'b' or a word such as 'Buy' is
// refused, and side[0] is read only once the string is known to hold one character.
char side_byte(const std::string& side) {
  if (side != "B" && side != "A") {
    throw py::value_error("side must be 'B' or 'A', got '" + side + "'");
  }
  return side[0];
}

// Shared by the Python methods replay and replay_watched. A time limit is first turned into a row
// limit, so the model itself only ever has to stop at a row number, after a fill if asked, or
// where a watch ends the run.
std::size_t replay(BoundLevelVenue& self, std::size_t stop, bool stop_after_fill,
                   std::optional<std::int64_t> until_ns) {
  // Can only bring stop closer or leave it as it was. If the row at the cursor is already later
  // than until_ns, stop becomes the cursor itself and no row is applied.
  if (until_ns) stop = stop_at_time(self.columns.view, self.row, stop, *until_ns);
  try {
    // The cursor is passed as the member itself rather than a copy, so progress made before an
    // early stop or an exception is kept in self.row.
    self.model.replay(self.columns.view, self.row, stop, stop_after_fill);
  } catch (const std::invalid_argument& error) {
    // The cursor is read after the failure, so the message names the row at which the model left
    // it, counted from the start of the columns now held and not from where this call began.
    throw py::value_error("row " + std::to_string(self.row) + ": " + error.what());
  }
  return self.row;
}

// replay() for a watched model, with what the caller reads at each stop in the same call:
// (cursor, fired, ts_ns of the last row applied, best bid, its size, best ask, its size).
py::tuple replay_watched(BoundLevelVenue& self, std::size_t stop, bool stop_after_fill,
                         std::optional<std::int64_t> until_ns) {
  // Must come first: the values gathered below describe the model as it stands after the rows are
  // applied. An exception here leaves the function before any of them is read.
  const std::size_t row = replay(self, stop, stop_after_fill, until_ns);
  // Taken once, so both prices and both sizes in the tuple come from the same state of the book.
  const venue::TopOfBook top = self.model.top();
  return py::make_tuple(row, self.model.fired(), self.model.now_ns(), top.bid, top.bid_size,
                        top.ask, top.ask_size);
}

// Returns the id the model gives the order. That id is what amend, cancel and queue_of take, and
// what fills carry.
std::int64_t place_order(BoundLevelVenue& self, std::int64_t ts_ns, const std::string& side,
                         std::int64_t price, std::int32_t size, const std::string& tif,
                         bool post_only) {
  // Checked outside the try block because time_in_force already throws ValueError itself. A bad
  // tif therefore fails before the side is looked at or the model is called.
  const venue::TimeInForce code = time_in_force(tif);
  try {
    // side_byte runs before the model is entered, so a bad side changes nothing. The
    // py::value_error it throws is not a std::invalid_argument, so it passes the handler below
    // with its message intact.
    return self.model.place_order(ts_ns, side_byte(side), price, size, code, post_only);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// The text returned is a string literal, so the pointer stays valid while pybind11 copies it into
// a Python str. An id that is not resting is reported as a result, 'not_resting', and not as an
// exception.
const char* amend(BoundLevelVenue& self, std::int64_t ts_ns, std::int64_t order_id,
                  std::int64_t price, std::int32_t remaining, bool post_only) {
  try {
    return amend_result_name(self.model.amend(ts_ns, order_id, price, remaining, post_only));
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// Passing None for seen arrives here as a null pointer, which is handed on as null. Otherwise only
// the model inside the other object is passed, since its columns and cursor play no part in a
// watch.
void watch(BoundLevelVenue& self, std::uint32_t mask, std::int64_t depth_levels,
           const BoundLevelVenue* seen) {
  // depth_levels is signed so that a negative number reaches this check and gets a message naming
  // it. Without the check, the cast below would turn -1 into the largest std::size_t.
  if (depth_levels < 0) {
    throw py::value_error("depth_levels must be >= 0, got " + std::to_string(depth_levels));
  }
  try {
    self.model.watch(mask, static_cast<std::size_t>(depth_levels),
                     seen == nullptr ? nullptr : &seen->model);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// Feeds one action straight to the model, bypassing the held columns. Neither the columns nor the
// cursor changes, so a later replay carries on from the same row, with this action already in the
// book.
void apply(BoundLevelVenue& self, std::int64_t ts_ns, const std::string& action,
           const std::string& side, std::int64_t price, std::int32_t size, std::int64_t order_id) {
  // Lengths are counted in UTF-8 bytes, so a single non-ASCII letter, which takes two or more, is
  // refused like an empty string. This also makes action[0] and side[0] below valid reads.
  if (action.size() != 1 || side.size() != 1) {
    throw py::value_error("action and side must be one character each, got '" + action + "' and '" +
                          side + "'");
  }
  try {
    // The characters become the same unsigned byte codes the action and side columns hold: 'L',
    // for example, is passed as 76. Which codes are acceptable is left to the model.
    self.model.apply(venue::VenueEvent{ts_ns, static_cast<std::uint8_t>(action[0]),
                                       static_cast<std::uint8_t>(side[0]), price, size, order_id});
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

using FillTuple = std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t,
                             bool, std::string, bool>;

// Hands over the fills gathered since the previous call, so a caller must keep what it receives.
// The order of the fields in FillTuple is the order Python unpacks, and changing it breaks callers
// without any compile error.
std::vector<FillTuple> take_fills(BoundLevelVenue& self) {
  std::vector<FillTuple> out;
  for (const OwnFill& fill : self.model.take_fills()) {
    out.emplace_back(fill.order_id, std::string(1, fill.side), fill.price, fill.size, fill.ts_ns,
                     fill.taker, std::string(venue::rule_name(fill.rule)), fill.crossed_book);
  }
  return out;
}

// Copies the totals into a new dict, so a dict taken earlier does not change as the replay goes
// on. Reading does not reset them, unlike the take_ methods.
py::dict counts(const BoundLevelVenue& self) {
  const venue::LevelCounts& c = self.model.counts();
  py::dict out;
  out["ignored_sizes"] = c.ignored_sizes;
  out["trade_volume_beyond_level"] = c.trade_volume_beyond_level;
  out["trades_without_level"] = c.trades_without_level;
  out["unseen_level_orders"] = c.unseen_level_orders;
  out["hidden_levels_dropped"] = c.hidden_levels_dropped;
  return out;
}

// A numpy array of a vector's values (copied: derivations are one-off and the vectors go).
template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The flat vector must hold exactly rows * depth values, one record after another, because the
// copy is bounded by the vector and not by the array. With rows = 2 and depth = 3, values[4] lands
// at [1][1], the second level of the second record.
py::array_t<std::int64_t> levels_array(const std::vector<std::int64_t>& values, std::size_t rows,
                                       std::size_t depth) {
  py::array_t<std::int64_t> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(depth)});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

py::dict derive_levels(const py::array& ts_ns, const py::array& action, const py::array& side,
                       const py::array& price, const py::array& size, const py::array& order_id,
                       std::int64_t depth, bool records) {
  // Depth 0 means every level, which a feed of rows can express. Records cannot, as their price,
  // size and count arrays need a fixed width. So depth = 0 passes without records, while with them
  // it fails with 'depth must be from 1 to 255, got 0'.
  if (depth < 0 || depth > 255 || (records && depth == 0)) {
    throw py::value_error("depth must be from " + std::string(records ? "1" : "0") +
                          " to 255, got " + std::to_string(depth));
  }
  // Has to stay in scope until apply_all returns, because it holds the references that keep the
  // six input buffers alive while the GIL is released.
  const HeldColumns held = hold_columns(ts_ns, action, side, price, size, order_id);
  venue::LevelFeed feed(static_cast<std::size_t>(depth), records);
  try {
    // Lets other Python threads run during the long pass, so nothing inside this block may touch a
    // Python object. Leaving the scope, normally or by an exception, takes the GIL back before the
    // handler or the dict building below runs.
    py::gil_scoped_release release;
    feed.apply_all(held.view);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  venue::LevelRows& rows = feed.rows();
  py::dict out;
  // Level rows carry no order ids, yet set_events requires an order_id column of the same length,
  // so a column of zeros is made to fill the sixth place.
  const std::vector<std::int64_t> no_ids(rows.rows(), 0);
  // The first six arrays are in the order set_events takes them. The seventh, source_row, ties
  // each level row to the input row it came from and must be left off when the columns are passed
  // on.
  out["columns"] = py::make_tuple(to_numpy(rows.ts_ns), to_numpy(rows.action), to_numpy(rows.side),
                                  to_numpy(rows.price), to_numpy(rows.size), to_numpy(no_ids),
                                  to_numpy(rows.source_row));
  py::dict tally;
  tally["ignored_sizes"] = feed.counts().ignored_sizes;
  tally["clamped_level_sizes"] = feed.counts().clamped_level_sizes;
  out["counts"] = tally;
  if (records) {
    const venue::LevelRecords& r = feed.records();
    // n and d give the shape of the six two-dimensional arrays below. d is at least 1 here, since
    // the check at the top refuses records with depth 0.
    const auto n = r.rows();
    const auto d = static_cast<std::size_t>(depth);
    py::dict rec;
    rec["ts_ns"] = to_numpy(r.ts_ns);
    rec["action"] = to_numpy(r.action);
    rec["side"] = to_numpy(r.side);
    rec["price"] = to_numpy(r.price);
    rec["size"] = to_numpy(r.size);
    rec["depth"] = to_numpy(r.depth_index);
    rec["source_row"] = to_numpy(r.source_row);
    rec["bid_price"] = levels_array(r.bid_price, n, d);
    rec["bid_size"] = levels_array(r.bid_size, n, d);
    rec["bid_count"] = levels_array(r.bid_count, n, d);
    rec["ask_price"] = levels_array(r.ask_price, n, d);
    rec["ask_size"] = levels_array(r.ask_size, n, d);
    rec["ask_count"] = levels_array(r.ask_count, n, d);
    out["records"] = rec;
  }
  return out;
}

// Builds the list from the registry on each call, so a queue model added there shows up in Python
// without a change here. The names and texts are copied into Python strings.
py::list queue_models() {
  py::list out;
  for (const venue::QueueModelInfo& info : venue::queue_models()) {
    py::list params;
    for (const venue::QueueParameter& p : info.parameters) {
      params.append(py::make_tuple(std::string(p.name), p.default_value, p.above, p.at_most,
                                   std::string(p.meaning)));
    }
    out.append(py::make_tuple(std::string(info.name), std::string(info.summary), params));
  }
  return out;
}

}  // namespace

// Called with the module object to add this part's names to it. The functions registered here
// translate Python arguments, while the methods below work on a BoundLevelVenue, which Python sees
// as LevelVenueModel.
void register_levels(py::module_& m) {
  m.def("queue_models", &queue_models,
        "The named queue models: (name, summary, [(parameter, default, above, at most, "
        "meaning)]).");
  m.def(
      "resolve_queue_model",
      [](const std::string& name, const std::map<std::string, double>& params) {
        return BoundLevelVenue::resolve(name, params);
      },
      py::arg("name"), py::arg("params"),
      "The parameters of a queue model with their defaults filled in, as (name, value) pairs; "
      "ValueError naming the value and its range for an unknown model or a bad parameter.");
  m.def("derive_levels", &derive_levels, py::arg("ts_ns"), py::arg("action"), py::arg("side"),
        py::arg("price_ticks"), py::arg("size"), py::arg("order_id"), py::kw_only(),
        py::arg("depth"), py::arg("records") = false,
        "The price-level feed of depth `depth` (0: every level) a venue would have published "
        "for six order-level event columns: a dict of the level rows' seven columns (the last "
        "the row each came from), counts, and with `records` the DBN MBP records.");
  // pybind11 pairs the types in py::init with the named arguments by position alone. The last four
  // are all bool, so swapping two names would compile and silently exchange their meanings.
  // Callers are spared this, since every argument is keyword-only.
  py::class_<BoundLevelVenue>(m, "LevelVenueModel")
      .def(py::init<const std::string&, const std::map<std::string, double>&, std::size_t, bool,
                    bool, bool, bool>(),
           py::kw_only(), py::arg("queue_model") = "risk-averse",
           py::arg("queue_params") = std::map<std::string, double>{}, py::arg("feed_depth") = 0,
           py::arg("trade_through") = true, py::arg("crossing") = true,
           py::arg("taker_depletes") = true, py::arg("record_marks") = false)
      .def(
          "set_events",
          [](BoundLevelVenue& self, const py::array& ts_ns, const py::array& action,
             const py::array& side, const py::array& price, const py::array& size,
             const py::array& order_id, bool continues) {
            // hold_columns checks all six arrays before anything is assigned, so a bad column
            // raises ValueError and leaves the old columns and cursor in use. The model's book,
            // orders and clock are not touched, which lets a long replay be fed in several sets of
            // columns.
            self.columns = hold_columns(ts_ns, action, side, price, size, order_id);
            // Set after the assignment above because that replaces the whole view, this flag
            // included.
            self.columns.view.last_event_continues = continues;
            self.row = 0;
          },
          py::arg("ts_ns"), py::arg("action"), py::arg("side"), py::arg("price_ticks"),
          py::arg("size"), py::arg("order_id"), py::kw_only(), py::arg("continues") = false,
          "Hold six event columns of level rows and put the cursor at row 0; `continues`: "
          "the next columns carry on their last venue event.")
      .def("replay", &replay, py::arg("stop"), py::arg("stop_after_fill") = false,
           py::arg("until_ns") = std::nullopt,
           "Apply rows from the cursor up to `stop` (and, with `until_ns`, no row stamped "
           "later; the rows must be in time order); return the new cursor.")
      .def("replay_watched", &replay_watched, py::arg("stop"), py::arg("stop_after_fill") = false,
           py::arg("until_ns") = std::nullopt,
           "replay(), returning (cursor, fired, ts_ns of the last row applied, best bid, its "
           "size, best ask, its size).")
      .def("place_order", &place_order, py::arg("ts_ns"), py::arg("side"), py::arg("price_ticks"),
           py::arg("size"), py::arg("tif") = "GTC", py::arg("post_only") = false,
           "As VenueModel.place_order.")
      .def("amend", &amend, py::arg("ts_ns"), py::arg("order_id"), py::arg("price_ticks"),
           py::arg("remaining"), py::arg("post_only") = false, "As VenueModel.amend.")
      .def(
          "queue_of",
          [](const BoundLevelVenue& self, std::int64_t order_id) -> std::optional<PlaceTuple> {
            // An empty result becomes None in Python, so a caller can ask about an order that has
            // since filled or been cancelled without catching an exception.
            const auto place = self.model.queue_of(order_id);
            if (!place) return std::nullopt;
            return place_tuple(*place);
          },
          py::arg("order_id"),
          "(order id, ts_ns, estimated size ahead rounded, public size of its level, at best) "
          "of a resting own order, or None.")
      .def("watch", &watch, py::arg("mask"), py::arg("depth_levels") = 0, py::arg("seen") = nullptr,
           "As VenueModel.watch, `seen` a LevelVenueModel.")
      .def(
          "check_watch",
          [](BoundLevelVenue& self, std::int64_t ts_ns) { return self.model.check_watch(ts_ns); },
          py::arg("ts_ns"), "As VenueModel.check_watch.")
      .def_property_readonly("watch_mask",
                             [](const BoundLevelVenue& self) { return self.model.watch_mask(); })
      .def_property_readonly("fired",
                             [](const BoundLevelVenue& self) { return self.model.fired(); })
      .def(
          "top",
          [](const BoundLevelVenue& self) {
            const venue::TopOfBook t = self.model.top();
            return py::make_tuple(t.bid, t.bid_size, t.ask, t.ask_size);
          },
          "(best bid, its size, best ask, its size) shown.")
      .def(
          "take_trades",
          [](BoundLevelVenue& self) { return trade_tuples(self.model.take_trades()); },
          "Trades noted by watched replays since the last call: (ts_ns, side, price, size).")
      .def(
          "take_queue_changes",
          [](BoundLevelVenue& self) {
            // Converted through place_tuple, as queue_of does, so both methods give tuples of the
            // same layout.
            std::vector<PlaceTuple> out;
            for (const venue::QueuePlace& place : self.model.take_queue_changes()) {
              out.push_back(place_tuple(place));
            }
            return out;
          },
          "Own orders whose watched place changed since the last call: (order id, ts_ns, "
          "ahead, level size, at best).")
      .def_property_readonly("row", [](const BoundLevelVenue& self) { return self.row; })
      .def_property_readonly("rows",
                             [](const BoundLevelVenue& self) { return self.columns.view.rows; })
      .def("apply", &apply, py::arg("ts_ns"), py::arg("action"), py::arg("side"),
           py::arg("price_ticks"), py::arg("size"), py::arg("order_id"),
           "Apply one level action: 'L' level (side, price now hold size), 'V' out of view, "
           "'T' trade (side: the resting side), 'R' clear, 'P' phase (its code the side).")
      .def(
          "place_limit",
          [](BoundLevelVenue& self, std::int64_t ts_ns, const std::string& side, std::int64_t price,
             std::int32_t size, bool immediate) {
            try {
              return self.model.place_limit(ts_ns, side_byte(side), price, size, immediate);
            } catch (const std::invalid_argument& error) {
              throw py::value_error(error.what());
            }
          },
          py::arg("ts_ns"), py::arg("side"), py::arg("price_ticks"), py::arg("size"),
          py::arg("immediate") = false)
      .def(
          "place_market",
          [](BoundLevelVenue& self, std::int64_t ts_ns, const std::string& side,
             std::int32_t size) {
            try {
              self.model.place_market(ts_ns, side_byte(side), size);
            } catch (const std::invalid_argument& error) {
              throw py::value_error(error.what());
            }
          },
          py::arg("ts_ns"), py::arg("side"), py::arg("size"))
      .def(
          "cancel",
          [](BoundLevelVenue& self, std::int64_t order_id) { return self.model.cancel(order_id); },
          py::arg("order_id"))
      .def("take_fills", &take_fills,
           "Own fills since the last call: (order id, side, price, size, ts_ns, taker, rule, "
           "crossed_book).")
      .def(
          "best",
          [](const BoundLevelVenue& self, const std::string& side, bool include_own) {
            return self.model.best(side_byte(side), include_own);
          },
          py::arg("side"), py::arg("include_own") = true)
      .def(
          "depth",
          [](const BoundLevelVenue& self, std::int64_t levels, bool include_own) {
            // Refused before the cast, which would turn a negative count into a huge one.
            if (levels < 0) {
              throw py::value_error("levels must be >= 0, got " + std::to_string(levels));
            }
            auto [bids, asks] = self.model.depth(static_cast<std::size_t>(levels), include_own);
            return py::make_tuple(bids, asks);
          },
          py::arg("levels"), py::arg("include_own") = true)
      .def_property_readonly("crossed",
                             [](const BoundLevelVenue& self) { return self.model.crossed(); })
      .def_property_readonly(
          "phase", [](const BoundLevelVenue& self) { return std::string(1, self.model.phase()); },
          "The trading phase now: 'O' open, 'P' pre-open, 'Q' quoting, 'H' halted, 'C' closed.")
      .def_property_readonly("matching",
                             [](const BoundLevelVenue& self) { return self.model.matching(); })
      .def(
          "own_orders",
          [](const BoundLevelVenue& self) {
            // Gives the size ahead rounded to a whole number. own_ahead returns the unrounded
            // estimate for callers that need the fraction.
            std::vector<
                std::tuple<std::int64_t, std::string, std::int64_t, std::int32_t, std::int64_t>>
                out;
            for (const auto& row : self.model.own_orders()) {
              out.emplace_back(row.order_id, std::string(1, row.side), row.price, row.remaining,
                               row.ahead);
            }
            return out;
          },
          "Resting own orders: (order id, side, price, remaining, estimated size ahead, "
          "rounded).")
      .def(
          "own_ahead", [](const BoundLevelVenue& self) { return self.model.own_ahead(); },
          "Resting own orders' estimated size ahead as it is: (order id, size ahead).")
      .def_property_readonly(
          "own_order_count",
          [](const BoundLevelVenue& self) { return self.model.own_order_count(); })
      .def_property_readonly(
          "public_order_count",
          [](const BoundLevelVenue& self) { return self.model.level_count(); },
          "Levels shown (the feed shows levels, not orders).")
      .def_property_readonly("position",
                             [](const BoundLevelVenue& self) { return self.model.position(); })
      .def_property_readonly("now_ns",
                             [](const BoundLevelVenue& self) { return self.model.now_ns(); })
      .def_property_readonly("queue_model",
                             [](const BoundLevelVenue& self) { return self.queue_model_name; })
      .def_property_readonly("queue_params",
                             [](const BoundLevelVenue& self) { return self.queue_params; })
      .def_property_readonly("feed_depth",
                             [](const BoundLevelVenue& self) { return self.model.feed_depth(); })
      .def("counts", &counts)
      .def(
          "book_states",
          [](const BoundLevelVenue& self) {
            // The tallies of book states and of phases are kept apart in the model and merged into
            // one dict here, by the helper that fixes the key names.
            return book_states_dict(self.model.book_states(), self.model.phases());
          },
          "As VenueModel.book_states.")
      .def(
          "marks",
          [](const BoundLevelVenue& self) {
            // Two parallel arrays: entry i of the first is the time of entry i of the second. The
            // sum of the two best prices is twice the midpoint, which keeps it a whole number: 100
            // and 101 give 201, not 100.5.
            return py::make_tuple(int64_array(self.model.mark_times()),
                                  int64_array(self.model.mark_sums()));
          },
          "(times, best bid + best ask) at each change of the public sum.")
      .def("check_invariants",
           [](const BoundLevelVenue& self) { return self.model.check_invariants(); });
}

}  // namespace mbo::bindings
