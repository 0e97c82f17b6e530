// Columnar batch replay: whole arrays of market events applied in one call.
//
// The six columns are objects exporting the buffer protocol, one element per event:
//   ts_ns "q" (int64), action "B" (code byte 'A', 'C', 'M', 'T'), side "B",
//   price_ticks "q" (int64), size "i" (int32), order_id "q" (int64).
// Each must be one-dimensional, carry exactly that format text and item size, have a
// stride of one element, and be as long as ts_ns. Columns are read in place, never
// copied; their views are held for the duration of the call and released on every
// path. Elements may sit at any address (a view can start at an odd offset).
//
// All three functions check every column before applying any row, so a bad column
// raises ValueError (pybind11::value_error) with the engine untouched. Row i is
// applied with engine.apply_event_code(ts_ns[i], action[i], side[i], price_ticks[i],
// size[i], order_id[i]); if a row throws (e.g. "unknown MBO action"), the earlier
// rows stay applied, the exception propagates and nothing is returned.
//
// Run with the interpreter lock held for the whole call; no Python object is made
// per row.

#ifndef BINDINGS_BATCH_H_
#define BINDINGS_BATCH_H_

#include <pybind11/pybind11.h>
// Every file that converts std::vector<FillRow> must see the same (list) caster.
#include <pybind11/stl.h>

#include <vector>

#include "matching_engine.h"

namespace mbo::bindings {

/// Applies every row in order; returns the fills of all rows, concatenated in row
/// order.
std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action,
                                        const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks,
                                        const pybind11::buffer& size,
                                        const pybind11::buffer& order_id);

/// Applies every row in order and marks each row after which both best prices exist
/// and are >= 0. Returns (fills as a list, mark times, mark sums): the marks are bytes
/// of native-endian int64 values, one per marked row, holding the row's ts_ns and best
/// bid + best ask (wrapping modulo 2^64).
/// Throws std::runtime_error("Could not allocate bytes object!") if a mark array
/// cannot be made; the rows stay applied.
pybind11::tuple apply_events_batch_with_marks(
    MatchingEngineCpp& engine, const pybind11::buffer& ts_ns, const pybind11::buffer& action,
    const pybind11::buffer& side, const pybind11::buffer& price_ticks, const pybind11::buffer& size,
    const pybind11::buffer& order_id);

/// Applies rows in order up to and including the first one that fills an own order.
/// Returns (number of rows applied, that row's fills as a list), or (row count, [])
/// when no row fills anything. The caller resumes with the rows after that count.
pybind11::tuple apply_events_until_fill(MatchingEngineCpp& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action,
                                        const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks,
                                        const pybind11::buffer& size,
                                        const pybind11::buffer& order_id);

}  // namespace mbo::bindings

#endif  // BINDINGS_BATCH_H_
