#include "batch.h"

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace mbo::bindings {
namespace {

// Shape, strides and format text, read-only access: the flags value 28.
constexpr int kColumnViewFlags = PyBUF_STRIDES | PyBUF_FORMAT;
static_assert(kColumnViewFlags == 28);

// Passed as the expected row count when the column's length sets the count.
constexpr std::int64_t kAnyRowCount = -1;

constexpr const char* kUnequalLengthsMessage = "batch columns must have equal length";

struct ReleaseView {
  void operator()(Py_buffer* view) const {
    PyBuffer_Release(view);
    delete view;
  }
};

// A held buffer view. The Py_buffer lives on the heap because exporters may point its
// fields into the struct itself (bytes sets shape to &view->len), so it must not move.
using HeldView = std::unique_ptr<Py_buffer, ReleaseView>;

HeldView request_view(const py::buffer& column) {
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(column.ptr(), view.get(), kColumnViewFlags) != 0) {
    throw py::error_already_set();
  }
  return HeldView(view.release());
}

// One validated column: its held view and its elements, read with a fixed-size memcpy
// so that a column starting at an address unaligned for T is read without undefined
// behaviour (the copy compiles to a plain load).
template <typename T>
class Column {
 public:
  Column(HeldView view, std::int64_t length)
      : view_(std::move(view)),
        data_(static_cast<const unsigned char*>(view_->buf)),
        length_(length) {}

  [[nodiscard]] std::int64_t length() const { return length_; }

  // The elements as a typed array, or nullptr when the column is not aligned for T
  // (only then may the engine read it through a T pointer).
  [[nodiscard]] const T* aligned_data() const {
    return reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0
               ? reinterpret_cast<const T*>(data_)
               : nullptr;
  }

  // REQUIRES: 0 <= row < length()
  T operator[](std::int64_t row) const {
    T value;
    std::memcpy(&value, data_ + static_cast<std::size_t>(row) * sizeof(T), sizeof(T));
    return value;
  }

 private:
  HeldView view_;
  const unsigned char* data_;
  std::int64_t length_;
};

// Requests the view of one column and checks it in the order: dimensions, item size
// and format text, stride, and (unless `expected_rows` is negative) length. Throws
// py::value_error naming the column on the first failed check; the view is then
// released. A refused view raises the exporter's Python exception unchanged.
template <typename T>
Column<T> checked_buffer(const py::buffer& column, const char* format, const char* name,
                         std::int64_t expected_rows) {
  HeldView view = request_view(column);
  if (view->ndim != 1) {
    throw py::value_error(std::string(name) + " must be one-dimensional");
  }
  // A missing format means unsigned bytes, missing strides a contiguous array, and a
  // missing shape a length of len / itemsize (the buffer protocol's defaults).
  const char* view_format = view->format != nullptr ? view->format : "B";
  if (view->itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
      std::strcmp(view_format, format) != 0) {
    throw py::value_error(std::string(name) + " has the wrong dtype");
  }
  const Py_ssize_t stride = view->strides != nullptr ? view->strides[0] : view->itemsize;
  if (stride != static_cast<Py_ssize_t>(sizeof(T))) {
    throw py::value_error(std::string(name) + " must be contiguous");
  }
  const std::int64_t length = view->shape != nullptr ? view->shape[0] : view->len / view->itemsize;
  if (expected_rows >= 0 && length != expected_rows) {
    throw py::value_error(kUnequalLengthsMessage);
  }
  return Column<T>(std::move(view), length);
}

// The six checked columns of one batch call; releases their views when destroyed.
struct BatchColumns {
  std::int64_t row_count;
  Column<std::int64_t> ts_ns;
  Column<char> action;
  Column<char> side;
  Column<std::int64_t> price_ticks;
  Column<std::int32_t> size;
  Column<std::int64_t> order_id;

  // The columns as one engine batch, which the engine replays with look-ahead
  // prefetching; nullopt when a column is misaligned and must be read row by row.
  [[nodiscard]] std::optional<EventBatch> aligned_batch() const {
    EventBatch batch{static_cast<std::size_t>(row_count),
                     ts_ns.aligned_data(),
                     action.aligned_data(),
                     side.aligned_data(),
                     price_ticks.aligned_data(),
                     size.aligned_data(),
                     order_id.aligned_data()};
    if (batch.ts_ns == nullptr || batch.price_ticks == nullptr || batch.size == nullptr ||
        batch.order_id == nullptr) {
      return std::nullopt;
    }
    return batch;
  }
};

// Checks the columns one after another (a view is requested only once every earlier
// column has passed); the views taken before a failure are released by unwinding.
BatchColumns read_batch_buffers(const py::buffer& ts_ns, const py::buffer& action,
                                const py::buffer& side, const py::buffer& price_ticks,
                                const py::buffer& size, const py::buffer& order_id) {
  Column<std::int64_t> ts_column = checked_buffer<std::int64_t>(ts_ns, "q", "ts_ns", kAnyRowCount);
  const std::int64_t rows = ts_column.length();
  Column<char> action_column = checked_buffer<char>(action, "B", "action", rows);
  Column<char> side_column = checked_buffer<char>(side, "B", "side", rows);
  Column<std::int64_t> price_column =
      checked_buffer<std::int64_t>(price_ticks, "q", "price_ticks", rows);
  Column<std::int32_t> size_column = checked_buffer<std::int32_t>(size, "i", "size", rows);
  Column<std::int64_t> id_column = checked_buffer<std::int64_t>(order_id, "q", "order_id", rows);
  return BatchColumns{rows,
                      std::move(ts_column),
                      std::move(action_column),
                      std::move(side_column),
                      std::move(price_column),
                      std::move(size_column),
                      std::move(id_column)};
}

std::vector<FillRow> apply_row(MatchingEngineCpp& engine, const BatchColumns& columns,
                               std::int64_t row) {
  return engine.apply_event_code(columns.ts_ns[row], columns.action[row], columns.side[row],
                                 columns.price_ticks[row], columns.size[row],
                                 columns.order_id[row]);
}

void append_fills(std::vector<FillRow>& fills, const std::vector<FillRow>& row_fills) {
  fills.insert(fills.end(), row_fills.begin(), row_fills.end());
}

// The values back to back as native-endian int64, 8 bytes each.
py::bytes packed_int64(const std::vector<std::int64_t>& values) {
  return py::bytes(reinterpret_cast<const char*>(values.data()),
                   values.size() * sizeof(std::int64_t));
}

}  // namespace

