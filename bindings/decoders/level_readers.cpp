// The price-level readers of mbo_replay._decoders: DBN MBP-1 and MBP-10 files
// (decoders/dbn_mbp_reader.h) and the depth and trades CSV (decoders/levels_csv_reader.h),
// whole or as chunk iterators, giving the seven columns of the other readers with the level
// venue model's actions. Errors as for the other readers: DataFormatError naming the file
// at fault (the depth or the trades file), OSError for a file that cannot be read.

#include "level_readers.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbn_mbp_reader.h"
#include "levels_csv_reader.h"
#include "reader_results.h"
#include "tick_resolution.h"

namespace mbo::bindings {
namespace {

// Both iterators call this before they open a file, so a bad row count is reported ahead of any
// problem with the file itself.
std::size_t chunk_size(std::int64_t chunk_rows) {
  if (chunk_rows <= 0) {
    throw py::value_error("chunk_rows must be positive, got " + std::to_string(chunk_rows));
  }
  return static_cast<std::size_t>(chunk_rows);
}

// The CSV's symbol, or None while no row has named one.
py::object symbol_of(const dec::LevelsCsvReader& reader) {
  // The symbol comes back as str with undecodable bytes replaced, unlike the ITCH symbol, which is
  // returned as bytes.
  if (!reader.symbol()) return py::none();
  return lenient_str(*reader.symbol());
}

// `name` goes into the message, so one check serves the tick and the lot and the ValueError still
// tells which argument was wrong.
void check_units(std::int64_t units, const char* name) {
  if (units < 0) throw py::value_error(std::string(name) + " must be >= 0");
}

// The state for one DBN price-level file. `options` keeps the caller's tick and `reader` must be
// set before Python sees the object, since the accessors dereference it unchecked.
struct MbpChunks {
  std::string path;
  dec::DbnMbpOptions options;
  std::size_t rows = 0;
  std::unique_ptr<dec::DbnMbpReader> reader;
  bool is_reading = false;

  // With a single entry, a FormatError with a higher file number also falls back to this path in
  // guarded().
  [[nodiscard]] std::vector<std::string> paths() const { return {path}; }
  // A second reader takes the same instrument, levels and time choice from a copy of the options,
  // with only the tick replaced. The lambda holds `this`, so it is meant for use while the struct
  // stays in place.
  [[nodiscard]] auto checker() const {
    return [this](std::int64_t units) {
      dec::DbnMbpOptions checking = options;
      checking.tick_units = units;
      return std::make_unique<dec::DbnMbpReader>(open_file(path), checking);
    };
  }
  // next_of() calls this without the GIL, so nothing in here may create or touch a Python object.
  bool next(dec::EventChunk& chunk) { return dec::next_chunk(*reader, chunk, rows, checker()); }
};

dec::DbnMbpOptions mbp_options(std::optional<std::uint32_t> instrument_id, std::int64_t tick_units,
                               bool use_ts_event, std::int64_t levels) {
  check_units(tick_units, "tick_units");
  // The test is made on the signed value, before the cast to size_t below. For example, 5 and -1
  // are both refused with the number quoted, while 0 passes and leaves the choice between the two
  // schemas open.
  if (levels != 0 && levels != 1 && levels != 10) {
    throw py::value_error("levels must be 1 (MBP-1), 10 (MBP-10) or 0 (either), got " +
                          std::to_string(levels));
  }
  // Set field by field, so this does not depend on the order in which DbnMbpOptions declares its
  // members.
  dec::DbnMbpOptions options;
  options.instrument_id = instrument_id;
  options.tick_units = tick_units;
  options.use_ts_event = use_ts_event;
  options.levels = static_cast<std::size_t>(levels);
  return options;
}

// The state for a depth file and an optional trades file. The reader's opening functions capture
// the struct's address, so it must not move once open() has been called.
struct CsvChunks {
  std::string depth_path;
  std::string trades_path;  // empty: none
  dec::LevelsCsvOptions options;
  std::size_t rows = 0;
  std::unique_ptr<dec::LevelsCsvReader> reader;
  bool is_reading = false;

