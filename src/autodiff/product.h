#pragma once

// How a matrix product is stored: one node per element over a record of its terms shared by
// all elements, and how backward replays the terms. Var::product (product.cpp) builds it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "autodiff/node.h"
#include "autodiff/ref.h"

namespace corvalith {

// The terms of a matrix product C = A @ B, shared by all elements of C. Element (i, j)
// stands for the chain ((0 + a_i0 * b_0j) + a_i1 * b_1j) + ... that the product defines;
// the chain's inner nodes are never stored (see Var::product for why nothing observable
// changes). Operands are kept with their values at build time, which are the local
// derivatives, and whether they were linked (tracked gradients) then.
struct ProductRecord {
  int32_t inner = 0;  // terms per element (A's columns)
  // A's elements, row-major (left[i * inner + k]), and B's by column (right[j * inner + k]);
  // empty where the operand was not linked.
  std::vector<Ref<Node>> left;
  std::vector<Ref<Node>> right;
  std::vector<double> left_val, right_val;
  std::vector<uint8_t> left_linked, right_linked;

  static void destroy(ProductRecord* r) noexcept { delete r; }

 private:
  uint32_t refs_ = 0;  // the product's elements that hold the record (Ref)
  friend class Ref<ProductRecord>;
};

template <class F>
void Node::forEachLink(F f) const {
  if (!isProductElement()) {
    for (int i = 0; i < parent_count_; ++i) f(links()[i].localGrad, links()[i].node.get());
    return;
  }
  // The chain's product nodes in build order, each linking its left operand, then its right.
  const ProductLink& pl = product();
  const ProductRecord& r = *pl.record;
  const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
  const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
  for (int32_t k = 0; k < r.inner; ++k) {
    if (r.left_linked[a0 + k]) f(r.right_val[b0 + k], r.left[a0 + k].get());
    if (r.right_linked[b0 + k]) f(r.left_val[a0 + k], r.right[b0 + k].get());
  }
}

// A product element delivers its terms as its chain would. Expanding the element's node
// passes its gradient g to the two inner nodes beside it, which then hold g + 0.0; the product
// node of the last term is expanded first (last in, first out), passing (other operand's value
// x that gradient) to its left operand, then its right; an operand whose count ran out is
// expanded, with everything it leads to, before the partial sum below goes on to the next term
// down. So: terms from the last to the first (starting at `from`), left then right, and
// whenever a term put nodes on the work list, the element waits beneath them and carries on
// afterwards from the term in its ProductLink's `resume`.
//
// The walk supplies `pass(local derivative, gradient, operand)`, which passes one share on
// and says whether the operand went on the work list, and `wait(pushed)`, which puts the
// element beneath the `pushed` nodes the last term put there.
template <class Pass, class Wait>
void deliverTerms(Node* e, int32_t from, Pass pass, Wait wait) {
  ProductLink& pl = e->product();
  const ProductRecord& r = *pl.record;
  const double g = e->grad + 0.0;
  // The record does not change during the walk: its columns are read through plain pointers.
  const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
  const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
  const Ref<Node>* left = r.left.data() + a0;
  const Ref<Node>* right = r.right.data() + b0;
  const double* left_val = r.left_val.data() + a0;
  const double* right_val = r.right_val.data() + b0;
  const uint8_t* left_linked = r.left_linked.data() + a0;
  const uint8_t* right_linked = r.right_linked.data() + b0;
  for (int32_t k = from; k >= 0; --k) {
    int pushed = 0;
    if (left_linked[k]) pushed += pass(right_val[k], g, left[k].get());
    if (right_linked[k]) pushed += pass(left_val[k], g, right[k].get());
    if (pushed != 0 && k > 0) {
      pl.resume = k - 1;
      wait(pushed);
      return;
    }
  }
}

}  // namespace corvalith
