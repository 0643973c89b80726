#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>

#include "optim/optimizer.h"

// Functions that older interpreters lack. Referenced weakly, so that such an interpreter can
// still load the library and reach the version check, which refuses it with a clear message
// before any of them is called.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_Vectorcall
#pragma weak PyCMethod_New
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyIndex_Check
#pragma weak PyInterpreterState_GetDict
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_Main
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_delete
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

namespace corvalith {

namespace py = pybind11;

// The classes this module binds: their casters refuse objects whose __init__ never ran.
template <class T>
constexpr bool kBoundClass =
    std::is_same_v<T, Var> || std::is_same_v<T, Matrix> || std::is_same_v<T, NeuralNetwork> ||
    std::is_base_of_v<Layer, T> || std::is_base_of_v<Optimizer, T>;

// `Cls.__new__(Cls)` gives an instance without a native object; pybind11 would hand methods
// raw uninitialised memory. Raises TypeError for such an instance, does nothing otherwise.
void requireInitialised(py::handle src, const py::detail::value_and_holder& v_h);

// One unit per area; module.cpp calls them in the registration order, which decides how
// signatures name the types (a class must be registered before any signature mentions it).
void bindVar(py::module_& m);
void bindMatrix(py::module_& m);
void bindLayers(py::module_& m);
void bindNetwork(py::module_& m);
void bindOptimizers(py::module_& m);
void bindMatmul(py::module_& m);
void bindLosses(py::module_& m);
void bindOperations(py::module_& m);

}  // namespace corvalith

namespace pybind11::detail {

// Every argument of a bound class (self included) is loaded through here, so an instance made
// by __new__ alone is refused before any member can read it.
template <class T>
class type_caster<T, std::enable_if_t<corvalith::kBoundClass<T>>> : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    src_ = src;
    return this->template load_impl<type_caster>(src, convert);
  }
  void load_value(value_and_holder&& v_h) {
    corvalith::requireInitialised(src_, v_h);
    type_caster_base<T>::load_value(std::move(v_h));
  }

 private:
  handle src_;
};

// Layers travel as shared pointers (a network's list, addLayer): the same refusal.
template <>
class type_caster<std::shared_ptr<corvalith::Layer>>
    : public copyable_holder_caster<corvalith::Layer, std::shared_ptr<corvalith::Layer>> {
 public:
  bool load(handle src, bool convert) {
    if (isinstance<corvalith::Layer>(src)) {
      corvalith::requireInitialised(src,
                                    reinterpret_cast<instance*>(src.ptr())->get_value_and_holder());
    }
    return copyable_holder_caster::load(src, convert);
  }
};

}  // namespace pybind11::detail
