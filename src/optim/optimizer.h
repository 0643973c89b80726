#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nn/layer.h"
#include "nn/neural_network.h"
#include "optim/rule_kernels.h"

namespace corvalith {

// One named piece of a rule's per-parameter state for one collected layer: for each of its
// parameter matrices (a Linear's W, then b), a double for every element, row by row, at the same
// position.
struct StateSlot {
  std::vector<std::vector<double>> values;
};

// A rule's state for one collected layer: one StateSlot per name in slotNames(), in that order.
struct LayerState {
  std::vector<StateSlot> slots;
};

// Every optimizer, listed once: its class name in the module, the short name fit() takes, the
// names of its state slots and whether it counts steps. The optimizers take their slots from
// here, and the package reads the list through the companion module.
struct OptimizerEntry {
  const char* name;
  const char* key;
  std::vector<std::string> slots;
  bool counts_steps;
};
const std::vector<OptimizerEntry>& optimizerTable();

// Each rule's row of optimizerTable(), by position: a rule names its row at compile time.
enum class OptimizerRow : std::size_t { GradientDescent, SGD, Adagrad, RMSProp, Adam, AdamW };

// Updates the parameters of one network (collectParameters: its Linear layers and the matrices of
// layers written in Python), collected once at construction. The base owns the collected layers,
// their state and the step count; a rule supplies only the update of one parameter (RuleOptimizer).
// The network must outlive the optimizer (the Python binding keeps it alive).
class Optimizer {
 public:
  static constexpr int kMaxSlots = 2;

  virtual ~Optimizer() = default;
  // Collects the layers again, each with zeroed state, and starts the step count over.
  void collectLayers();
  // One step: the count goes up (rules that count steps), then every parameter of every
  // collected layer is updated: layer by layer, matrix by matrix (W, then b), row by row.
  void optimize();
  // Resets the layers with parameters of the network's list as it is now.
  void resetGrad();

  // The names of the rule's state slots, in the order of LayerState::slots.
  const std::vector<std::string>& slotNames() const { return slot_names_; }
  bool countsSteps() const { return counts_steps_; }
  // The hyperparameters by constructor argument name, in constructor order, learning_rate first.
  virtual std::vector<std::pair<const char*, double*>> hyperparameters() = 0;

  double learning_rate;
  NeuralNetwork& model;
  std::vector<ParameterGroup> parameter_layers;  // the collected layers, in the network's order
  std::vector<LayerState> state;                 // one per collected layer
  int32_t t = 0;                                 // steps taken (rules that count them)

 protected:
  Optimizer(double learning_rate, NeuralNetwork& model, OptimizerRow row);
  virtual void updateAll() = 0;  // one update of every parameter (RuleOptimizer)

 private:
  std::vector<std::string> slot_names_;
  bool counts_steps_;
};

// The state of the parameter being updated: slot s of slotNames().
class ParameterSlots {
 public:
  ParameterSlots(double* const* bases, std::size_t k) : bases_(bases), k_(k) {}
  double& operator[](int s) const { return bases_[s][k_]; }

 private:
  double* const* bases_;
  std::size_t k_;
};

// An update rule. Rule derives from RuleOptimizer<Rule> and defines
//   void update(double& val, double grad, ParameterSlots slots, bool weight);
// for one parameter of a matrix that decays (weight: a Linear's W, a Python layer's matrix) or
// of a Linear's b, and may define beginStep(), run once per step before
// the updates. A rule may also define updateBlock, the same update for n parameters side by
// side (their values, gradients and state slots each contiguous), to run them in vector lanes,
// and updateNodes, the same update for the parameters of n handles (Var) side by side, done in
// the nodes where they are for as many from the first as it can (it says how many), and set
// kBlocks to have them used.
template <class Rule>
class RuleOptimizer : public Optimizer {
 public:
  static constexpr bool kBlocks = false;

 protected:
  using Optimizer::Optimizer;
  void beginStep() {}

 private:
  void updateAll() final;
};

class GradientDescentOptimizer : public RuleOptimizer<GradientDescentOptimizer> {
 public:
  GradientDescentOptimizer(double learning_rate, NeuralNetwork& model);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
  void update(double& val, double grad, ParameterSlots slots, bool weight);
};

class SGDOptimizer : public RuleOptimizer<SGDOptimizer> {
 public:
  SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum = 0.0,
               double weight_decay = 0.0);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
  void update(double& val, double grad, ParameterSlots slots, bool weight);
  double momentum;
  double weight_decay;
};

class AdagradOptimizer : public RuleOptimizer<AdagradOptimizer> {
 public:
  AdagradOptimizer(double learning_rate, NeuralNetwork& model, double epsilon = 1e-8);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
  void update(double& val, double grad, ParameterSlots slots, bool weight);
  double epsilon;
};

class RMSPropOptimizer : public RuleOptimizer<RMSPropOptimizer> {
 public:
  RMSPropOptimizer(double learning_rate, NeuralNetwork& model, double decay_rate = 0.9,
                   double epsilon = 1e-8);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
  void update(double& val, double grad, ParameterSlots slots, bool weight);
  double decay_rate;
  double epsilon;
};

// Adam's rule, for Adam itself and for the variants that change where its step lands: a
// variant derives from AdamRule<Variant> and may define weightDecay(), the decoupled decay of
// the weights' values (none for Adam), read once per step.
template <class Self>
class AdamRule : public RuleOptimizer<Self> {
 public:
  static constexpr bool kBlocks = true;
  void beginStep();
  void update(double& val, double grad, ParameterSlots slots, bool weight);
  void updateBlock(double* vals, const double* grads, double* const* slots, std::size_t n,
                   bool weight);
  std::size_t updateNodes(const Var* handles, std::size_t n, double* const* slots, bool weight);
  double beta1;
  double beta2;
  double epsilon;

 protected:
  AdamRule(double learning_rate, NeuralNetwork& model, OptimizerRow row, double beta1_,
           double beta2_, double epsilon_)
      : RuleOptimizer<Self>(learning_rate, model, row),
        beta1(beta1_),
        beta2(beta2_),
        epsilon(epsilon_) {}
  const double* weightDecay() const { return nullptr; }

 private:
  AdamStep step(bool weight) const;               // this step's constants, for the block loops
  double correction1_ = 0.0, correction2_ = 0.0;  // of this step
  const double* decay_ = nullptr;                 // the weights' decay this step, or none
};

class AdamOptimizer : public AdamRule<AdamOptimizer> {
 public:
  AdamOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                double beta2 = 0.999, double epsilon = 1e-8);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
};

// Adam with decoupled weight decay: the one place it differs is weightDecay().
class AdamWOptimizer : public AdamRule<AdamWOptimizer> {
 public:
  AdamWOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                 double beta2 = 0.999, double epsilon = 1e-8, double weight_decay = 0.0);
  std::vector<std::pair<const char*, double*>> hyperparameters() override;
  double weight_decay;

 private:
  friend class AdamRule<AdamWOptimizer>;
  const double* weightDecay() const { return &weight_decay; }
};

}  // namespace corvalith
