// What the decoders module's bindings share: running a reader without the GIL with its errors
// turned into the package's, handing its columns over to numpy, and its counts and DBN
// metadata as Python values.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "dbn_header.h"
#include "event_chunk.h"
#include "format_error.h"

namespace mbo::bindings {

namespace py = pybind11;
namespace dec = mbo::decoders;

/// `text` as a Python str, bytes that are not UTF-8 replaced (a file's bytes can be anything).
py::str lenient_str(const std::string& text);

/// Raises mbo_replay.errors.DataFormatError(path, where, problem).
[[noreturn]] void raise_format_error(const std::string& path, const dec::FormatError& error);

/// Runs `work` without the GIL, turning the decoders' errors into the package's: a
/// FormatError of the reader's input `file()` names `paths[file()]`; a file that cannot be
/// opened, OSError naming it.
template <typename Work>
auto guarded(const std::vector<std::string>& paths, Work&& work) {
  try {
    py::gil_scoped_release released;
    return work();
  } catch (const dec::FormatError& error) {
    const auto file = static_cast<std::size_t>(error.file());
    raise_format_error(file < paths.size() ? paths[file] : paths.front(), error);
  } catch (const std::system_error& error) {
    // The error's text names the file that could not be opened.
    errno = error.code().value();
    const std::string what = error.what();
    std::string failed = paths.front();
    for (const std::string& path : paths) {
      if (!path.empty() && what.find(path) != std::string::npos) failed = path;
    }
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failed.c_str());
    throw py::error_already_set();
  }
}

std::unique_ptr<dec::ByteSource> open_file(const std::string& path);

/// The seven numpy columns of a chunk, taking over its buffers; the chunk is empty after.
py::tuple to_columns(dec::EventChunk& chunk);

py::dict to_dict(const std::vector<std::pair<std::string, std::int64_t>>& counts);

py::dict metadata_dict(const dec::DbnMetadata& metadata);

/// A chunk iterator is read by one thread at a time: the flag `is_reading` of its state is
/// set, with the GIL held, while a chunk is read without it, and a call that finds it set is
/// refused (RuntimeError), leaving the reader as it was.
template <typename Chunks>
class Reading {
 public:
  explicit Reading(Chunks& self) : self_(self) {
    if (self.is_reading) throw std::runtime_error(busy_message());
    self.is_reading = true;
  }
  ~Reading() { self_.is_reading = false; }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  Reading(Reading&&) = delete;
  Reading& operator=(Reading&&) = delete;

  static const char* busy_message() {
    return "this chunk reader is reading a chunk in another thread; iterate it from one thread "
           "at a time";
  }

 private:
  Chunks& self_;
};

/// The reader of `self`, for a look at its state between chunks.
template <typename Chunks>
const auto& idle_reader(const Chunks& self) {
  if (self.is_reading) throw std::runtime_error(Reading<Chunks>::busy_message());
  return *self.reader;
}

}  // namespace mbo::bindings
