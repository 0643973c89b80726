#include "optim/optimizer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace corvalith {

const std::vector<OptimizerEntry>& optimizerTable() {
  static const std::vector<OptimizerEntry> table = {
      {"GradientDescentOptimizer", "gd", {}, false},
      {"SGDOptimizer", "sgd", {"momentum_buffer"}, false},
      {"AdagradOptimizer", "adagrad", {"sum"}, false},
      {"RMSPropOptimizer", "rmsprop", {"square_avg"}, false},
      {"AdamOptimizer", "adam", {"exp_avg", "exp_avg_sq"}, true},
      {"AdamWOptimizer", "adamw", {"exp_avg", "exp_avg_sq"}, true},
  };
  return table;
}

namespace {

const OptimizerEntry& entryNamed(const char* name) {
  for (const OptimizerEntry& e : optimizerTable()) {
    if (std::string(e.name) == name) return e;
  }
  throw std::logic_error(std::string("no optimizer named ") + name);
}

}  // namespace

Optimizer::Optimizer(double learning_rate_, NeuralNetwork& model_, const char* name)
    : learning_rate(learning_rate_),
      model(model_),
      slot_names_(entryNamed(name).slots),
      counts_steps_(entryNamed(name).counts_steps) {}

void Optimizer::collectLayers() {
  t = 0;
  linear_layers.clear();
  state.clear();
  for (const ParameterLayer& p : parameterLayers(model)) {
    linear_layers.push_back(p.layer);
    LayerState s;
    s.slots.assign(slot_names_.size(), StateSlot{std::vector<double>(p.layer->W.size(), 0.0),
                                                 std::vector<double>(p.layer->b.size(), 0.0)});
    state.push_back(std::move(s));
  }
}

void Optimizer::optimize() {
  if (counts_steps_) ++t;
  updateAll();
}

// Reads the network's list as it is now: a layer added after construction is reset too, though
// never updated.
void Optimizer::resetGrad() {
  for (const ParameterLayer& p : parameterLayers(model)) p.layer->resetGrad();
}

namespace {

// The shared parameter order: every element of W row by row, then every element of b, each
// with the state elements at the same position.
template <class Update>
void eachParameter(Matrix& params, Update update) {
  Var* const first = params.begin();
  const std::size_t n = params.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kFetchAhead < n) prefetchNode(first[k + kFetchAhead].node().get());
    Var& p = first[k];
    double val = p.getVal();
    update(val, p.getGrad(), k);
    p.setVal(val);
  }
}

}  // namespace

template <class Rule>
void RuleOptimizer<Rule>::updateAll() {
  Rule& rule = static_cast<Rule&>(*this);
  rule.beginStep();
  double* w[kMaxSlots] = {};
  double* b[kMaxSlots] = {};
  for (std::size_t l = 0; l < linear_layers.size(); ++l) {
    LayerState& s = state[l];
    for (std::size_t k = 0; k < s.slots.size(); ++k) {
      w[k] = s.slots[k].w.data();
      b[k] = s.slots[k].b.data();
    }
    eachParameter(linear_layers[l]->W, [&rule, &w](double& val, double grad, std::size_t k) {
      rule.update(val, grad, ParameterSlots(w, k), true);
    });
    eachParameter(linear_layers[l]->b, [&rule, &b](double& val, double grad, std::size_t k) {
      rule.update(val, grad, ParameterSlots(b, k), false);
    });
  }
}

GradientDescentOptimizer::GradientDescentOptimizer(double learning_rate_, NeuralNetwork& model_)
    : RuleOptimizer(learning_rate_, model_, "GradientDescentOptimizer") {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> GradientDescentOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate}};
}

void GradientDescentOptimizer::update(double& val, double grad, ParameterSlots, bool) {
  val = val + grad * -learning_rate;
}

SGDOptimizer::SGDOptimizer(double learning_rate_, NeuralNetwork& model_, double momentum_,
                           double weight_decay_)
    : RuleOptimizer(learning_rate_, model_, "SGDOptimizer"),
      momentum(momentum_),
      weight_decay(weight_decay_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> SGDOptimizer::hyperparameters() {
  return {
      {"learning_rate", &learning_rate}, {"momentum", &momentum}, {"weight_decay", &weight_decay}};
}

// Weight decay on the weights only; the velocity is the slot.
void SGDOptimizer::update(double& val, double grad, ParameterSlots slots, bool weight) {
  double g = grad;
  if (weight && weight_decay != 0.0) g = g + weight_decay * val;
  if (momentum != 0.0) {
    const double v = g + momentum * slots[0];
    slots[0] = v;
    g = v;
  }
  val = val - g * learning_rate;
}

AdagradOptimizer::AdagradOptimizer(double learning_rate_, NeuralNetwork& model_, double epsilon_)
    : RuleOptimizer(learning_rate_, model_, "AdagradOptimizer"), epsilon(epsilon_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> AdagradOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate}, {"epsilon", &epsilon}};
}

