// Direct paths for the calls that scalar code written in Python makes millions of times: the
// Var operators, Var results, and the element access M[i, j].
//
// Assumptions: the interpreter lock is held (every slot runs from the interpreter), Var and
// Matrix instances of exactly those types have pybind11's simple layout (one value pointer, then
// the holder), and the class dictionaries still hold the members registered at import: CPython
// resets a number or mapping slot to its generic form as soon as the matching dunder is assigned
// or deleted on the class, so these slots are never called once the class is patched.
//
// Why each path gives what the registered method gives:
// - An operator slot runs only when an operand is exactly a Var: a Python subclass of Var gets
//   CPython's generic slot, which calls the dunders by name, overrides included. For a Var on
//   the left the slot does what the generic one did, call Var's `__add__`; for a Var on the
//   right, Var's `__radd__`. With a subclass instance on the right, CPython first runs the
//   subclass's generic slot, which asks the subclass's `__radd__` (Var's own declines a Var
//   operand, with no effect), and then this one.
// - The direct path takes only operands whose conversion is certain: a Var of exactly this
//   type, a float (subclasses too: pybind11 reads their stored double without calling
//   `__float__`), an int or bool that fits a double. It runs the same functions as the
//   registered overloads (the AddOp... structs), so results are bit for bit the same. Every other
//   operand goes to the registered method itself, which picks the overload or returns
//   NotImplemented.
// - A new result is an owned pybind11 instance whose value pointer points at a Var kept inside
//   the object, in the holder space that a unique_ptr holder would take (so no allocation and no
//   holder), and it is not entered in pybind11's registry of instances. pybind11 reads such an
//   object through its value pointer like any other; only its teardown differs (deallocVar).
//   The registry only serves to hand back an existing Python object when C++ returns a pointer
//   or reference to the same C++ object, and nothing returns a reference to the Var inside a
//   Python object. Such an object is flagged as registered all the same, as pybind11 flags
//   objects it means to keep out of the registry: a second `__init__` is then ignored, as on
//   any constructed Var, instead of building a Var over the inline one. The flag is cleared
//   before pybind11's teardown, which would otherwise look the object up in the registry
//   (sanitizer builds, whose results pybind11 tears down, enter them in the registry instead).
// - The element read keeps the reference-internal behaviour: the result refers to the slot,
//   an existing Python object for that slot is returned as it is (the registry is used here),
//   and the matrix is kept alive, by a reference stored in the unused holder space of the
//   non-owning instance (pybind11 never reads a holder it did not construct) and released by
//   deallocVar.
// - The element write stores what the registered overloads store: a Var's handle, or a fresh
//   leaf through Matrix::replaceWithValue for a number. `del M[i, j]`, like every key or value
//   off the direct path, goes to the class's method as CPython's generic slot would send it.
// The operator and element-access tests of tests/core/test_var.py and tests/core/test_matrix.py
// pin these behaviours; they pass unchanged against the plain pybind11 bindings.

#include "bindings/fast_var.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

