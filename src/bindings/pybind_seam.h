#pragma once

// Every use of pybind11's private internals (pybind11::detail, and the macros behind
// PYBIND11_MODULE) is written here and nowhere else; the binding units use the names below.
// Each is sound for pybind11 3.1.0, which CMakeLists.txt requires: a newer pybind11 means
// reading this file again.
//
// What reaches inside, and why:
// - the module entry of _corvalith (CORVALITH_MODULE_ENTRY): PYBIND11_MODULE's own entry,
//   with a create step that refuses a sub-interpreter before pybind11 sets up any state;
// - the casters of the bound classes: they refuse an instance whose __init__ never ran
//   (requireInitialised, with the instance's value-and-holder record);
// - the cycle collector's view of an optimizer's kept-alive network (visitPatients);
// - the fast paths of fast_var.cpp (the Instance helpers): Var results made without pybind11's
//   per-object bookkeeping, the element access M[i, j] and the Var operator slots. They rely on
//   the simple layout of an instance (simple_layout, simple_value_holder[0] the value pointer and
//   [1..] the holder space, owned, simple_holder_constructed, simple_instance_registered,
//   weakrefs, has_patients) and on the registry of instances;
// - the dispatcher of every bound function (capQuotedArguments): pybind11's "incompatible
//   function arguments" TypeError quotes each argument's repr in full, so each function's method
//   record is pointed at a wrapper that cuts those quotes short after the dispatcher has run.
//
// CMake's CORVALITH_FAST_PATHS=OFF builds without the fast paths: results then go through the
// plain caster and the classes keep pybind11's own slots and teardown. The whole test suite
// passes both ways (make plaintest), so the fast paths stay an optimisation.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "autodiff/var.h"
#include "matrix/matrix.h"
#include "nn/layer.h"
#include "nn/neural_network.h"
#include "optim/optimizer.h"

#ifndef CORVALITH_FAST_PATHS
#define CORVALITH_FAST_PATHS 1
#endif

