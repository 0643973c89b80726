#include "optim/optimizer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "optim/rule_kernels.h"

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

Optimizer::Optimizer(double learning_rate_, NeuralNetwork& model_, OptimizerRow row)
    : learning_rate(learning_rate_),
      model(model_),
      slot_names_(optimizerTable().at(static_cast<std::size_t>(row)).slots),
      counts_steps_(optimizerTable().at(static_cast<std::size_t>(row)).counts_steps) {}

void Optimizer::collectLayers() {
  t = 0;
  parameter_layers = collectParameters(model);
  state.clear();
  for (const ParameterGroup& group : parameter_layers) {
    StateSlot zeros;
    for (const Parameter& p : group.parameters) zeros.values.emplace_back(p.matrix->size(), 0.0);
    LayerState s;
    s.slots.assign(slot_names_.size(), zeros);
    state.push_back(std::move(s));
  }
}

void Optimizer::optimize() {
  if (counts_steps_) ++t;
  updateAll();
}

// Reads the network's list as it is now: a layer added after construction is reset too, though
// never updated. A layer is reset through its own resetGrad; a layer written in Python also
// has the matrices it holds reset, whatever its resetGrad does.
void Optimizer::resetGrad() {
  for (const ParameterGroup& group : collectParameters(model)) {
    Layer& layer = *model.layers[group.position];
    const auto* linear = dynamic_cast<const Linear*>(&layer);
    if (layer.trainable) layer.resetGrad();
    for (const Parameter& p : group.parameters) {
      const bool own = linear && (p.matrix == &linear->W || p.matrix == &linear->b);
      if (!own) p.matrix->resetGradAndParents();
    }
  }
}

namespace {

// Parameters per block of a rule's updateBlock: small enough that fetching one block's nodes
// overlaps with the arithmetic of the one before.
constexpr std::size_t kBlock = 16;

// Whether the n nodes (at most kBlock) are n different ones: in address order either way (a layer's
// matrix as it was made), or else by a small table of the addresses.
bool distinctNodes(Node* const* nodes, std::size_t n) {
  bool up = true, down = true;
  for (std::size_t x = 1; x < n; ++x) {
    up = up && nodes[x - 1] < nodes[x];
    down = down && nodes[x - 1] > nodes[x];
  }
  if (up || down) return true;
  constexpr std::size_t kTable = 4 * kBlock;  // never more than a quarter full
  const Node* table[kTable];
  std::memset(table, 0, sizeof(table));
  for (std::size_t x = 0; x < n; ++x) {
    std::size_t h = (reinterpret_cast<std::uintptr_t>(nodes[x]) >> 6) % kTable;
    while (table[h] != nullptr) {
      if (table[h] == nodes[x]) return false;
      h = (h + 1) % kTable;
    }
    table[h] = nodes[x];
  }
  return true;
}

// The blocks of eachParameter, for a rule with a block loop. The rule's loop over the nodes in
// place (updateNodes) goes first and takes what it can; from where it stops, one block goes the
// way below, then the rule's loop again.
template <class Rule, class One>
void eachBlock(Rule& rule, Var* first, std::size_t n, double* const* slots, bool weight, One one) {
  Node* nodes[kBlock];
  double vals[kBlock], grads[kBlock];
  double* at[Optimizer::kMaxSlots] = {};
  const auto slotsAt = [&at, slots](std::size_t k) {
    for (int s = 0; s < Optimizer::kMaxSlots; ++s) at[s] = slots[s] ? slots[s] + k : nullptr;
  };
  for (std::size_t k0 = 0; k0 < n;) {
    slotsAt(k0);
    const std::size_t done = rule.updateNodes(first + k0, n - k0, at, weight);
    k0 += done;
    if (k0 == n) break;
    if (done != 0) slotsAt(k0);
    const std::size_t count = n - k0 < kBlock ? n - k0 : kBlock;
    for (std::size_t x = 0; x < count; ++x) {
      if (k0 + x + kFetchAhead < n) prefetchNode(first[k0 + x + kFetchAhead].node().get());
      Node* p = first[k0 + x].node().get();
      nodes[x] = p;
      vals[x] = p->val;
      grads[x] = p->grad;
    }
    if (distinctNodes(nodes, count)) {
      rule.updateBlock(vals, grads, at, count, weight);
      for (std::size_t x = 0; x < count; ++x) nodes[x]->val = vals[x];
    } else {
      for (std::size_t x = 0; x < count; ++x) one(nodes[x], at, x);
    }
    k0 += count;
  }
}

// The shared parameter order: every element of W row by row, then every element of b, each
// with the state elements at the same position. The parameters go to the rule in blocks: their
// values and gradients gathered side by side, the new values written back after the block. A
// node that sits twice in one block (a Var put into W twice) would be updated from its old value
// both times, where in order the second update starts from the first one's result: such a block
// is updated one parameter at a time.
template <class Rule>
void eachParameter(Rule& rule, Matrix& params, double* const* slots, bool weight) {
  Var* const first = params.begin();
  const std::size_t n = params.size();
  // One parameter updated in place, its state elements at at[s][x].
  const auto one = [&rule, weight](Node* p, double* const* at, std::size_t x) {
    double val = p->val;
    rule.update(val, p->grad, ParameterSlots(at, x), weight);
    p->val = val;
  };
  if constexpr (!Rule::kBlocks) {
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kFetchAhead < n) prefetchNode(first[k + kFetchAhead].node().get());
      one(first[k].node().get(), slots, k);
    }
  } else {
    eachBlock(rule, first, n, slots, weight, one);
  }
}

}  // namespace