void AdagradOptimizer::update(double& val, double g, ParameterSlots slots, bool) {
  const double G = g * g + slots[0];
  slots[0] = G;
  val = val - (learning_rate / (std::sqrt(G) + epsilon)) * g;
}

RMSPropOptimizer::RMSPropOptimizer(double learning_rate_, NeuralNetwork& model_, double decay_rate_,
                                   double epsilon_)
    : RuleOptimizer(learning_rate_, model_, "RMSPropOptimizer"),
      decay_rate(decay_rate_),
      epsilon(epsilon_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> RMSPropOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate}, {"decay_rate", &decay_rate}, {"epsilon", &epsilon}};
}

void RMSPropOptimizer::update(double& val, double g, ParameterSlots slots, bool) {
  const double S = decay_rate * slots[0] + ((1.0 - decay_rate) * g) * g;
  slots[0] = S;
  val = val - (learning_rate / (std::sqrt(S) + epsilon)) * g;
}

namespace {

// One Adam step for one parameter, with this step's bias corrections. `decay` is the decoupled
// weight decay (AdamW; none for Adam), applied to weights only.
inline void adamUpdate(double& val, double g, ParameterSlots slots, double lr, double beta1,
                       double beta2, double epsilon, double correction1, double correction2,
                       const double* decay) {
  const double mk = beta1 * slots[0] + (1.0 - beta1) * g;
  slots[0] = mk;
  const double vk = beta2 * slots[1] + ((1.0 - beta2) * g) * g;
  slots[1] = vk;
  const double m_hat = mk / correction1;
  const double v_hat = vk / correction2;
  const double step = (m_hat * lr) / (std::sqrt(v_hat) + epsilon);
  if (decay) {
    val = (val - (lr * *decay) * val) - step;
  } else {
    val = val - step;
  }
}

}  // namespace

AdamOptimizer::AdamOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                             double beta2_, double epsilon_)
    : RuleOptimizer(learning_rate_, model_, "AdamOptimizer"),
      beta1(beta1_),
      beta2(beta2_),
      epsilon(epsilon_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> AdamOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate},
          {"beta1", &beta1},
          {"beta2", &beta2},
          {"epsilon", &epsilon}};
}

void AdamOptimizer::beginStep() {
  const double T = static_cast<double>(t);
  correction1_ = 1.0 - std::pow(beta1, T);
  correction2_ = 1.0 - std::pow(beta2, T);
}

void AdamOptimizer::update(double& val, double g, ParameterSlots slots, bool) {
  adamUpdate(val, g, slots, learning_rate, beta1, beta2, epsilon, correction1_, correction2_,
             nullptr);
}

AdamWOptimizer::AdamWOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                               double beta2_, double epsilon_, double weight_decay_)
    : RuleOptimizer(learning_rate_, model_, "AdamWOptimizer"),
      beta1(beta1_),
      beta2(beta2_),
      epsilon(epsilon_),
      weight_decay(weight_decay_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> AdamWOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate},
          {"beta1", &beta1},
          {"beta2", &beta2},
          {"epsilon", &epsilon},
          {"weight_decay", &weight_decay}};
}

void AdamWOptimizer::beginStep() {
  const double T = static_cast<double>(t);
  correction1_ = 1.0 - std::pow(beta1, T);
  correction2_ = 1.0 - std::pow(beta2, T);
}

void AdamWOptimizer::update(double& val, double g, ParameterSlots slots, bool weight) {
  adamUpdate(val, g, slots, learning_rate, beta1, beta2, epsilon, correction1_, correction2_,
             weight ? &weight_decay : nullptr);
}

template class RuleOptimizer<GradientDescentOptimizer>;
template class RuleOptimizer<SGDOptimizer>;
template class RuleOptimizer<AdagradOptimizer>;
template class RuleOptimizer<RMSPropOptimizer>;
template class RuleOptimizer<AdamOptimizer>;
template class RuleOptimizer<AdamWOptimizer>;

}  // namespace corvalith