namespace corvalith {

namespace py = pybind11;

namespace seam {

namespace pyd = pybind11::detail;

// --- The module entry -------------------------------------------------------------------------

// The module object, as PYBIND11_MODULE's create step makes it.
inline PyObject* createModule(PyObject* module_spec, PyModuleDef* def) {
  return pyd::cached_create_module(module_spec, def);
}

// PYBIND11_MODULE's slots for `exec`, with its create step replaced by `create`.
using ModuleSlots = pyd::slots_array;
inline ModuleSlots moduleSlots(int (*exec)(PyObject*),
                               PyObject* (*create)(PyObject*, PyModuleDef*)) {
  pyd::ensure_internals();
  ModuleSlots s = pyd::init_slots(exec);
  s[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
  return s;
}

// --- The cycle collector ------------------------------------------------------------------------

// Visits the objects that `self` keeps alive through pybind11's keep-alive list (its patients).
inline int visitPatients(PyObject* self, visitproc visit, void* arg) {
  if (reinterpret_cast<pyd::instance*>(self)->has_patients) {
    const auto& patients = pyd::get_internals().patients;
    const auto found = patients.find(self);
    if (found != patients.end()) {
      for (PyObject* patient : found->second) Py_VISIT(patient);
    }
  }
  return 0;
}

// --- Instances of the simple layout (fast_var.cpp) ------------------------------------------

using Instance = pyd::instance;
using TypeInfo = pyd::type_info;
using ValueAndHolder = pyd::value_and_holder;

inline Instance* asInstance(PyObject* o) { return reinterpret_cast<Instance*>(o); }

// Pointers' worth of holder space in an instance of the simple layout.
constexpr std::size_t holderPointers() { return pyd::instance_simple_holder_in_ptrs(); }

inline const TypeInfo* typeInfoOf(const std::type_info& t) { return pyd::get_type_info(t); }

// Sets the Python error for the C++ exception being handled, as a bound call would.
inline void translateCurrentException() { pyd::try_translate_exceptions(); }

// The Python object registered for `value` of that type, or nullptr.
inline PyObject* registeredInstance(void* value, const TypeInfo* type) {
  return pyd::find_registered_python_instance(value, type).ptr();
}

inline void registerInstance(Instance* inst, void* value, const TypeInfo* type) {
  pyd::register_instance(inst, value, type);
}

// Whether the class of `obj` was written in Python: it derives from a bound class without being
// one.
inline bool madeInPython(PyObject* obj) {
  const TypeInfo* type = pyd::get_type_info(Py_TYPE(obj));
  return type != nullptr && type->type != Py_TYPE(obj);
}

// --- Quoted arguments in the overload errors ---------------------------------------------------

// The most of an argument's repr that an "incompatible function arguments" message quotes: a
// 784 x 128 Matrix's repr is 900 KB, and a message should stay a few lines.
constexpr Py_ssize_t kQuotedReprLimit = 240;

// The repr pybind11 quotes, cut to kQuotedReprLimit characters with a marker saying how long it
// was; `cut` is set when it was cut.
inline std::string quotedRepr(PyObject* arg, bool& cut) {
  PyObject* repr = PyObject_Repr(arg);
  if (!repr) {
    PyErr_Clear();
    return "<repr raised Error>";
  }
  const Py_ssize_t length = PyUnicode_GetLength(repr);
  PyObject* shown = repr;
  if (length > kQuotedReprLimit) {
    shown = PyUnicode_Substring(repr, 0, kQuotedReprLimit);
    Py_DECREF(repr);
    if (!shown) {
      PyErr_Clear();
      return "<repr raised Error>";
    }
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(shown, &size);
  std::string out =
      text ? std::string(text, static_cast<std::size_t>(size)) : "<repr raised Error>";
  if (!text) PyErr_Clear();
  Py_DECREF(shown);
  if (length > kQuotedReprLimit) {
    cut = true;
    out += "... [repr cut, " + std::to_string(length) + " characters in all]";
  }
  return out;
}

// Rewrites the TypeError the dispatcher of `rec` just set for arguments no overload takes, when
// it quotes a repr longer than the limit: the same text, with each quoted repr cut short. Any
// other error is left as it is.
inline void capQuotedArguments(const pyd::function_record* rec, PyObject* const* args,
                               std::size_t nargs, PyObject* kwnames) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  py::error_already_set error;  // holds the exception until restore() sets it again
  PyObject* exc = error.value().ptr();
  PyObject* message = PyObject_Str(exc);
  Py_ssize_t size = 0;
  const char* text = message ? PyUnicode_AsUTF8AndSize(message, &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    Py_XDECREF(message);
    error.restore();
    return;
  }
  const std::string original(text, static_cast<std::size_t>(size));
  Py_DECREF(message);
  static const std::string kInvoked = "\nInvoked with: ";
  static const std::string kNote = "\n\nDid you forget to `#include <pybind11/stl.h>`?";
  const std::size_t invoked = original.find(kInvoked);
  const bool ours = original.rfind(std::string(rec->name) + "(): incompatible ", 0) == 0;
  if (!ours || invoked == std::string::npos ||
      original.size() - invoked < static_cast<std::size_t>(kQuotedReprLimit)) {
    error.restore();
    return;
  }
  // The quotes as pybind11 writes them (self left out of a constructor's), each one cut.
  std::string message_text = original.substr(0, invoked + kInvoked.size());
  bool cut = false;
  const char* separator = "";
  for (std::size_t i = rec->is_constructor ? 1 : 0; i < nargs; ++i) {
    message_text += separator + quotedRepr(args[i], cut);
    separator = ", ";
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    message_text += *separator ? "; kwargs: " : "kwargs: ";
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
      if (!name) PyErr_Clear();
      message_text += std::string(k ? ", " : "") + (name ? name : "?") + "=" +
                      quotedRepr(args[nargs + static_cast<std::size_t>(k)], cut);
    }
  }
  const std::size_t note = original.rfind(kNote);
  if (note != std::string::npos && note > invoked) message_text += original.substr(note);
  if (cut) {
    PyObject* shorter = PyUnicode_DecodeUTF8(
        message_text.data(), static_cast<Py_ssize_t>(message_text.size()), "replace");
    PyObject* new_args = shorter ? PyTuple_Pack(1, shorter) : nullptr;
    if (!new_args || PyObject_SetAttrString(exc, "args", new_args) != 0) PyErr_Clear();
    Py_XDECREF(new_args);
    Py_XDECREF(shorter);
  }
  error.restore();
}

// pybind11's dispatcher (a protected member), and the wrapper that bound functions call instead.
struct Dispatch : py::cpp_function {
  using py::cpp_function::dispatcher;
};

inline PyObject* dispatchCapped(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* result = Dispatch::dispatcher(self, args, static_cast<std::size_t>(nargs), kwnames);
  if (!result) {
    capQuotedArguments(pyd::function_record_ptr_from_PyObject(self), args,
                       static_cast<std::size_t>(nargs), kwnames);
  }
  return result;
}

// Points every function bound in `scope` (a module or class: its functions, methods, static
// methods, properties, classes and submodules) at dispatchCapped, once the scope is complete.
// Only what the module `owner` binds is visited: a module also names the classes it imports.
inline void capQuotedArgumentsIn(PyObject* scope, const std::string& owner,
                                 std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(scope).second) return;
  PyObject* dict = PyType_Check(scope) ? reinterpret_cast<PyTypeObject*>(scope)->tp_dict
                                       : PyModule_GetDict(scope);
  if (!dict) throw py::error_already_set();
  const auto owned = [&owner](PyObject* obj, const char* attribute) {
    const py::object name = py::getattr(obj, attribute, py::none());
    if (!py::isinstance<py::str>(name)) return false;
    const auto text = name.cast<std::string>();
    return text == owner || text.rfind(owner + ".", 0) == 0;
  };
  const auto capFunction = [](PyObject* f) {
    if (!f || !PyCFunction_Check(f)) return;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (!self || !pyd::is_function_record_PyObject(self)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (def->ml_meth ==
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Dispatch::dispatcher))) {
      def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatchCapped));
    }
  };
  const auto unwrap = [](PyObject* f) {
    return f && PyInstanceMethod_Check(f) ? PyInstanceMethod_GET_FUNCTION(f) : f;
  };
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (PyType_Check(value)) {
      if (owned(value, "__module__")) capQuotedArgumentsIn(value, owner, seen);
    } else if (PyModule_Check(value)) {
      if (owned(value, "__name__")) capQuotedArgumentsIn(value, owner, seen);
    } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        capFunction(unwrap(py::getattr(value, accessor, py::none()).ptr()));
      }
    } else if (PyObject_TypeCheck(value, &PyStaticMethod_Type)) {
      capFunction(py::getattr(value, "__func__").ptr());
    } else {
      capFunction(unwrap(value));
    }
  }
}