template <class Rule>
void RuleOptimizer<Rule>::updateAll() {
  Rule& rule = static_cast<Rule&>(*this);
  rule.beginStep();
  double* slots[kMaxSlots] = {};
  for (std::size_t l = 0; l < parameter_layers.size(); ++l) {
    LayerState& s = state[l];
    const std::vector<Parameter>& params = parameter_layers[l].parameters;
    for (std::size_t p = 0; p < params.size(); ++p) {
      for (std::size_t k = 0; k < s.slots.size(); ++k) slots[k] = s.slots[k].values[p].data();
      eachParameter(rule, *params[p].matrix, slots, params[p].kind != ParameterKind::Bias);
    }
  }
}

GradientDescentOptimizer::GradientDescentOptimizer(double learning_rate_, NeuralNetwork& model_)
    : RuleOptimizer(learning_rate_, model_, OptimizerRow::GradientDescent) {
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
    : RuleOptimizer(learning_rate_, model_, OptimizerRow::SGD),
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
    : RuleOptimizer(learning_rate_, model_, OptimizerRow::Adagrad), epsilon(epsilon_) {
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
    : RuleOptimizer(learning_rate_, model_, OptimizerRow::RMSProp),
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

// A Var is its node's address and nothing more, and the node keeps its value and gradient these
// many bytes from its start: what the loops that reach parameters through their handles rely on.
static_assert(sizeof(Var) == sizeof(Node*), "a handle is a node's address");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t kValAt = offsetof(Node, val);
constexpr std::size_t kGradAt = offsetof(Node, grad);
#pragma GCC diagnostic pop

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

template <class Self>
void AdamRule<Self>::beginStep() {
  const double T = static_cast<double>(this->t);
  correction1_ = 1.0 - std::pow(beta1, T);
  correction2_ = 1.0 - std::pow(beta2, T);
  decay_ = static_cast<const Self&>(*this).weightDecay();
}

template <class Self>
void AdamRule<Self>::update(double& val, double g, ParameterSlots slots, bool weight) {
  adamUpdate(val, g, slots, this->learning_rate, beta1, beta2, epsilon, correction1_, correction2_,
             weight ? decay_ : nullptr);
}

// The decoupled decay is for weights only.
template <class Self>
AdamStep AdamRule<Self>::step(bool weight) const {
  return {this->learning_rate,      beta1, beta2, epsilon, correction1_, correction2_,
          weight ? decay_ : nullptr};
}

template <class Self>
void AdamRule<Self>::updateBlock(double* vals, const double* grads, double* const* slots,
                                 std::size_t n, bool weight) {
  adamSteps(step(weight), vals, grads, slots[0], slots[1], n);
}

template <class Self>
std::size_t AdamRule<Self>::updateNodes(const Var* handles, std::size_t n, double* const* slots,
                                        bool weight) {
  return adamNodes(step(weight), handles, n, kValAt, kGradAt, sizeof(Node), slots[0], slots[1]);
}

AdamOptimizer::AdamOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                             double beta2_, double epsilon_)
    : AdamRule(learning_rate_, model_, OptimizerRow::Adam, beta1_, beta2_, epsilon_) {
  collectLayers();
}

std::vector<std::pair<const char*, double*>> AdamOptimizer::hyperparameters() {
  return {{"learning_rate", &learning_rate},
          {"beta1", &beta1},
          {"beta2", &beta2},
          {"epsilon", &epsilon}};
}

AdamWOptimizer::AdamWOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                               double beta2_, double epsilon_, double weight_decay_)
    : AdamRule(learning_rate_, model_, OptimizerRow::AdamW, beta1_, beta2_, epsilon_),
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

template class AdamRule<AdamOptimizer>;
template class AdamRule<AdamWOptimizer>;
template class RuleOptimizer<GradientDescentOptimizer>;
template class RuleOptimizer<SGDOptimizer>;
template class RuleOptimizer<AdagradOptimizer>;
template class RuleOptimizer<RMSPropOptimizer>;
template class RuleOptimizer<AdamOptimizer>;
template class RuleOptimizer<AdamWOptimizer>;

}  // namespace corvalith
