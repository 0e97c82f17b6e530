// The level venue model's part of the module mbo_replay._venue (level_venue_binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::bindings {

/// Adds LevelVenueModel, derive_levels, queue_models and resolve_queue_model to `m`.
void register_levels(pybind11::module_& m);

}  // namespace mbo::bindings
