// The extension module mbo_replay._decoders: the streaming DBN, ITCH and LOBSTER readers
// (decoders/) for the package's loaders. Whole files come back as seven numpy columns (ts_ns,
// action, side, price_ticks, size, order_id, record_index); the chunk iterators yield the
// same seven columns a chunk at a time. The readers run without the GIL; a chunk iterator is
// read by one thread at a time (a call from another thread while it reads a chunk raises
// RuntimeError and leaves the reader as it was). A FormatError
// becomes mbo_replay.errors.DataFormatError(path, where, problem), the path being that of
// the file at fault (LOBSTER: the message or the orderbook file); a file that cannot be
// opened or read, OSError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "dbn_reader.h"
#include "format_error.h"
#include "itch_reader.h"
#include "level_readers.h"
#include "lobster_reader.h"
#include "reader_results.h"
#include "tick_resolution.h"

namespace py = pybind11;
namespace dec = mbo::decoders;
using mbo::bindings::idle_reader;
using mbo::bindings::metadata_dict;
using mbo::bindings::open_file;
using mbo::bindings::Reading;
using mbo::bindings::to_columns;
using mbo::bindings::to_dict;

namespace {

// The shared guard with a reader's second input (file 1 of its errors), if it has one.
template <typename Work>
auto guarded(const std::string& path, Work&& work, const std::string& second = {}) {
  // The position in this vector is the input number that a FormatError carries: 0 picks `path`, 1
  // picks `second`. Without a second input the slot holds an empty string, which the shared guard
  // skips when it searches an open error's text for the file to name.
  return mbo::bindings::guarded(std::vector<std::string>{path, second}, std::forward<Work>(work));
}

// Both callers build the options before they open the file, so a negative tick raises ValueError
// without any reading. Zero passes, being the default of the Python argument.
dec::DbnOptions dbn_options(std::optional<std::uint32_t> instrument_id, std::int64_t tick_units,
                            bool use_ts_event, bool keeps_priority) {
  if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
  return dec::DbnOptions{instrument_id, tick_units, use_ts_event, keeps_priority};
}

// The count is taken as signed so that a negative number from Python gets this far and is quoted
// in the ValueError. Cast to size_t without the check, -1 would turn into the largest size_t and
// ask for an unbounded chunk.
std::size_t chunk_size(std::int64_t chunk_rows) {
  if (chunk_rows <= 0) {
    throw py::value_error("chunk_rows must be positive, got " + std::to_string(chunk_rows));
  }
  return static_cast<std::size_t>(chunk_rows);
}

// A reader and what it needs to make a second pass over the same file.
struct DbnChunks {
  std::string path;
  // Kept as the caller gave them: the tick that a second pass uses goes into a copy, not in here.
  dec::DbnOptions options;
  std::size_t rows = 0;
  // idle_reader() and next_of() dereference this without a null check, so the constructor binding
  // must set it before the object reaches Python.
  std::unique_ptr<dec::DbnReader> reader;
  bool is_reading = false;  // a chunk is being read (see Reading)

  // Returns a factory: given a tick, it opens the file anew and builds a separate reader with that
  // tick, so the position of `reader` does not change. The lambda holds `this` and must not
  // outlive the struct or be kept while the struct moves.
  [[nodiscard]] auto checker() const {
    return [this](std::int64_t units) {
      dec::DbnOptions checking = options;
      checking.tick_units = units;
      return std::make_unique<dec::DbnReader>(open_file(path), checking);
    };
  }
};

// The state for one stock of an ITCH file. load_itch fills these fields by position, so their
// order is part of what that function relies on.
struct ItchChunks {
  std::string path;
  std::uint16_t locate = 0;
  std::size_t rows = 0;
  std::unique_ptr<dec::ItchReader> reader;
  bool is_reading = false;

  // The second reader gets the same locate as the first, so both passes look at the same stock and
  // differ only in the tick.
  [[nodiscard]] auto checker() const {
    return [this](std::int64_t units) {
      return std::make_unique<dec::ItchReader>(open_file(path), locate, units);
    };
  }
};

// Both bindings build this struct from a positional list, and `epoch_ns` and `rows` have no
// default value, so a new field has to keep those lists in step.
struct LobsterChunks {
  std::string path;
  std::string orderbook;  // empty: none
  std::int64_t epoch_ns;
  std::size_t rows;
  std::unique_ptr<dec::LobsterReader> reader;
  bool is_reading = false;

