#pragma once

#include <cstdint>
#include <vector>

#include "nn/layer.h"
#include "nn/neural_network.h"

namespace corvalith {

// Per-parameter doubles shaped like one layer's W and b.
struct LayerSlots {
  explicit LayerSlots(const Linear& layer)
      : w_slots(layer.W.size(), 0.0), b_slots(layer.b.size(), 0.0) {}
  std::vector<double> w_slots;
  std::vector<double> b_slots;
};

struct LayerMoments {
  explicit LayerMoments(const Linear& layer)
      : mW(layer.W.size(), 0.0),
        vW(layer.W.size(), 0.0),
        mb(layer.b.size(), 0.0),
        vb(layer.b.size(), 0.0) {}
  std::vector<double> mW, vW, mb, vb;
};

// Updates the layers with parameters (parameterLayers) of one network, collected once at
// construction. The network must outlive the optimizer (the Python binding keeps it alive).
class Optimizer {
 public:
  Optimizer(double learning_rate, NeuralNetwork& model);
  virtual ~Optimizer() = default;
  virtual void collectLayers() = 0;
  virtual void optimize() = 0;
  void resetGrad();

  double learning_rate;
  NeuralNetwork& model;
  std::vector<Linear*> linear_layers;

 protected:
  // Fills linear_layers and calls add_state(layer) once per collected layer, in order.
  template <class AddState>
  void collectInto(AddState add_state);
};

class GradientDescentOptimizer : public Optimizer {
 public:
  GradientDescentOptimizer(double learning_rate, NeuralNetwork& model);
  void collectLayers() override;
  void optimize() override;
};

class SGDOptimizer : public Optimizer {
 public:
  SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum = 0.0,
               double weight_decay = 0.0);
  void collectLayers() override;
  void optimize() override;
  double momentum;
  double weight_decay;
  std::vector<LayerSlots> velocities;
};

class AdagradOptimizer : public Optimizer {
 public:
  AdagradOptimizer(double learning_rate, NeuralNetwork& model, double epsilon = 1e-8);
  void collectLayers() override;
  void optimize() override;
  double epsilon;
  std::vector<LayerSlots> squared_grad_sums;
};

class RMSPropOptimizer : public Optimizer {
 public:
  RMSPropOptimizer(double learning_rate, NeuralNetwork& model, double decay_rate = 0.9,
                   double epsilon = 1e-8);
  void collectLayers() override;
  void optimize() override;
  double decay_rate;
  double epsilon;
  std::vector<LayerSlots> mean_squares;
};

class AdamOptimizer : public Optimizer {
 public:
  AdamOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                double beta2 = 0.999, double epsilon = 1e-8);
  void collectLayers() override;
  void optimize() override;
  double beta1;
  double beta2;
  double epsilon;
  int32_t t = 0;
  std::vector<LayerMoments> moments;
};

class AdamWOptimizer : public Optimizer {
 public:
  AdamWOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                 double beta2 = 0.999, double epsilon = 1e-8, double weight_decay = 0.0);
  void collectLayers() override;
  void optimize() override;
  double beta1;
  double beta2;
  double epsilon;
  double weight_decay;
  int32_t t = 0;
  std::vector<LayerMoments> moments;
};

}  // namespace corvalith
