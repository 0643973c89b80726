// Trains fixed networks a few steps with every optimizer and every loss, from weights and data set
// here (no random device), and prints one digest of the trained weights' bits per pair. Builds
// that agree bit for bit print the same lines; expected.txt holds them (make digests compares).
//
//   digests            the lines, one per optimizer and loss
//   digests --path     the CPU path the product kernels take, alone

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/kernels.h"
#include "losses/losses.h"
#include "nn/activations.h"
#include "nn/neural_network.h"
#include "optim/optimizer.h"

namespace {

using namespace corvalith;

// The same doubles on every machine: splitmix64, its top 53 bits scaled into [-1, 1).
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed) {}
  double next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
  }

 private:
  uint64_t state_;
};

// Wide enough that the product kernels run their vector loops (and their edge lanes: 3, 19 and
// 37 are not multiples of a vector), small enough for an emulated CPU.
constexpr int32_t kBatch = 19, kInputs = 24, kHidden = 37, kHidden2 = 16, kOutputs = 3;
constexpr int kSteps = 4;

// Two hidden layers (tanh, SiLU) and a head that suits the loss: probabilities for the losses
// that take them, raw outputs for the others.
NeuralNetwork network(const std::string& loss) {
  std::vector<std::shared_ptr<Layer>> layers = {
      std::make_shared<Linear>(kInputs, kHidden), std::make_shared<Tanh>(),
      std::make_shared<Linear>(kHidden, kHidden2), std::make_shared<SiLU>(),
      std::make_shared<Linear>(kHidden2, kOutputs)};
  if (loss == "bce") layers.push_back(std::make_shared<Sigmoid>());
  if (loss == "cross_entropy") layers.push_back(std::make_shared<Softmax>());
  NeuralNetwork net(layers);
  // Every weight set here, over what the constructor drew.
  Stream weights(7);
  for (const ParameterLayer& p : parameterLayers(net)) {
    for (Var& w : p.layer->W) w.setVal(weights.next() * 0.4);
    for (Var& b : p.layer->b) b.setVal(weights.next() * 0.1);
  }
  return net;
}

std::unique_ptr<Optimizer> optimizer(const std::string& key, NeuralNetwork& net) {
  if (key == "gd") return std::make_unique<GradientDescentOptimizer>(0.05, net);
  if (key == "sgd") return std::make_unique<SGDOptimizer>(0.05, net, 0.9, 1e-3);
  if (key == "adagrad") return std::make_unique<AdagradOptimizer>(0.05, net);
  if (key == "rmsprop") return std::make_unique<RMSPropOptimizer>(0.01, net);
  if (key == "adam") return std::make_unique<AdamOptimizer>(0.01, net);
  if (key == "adamw") return std::make_unique<AdamWOptimizer>(0.01, net, 0.9, 0.999, 1e-8, 0.01);
  throw std::runtime_error("no digest case for the optimizer " + key);
}

Var loss(const std::string& key, const Matrix& labels, const Matrix& out) {
  if (key == "mse") return MSELoss(labels, out);
  if (key == "mae") return MAELoss(labels, out);
  if (key == "bce") return BCELoss(labels, out);
  if (key == "cross_entropy") return CrossEntropyLoss(labels, out);
  if (key == "cross_entropy_logits") return CrossEntropyLossWithLogits(labels, out);
  throw std::runtime_error("no digest case for the loss " + key);
}

// Targets for the loss: class indices (one column), 0/1 values, or any values.
Matrix labels(const LossEntry& entry) {
  const std::string key = entry.key;
  Matrix y(kBatch, entry.class_indices ? 1 : kOutputs, false);
  Stream s(11);
  for (int32_t i = 0; i < y.rows; ++i) {
    for (int32_t j = 0; j < y.cols; ++j) {
      const double x = s.next();
      double v = x;
      if (entry.class_indices) v = static_cast<double>(i % kOutputs);
      if (key == "bce") v = x < 0.0 ? 0.0 : 1.0;
      y.at(i, j).setVal(v);
    }
  }
  return y;
}

// FNV-1a over the bits of every weight and bias, layer by layer, W row by row, then b.
uint64_t digest(const NeuralNetwork& net) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto mix = [&h](double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (int byte = 0; byte < 8; ++byte) {
      h ^= (bits >> (8 * byte)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  };
  for (const ParameterLayer& p : parameterLayers(net)) {
    for (const Var& w : p.layer->W) mix(w.getVal());
    for (const Var& b : p.layer->b) mix(b.getVal());
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--path") == 0) {
    std::printf("%s\n", kernelPath());
    return 0;
  }
  Matrix x(kBatch, kInputs, false);
  Stream inputs(3);
  for (Var& v : x) v.setVal(inputs.next());
  try {
    for (const OptimizerEntry& o : optimizerTable()) {
      for (const LossEntry& l : lossTable()) {
        NeuralNetwork net = network(l.key);
        std::unique_ptr<Optimizer> opt = optimizer(o.key, net);
        const Matrix y = labels(l);
        for (int step = 0; step < kSteps; ++step) {
          Var value = loss(l.key, y, net.forward(x));
          value.setGrad(1.0);
          value.backward();
          opt->optimize();
          opt->resetGrad();
        }
        std::printf("%-8s %-21s %016llx\n", o.key, l.key,
                    static_cast<unsigned long long>(digest(net)));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "digests: %s\n", e.what());
    return 1;
  }
  return 0;
}
