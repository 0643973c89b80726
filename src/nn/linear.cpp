#include <cmath>
#include <random>
#include <utility>

#include "nn/layer.h"

namespace corvalith {

Linear::Linear(int32_t in_dim, int32_t out_dim, const std::string& init)
    : W(in_dim, out_dim, true), b(1, out_dim, true) {
  name = "Linear(" + std::to_string(in_dim) + ", " + std::to_string(out_dim) + ")";
  trainable = true;
  const int32_t fan = (init == "xavier" || init == "glorot") ? in_dim + out_dim : in_dim;
  const double sigma = std::sqrt(2.0 / static_cast<double>(fan));
  // A fresh seed per layer; the library's normal distribution draws by the polar method.
  std::random_device device;
  std::mt19937 engine(device());
  std::normal_distribution<double> normal(0.0, sigma);
  // Values are drawn into the nodes the matrix made, so W lies in memory in its own order.
  for (Var& w : W) w.setVal(normal(engine));
}

Matrix Linear::forward(const Matrix& input) { return matmul(input, W).add(b); }

void Linear::resetGrad() {
  W.resetGradAndParents();
  b.resetGradAndParents();
}

void Linear::parameters(ParameterList& list, const std::string& prefix) {
  list.add({prefix + "weight", &W, ParameterKind::Weight, nullptr});
  list.add({prefix + "bias", &b, ParameterKind::Bias, nullptr});
}

void Layer::parameters(ParameterList&, const std::string&) {}

void ParameterList::add(Parameter p) {
  const bool own = place_ && (p.matrix == &place_->W || p.matrix == &place_->b);
  if (!seen_.insert(p.matrix).second && !own) return;
  items.push_back(std::move(p));
}

bool ParameterList::enter(const Layer* layer) {
  for (const Layer* l : walking_) {
    if (l == layer) return false;
  }
  walking_.push_back(layer);
  return true;
}

void ParameterList::leave(const Layer* layer) {
  if (!walking_.empty() && walking_.back() == layer) walking_.pop_back();
}

}  // namespace corvalith
