// Refusal of instances whose C++ object was never constructed.
//
// `T.__new__(T)` makes a Python instance of a bound type without running `__init__`,
// so it holds no C++ object. When such an instance is passed as `self`, pybind11
// allocates raw, unconstructed storage for it (through the type's `operator_new`
// hook) and runs the method on that storage. Replacing the hook with one that throws
// makes every method and property call on such an instance fail with TypeError,
// before any storage is allocated or read. The hook is reached only for instances
// without a value: `__init__` stores the value it constructs, and results returned to
// Python are always constructed, so ordinary calls and signatures are unaffected.

#ifndef BINDINGS_UNINITIALISED_GUARD_H_
#define BINDINGS_UNINITIALISED_GUARD_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>

namespace mbo::bindings {

namespace detail {

template <typename T>
void* refuse_unconstructed_instance(std::size_t /*size*/) {
  namespace py = pybind11;
  const py::handle type = py::detail::get_type_handle(typeid(T), /*throw_if_missing=*/true);
  const std::string name = py::str(type.attr("__module__")).cast<std::string>() + "." +
                           py::str(type.attr("__qualname__")).cast<std::string>();
  throw py::type_error(name + " instance was created without __init__() and holds no value");
}

}  // namespace detail

/// Makes method and property calls on instances of the bound type `T` that were
/// created without `__init__` raise TypeError instead of running on unconstructed
/// storage.
/// REQUIRES: `T` has been bound with pybind11::class_ in this module.
template <typename T>
void refuse_unconstructed_instances() {
  pybind11::detail::type_info* info =
      pybind11::detail::get_type_info(typeid(T), /*throw_if_missing=*/true);
  info->operator_new = &detail::refuse_unconstructed_instance<T>;
}

}  // namespace mbo::bindings

#endif  // BINDINGS_UNINITIALISED_GUARD_H_