inline void capQuotedArguments(py::module_& m) {
  std::unordered_set<PyObject*> seen;
  capQuotedArgumentsIn(m.ptr(), py::str(m.attr("__name__")).cast<std::string>(), seen);
}

}  // namespace seam

// The classes this module binds: their casters refuse objects whose __init__ never ran.
template <class T>
constexpr bool kBoundClass =
    std::is_same_v<T, Var> || std::is_same_v<T, Matrix> || std::is_same_v<T, NeuralNetwork> ||
    std::is_base_of_v<Layer, T> || std::is_base_of_v<Optimizer, T>;

// `Cls.__new__(Cls)` gives an instance without a native object; pybind11 would hand methods
// raw uninitialised memory. Raises TypeError for such an instance, does nothing otherwise.
void requireInitialised(py::handle src, const seam::ValueAndHolder& v_h);

// A Var returned by value that reaches Python through wrapNewVar: the same object a plain
// `Var` result gives, made without pybind11's per-object bookkeeping (with the fast paths;
// without them it is a plain `Var` result). Signatures show `Var`.
struct NewVar {
  Var var;
};

#if CORVALITH_FAST_PATHS
// A new Python Var owning `v`; nullptr with MemoryError set if no memory is left (fast_var.cpp).
PyObject* wrapNewVar(Var&& v);
#endif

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

// Layers travel as shared pointers (a network's list, addLayer): the same refusal. A layer
// whose class was written in Python travels with its Python object: the share handed to the
// native side keeps that object alive, so that its methods and attributes stay with the layer
// (a network holding a layer made inline, as in NeuralNetwork([Scaled(2, 3)]), runs Scaled's
// forward and hands Scaled back).
template <>
class type_caster<std::shared_ptr<corvalith::Layer>>
    : public copyable_holder_caster<corvalith::Layer, std::shared_ptr<corvalith::Layer>> {
 public:
  bool load(handle src, bool convert) {
    if (isinstance<corvalith::Layer>(src)) {
      corvalith::requireInitialised(src,
                                    reinterpret_cast<instance*>(src.ptr())->get_value_and_holder());
    }
    if (!copyable_holder_caster::load(src, convert)) return false;
    if (shared_ptr_storage && corvalith::seam::madeInPython(src.ptr())) {
      std::shared_ptr<corvalith::Layer> held = shared_ptr_storage;
      PyObject* self = src.inc_ref().ptr();
      shared_ptr_storage =
          std::shared_ptr<corvalith::Layer>(held.get(), [held, self](corvalith::Layer*) mutable {
            const gil_scoped_acquire gil;
            Py_DECREF(self);
            held.reset();
          });
    }
    return true;
  }
};

template <>
class type_caster<corvalith::NewVar> {
 public:
  static constexpr auto name = const_name<corvalith::Var>();
  static handle cast(corvalith::NewVar&& v, return_value_policy policy, handle parent) {
#if CORVALITH_FAST_PATHS
    (void)policy;
    (void)parent;
    PyObject* obj = corvalith::wrapNewVar(std::move(v.var));
    if (!obj) throw error_already_set();
    return obj;
#else
    (void)policy;
    return type_caster<corvalith::Var>::cast(std::move(v.var), return_value_policy::move, parent);
#endif
  }
};

}  // namespace pybind11::detail

// The entry PYBIND11_MODULE would write for `name`, with `create` as the module's create step
// and `check` run right after the version check (returns true to refuse, with an error set).
#define CORVALITH_MODULE_ENTRY(name, create, check)                                    \
  static int pybind11_exec_##name(PyObject*);                                          \
  PYBIND11_PLUGIN_IMPL(name) {                                                         \
    PYBIND11_CHECK_PYTHON_VERSION                                                      \
    if (check()) return nullptr;                                                       \
    try {                                                                              \
      static ::corvalith::seam::ModuleSlots slots =                                    \
          ::corvalith::seam::moduleSlots(&pybind11_exec_##name, &create);              \
      static PyModuleDef def{PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr, \
                             slots.data(),          nullptr, nullptr, nullptr};        \
      return PyModuleDef_Init(&def);                                                   \
    }                                                                                  \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                     \
    return nullptr;                                                                    \
  }                                                                                    \
  PYBIND11_MODULE_EXEC(name, m)
