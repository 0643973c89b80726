// Shared by _corvalith and the package's companion module: both load the bound classes through
// the casters of pybind_seam.h.
#include "bindings/bindings.h"

namespace corvalith {

void requireInitialised(py::handle src, const seam::ValueAndHolder& v_h) {
  if (!v_h.value_ptr()) {
    std::string message = std::string(Py_TYPE(src.ptr())->tp_name) +
                          " object is not initialised: its __init__ was never called";
    if (seam::madeInPython(src.ptr())) {
      message += " (a subclass's __init__ must call super().__init__(...) first)";
    }
    throw py::type_error(message);
  }
}

}  // namespace corvalith
