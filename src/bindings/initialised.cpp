// Shared by _corvalith and the package's companion module: both load the bound classes through
// the casters of pybind_seam.h.
#include "bindings/bindings.h"

namespace corvalith {

void requireInitialised(py::handle src, const seam::ValueAndHolder& v_h) {
  if (!v_h.value_ptr()) {
    throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                         " object is not initialised: its __init__ was never called");
  }
}

}  // namespace corvalith
