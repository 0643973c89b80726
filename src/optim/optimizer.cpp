#include "optim/optimizer.h"

#include <cmath>

namespace corvalith {

namespace {

// The shared parameter order: every element of W row by row, then every element of b, each
// with the state element at the same position.
template <class Update>
void eachParameter(Matrix& params, Update update) {
  std::size_t k = 0;
  for (Var& p : params) {
    double val = p.getVal();
    update(val, p.getGrad(), k++);
    p.setVal(val);
  }
}

// One pass over every collected layer with its state record: rule(slots, is_weight) gives the
// update of one parameter of W (is_weight) or b, reading and writing its own slot.
template <class Rule>
void updateWithSlots(const std::vector<Linear*>& layers, std::vector<LayerSlots>& state,
                     Rule rule) {
  for (std::size_t l = 0; l < layers.size(); ++l) {
    eachParameter(layers[l]->W, rule(state[l].w_slots, true));
    eachParameter(layers[l]->b, rule(state[l].b_slots, false));
  }
}

}  // namespace

Optimizer::Optimizer(double learning_rate_, NeuralNetwork& model_)
    : learning_rate(learning_rate_), model(model_) {}

template <class AddState>
void Optimizer::collectInto(AddState add_state) {
  linear_layers.clear();
  for (const ParameterLayer& p : parameterLayers(model)) {
    linear_layers.push_back(p.layer);
    add_state(*p.layer);
  }
}

// Reads the network's list as it is now: a layer added after construction is reset too, though
// never updated.
void Optimizer::resetGrad() {
  for (const ParameterLayer& p : parameterLayers(model)) p.layer->resetGrad();
}

GradientDescentOptimizer::GradientDescentOptimizer(double learning_rate_, NeuralNetwork& model_)
    : Optimizer(learning_rate_, model_) {
  collectLayers();
}

void GradientDescentOptimizer::collectLayers() {
  collectInto([](const Linear&) {});
}

void GradientDescentOptimizer::optimize() {
  const double step = -learning_rate;
  auto update = [step](double& val, double grad, std::size_t) { val = val + grad * step; };
  for (Linear* layer : linear_layers) {
    eachParameter(layer->W, update);
    eachParameter(layer->b, update);
  }
}

SGDOptimizer::SGDOptimizer(double learning_rate_, NeuralNetwork& model_, double momentum_,
                           double weight_decay_)
    : Optimizer(learning_rate_, model_), momentum(momentum_), weight_decay(weight_decay_) {
  collectLayers();
}

void SGDOptimizer::collectLayers() {
  velocities.clear();
  collectInto([this](const Linear& layer) { velocities.emplace_back(layer); });
}

void SGDOptimizer::optimize() {
  auto rule = [this](std::vector<double>& velocity, bool decay) {
    return [this, &velocity, decay](double& val, double grad, std::size_t k) {
      double g = grad;
      if (decay && weight_decay != 0.0) g = g + weight_decay * val;
      if (momentum != 0.0) {
        const double v = g + momentum * velocity[k];
        velocity[k] = v;
        g = v;
      }
      val = val - g * learning_rate;
    };
  };
  updateWithSlots(linear_layers, velocities, rule);
}

AdagradOptimizer::AdagradOptimizer(double learning_rate_, NeuralNetwork& model_, double epsilon_)
    : Optimizer(learning_rate_, model_), epsilon(epsilon_) {
  collectLayers();
}

void AdagradOptimizer::collectLayers() {
  squared_grad_sums.clear();
  collectInto([this](const Linear& layer) { squared_grad_sums.emplace_back(layer); });
}

void AdagradOptimizer::optimize() {
  auto rule = [this](std::vector<double>& sums, bool) {
    return [this, &sums](double& val, double g, std::size_t k) {
      const double G = g * g + sums[k];
      sums[k] = G;
      val = val - (learning_rate / (std::sqrt(G) + epsilon)) * g;
    };
  };
  updateWithSlots(linear_layers, squared_grad_sums, rule);
}

RMSPropOptimizer::RMSPropOptimizer(double learning_rate_, NeuralNetwork& model_, double decay_rate_,
                                   double epsilon_)
    : Optimizer(learning_rate_, model_), decay_rate(decay_rate_), epsilon(epsilon_) {
  collectLayers();
}

void RMSPropOptimizer::collectLayers() {
  mean_squares.clear();
  collectInto([this](const Linear& layer) { mean_squares.emplace_back(layer); });
}

void RMSPropOptimizer::optimize() {
  auto rule = [this](std::vector<double>& means, bool) {
    return [this, &means](double& val, double g, std::size_t k) {
      const double S = decay_rate * means[k] + ((1.0 - decay_rate) * g) * g;
      means[k] = S;
      val = val - (learning_rate / (std::sqrt(S) + epsilon)) * g;
    };
  };
  updateWithSlots(linear_layers, mean_squares, rule);
}

namespace {

// One Adam step for every parameter of the collected layers. `decay` is the decoupled
// weight decay (0.0 for plain Adam), applied to weights only.
void adamStep(const std::vector<Linear*>& layers, std::vector<LayerMoments>& moments, double lr,
              double beta1, double beta2, double epsilon, int32_t t, const double* decay) {
  const double T = static_cast<double>(t);
  const double correction1 = 1.0 - std::pow(beta1, T);
  const double correction2 = 1.0 - std::pow(beta2, T);
  auto rule = [&](std::vector<double>& m, std::vector<double>& v, bool weights) {
    return [&, weights](double& val, double g, std::size_t k) {
      const double mk = beta1 * m[k] + (1.0 - beta1) * g;
      m[k] = mk;
      const double vk = beta2 * v[k] + ((1.0 - beta2) * g) * g;
      v[k] = vk;
      const double m_hat = mk / correction1;
      const double v_hat = vk / correction2;
      const double step = (m_hat * lr) / (std::sqrt(v_hat) + epsilon);
      if (weights && decay) {
        val = (val - (lr * *decay) * val) - step;
      } else {
        val = val - step;
      }
    };
  };
  for (std::size_t l = 0; l < layers.size(); ++l) {
    eachParameter(layers[l]->W, rule(moments[l].mW, moments[l].vW, true));
    eachParameter(layers[l]->b, rule(moments[l].mb, moments[l].vb, false));
  }
}

}  // namespace

AdamOptimizer::AdamOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                             double beta2_, double epsilon_)
    : Optimizer(learning_rate_, model_), beta1(beta1_), beta2(beta2_), epsilon(epsilon_) {
  collectLayers();
}

void AdamOptimizer::collectLayers() {
  t = 0;
  moments.clear();
  collectInto([this](const Linear& layer) { moments.emplace_back(layer); });
}

void AdamOptimizer::optimize() {
  ++t;
  adamStep(linear_layers, moments, learning_rate, beta1, beta2, epsilon, t, nullptr);
}

AdamWOptimizer::AdamWOptimizer(double learning_rate_, NeuralNetwork& model_, double beta1_,
                               double beta2_, double epsilon_, double weight_decay_)
    : Optimizer(learning_rate_, model_),
      beta1(beta1_),
      beta2(beta2_),
      epsilon(epsilon_),
      weight_decay(weight_decay_) {
  collectLayers();
}

void AdamWOptimizer::collectLayers() {
  t = 0;
  moments.clear();
  collectInto([this](const Linear& layer) { moments.emplace_back(layer); });
}

void AdamWOptimizer::optimize() {
  ++t;
  adamStep(linear_layers, moments, learning_rate, beta1, beta2, epsilon, t, &weight_decay);
}

}  // namespace corvalith
