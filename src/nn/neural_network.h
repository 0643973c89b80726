#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/layer.h"

namespace corvalith {

// Raised when a network is given an empty layer (None from Python).
struct MissingLayerError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// An ordered list of shared layers run one after the other.
class NeuralNetwork {
 public:
  explicit NeuralNetwork(std::vector<std::shared_ptr<Layer>> layers);

  std::vector<std::shared_ptr<Layer>> getLayers() const { return layers; }
  void addLayer(std::shared_ptr<Layer> layer);
  Matrix forward(const Matrix& input) const;
  std::string getNetworkArchitecture() const;
  std::string toString() const { return "NeuralNetwork =\n" + getNetworkArchitecture(); }
  void saveWeights(const std::string& path) const;
  void loadWeights(const std::string& path);

  std::vector<std::shared_ptr<Layer>> layers;
};

// A layer with parameters and where it stands in its network's list.
struct ParameterLayer {
  std::size_t position;
  Linear* layer;
};

// The Linear layers of a network, in its order, one entry per place a layer is listed: what the
// weights file stores. What the optimizers update is collectParameters, below.
std::vector<ParameterLayer> parameterLayers(const NeuralNetwork& network);

// The parameters that one place of a network's list contributes, in the order they are updated.
struct ParameterGroup {
  std::size_t position;
  std::vector<Parameter> parameters;
};

// Every parameter of a network, by place: a Linear's W then b (once per place it is listed, as
// parameterLayers has it), and the matrices that layers written in Python hold (each once, at
// the first place that reaches it). Places without parameters have no group. What the
// optimizers update and reset, and what the package names.
std::vector<ParameterGroup> collectParameters(const NeuralNetwork& network);

}  // namespace corvalith
