#pragma once

#include <string>

#include "matrix/matrix.h"

namespace corvalith {

// A step of a network: maps a batch (one sample per row) to a new matrix.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Matrix forward(const Matrix& input) = 0;
  virtual void resetGrad() = 0;

  std::string name;
  bool trainable = false;  // set by the layers that hold parameters (see parameterLayers)
};

// Fully connected: input times W (in_dim x out_dim), plus the bias row b (1 x out_dim).
class Linear : public Layer {
 public:
  Linear(int32_t in_dim, int32_t out_dim, const std::string& init = "kaiming");
  Matrix forward(const Matrix& input) override;
  void resetGrad() override;

  Matrix W;
  Matrix b;
};

}  // namespace corvalith