  // The order is a contract with guarded(): input 0 is the depth file and input 1 the trades file.
  // The trades entry stays in place even when empty.
  [[nodiscard]] std::vector<std::string> paths() const { return {depth_path, trades_path}; }
  // Used for the first open and for the second pass. The tick is a parameter laid over a copy of
  // the options, so the lot, depth and time column are the same in both passes.
  [[nodiscard]] std::unique_ptr<dec::LevelsCsvReader> open(std::int64_t tick_units) const {
    dec::LevelsCsvOptions given = options;
    given.tick_units = tick_units;
    dec::LevelsCsvReader::OpenInput trades;
    if (!trades_path.empty()) trades = [this] { return open_file(trades_path); };
    return std::make_unique<dec::LevelsCsvReader>([this] { return open_file(depth_path); }, trades,
                                                  given);
  }
  [[nodiscard]] auto checker() const {
    return [this](std::int64_t units) { return open(units); };
  }
  // A chunk with prices in ticks and sizes in lots (both settled by the first chunk).
  bool next(dec::EventChunk& chunk) {
    chunk.clear();
    // A false result can come with rows already in the chunk, so it is kept and weighed at the end
    // instead of returning at once.
    const bool more = reader->convert(chunk, rows);
    // settle_tick() is an argument of to_ticks(), so the tick is settled before any price is
    // converted. It runs after convert(), when the chunk's rows have been read.
    dec::to_ticks(*reader, chunk, dec::settle_tick(*reader, checker()));
    // The lot has to be settled before to_lots() divides the sizes into lots.
    reader->settle_lot();
    reader->to_lots(chunk);
    // If convert() returns false but left 3 rows, the result is true and those rows are handed
    // out; a later call that gives false and 0 rows ends the iteration. While `more` is true, even
    // an empty chunk does not count as the end.
    return more || chunk.rows() != 0;
  }
};

dec::LevelsCsvOptions csv_options(std::int64_t tick_units, std::int64_t lot_units,
                                  std::int64_t depth, const std::string& time_column) {
  check_units(tick_units, "tick_units");
  check_units(lot_units, "lot_units");
  if (depth < 0) throw py::value_error("depth must be >= 0, got " + std::to_string(depth));
  // An empty name is accepted and passed on as it is, being the default of the Python argument.
  // Anything else must match one of the two column names exactly, including case.
  if (!time_column.empty() && time_column != "timestamp" && time_column != "local_timestamp") {
    throw py::value_error("time_column must be 'timestamp' or 'local_timestamp', got '" +
                          time_column + "'");
  }
  // Filled by position, so tick, lot, depth and time column must follow the member order of
  // LevelsCsvOptions; the first two could be swapped without a compile error.
  return dec::LevelsCsvOptions{tick_units, lot_units, static_cast<std::size_t>(depth), time_column};
}

// Works for any state with paths(), next(), `reader` and `is_reading`. How a chunk is read and
// scaled is left to the state's own next().
template <typename Chunks>
py::object next_of(Chunks& self) {
  dec::EventChunk chunk;
  bool got = false;
  {
    // The inner block ends the busy state before the Python result is built. Another thread may
    // then start the next chunk, which does not disturb this one because `chunk` is local to the
    // call.
    const Reading<Chunks> reading(self);
    // paths() builds a temporary vector that lives until guarded() returns, so the error handlers
    // in there can still refer to it.
    got = guarded(self.paths(), [&] { return self.next(chunk); });
  }
  if (!got) throw py::stop_iteration();
  return to_columns(chunk);
}

}  // namespace

void register_level_readers(py::module_& m) {
  py::class_<MbpChunks>(m, "MbpChunks")
      .def(py::init([](const std::string& path, std::optional<std::uint32_t> instrument_id,
                       std::int64_t tick_units, bool use_ts_event, std::int64_t levels,
                       std::int64_t chunk_rows) {
             // The options and the row count are checked before the reader is opened. If any step
             // throws, the unique_ptr frees the unfinished object and Python gets none.
             auto self = std::make_unique<MbpChunks>();
             self->path = path;
             self->options = mbp_options(instrument_id, tick_units, use_ts_event, levels);
             self->rows = chunk_size(chunk_rows);
             self->reader = guarded(self->paths(), [&] {
               return std::make_unique<dec::DbnMbpReader>(open_file(path), self->options);
             });
             return self;
           }),
           py::arg("path"), py::kw_only(), py::arg("instrument_id") = py::none(),
           py::arg("tick_units") = 0, py::arg("use_ts_event") = false, py::arg("levels") = 0,
           py::arg("chunk_rows") = 1 << 20)
      .def("metadata",
           [](const MbpChunks& self) { return metadata_dict(idle_reader(self).metadata()); })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_of<MbpChunks>)
      .def_property_readonly("depth", [](const MbpChunks& s) { return idle_reader(s).depth(); })
      .def_property_readonly("tick_units",
                             [](const MbpChunks& s) { return idle_reader(s).tick_units(); })
      .def_property_readonly("instrument_id",
                             [](const MbpChunks& s) { return idle_reader(s).instrument(); })
      .def_property_readonly("session_start_ns",
                             [](const MbpChunks& s) { return idle_reader(s).session_start_ns(); })
      .def_property_readonly("live_orders",
                             [](const MbpChunks& s) { return idle_reader(s).live_orders(); })
      .def("counts", [](const MbpChunks& s) { return to_dict(idle_reader(s).counts()); });

