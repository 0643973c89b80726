#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "matrix/matrix.h"

namespace corvalith {

class Layer;
class Linear;

// How a parameter matrix is named and laid out outside the core, and whether the rules that
// decay weights decay it: a Linear's W and b, or a matrix a layer written in Python holds.
enum class ParameterKind { Weight, Bias, Matrix };

// One matrix an optimizer updates. `name` is its path below the layer ("weight", "bias",
// "gain", "block.weight"); `owner`, where set, keeps alive the object that holds the matrix
// (a Python matrix a layer refers to), since the layer may drop it while an optimizer holds it.
struct Parameter {
  std::string name;
  Matrix* matrix;
  ParameterKind kind;
  std::shared_ptr<void> owner;
};

// The parameters of a network or of a layer, gathered in order, each matrix once: a matrix
// reached again (weights tied between layers, a layer held twice) is skipped, except the own W
// and b of a Linear listed in the network, which count once per place it is listed.
class ParameterList {
 public:
  void add(Parameter p);
  // Whether `layer` may be walked: false while it is already being walked (a layer that refers
  // to itself or to a layer holding it). Every true is followed by leave().
  bool enter(const Layer* layer);
  void leave(const Layer* layer);
  // The Linear listed at the place being walked (or nullptr), whose W and b always count.
  void startPlace(const Linear* place) { place_ = place; }

  std::vector<Parameter> items;

 private:
  std::unordered_set<const Matrix*> seen_;
  std::vector<const Layer*> walking_;
  const Linear* place_ = nullptr;
};

// A step of a network: maps a batch (one sample per row) to a new matrix.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Matrix forward(const Matrix& input) = 0;
  virtual void resetGrad() = 0;
  // Adds the layer's parameters, their names prefixed by `prefix`; the designed layers other
  // than Linear hold none. Layers written in Python add the matrices they hold.
  virtual void parameters(ParameterList& list, const std::string& prefix);

  std::string name;
  bool trainable = false;  // set by the layers that hold parameters (see parameterLayers)
};

// Fully connected: input times W (in_dim x out_dim), plus the bias row b (1 x out_dim).
class Linear : public Layer {
 public:
  Linear(int32_t in_dim, int32_t out_dim, const std::string& init = "kaiming");
  Matrix forward(const Matrix& input) override;
  void resetGrad() override;
  void parameters(ParameterList& list, const std::string& prefix) override;

  Matrix W;
  Matrix b;
};

}  // namespace corvalith
