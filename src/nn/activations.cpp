/*
 * Stores alpha and writes it into the name with six decimals, e.g. LeakyReLU(alpha=0.010000).
 */
#include "nn/activations.h"

namespace corvalith {

LeakyReLU::LeakyReLU(double alpha_) : alpha(alpha_) {
  name = "LeakyReLU(alpha=" + std::to_string(alpha) + ")";
}

ELU::ELU(double alpha_) : alpha(alpha_) { name = "ELU(alpha=" + std::to_string(alpha) + ")"; }

}  // namespace corvalith
