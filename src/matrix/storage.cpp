#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#include "autodiff/compiler.h"
#include "autodiff/kernels.h"
#include "matrix/matrix.h"

namespace corvalith {

namespace {

// What one element costs at the least: its slot and the node it is filled with, with the
// node's links (the node's reference counts included).
constexpr std::size_t kElementBytes = sizeof(Var) + sizeof(Var::Node) + Var::Node::kLinkBytes + 16;

std::size_t physicalMemory() {
  static const std::size_t bytes = [] {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#else
    // A system that does not say how much memory it has: no grid is refused for its size.
    return static_cast<std::size_t>(SIZE_MAX);
#endif
  }();
  return bytes;
}

// The grid's element count; a negative dimension fails like an oversized vector would. A grid
// that could never fit in this machine's memory is refused before anything is allocated, rather
// than filled until the system runs out of memory. (Both counts are below 2^31, so their product
// cannot overflow 64 bits.)
std::size_t elementCount(int32_t rows, int32_t cols) {
  if (rows < 0 || (rows > 0 && cols < 0)) throw std::length_error("vector");
  if (rows == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (n > physicalMemory() / kElementBytes) {
    throw MatrixSizeError("Matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                          " elements needs more memory than this machine has");
  }
  return n;
}

template <class Field>
std::string grid(const Matrix& m, Field field) {
  std::string out;
  if (m.rows <= 0) return out;
  for (int32_t i = 0; i < m.rows; ++i) {
    for (int32_t j = 0; j < m.cols; ++j) {
      out += std::to_string(field(m.at(i, j)));
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

Matrix::Matrix(int32_t rows_, int32_t cols_, bool requires_grad_)
    : rows(rows_), cols(cols_), requires_grad(requires_grad_) {
  data_.resize(elementCount(rows_, cols_));
  NodeBatch batch(data_.size());
  for (Var& slot : data_) NodeBatch::place(&slot, batch.leaf(0.0, requires_grad_));
}

Matrix::Matrix(int32_t rows_, int32_t cols_, Unfilled)
    : rows(rows_), cols(cols_), requires_grad(true) {
  data_.resize(elementCount(rows_, cols_));
}

// A matrix that holds the last references to a graph (a prediction's outputs) releases it in
// one drain rather than one per element.
Matrix::~Matrix() {
  Node::holdReleases();
  data_.clear();
  Node::releaseHeld();
}

Matrix Matrix::emptyLike(int32_t rows_, int32_t cols_) { return Matrix(rows_, cols_, Unfilled{}); }

int32_t Matrix::wrapRow(int32_t i) const {
  int64_t k = i;
  if (k < 0) k += rows;
  if (k < 0 || k >= rows) {
    throw std::out_of_range("Matrix row index " + std::to_string(i) + " out of range");
  }
  return static_cast<int32_t>(k);
}

Var& Matrix::element(int32_t i, int32_t j) {
  int64_t r = i, c = j;
  if (r < 0) r += rows;
  if (c < 0) c += cols;
  if (r < 0 || r >= rows || c < 0 || c >= cols) {
    throw std::out_of_range("Matrix indices " + std::to_string(i) + " and " + std::to_string(j) +
                            " out of range");
  }
  return at(static_cast<int32_t>(r), static_cast<int32_t>(c));
}

Matrix Matrix::row(int32_t i) const {
  const int32_t r = wrapRow(i);
  Matrix out(1, cols, Unfilled{});
  for (int32_t j = 0; j < cols; ++j) out.at(0, j) = at(r, j);
  return out;
}

void Matrix::checkRowLength(std::ptrdiff_t length) const {
  if (length != cols) {
    throw std::runtime_error("Row size mismatch: " + std::to_string(length) + " is not equal to " +
                             std::to_string(cols));
  }
}

void Matrix::replaceWithValue(Var& slot, double x) const { slot = Var(x, slot.requiresGrad()); }

namespace {

using Node = Var::Node;

// Handles per group of the reset: a group whose nodes lie one after another in the pool (a
// layer's matrix as it was made) and are all leaves is reset as one block of memory, a few
// wide loads and stores instead of two stores per node.
constexpr std::size_t kResetGroup = 8;
constexpr std::size_t kNodeWords = sizeof(Node) / sizeof(uint64_t);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t kGradAt = offsetof(Node, grad);
constexpr std::size_t kPendingAt = offsetof(Node, pendingChildren);
#pragma GCC diagnostic pop

// A node's words as masks: the bytes of `at`..`at + bytes` set, the rest clear (little-endian).
struct NodeMask {
  uint64_t words[kNodeWords];
};
constexpr NodeMask bytesOf(std::size_t at, std::size_t bytes) {
  NodeMask m{};
  for (std::size_t b = at; b < at + bytes; ++b) m.words[b / 8] |= uint64_t{0xFF} << (b % 8 * 8);
  return m;
}
constexpr NodeMask kParentCount = bytesOf(Node::parentCountAt(), 1);
// What the reset keeps: everything but the gradient and the pending count.
constexpr NodeMask kKept = [] {
  const NodeMask grad = bytesOf(kGradAt, sizeof(double));
  const NodeMask pending = bytesOf(kPendingAt, sizeof(int32_t));
  NodeMask m{};
  for (std::size_t w = 0; w < kNodeWords; ++w) m.words[w] = ~(grad.words[w] | pending.words[w]);
  return m;
}();
static_assert(sizeof(Node) % sizeof(uint64_t) == 0, "a node is whole words");
static_assert(sizeof(Var) == sizeof(Node*), "a handle is a node's address");

// Whether the group's handles name base, base + 1, ... in memory.
CORVALITH_ALWAYS_INLINE bool inOrder(const Var* group) {
  const Node* base = group[0].node().get();
  bool in_order = true;
  for (std::size_t x = 1; x < kResetGroup; ++x) in_order &= group[x].node().get() == base + x;
  return in_order;
}

// A cache line of nodes as words; a target without registers that wide splits it.
using LineWords = uint64_t CORVALITH_VECTOR_BYTES(64);
constexpr std::size_t kLineWords = sizeof(LineWords) / sizeof(uint64_t);
constexpr std::size_t kGroupLines = kResetGroup * sizeof(Node) / sizeof(LineWords);
static_assert(kLineWords % kNodeWords == 0 &&
                  kGroupLines * sizeof(LineWords) == kResetGroup * sizeof(Node),
              "a group is whole lines of whole nodes");

// A node's mask repeated over a line, as words.
struct LineMask {
  uint64_t words[kLineWords];
};
constexpr LineMask lineMask(const NodeMask& m) {
  LineMask v{};
  for (std::size_t w = 0; w < kLineWords; ++w) v.words[w] = m.words[w % kNodeWords];
  return v;
}
constexpr LineMask kLineParentCount = lineMask(kParentCount);
constexpr LineMask kLineKept = lineMask(kKept);

// Resets the group of nodes in order from `base` if none has links: their gradients and pending
// counts go to zero, every other byte is written back as it was. Says whether it did.
CORVALITH_ALWAYS_INLINE bool resetLeaves(Node* base) {
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(base);
  LineWords parent_count, kept;
  CORVALITH_MEMCPY(&parent_count, kLineParentCount.words, sizeof(parent_count));
  CORVALITH_MEMCPY(&kept, kLineKept.words, sizeof(kept));
  LineWords lines[kGroupLines];
  LineWords parents{};
  for (std::size_t l = 0; l < kGroupLines; ++l) {
    CORVALITH_MEMCPY(&lines[l], bytes + l * sizeof(LineWords), sizeof(LineWords));
    parents |= lines[l] & parent_count;
  }
  uint64_t any = 0;
  for (std::size_t w = 0; w < kLineWords; ++w) any |= parents[w];
  if (any != 0) return false;
  for (std::size_t l = 0; l < kGroupLines; ++l) {
    const LineWords line = lines[l] & kept;
    CORVALITH_MEMCPY(bytes + l * sizeof(LineWords), &line, sizeof(LineWords));
  }
  return true;
}

// Every node goes the way of Var::resetGradAndParents, in order; a group of leaves in order has
// nothing to release, so the order among its nodes changes nothing.
CORVALITH_ALWAYS_INLINE void resetNodes(Var* data, std::size_t n) {
  std::size_t k = 0;
  for (; k + kResetGroup <= n; k += kResetGroup) {
    if (k + kStreamAhead < n) {
      for (std::size_t x = 0; x < kResetGroup && k + kStreamAhead + x < n; x += 2) {
        prefetchNode(data[k + kStreamAhead + x].node().get());
      }
    }
    if (!inOrder(data + k) || !resetLeaves(data[k].node().get())) {
      for (std::size_t x = 0; x < kResetGroup; ++x) data[k + x].resetGradAndParents();
    }
  }
  for (; k < n; ++k) data[k].resetGradAndParents();
}

void resetNodesPortable(Var* data, std::size_t n) { resetNodes(data, n); }
#ifdef CORVALITH_X86_PATHS
CORVALITH_TARGET_AVX2 void resetNodesAvx2(Var* data, std::size_t n) { resetNodes(data, n); }
CORVALITH_TARGET_AVX512 void resetNodesAvx512(Var* data, std::size_t n) { resetNodes(data, n); }
#endif

}  // namespace

// The same loop on every CPU path, its lines as wide as the path's registers.
void Matrix::resetGradAndParents() {
#ifdef CORVALITH_X86_PATHS
  static const auto reset = [] {
    if (std::strcmp(kernelPath(), "avx512") == 0) return &resetNodesAvx512;
    if (std::strcmp(kernelPath(), "avx2") == 0) return &resetNodesAvx2;
    return &resetNodesPortable;
  }();
  reset(data_.data(), data_.size());
#else
  resetNodesPortable(data_.data(), data_.size());
#endif
}

void Matrix::noGrad() {
  for (Var& v : data_) v.noGrad();
}

Matrix Matrix::detach() const {
  Matrix out(rows, cols, Unfilled{});
  out.requires_grad = false;
  NodeBatch batch(data_.size());  // after `out`: its nodes are counted before a throw releases them
  for (std::size_t k = 0; k < data_.size(); ++k) {
    NodeBatch::place(&out.data_[k], batch.leaf(data_[k].getVal(), false));
  }
  return out;
}

// Every element draws from its own engine, seeded with a fresh draw from the operating
// system's entropy source. Opening that source costs far more than a draw, so it stays open.
void Matrix::randomInit() {
  static std::random_device* device = new std::random_device();
  for (Var& v : data_) {
    std::mt19937 engine((*device)());
    std::uniform_real_distribution<double> uniform(-0.01, 0.01);
    v.setVal(uniform(engine));
  }
}

std::string Matrix::getValsMatrix() const {
  return grid(*this, [](const Var& v) { return v.getVal(); });
}

std::string Matrix::getGradsMatrix() const {
  return grid(*this, [](const Var& v) { return v.getGrad(); });
}

std::string Matrix::toString() const {
  return "Matrix(" + std::to_string(rows) + ", " + std::to_string(cols) + ") = \n" +
         getValsMatrix();
}

}  // namespace corvalith
