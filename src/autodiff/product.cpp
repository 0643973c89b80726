// Building a matrix product: one node per element over a record of its terms (product.h).

#include "autodiff/product.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "autodiff/var.h"

namespace corvalith {

// Each element of the product stands for the chain ((0 + a0*b0) + a1*b1) + ... of scalar
// operations, from a constant zero. Nothing outside can reach the chain's inner nodes, so the
// element node keeps only what the chain would show:
// - its value, summed here in the chain's order and rounding;
// - whether it tracks gradients: whether any term does;
// - the operands' pending counts: one more per term for each operand that tracked at build
//   time (the chain's product node links it), raised in bulk below;
// - in backward, the chain's order of delivery and its rounding (deliverTerms), and that only
//   the element's first expansion reaches the operands in backward() (ProductLink);
// - the local derivatives: the other operand's value at build time, kept in the record.
// Resetting the element drops the record, as resetting the chain's last node releases the
// chain. tests/core/test_product_model.py drives whole networks through awkward orders of backward
// against the plain chain, bit for bit.
void Var::product(const Var* a, const Var* b, int32_t n, int32_t k, int32_t m, Var* out) {
  if (n <= 0 || m <= 0) return;
  const std::size_t inner = k > 0 ? static_cast<std::size_t>(k) : 0;
  Ref<ProductRecord> record;
  if (inner > 0) {
    record = Ref<ProductRecord>::adopt(new ProductRecord());
    ProductRecord& r = *record;
    r.inner = k;
    const std::size_t nk = static_cast<std::size_t>(n) * inner;
    const std::size_t mk = static_cast<std::size_t>(m) * inner;
    r.left.reserve(nk);
    r.left_val.reserve(nk);
    r.left_linked.reserve(nk);
    r.right.reserve(mk);
    r.right_val.reserve(mk);
    r.right_linked.reserve(mk);
    // Like the chain's product nodes, the record holds on to the operands it links only: an
    // untracked operand gives nothing but its value.
    auto take = [](const Ref<Node>& node, std::vector<Ref<Node>>& refs, std::vector<double>& vals,
                   std::vector<uint8_t>& linked) {
      const bool tracks = node->requires_grad;
      if (tracks) {
        refs.push_back(node);
      } else {
        refs.emplace_back();
      }
      vals.push_back(node->val);
      linked.push_back(tracks);
    };
    for (std::size_t x = 0; x < nk; ++x) take(a[x].node_, r.left, r.left_val, r.left_linked);
    for (int32_t j = 0; j < m; ++j) {
      for (std::size_t kk = 0; kk < inner; ++kk) {
        take(b[kk * static_cast<std::size_t>(m) + j].node_, r.right, r.right_val, r.right_linked);
      }
    }
    for (std::size_t x = 0; x < nk; ++x) {
      if (r.left_linked[x]) r.left[x]->pendingChildren += m;
    }
    for (std::size_t x = 0; x < mk; ++x) {
      if (r.right_linked[x]) r.right[x]->pendingChildren += n;
    }
  }
  // An element tracks when any of its terms does: when its row of A or its column of B has a
  // linked operand.
  std::vector<uint8_t> row_tracks(static_cast<std::size_t>(n), 0);
  std::vector<uint8_t> col_tracks(static_cast<std::size_t>(m), 0);
  if (record) {
    const ProductRecord& r = *record;
    for (std::size_t i = 0, x = 0; i < row_tracks.size(); ++i) {
      for (std::size_t kk = 0; kk < inner; ++kk, ++x) row_tracks[i] |= r.left_linked[x];
    }
    for (std::size_t j = 0, x = 0; j < col_tracks.size(); ++j) {
      for (std::size_t kk = 0; kk < inner; ++kk, ++x) col_tracks[j] |= r.right_linked[x];
    }
  }
  constexpr int32_t kLanes = 4;  // independent sums side by side, each in its own order
  for (int32_t i = 0; i < n; ++i) {
    const double* av =
        record ? record->left_val.data() + static_cast<std::size_t>(i) * inner : nullptr;
    for (int32_t j0 = 0; j0 < m; j0 += kLanes) {
      const int32_t lanes = std::min(kLanes, m - j0);
      double sum[kLanes] = {0.0, 0.0, 0.0, 0.0};
      if (record) {
        const double* bv[kLanes];
        for (int32_t t = 0; t < kLanes; ++t) {
          const int32_t j = j0 + (t < lanes ? t : 0);
          bv[t] = record->right_val.data() + static_cast<std::size_t>(j) * inner;
        }
        for (std::size_t kk = 0; kk < inner; ++kk) {
          const double a_k = av[kk];
          for (int32_t t = 0; t < kLanes; ++t) sum[t] = sum[t] + a_k * bv[t][kk];
        }
      }
      for (int32_t t = 0; t < lanes; ++t) {
        const int32_t j = j0 + t;
        const bool track =
            row_tracks[static_cast<std::size_t>(i)] || col_tracks[static_cast<std::size_t>(j)];
        Ref<Node> node = Node::create(sum[t], track);
        if (track) node->setProduct(record, i, j);
        out[static_cast<std::size_t>(i) * m + j] = Var(std::move(node));
      }
    }
  }
}

}  // namespace corvalith
