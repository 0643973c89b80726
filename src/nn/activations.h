/*
 * Activation layers whose forward returns the result of one Matrix function; they hold no
 * parameters, so parameterLayers skips them and resetGrad has nothing to clear.
 */
#pragma once

#include "nn/layer.h"

namespace corvalith {

// Parameter-free layers that apply one element-wise Matrix function.
template <Matrix (Matrix::*Fn)() const>
class Activation : public Layer {
 public:
  explicit Activation(const char* layer_name) { name = layer_name; }
  // Fn is a template argument, so each function gets its own base class and no pointer is stored.
  Matrix forward(const Matrix& input) override { return (input.*Fn)(); }
  void resetGrad() override {}
};

class ReLU : public Activation<&Matrix::relu> {
 public:
  ReLU() : Activation("ReLU()") {}
};
class Sigmoid : public Activation<&Matrix::sigmoid> {
 public:
  Sigmoid() : Activation("Sigmoid()") {}
};
class Tanh : public Activation<&Matrix::tanh> {
 public:
  Tanh() : Activation("Tanh()") {}
};
class SiLU : public Activation<&Matrix::silu> {
 public:
  SiLU() : Activation("SiLU()") {}
};
class Softmax : public Activation<&Matrix::softmax> {
 public:
  Softmax() : Activation("Softmax()") {}
};

class LeakyReLU : public Layer {
 public:
  explicit LeakyReLU(double alpha);
  Matrix forward(const Matrix& input) override { return input.leakyRelu(alpha); }
  void resetGrad() override {}
  // Read on each forward call: a later change alters the output, while name keeps the
  // constructor's value.
  double alpha;
};

class ELU : public Layer {
 public:
  explicit ELU(double alpha);
  Matrix forward(const Matrix& input) override { return input.elu(alpha); }
  void resetGrad() override {}
  double alpha;
};

}  // namespace corvalith
