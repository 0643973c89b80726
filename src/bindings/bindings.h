#pragma once

#include <pybind11/pybind11.h>

#include "bindings/pybind_seam.h"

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
#pragma weak PyEval_GetFrameLocals
#pragma weak PyCode_GetVarnames
#pragma weak PyThreadState_GetFrame
#pragma weak PyIndex_Check
#pragma weak PyInterpreterState_GetDict
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_Main
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_delete
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

namespace corvalith {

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
