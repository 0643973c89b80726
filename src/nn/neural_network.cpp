/*
 * Runs a batch through a list of shared layers, each result feeding the next, and gathers the
 * parameters those layers hold. The constructor and addLayer both reject null entries, which lets
 * every walk over the list dereference without checking.
 */
#include "nn/neural_network.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace corvalith {

namespace {

// Every entry must hold a layer: a network never carries empty entries.
void requireLayer(const std::shared_ptr<Layer>& layer) {
  if (!layer) throw MissingLayerError("NeuralNetwork layers must be Layer objects, not None");
}

}  // namespace

NeuralNetwork::NeuralNetwork(std::vector<std::shared_ptr<Layer>> layers_)
    : layers(std::move(layers_)) {
  // Checks the member, since the move has left layers_ empty.
  for (const auto& layer : layers) requireLayer(layer);
}

void NeuralNetwork::addLayer(std::shared_ptr<Layer> layer) {
  // Checked before the push, so a rejected layer leaves the list unchanged.
  requireLayer(layer);
  layers.push_back(std::move(layer));
}

// The input is read, never copied: a batch can be large and its handles are shared.
Matrix NeuralNetwork::forward(const Matrix& input) const {
  if (layers.empty()) return input;
  Matrix out = layers.front()->forward(input);
  for (std::size_t i = 1; i < layers.size(); ++i) out = layers[i]->forward(out);
  return out;
}

std::string NeuralNetwork::getNetworkArchitecture() const {
  if (layers.empty()) return "[]";
  std::string out;
  for (const auto& layer : layers) out += layer->name + "\n";
  return out;
}

std::vector<ParameterLayer> parameterLayers(const NeuralNetwork& network) {
  std::vector<ParameterLayer> out;
  for (std::size_t k = 0; k < network.layers.size(); ++k) {
    // k counts every layer, so Linears listed first and third get positions 0 and 2.
    if (auto* linear = dynamic_cast<Linear*>(network.layers[k].get())) out.push_back({k, linear});
  }
  return out;
}

std::vector<ParameterGroup> collectParameters(const NeuralNetwork& network) {
  std::vector<ParameterGroup> out;
  ParameterList list;
  for (std::size_t k = 0; k < network.layers.size(); ++k) {
    Layer* layer = network.layers[k].get();
    // Set at every place: nullptr clears the previous Linear, whose W and b would otherwise count
    // again if a later layer reached them.
    list.startPlace(dynamic_cast<const Linear*>(layer));
    const std::size_t first = list.items.size();
    if (list.enter(layer)) {
      layer->parameters(list, "");
      list.leave(layer);
    }
    if (list.items.size() == first) continue;
    ParameterGroup group{k, {}};
    // Moved-from entries stay in the list, so the next place's first index still holds: a Linear
    // listed twice gives first = 0, then 2.
    group.parameters.assign(std::make_move_iterator(list.items.begin() + first),
                            std::make_move_iterator(list.items.end()));
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace corvalith