namespace corvalith {

#if CORVALITH_FAST_PATHS

namespace {

// A result's Var lives in the holder space of its own Python object (no allocation of its own).
static_assert(sizeof(Var) <= sizeof(void*) * seam::holderPointers() &&
                  alignof(Var) <= alignof(void*),
              "a Var must fit the holder space of pybind11's simple layout");

PyTypeObject* var_type = nullptr;
const seam::TypeInfo* var_info = nullptr;
PyTypeObject* matrix_type = nullptr;
destructor pybind_dealloc = nullptr;

struct Names {
  PyObject* add;
  PyObject* radd;
  PyObject* sub;
  PyObject* rsub;
  PyObject* mul;
  PyObject* rmul;
  PyObject* truediv;
  PyObject* rtruediv;
  PyObject* neg;
  PyObject* pow;
  PyObject* rpow;
  PyObject* getitem;
  PyObject* setitem;
  PyObject* delitem;
};
Names names;

// The native object of an instance whose exact type is known, or nullptr when its __init__
// never ran (the registered method then reports that).
template <class T>
T* nativeOf(PyObject* o) {
  seam::Instance* inst = seam::asInstance(o);
  return inst->simple_layout ? static_cast<T*>(inst->simple_value_holder[0]) : nullptr;
}

void* inlineSlot(seam::Instance* inst) { return &inst->simple_value_holder[1]; }

// What pybind11 accepts for a double parameter without calling into Python.
bool directDouble(PyObject* o, double* x) {
  if (PyFloat_Check(o)) {
    *x = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    *x = PyLong_AsDouble(o);
    if (*x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // too large: the registered method decides (NotImplemented)
      return false;
    }
    return true;
  }
  return false;
}

// type(self).<name>(self, *rest) as CPython's generic slots call it: looked up on the type;
// a missing method gives NotImplemented (operators) or AttributeError (`required`, as for
// item access and unary operators).
PyObject* callSpecial(PyObject* self, PyObject* name, PyObject* a = nullptr, PyObject* b = nullptr,
                      bool required = false) {
  PyObject* method = _PyType_Lookup(Py_TYPE(self), name);
  if (!method) {
    if (PyErr_Occurred()) return nullptr;
    if (required) {
      PyErr_SetObject(PyExc_AttributeError, name);
      return nullptr;
    }
    Py_RETURN_NOTIMPLEMENTED;
  }
  Py_INCREF(method);
  PyObject* args[4] = {nullptr, self, a, b};
  const size_t n = a ? (b ? 3 : 2) : 1;
  PyObject* result;
  if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    result = PyObject_Vectorcall(method, args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } else {
    if (descrgetfunc get = Py_TYPE(method)->tp_descr_get) {
      PyObject* bound = get(method, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
      Py_DECREF(method);
      if (!bound) return nullptr;
      method = bound;
    }
    result = PyObject_Vectorcall(method, args + 2, n - 1, nullptr);
  }
  Py_DECREF(method);
  return result;
}

// Runs a Var computation and wraps its result; C++ exceptions become Python ones as in a call.
template <class Compute>
PyObject* newResult(Compute compute) {
  try {
    return wrapNewVar(compute());
  } catch (...) {
    seam::translateCurrentException();
    return nullptr;
  }
}

template <class Op>
PyObject* binarySlot(PyObject* v, PyObject* w, PyObject* name, PyObject* reflected_name) {
  double x;
  if (Py_TYPE(v) == var_type) {
    if (const Var* a = nativeOf<Var>(v)) {
      if (Py_TYPE(w) == var_type) {
        if (const Var* b = nativeOf<Var>(w)) return newResult([&] { return Op::apply(*a, *b); });
      } else if (directDouble(w, &x)) {
        return newResult([&] { return Op::apply(*a, x); });
      }
    }
    return callSpecial(v, name, w);
  }
  if (Py_TYPE(w) == var_type) {
    if (const Var* b = nativeOf<Var>(w); b && directDouble(v, &x)) {
      return newResult([&] { return Op::reflected(*b, x); });
    }
    return callSpecial(w, reflected_name, v);
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* addSlot(PyObject* v, PyObject* w) {
  return binarySlot<AddOp>(v, w, names.add, names.radd);
}
PyObject* subtractSlot(PyObject* v, PyObject* w) {
  return binarySlot<SubtractOp>(v, w, names.sub, names.rsub);
}
PyObject* multiplySlot(PyObject* v, PyObject* w) {
  return binarySlot<MultiplyOp>(v, w, names.mul, names.rmul);
}
PyObject* divideSlot(PyObject* v, PyObject* w) {
  return binarySlot<DivideOp>(v, w, names.truediv, names.rtruediv);
}

PyObject* negativeSlot(PyObject* v) {
  if (Py_TYPE(v) == var_type) {
    if (const Var* a = nativeOf<Var>(v)) return newResult([&] { return -*a; });
  }
  return callSpecial(v, names.neg, nullptr, nullptr, true);
}

// `v ** n`; three-argument pow has no overload and reaches the registered method only to be
// refused, as CPython's generic slot does.
PyObject* powerSlot(PyObject* v, PyObject* w, PyObject* z) {
  if (z != Py_None) {
    if (Py_TYPE(v) == var_type) return callSpecial(v, names.pow, w, z);
    Py_RETURN_NOTIMPLEMENTED;
  }
  if (Py_TYPE(v) == var_type) {
    const Var* a = nativeOf<Var>(v);
    if (a && (PyLong_CheckExact(w) || PyBool_Check(w))) {
      int overflow = 0;
      const long n = PyLong_AsLongAndOverflow(w, &overflow);
      if (!overflow && n >= INT32_MIN && n <= INT32_MAX) {
        return newResult([&] { return a->pow(static_cast<int32_t>(n)); });
      }
    }
    return callSpecial(v, names.pow, w);
  }
  if (Py_TYPE(w) == var_type) return callSpecial(w, names.rpow, v);
  Py_RETURN_NOTIMPLEMENTED;
}

// Results made here carry their Var inline: it is destroyed in place, and one without weak
// references or keep-alive entries is freed right here; element references made here release
// their matrix. pybind11 does the rest of the teardown, as for any Var object.
void deallocVar(PyObject* self) {
  seam::Instance* inst = seam::asInstance(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject* matrix = nullptr;
  if (inst->simple_layout && inst->simple_value_holder[0] == inlineSlot(inst)) {
    inst->simple_instance_registered = false;
    static_cast<Var*>(inst->simple_value_holder[0])->~Var();
    if (type == var_type && !inst->weakrefs && !inst->has_patients) {
      type->tp_free(self);
      Py_DECREF(type);
      return;
    }
    inst->simple_value_holder[0] = nullptr;  // nothing left for pybind11 to destroy
  } else if (inst->simple_layout && !inst->owned && !inst->simple_holder_constructed) {
    matrix = static_cast<PyObject*>(inst->simple_value_holder[1]);  // null unless made here
    inst->simple_value_holder[1] = nullptr;
  }
  pybind_dealloc(self);
  Py_XDECREF(matrix);
}

// The slot that M[i, j] names when the key is a tuple of two plain ints inside the matrix;
// nullptr for any other key or index, which the registered methods handle (and report).
Var* plainElement(PyObject* self, PyObject* key) {
  if (Py_TYPE(self) != matrix_type || !PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) {
    return nullptr;
  }
  PyObject* ki = PyTuple_GET_ITEM(key, 0);
  PyObject* kj = PyTuple_GET_ITEM(key, 1);
  Matrix* m = nativeOf<Matrix>(self);
  if (!m || !PyLong_CheckExact(ki) || !PyLong_CheckExact(kj)) return nullptr;
  int overflow_i = 0, overflow_j = 0;
  long long i = PyLong_AsLongLongAndOverflow(ki, &overflow_i);
  long long j = PyLong_AsLongLongAndOverflow(kj, &overflow_j);
  if (overflow_i || overflow_j || i < INT32_MIN || i > INT32_MAX || j < INT32_MIN ||
      j > INT32_MAX) {
    return nullptr;
  }
  if (i < 0) i += m->rows;
  if (j < 0) j += m->cols;
  if (i < 0 || i >= m->rows || j < 0 || j >= m->cols) return nullptr;
  return &m->at(static_cast<int32_t>(i), static_cast<int32_t>(j));
}

// A non-owning Var object for a matrix slot, as pybind11's reference-internal return makes it.
PyObject* elementReference(PyObject* matrix, Var* slot) {
  if (PyObject* existing = seam::registeredInstance(slot, var_info)) {
    return existing;
  }
  PyObject* obj = var_type->tp_alloc(var_type, 0);
  if (!obj) return nullptr;
  seam::Instance* inst = seam::asInstance(obj);
  inst->simple_layout = true;
  inst->owned = false;
  inst->simple_value_holder[0] = slot;
  Py_INCREF(matrix);
  inst->simple_value_holder[1] = matrix;
  try {
    seam::registerInstance(inst, slot, var_info);
  } catch (...) {
    Py_DECREF(obj);
    throw;
  }
  inst->simple_instance_registered = true;
  return obj;
}

PyObject* matrixSubscript(PyObject* self, PyObject* key) {
  if (Var* slot = plainElement(self, key)) {
    try {
      return elementReference(self, slot);
    } catch (...) {
      seam::translateCurrentException();
      return nullptr;
    }
  }
  return callSpecial(self, names.getitem, key, nullptr, true);
}

// M[i, j] = v for a Var of exactly this type or a number the double overload takes without
// calling into Python; the same effects as the registered __setitem__ overloads.
int matrixAssign(PyObject* self, PyObject* key, PyObject* value) {
  double x;
  if (value) {
    if (Var* slot = plainElement(self, key)) {
      if (Py_TYPE(value) == var_type) {
        if (const Var* v = nativeOf<Var>(value)) {
          *slot = *v;
          return 0;
        }
      } else if (directDouble(value, &x)) {
        try {
          nativeOf<Matrix>(self)->replaceWithValue(*slot, x);
          return 0;
        } catch (...) {
          seam::translateCurrentException();
          return -1;
        }
      }
    }
  }
  PyObject* result = value ? callSpecial(self, names.setitem, key, value, true)
                           : callSpecial(self, names.delitem, key, nullptr, true);
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

PyObject* intern(const char* s) {
  PyObject* name = PyUnicode_InternFromString(s);
  if (!name) throw py::error_already_set();
  return name;
}

}  // namespace

PyObject* wrapNewVar(Var&& v) {
  PyObject* obj = var_type->tp_alloc(var_type, 0);  // zero-filled, like every pybind11 instance
  if (!obj) return nullptr;
  seam::Instance* inst = seam::asInstance(obj);
  inst->simple_layout = true;
  inst->owned = true;
#ifdef CORVALITH_PLAIN_ALLOCATION
  // Sanitizer builds: the Var is an allocation of its own under pybind11's unique_ptr holder, as
  // pybind11 itself makes it, so the sanitizer tracks it (and pybind11 tears the object down).
  Var* value = new (std::nothrow) Var(std::move(v));
  if (!value) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  inst->simple_value_holder[0] = value;
  new (inlineSlot(inst)) std::unique_ptr<Var>(value);
  inst->simple_holder_constructed = true;
  // Entered in the registry for real, so that pybind11's teardown finds it there.
  try {
    seam::registerInstance(inst, value, var_info);
  } catch (...) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
#else
  inst->simple_value_holder[0] = new (inlineSlot(inst)) Var(std::move(v));
#endif
  inst->simple_instance_registered = true;  // see the top of this file
  return obj;
}

void installVarFastPaths(py::class_<Var>& cls) {
  names = {intern("__add__"),     intern("__radd__"),     intern("__sub__"),
           intern("__rsub__"),    intern("__mul__"),      intern("__rmul__"),
           intern("__truediv__"), intern("__rtruediv__"), intern("__neg__"),
           intern("__pow__"),     intern("__rpow__"),     intern("__getitem__"),
           intern("__setitem__"), intern("__delitem__")};
  var_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  var_info = seam::typeInfoOf(typeid(Var));
  pybind_dealloc = var_type->tp_dealloc;
  var_type->tp_dealloc = deallocVar;
  PyNumberMethods* nb = var_type->tp_as_number;
  nb->nb_add = addSlot;
  nb->nb_subtract = subtractSlot;
  nb->nb_multiply = multiplySlot;
  nb->nb_true_divide = divideSlot;
  nb->nb_negative = negativeSlot;
  nb->nb_power = powerSlot;
}

void installMatrixFastPaths(py::class_<Matrix>& cls) {
  matrix_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  matrix_type->tp_as_mapping->mp_subscript = matrixSubscript;
  matrix_type->tp_as_mapping->mp_ass_subscript = matrixAssign;
}

#else  // the plain pybind11 paths: the classes keep what pybind11 registered

void installVarFastPaths(py::class_<Var>&) {}
void installMatrixFastPaths(py::class_<Matrix>&) {}

#endif

}  // namespace corvalith
