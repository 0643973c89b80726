#include "bindings/bindings.h"

namespace {

constexpr const char* kModuleDoc =
    "Corvalith is a fully implemented automatic differentiation engine with custom matrices, a "
    "full neural network architecture, and a training pipeline. It comes with Python bindings "
    "via PyBind11, enabling quick, easy network development in Python, backed by C++ for "
    "enhanced speed and performance.";

// pybind11's state is one per process, so the module belongs to the main interpreter alone. A
// sub-interpreter, even one sharing the GIL, is refused before it creates any of that state: its
// types would die with it while the main interpreter's objects still use them.
bool refuseSubinterpreter() {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
  PyErr_SetString(PyExc_ImportError,
                  "module _corvalith does not support loading in subinterpreters");
  return true;
}

// The create step runs in the importing interpreter (CPython may run the entry itself in the
// main one on a sub-interpreter's behalf).
PyObject* createModule(PyObject* module_spec, PyModuleDef* def) {
  if (refuseSubinterpreter()) return nullptr;
  return corvalith::seam::createModule(module_spec, def);
}

}  // namespace

// The entry PYBIND11_MODULE would write, with the interpreter check after the version check.
CORVALITH_MODULE_ENTRY(_corvalith, createModule, refuseSubinterpreter) {
  m.doc() = kModuleDoc;
  corvalith::bindVar(m);
  corvalith::bindMatrix(m);
  corvalith::bindLayers(m);
  corvalith::bindNetwork(m);
  corvalith::bindOptimizers(m);
  corvalith::bindMatmul(m);
  corvalith::bindLosses(m);
  corvalith::bindOperations(m);
  corvalith::seam::capQuotedArguments(m);  // last: every function is bound by now
}
