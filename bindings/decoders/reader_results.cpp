/*
 * Turns the decoders' C++ results into Python objects and their format errors into the package's
 * exception. A chunk's columns give up their buffers to numpy, while counts and metadata are
 * copied into dicts. Apart from open_file(), the functions here create Python objects, so callers
 * must hold the GIL.
 */
#include "reader_results.h"

namespace mbo::bindings {
namespace {

// A numpy array taking over a column's buffer (freed with it), without a copy.
template <typename T>
py::array hand_over(dec::Column<T>& column, const char* format) {
  // Read before release(), which empties the column.
  const auto rows = static_cast<py::ssize_t>(column.size());
  T* data = column.release();
  // A column without a buffer becomes an array that numpy allocates itself, with no owner to free.
  if (data == nullptr) return py::array(py::dtype(format), {rows}, {});
  // The capsule is the array's base and frees the buffer with the last reference to it. The buffer
  // must therefore come from the malloc family.
  py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array(py::dtype(format), {rows}, {}, data, owner);
}

}  // namespace

py::str lenient_str(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();  // out of memory only
  return py::reinterpret_steal<py::str>(decoded);
}

void raise_format_error(const std::string& path, const dec::FormatError& error) {
  const py::object cls = py::module_::import("mbo_replay.errors").attr("DataFormatError");
  const py::object value = cls(path, lenient_str(error.where()), lenient_str(error.problem()));
  // Sets Python's error indicator, which error_already_set then picks up and carries through C++.
  PyErr_SetObject(cls.ptr(), value.ptr());
  throw py::error_already_set();
}

std::unique_ptr<dec::ByteSource> open_file(const std::string& path) {
  return std::make_unique<dec::FileSource>(path);
}

py::tuple to_columns(dec::EventChunk& chunk) {
  // The format letters must match the columns' element types: q is 64-bit, i 32-bit and B an
  // unsigned byte.
  return py::make_tuple(hand_over(chunk.ts_ns, "q"), hand_over(chunk.action, "B"),
                        hand_over(chunk.side, "B"), hand_over(chunk.price, "q"),
                        hand_over(chunk.size, "i"), hand_over(chunk.order_id, "q"),
                        hand_over(chunk.record_index, "q"));
}

py::dict to_dict(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  py::dict out;
  for (const auto& [name, value] : counts) out[py::str(name)] = value;
  return out;
}

py::dict metadata_dict(const dec::DbnMetadata& m) {
  py::dict out;
  out["version"] = m.version;
  out["dataset"] = py::bytes(m.dataset);
  out["schema"] = m.schema;
  out["start_ns"] = m.start_ns;
  out["end_ns"] = m.end_ns;
  out["ts_out"] = m.ts_out;
  py::list symbols;
  for (const auto& s : m.symbols) symbols.append(py::bytes(s));
  out["symbols"] = symbols;
  py::list mapping;
  for (const auto& [id, symbol] : m.instrument_symbols) {
    mapping.append(py::make_tuple(py::bytes(id), py::bytes(symbol)));
  }
  out["instrument_symbols"] = mapping;
  return out;
}

}  // namespace mbo::bindings
