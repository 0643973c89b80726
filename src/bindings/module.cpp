#include "bindings/bindings.h"

namespace {

constexpr const char* kModuleDoc =
    "Corvalith is a fully implemented automatic differentiation engine with custom matrices, a "
    "full neural network architecture, and a training pipeline. It comes with Python bindings "
    "via PyBind11, enabling quick, easy network development in Python, backed by C++ for "
    "enhanced speed and performance.";

}  // namespace

PYBIND11_MODULE(_corvalith, m) {
  m.doc() = kModuleDoc;
  corvalith::bindVar(m);
  corvalith::bindMatrix(m);
  corvalith::bindLayers(m);
  corvalith::bindNetwork(m);
  corvalith::bindOptimizers(m);
  corvalith::bindMatmul(m);
  corvalith::bindLosses(m);
  corvalith::bindOperations(m);
}