  // The first open and the second pass both come through here, so their readers share the files
  // and the epoch and can differ only in `units`.
  [[nodiscard]] std::unique_ptr<dec::LobsterReader> open(std::int64_t units) const {
    // Left unset when there is no orderbook, and passed to the reader in that state.
    dec::LobsterReader::OpenInput book;
    if (!orderbook.empty()) book = [this] { return open_file(orderbook); };
    // The reader receives functions that open its inputs, not inputs already open. They capture
    // `this`, so the struct has to stay at one address for as long as the reader may call them.
    return std::make_unique<dec::LobsterReader>([this] { return open_file(path); }, book, units,
                                                epoch_ns);
  }
  [[nodiscard]] auto checker() const {
    return [this](std::int64_t units) { return open(units); };
  }
};

// The path of a reader's second input, which its errors of file 1 name (LOBSTER's orderbook).
template <typename Chunks>
std::string second_input(const Chunks& /*self*/) {
  // The general case is a reader with one input; the empty name is what guarded() passes on as "no
  // second file".
  return {};
}
// For a LobsterChunks argument this plain function is preferred over the equally good template
// above.
std::string second_input(const LobsterChunks& self) { return self.orderbook; }

// The shared __next__ of the chunk iterators. It fills a local chunk without the GIL and makes the
// numpy arrays once the GIL is held again, so no Python object is touched during the read.
template <typename Chunks>
py::object next_of(Chunks& self) {
  dec::EventChunk chunk;
  bool got = false;
  {
    // The flag is set before guarded() releases the GIL and cleared after guarded() has taken it
    // back, so it changes only under the GIL and needs no atomic. The destructor also runs when
    // guarded() throws, so a failed read does not leave the iterator refusing later calls as busy.
    const Reading<Chunks> reading(self);
    got = guarded(
        self.path, [&] { return dec::next_chunk(*self.reader, chunk, self.rows, self.checker()); },
        second_input(self));
  }
  // pybind11 turns this into Python's StopIteration, which ends a for loop.
  if (!got) throw py::stop_iteration();
  return to_columns(chunk);
}

}  // namespace