  m.def(
      "load_mbp",
      [](const std::string& path, std::optional<std::uint32_t> instrument_id,
         std::int64_t tick_units, bool use_ts_event, std::int64_t levels) {
        // `rows` keeps its default of 0, which has no effect because read_all() is not given it.
        MbpChunks self;
        self.path = path;
        self.options = mbp_options(instrument_id, tick_units, use_ts_event, levels);
        // The reader is stored in `self` so that the depth, tick, counts and metadata can be read
        // from it after the guarded block, when the GIL is held again.
        auto chunk = guarded(self.paths(), [&] {
          self.reader = std::make_unique<dec::DbnMbpReader>(open_file(path), self.options);
          return dec::read_all(*self.reader, self.checker());
        });
        py::dict out;
        out["columns"] = to_columns(chunk);
        out["depth"] = self.reader->depth();
        out["tick_units"] = self.reader->tick_units();
        out["instrument_id"] = self.reader->instrument();
        out["session_start_ns"] = self.reader->session_start_ns();
        out["counts"] = to_dict(self.reader->counts());
        out["metadata"] = metadata_dict(self.reader->metadata());
        return out;
      },
      py::arg("path"), py::kw_only(), py::arg("instrument_id") = py::none(),
      py::arg("tick_units") = 0, py::arg("use_ts_event") = false, py::arg("levels") = 0,
      "Every level row of one instrument of a DBN MBP-1 or MBP-10 file, as a dict of "
      "columns, depth, tick, counts and metadata.");

  py::class_<CsvChunks>(m, "LevelsCsvChunks")
      .def(py::init([](const std::string& depth_path, const std::optional<std::string>& trades,
                       std::int64_t tick_units, std::int64_t lot_units, std::int64_t depth,
                       const std::string& time_column, std::int64_t chunk_rows) {
             auto self = std::make_unique<CsvChunks>();
             self->depth_path = depth_path;
             // None and an empty string both mean that there is no trades file.
             self->trades_path = trades.value_or("");
             self->options = csv_options(tick_units, lot_units, depth, time_column);
             self->rows = chunk_size(chunk_rows);
             // The reader's functions capture the heap object's address, which does not change
             // when the unique_ptr is returned to pybind11.
             self->reader = guarded(self->paths(), [&] { return self->open(tick_units); });
             return self;
           }),
           py::arg("depth_path"), py::arg("trades_path") = py::none(), py::kw_only(),
           py::arg("tick_units") = 0, py::arg("lot_units") = 0, py::arg("depth") = 0,
           py::arg("time_column") = "", py::arg("chunk_rows") = 1 << 20)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_of<CsvChunks>)
      .def_property_readonly("tick_units",
                             [](const CsvChunks& s) { return idle_reader(s).tick_units(); })
      .def_property_readonly("lot_units",
                             [](const CsvChunks& s) { return idle_reader(s).lot_units(); })
      .def_property_readonly("live_orders",
                             [](const CsvChunks& s) { return idle_reader(s).live_orders(); })
      .def_property_readonly("symbol", [](const CsvChunks& s) { return symbol_of(idle_reader(s)); })
      .def("counts", [](const CsvChunks& s) { return to_dict(idle_reader(s).counts()); });

  m.def(
      "load_levels_csv",
      [](const std::string& depth_path, const std::optional<std::string>& trades,
         std::int64_t tick_units, std::int64_t lot_units, std::int64_t depth,
         const std::string& time_column) {
        CsvChunks self;
        self.depth_path = depth_path;
        self.trades_path = trades.value_or("");
        self.options = csv_options(tick_units, lot_units, depth, time_column);
        auto chunk = guarded(self.paths(), [&] {
          self.reader = self.open(tick_units);
          dec::EventChunk all;
          // SIZE_MAX lifts the row limit, and the loop repeats until convert() reports no more.
          // `all` is not cleared between calls, unlike in CsvChunks::next(), because it collects
          // the whole result.
          while (self.reader->convert(all, SIZE_MAX)) {
          }
          // Scaling happens once, after the loop. Done inside it, rows from an earlier call would
          // be scaled a second time.
          dec::to_ticks(*self.reader, all, dec::settle_tick(*self.reader, self.checker()));
          self.reader->settle_lot();
          self.reader->to_lots(all);
          return all;
        });
        py::dict out;
        out["columns"] = to_columns(chunk);
        out["tick_units"] = self.reader->tick_units();
        // Read after settle_lot() has run, so it is the lot that the sizes in the columns were
        // converted with.
        out["lot_units"] = self.reader->lot_units();
        out["counts"] = to_dict(self.reader->counts());
        out["symbol"] = symbol_of(*self.reader);
        return out;
      },
      py::arg("depth_path"), py::arg("trades_path") = py::none(), py::kw_only(),
      py::arg("tick_units") = 0, py::arg("lot_units") = 0, py::arg("depth") = 0,
      py::arg("time_column") = "",
      "Every level row of a depth CSV merged with its trades CSV, as a dict of columns, tick, "
      "lot, counts and symbol.");
}

}  // namespace mbo::bindings
