// The price-level readers' part of the module mbo_replay._decoders (level_readers.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::bindings {

/// Adds MbpChunks, load_mbp, LevelsCsvChunks and load_levels_csv to `m`.
void register_level_readers(pybind11::module_& m);

}  // namespace mbo::bindings