// The loaders and constructors below keep one order: check the arguments, then open and read
// inside guarded(), then build Python objects. The last step must stay outside guarded(), because
// its work runs without the GIL.
PYBIND11_MODULE(_decoders, m) {
  m.doc() = "Streaming DBN MBO, ITCH 5.0 and LOBSTER readers converting to the venue's actions.";

  // The reader is built in the constructor, so an error raised while building it surfaces when the
  // iterator is created and not at the first next().
  py::class_<DbnChunks>(m, "DbnChunks")
      .def(py::init([](const std::string& path, std::optional<std::uint32_t> instrument_id,
                       std::int64_t tick_units, bool use_ts_event, bool keeps_priority,
                       std::int64_t chunk_rows) {
             auto self = std::make_unique<DbnChunks>();
             self->path = path;
             self->options = dbn_options(instrument_id, tick_units, use_ts_event, keeps_priority);
             // The default of 1 << 20 is 1,048,576 rows. At 38 bytes a row over the seven columns
             // (8+1+1+8+4+8+8), a chunk of that length holds 38 MiB.
             self->rows = chunk_size(chunk_rows);
             self->reader = guarded(path, [&] {
               return std::make_unique<dec::DbnReader>(open_file(path), self->options);
             });
             return self;
           }),
           py::arg("path"), py::kw_only(), py::arg("instrument_id") = py::none(),
           py::arg("tick_units") = 0, py::arg("use_ts_event") = false,
           py::arg("size_increase_keeps_priority") = false, py::arg("chunk_rows") = 1 << 20)
      .def("metadata",
           [](const DbnChunks& self) { return metadata_dict(idle_reader(self).metadata()); })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_of<DbnChunks>)
      .def_property_readonly("tick_units",
                             [](const DbnChunks& s) { return idle_reader(s).tick_units(); })
      .def_property_readonly("instrument_id",
                             [](const DbnChunks& s) { return idle_reader(s).instrument(); })
      .def_property_readonly("session_start_ns",
                             [](const DbnChunks& s) { return idle_reader(s).session_start_ns(); })
      .def_property_readonly("live_orders",
                             [](const DbnChunks& s) { return idle_reader(s).live_orders(); })
      .def("counts", [](const DbnChunks& s) { return to_dict(idle_reader(s).counts()); });

  m.def(
      "load_dbn",
      [](const std::string& path, std::optional<std::uint32_t> instrument_id,
         std::int64_t tick_units, bool use_ts_event, bool keeps_priority) {
        // Filled by position: path, options, rows, reader. The row count has no effect here, since
        // read_all() is not given it.
        DbnChunks self{path, dbn_options(instrument_id, tick_units, use_ts_event, keeps_priority),
                       1 << 20, nullptr};
        // Opening and reading share one guarded call, so errors from either are translated alike.
        // The reader is stored in `self` because the tick, counts and metadata are asked of it
        // after the read.
        auto chunks = guarded(path, [&] {
          self.reader = std::make_unique<dec::DbnReader>(open_file(path), self.options);
          return dec::read_all(*self.reader, self.checker());
        });
        py::dict out;
        out["columns"] = to_columns(chunks);
        out["tick_units"] = self.reader->tick_units();
        out["instrument_id"] = self.reader->instrument();
        out["session_start_ns"] = self.reader->session_start_ns();
        out["counts"] = to_dict(self.reader->counts());
        out["metadata"] = metadata_dict(self.reader->metadata());
        return out;
      },
      py::arg("path"), py::kw_only(), py::arg("instrument_id") = py::none(),
      py::arg("tick_units") = 0, py::arg("use_ts_event") = false,
      py::arg("size_increase_keeps_priority") = false,
      "Every row of one instrument of a DBN MBO file, as a dict of columns, tick, counts and "
      "metadata.");

  m.def(
      "load_itch_stocks",
      [](const std::string& path, std::int64_t tick_units) {
        if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
        auto stocks = guarded(path, [&] {
          // The reader is handed a function that opens the file. It captures `path` by reference,
          // which holds because the call finishes inside this function.
          return dec::ItchReader::read_all_stocks([&path] { return open_file(path); }, tick_units);
        });
        py::dict out;
        // The reference is not const because to_columns() takes the buffers out of each stock's
        // rows; afterwards those rows are empty.
        for (auto& [locate, stock] : stocks) {
          py::dict one;
          one["columns"] = to_columns(stock.rows);
          one["tick_units"] = stock.tick_units;
          one["counts"] = to_dict(stock.counts);
          // The symbol is passed on as raw bytes, without assuming an encoding. The wrap in
          // py::object gives both arms of the conditional a common type.
          one["symbol"] = stock.symbol ? py::object(py::bytes(*stock.symbol)) : py::none();
          out[py::int_(locate)] = one;
        }
        return out;
      },
      py::arg("path"), py::kw_only(), py::arg("tick_units") = 0,
      "Every stock with order messages of an ITCH 5.0 file, in one pass: locate -> the dict "
      "load_itch gives for that stock.");

  m.def(
      "load_lobster",
      [](const std::string& path, const std::optional<std::string>& orderbook,
         std::int64_t tick_units, std::int64_t epoch_ns) {
        if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
        // None and an empty string both end up as "no orderbook". `self` is a local that is not
        // moved after this, so the functions open() creates keep a valid `this` during the read.
        LobsterChunks self{path, orderbook.value_or(""), epoch_ns, 1 << 20, nullptr};
        auto chunks = guarded(
            path,
            [&] {
              self.reader = self.open(tick_units);
              return dec::read_all(*self.reader, self.checker());
            },
            self.orderbook);
        py::dict out;
        out["columns"] = to_columns(chunks);
        out["tick_units"] = self.reader->tick_units();
        out["counts"] = to_dict(self.reader->counts());
        return out;
      },
      py::arg("path"), py::kw_only(), py::arg("orderbook") = py::none(), py::arg("tick_units") = 0,
      py::arg("epoch_ns") = 0,
      "Every row of a LOBSTER message file (corrected by its orderbook file, if given), as a "
      "dict of columns, tick and counts; epoch_ns is added to every time.");

  py::class_<LobsterChunks>(m, "LobsterChunks")
      .def(py::init([](const std::string& path, const std::optional<std::string>& orderbook,
                       std::int64_t tick_units, std::int64_t epoch_ns, std::int64_t chunk_rows) {
             if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
             // The state reaches its final heap address before open() runs. Opening on the
             // temporary instead would leave the reader's functions pointing at a destroyed
             // object. chunk_size() also runs here, so a bad row count is refused before a file is
             // opened.
             auto self = std::make_unique<LobsterChunks>(LobsterChunks{
                 path, orderbook.value_or(""), epoch_ns, chunk_size(chunk_rows), nullptr});
             self->reader = guarded(
                 path, [&] { return self->open(tick_units); }, self->orderbook);
             return self;
           }),
           py::arg("path"), py::kw_only(), py::arg("orderbook") = py::none(),
           py::arg("tick_units") = 0, py::arg("epoch_ns") = 0, py::arg("chunk_rows") = 1 << 20)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_of<LobsterChunks>)
      .def_property_readonly("tick_units",
                             [](const LobsterChunks& s) { return idle_reader(s).tick_units(); })
      .def_property_readonly("live_orders",
                             [](const LobsterChunks& s) { return idle_reader(s).live_orders(); })
      .def("counts", [](const LobsterChunks& s) { return to_dict(idle_reader(s).counts()); });

  m.def(
      "scan_itch",
      [](const std::string& path) {
        // The scan's result is plain C++ data, so it can be produced without the GIL and turned
        // into Python objects below.
        const auto directory =
            guarded(path, [&] { return dec::ItchReader::scan(open_file(path)); });
        py::dict symbols;
        for (const auto& [locate, symbol] : directory.symbols)
          symbols[py::int_(locate)] = py::bytes(symbol);
        // Copying the locates into a vector keeps their iteration order and makes pybind11 return
        // a list.
        return py::make_tuple(symbols,
                              std::vector<std::uint16_t>(directory.order_locates.begin(),
                                                         directory.order_locates.end()),
                              directory.messages);
      },
      py::arg("path"),
      "Check the framing of an ITCH file; return (locate -> symbol bytes, sorted locates with "
      "orders, message count).");

  // `locate` has no default and must be given by name. pybind11 refuses a value outside 0 to 65535
  // with TypeError before the constructor body runs, so no range check is needed here.
  py::class_<ItchChunks>(m, "ItchChunks")
      .def(py::init([](const std::string& path, std::uint16_t locate, std::int64_t tick_units,
                       std::int64_t chunk_rows) {
             if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
             auto self = std::make_unique<ItchChunks>();
             self->path = path;
             self->locate = locate;
             self->rows = chunk_size(chunk_rows);
             self->reader = guarded(path, [&] {
               return std::make_unique<dec::ItchReader>(open_file(path), locate, tick_units);
             });
             return self;
           }),
           py::arg("path"), py::kw_only(), py::arg("locate"), py::arg("tick_units") = 0,
           py::arg("chunk_rows") = 1 << 20)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_of<ItchChunks>)
      .def_property_readonly("tick_units",
                             [](const ItchChunks& s) { return idle_reader(s).tick_units(); })
      .def_property_readonly("symbol",
                             [](const ItchChunks& s) -> py::object {
                               // One busy check covers both uses of the reader: the GIL is held
                               // throughout, and a chunk read needs it to begin.
                               const auto& reader = idle_reader(s);
                               if (!reader.symbol()) return py::none();
                               return py::bytes(*reader.symbol());
                             })
      .def_property_readonly("live_orders",
                             [](const ItchChunks& s) { return idle_reader(s).live_orders(); })
      .def("counts", [](const ItchChunks& s) { return to_dict(idle_reader(s).counts()); });

  m.def(
      "load_itch",
      [](const std::string& path, std::uint16_t locate, std::int64_t tick_units) {
        if (tick_units < 0) throw py::value_error("tick_units must be >= 0");
        // Filled by position: path, locate, rows, reader. As in load_dbn, read_all() does not
        // receive the row count.
        ItchChunks self{path, locate, 1 << 20, nullptr};
        auto chunks = guarded(path, [&] {
          self.reader = std::make_unique<dec::ItchReader>(open_file(path), locate, tick_units);
          return dec::read_all(*self.reader, self.checker());
        });
        py::dict out;
        out["columns"] = to_columns(chunks);
        out["tick_units"] = self.reader->tick_units();
        out["counts"] = to_dict(self.reader->counts());
        // None when the reader found no symbol, the same convention as the iterator's `symbol`
        // property.
        out["symbol"] = self.reader->symbol() ? py::object(py::bytes(*self.reader->symbol()))
                                              : py::object(py::none());
        return out;
      },
      py::arg("path"), py::kw_only(), py::arg("locate"), py::arg("tick_units") = 0,
      "Every row of one stock of an ITCH 5.0 file, as a dict of columns, tick, counts, symbol.");
  // The price-level readers join this same module, so Python imports them from one place with the
  // others.
  mbo::bindings::register_level_readers(m);
}