std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
  const BatchColumns columns = read_batch_buffers(ts_ns, action, side, price_ticks, size, order_id);
  std::vector<FillRow> fills;
  if (const std::optional<EventBatch> batch = columns.aligned_batch()) {
    engine.apply_event_batch(*batch, fills);
    return fills;
  }
  for (std::int64_t row = 0; row < columns.row_count; ++row) {
    append_fills(fills, apply_row(engine, columns, row));
  }
  return fills;
}

py::tuple apply_events_batch_with_marks(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
  const BatchColumns columns = read_batch_buffers(ts_ns, action, side, price_ticks, size, order_id);
  std::vector<FillRow> fills;
  MarkRecorder marks;
  if (const std::optional<EventBatch> batch = columns.aligned_batch()) {
    engine.apply_event_batch(*batch, fills, marks);
  } else {
    for (std::int64_t row = 0; row < columns.row_count; ++row) {
      append_fills(fills, apply_row(engine, columns, row));
      const auto [best_bid, best_ask] = engine.book_top();
      if (best_bid >= 0 && best_ask >= 0) {
        marks.times.push_back(columns.ts_ns[row]);
        // Both are non-negative but may be large; the sum wraps rather than overflows.
        marks.sums.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(best_bid) +
                                                       static_cast<std::uint64_t>(best_ask)));
      }
    }
  }
  py::bytes times = packed_int64(marks.times);
  py::bytes sums = packed_int64(marks.sums);
  py::object fill_list = py::cast(std::move(fills));
  return py::make_tuple(std::move(fill_list), std::move(times), std::move(sums));
}

py::tuple apply_events_until_fill(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                  const py::buffer& action, const py::buffer& side,
                                  const py::buffer& price_ticks, const py::buffer& size,
                                  const py::buffer& order_id) {
  const BatchColumns columns = read_batch_buffers(ts_ns, action, side, price_ticks, size, order_id);
  if (const std::optional<EventBatch> batch = columns.aligned_batch()) {
    std::vector<FillRow> fills;
    const std::size_t applied = engine.apply_event_batch(*batch, fills, /*stop_after_fill=*/true);
    return py::make_tuple(static_cast<std::int64_t>(applied), std::move(fills));
  }
  for (std::int64_t row = 0; row < columns.row_count; ++row) {
    std::vector<FillRow> fills = apply_row(engine, columns, row);
    if (!fills.empty()) {
      return py::make_tuple(row + 1, std::move(fills));
    }
  }
  return py::make_tuple(columns.row_count, std::vector<FillRow>{});
}

}  // namespace mbo::bindings
