#include "bindings/companion_functions.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix.h"

namespace corvalith {
namespace {

using namespace pybind11::literals;

std::string shapeText(int32_t rows, int32_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

std::string typeName(py::handle h) { return py::str(py::type::of(h).attr("__name__")); }

// One argument of an element-wise helper: a matrix, a Var, a plain number (a constant), or a
// 2-D NumPy array (a grid of constants, read as doubles, that needs no node per element).
struct Operand {
  const Matrix* matrix = nullptr;
  const Var* var = nullptr;
  double number = 0.0;
  py::object array;  // a C-ordered float64 copy or view, when the operand is an array
  const double* entries = nullptr;
  bool is_array = false;
  int32_t rows = 0, cols = 0;  // of a matrix or an array
  bool isArray() const { return is_array; }
  bool isGrid() const { return matrix != nullptr || isArray(); }
};

// A number of another kind (a NumPy scalar, a Fraction): what numbers.Real registers.
bool isReal(py::handle h) {
  static const py::handle real = py::object(py::module_::import("numbers").attr("Real")).release();
  return PyObject_IsInstance(h.ptr(), real.ptr()) == 1;
}

Operand operandOf(py::handle h, const std::string& fn, const char* which) {
  Operand o;
  if (py::isinstance<Matrix>(h)) {
    o.matrix = &h.cast<const Matrix&>();
    o.rows = o.matrix->rows;
    o.cols = o.matrix->cols;
  } else if (py::isinstance<Var>(h)) {
    o.var = &h.cast<const Var&>();
  } else if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr()) || isReal(h)) {
    o.number = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(h)));
  } else if (py::isinstance<py::array>(h)) {
    const auto given = py::reinterpret_borrow<py::array>(h);
    if (given.ndim() == 0) {
      o.number = py::cast<double>(given.attr("item")());
      return o;
    }
    if (given.ndim() != 2) {
      throw py::value_error(fn + ": " + which + " is a " + std::to_string(given.ndim()) +
                            "-D array; an array operand must be 2-D, shaped like a Matrix");
    }
    if (given.shape(0) > std::numeric_limits<int32_t>::max() ||
        given.shape(1) > std::numeric_limits<int32_t>::max()) {
      throw py::value_error(fn + ": " + which + " is too large an array");
    }
    auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!doubles) throw py::error_already_set();
    o.entries = doubles.data();
    o.is_array = true;
    o.array = std::move(doubles);
    o.rows = static_cast<int32_t>(given.shape(0));
    o.cols = static_cast<int32_t>(given.shape(1));
  } else {
    throw py::type_error(fn + ": " + which +
                         " must be a Matrix, a Var, a number or a 2-D NumPy array, got " +
                         typeName(h));
  }
  return o;
}

// The result's shape and how the right operand is read: the left operand's shape (a matrix or
// an array), the right one broadcast to it as Matrix + does (same shape, 1 x 1, a row 1 x cols,
// a column rows x 1); or, when only the right operand has a shape, its own. One operand at
// least is a matrix: two constants make no node.
struct Layout {
  int32_t rows;
  int32_t cols;
  int32_t row_step = 1;  // 0 where the right operand repeats along that dimension
  int32_t col_step = 1;
};

Layout layoutOf(const std::string& fn, const Operand& a, const Operand& b) {
  if (a.matrix == nullptr && b.matrix == nullptr) {
    throw py::type_error(fn + ": at least one operand must be a Matrix");
  }
  if (!a.isGrid()) return Layout{b.rows, b.cols};
  Layout out{a.rows, a.cols};
  if (!b.isGrid()) return out;
  const bool same = b.rows == a.rows && b.cols == a.cols;
  const bool row = b.rows == 1 && (b.cols == a.cols || b.cols == 1);
  const bool column = b.cols == 1 && b.rows == a.rows;
  if (!same && !row && !column) {
    throw py::value_error(fn + ": shapes " + shapeText(a.rows, a.cols) + " and " +
                          shapeText(b.rows, b.cols) + " do not combine; the right operand " +
                          "must be " + shapeText(a.rows, a.cols) + ", (1, 1), " +
                          shapeText(1, a.cols) + " or " + shapeText(a.rows, 1) +
                          " (only the right operand is broadcast)");
  }
  out.row_step = b.rows == a.rows ? 1 : 0;
  out.col_step = b.cols == a.cols ? 1 : 0;
  return out;
}

// Readers of an operand's elements, a row at a time: a matrix's slots or an array's entries
// (their steps 0 where they repeat along that dimension), the Var, or the number.
template <class Element>
struct GridReader {
  const Element* data;
  std::size_t row_stride;
  std::size_t col_step;
  const Element* row = nullptr;
  void toRow(int32_t i) { row = data + static_cast<std::size_t>(i) * row_stride; }
  const Element& operator()(int32_t j) const { return row[static_cast<std::size_t>(j) * col_step]; }
};
using MatrixReader = GridReader<Var>;
using ArrayReader = GridReader<double>;

struct VarReader {
  const Var* var;
  void toRow(int32_t) {}
  const Var& operator()(int32_t) const { return *var; }
};

struct NumberReader {
  double number;
  void toRow(int32_t) {}
  double operator()(int32_t) const { return number; }
};

// Calls f with a reader of the operand.
template <class F>
Matrix withReader(const Operand& o, int32_t row_step, int32_t col_step, F&& f) {
  if (o.matrix != nullptr) {
    const Matrix& m = *o.matrix;
    return f(MatrixReader{m.begin(),
                          static_cast<std::size_t>(row_step) * static_cast<std::size_t>(m.cols),
                          static_cast<std::size_t>(col_step)});
  }
  if (o.var != nullptr) return f(VarReader{o.var});
  if (o.isArray()) {
    return f(ArrayReader{o.entries,
                         static_cast<std::size_t>(row_step) * static_cast<std::size_t>(o.cols),
                         static_cast<std::size_t>(col_step)});
  }
  return f(NumberReader{o.number});
}

// Every element of the result, row-major, from the two operands' elements.
template <class Combine>
Matrix combineWith(const std::string& fn, const Operand& a, const Operand& b, Combine combine) {
  const Layout lay = layoutOf(fn, a, b);
  return withReader(a, 1, 1, [&](auto left) {
    return withReader(b, lay.row_step, lay.col_step, [&](auto right) {
      Matrix out = Matrix::emptyLike(lay.rows, lay.cols);
      // After `out`: its nodes are counted before a throw releases them.
      NodeBatch batch(Combine::kMakesNodes ? out.size() : 0);
      Var* slot = out.begin();
      for (int32_t i = 0; i < lay.rows; ++i) {
        left.toRow(i);
        right.toRow(i);
        for (int32_t j = 0; j < lay.cols; ++j) {
          NodeBatch::place(slot++, combine(batch, left(j), right(j)));
        }
      }
      return out;
    });
  });
}

// Two constants never meet here (one operand is a matrix); the overload only lets the readers'
// combinations compile.
[[noreturn]] Var twoNumbers() { throw std::logic_error("two constants have no node"); }

// The scalar operations of Var (their kernels, ops.h), with the operands in the order the caller
// gave them.
struct Multiply {
  static constexpr bool kMakesNodes = true;  // one per element
  Var operator()(NodeBatch& n, const Var& a, const Var& b) const {
    return n.binary(ops::Multiply{}, a, b);
  }
  Var operator()(NodeBatch& n, const Var& a, double x) const {
    return n.unary(ops::MultiplyBy{x}, a);
  }
  Var operator()(NodeBatch& n, double x, const Var& b) const {  // x * B is B.multiply(x)
    return n.unary(ops::MultiplyBy{x}, b);
  }
  Var operator()(NodeBatch&, double, double) const { return twoNumbers(); }
};

struct Divide {
  static constexpr bool kMakesNodes = true;
  Var operator()(NodeBatch& n, const Var& a, const Var& b) const {
    return n.binary(ops::Divide{}, a, b);
  }
  Var operator()(NodeBatch& n, const Var& a, double x) const {
    return n.unary(ops::DivideBy{x}, a);
  }
  Var operator()(NodeBatch& n, double x, const Var& b) const {  // x / B is B.dividing(x)
    return n.unary(ops::Dividing{x}, b);
  }
  Var operator()(NodeBatch&, double, double) const { return twoNumbers(); }
};

// A selection shares the chosen operand's node (a constant gets a fresh leaf of its own), as
// `a if ... else b` does on Vars.
template <class TakeRight>
struct Select {
  static constexpr bool kMakesNodes = false;
  TakeRight take_right;
  Var operator()(NodeBatch&, const Var& a, const Var& b) const {
    return take_right(a.getVal(), b.getVal()) ? b : a;
  }
  Var operator()(NodeBatch&, const Var& a, double x) const {
    return take_right(a.getVal(), x) ? Var(x, false) : a;
  }
  Var operator()(NodeBatch&, double x, const Var& b) const {
    return take_right(x, b.getVal()) ? b : Var(x, false);
  }
  Var operator()(NodeBatch&, double, double) const { return twoNumbers(); }
};

// NaN wins, as in NumPy; on a tie the left operand is kept.
bool rightIsLarger(double a, double b) { return b > a || (std::isnan(b) && !std::isnan(a)); }
bool rightIsSmaller(double a, double b) { return b < a || (std::isnan(b) && !std::isnan(a)); }

Matrix combine(const std::string& fn, py::handle a_obj, py::handle b_obj) {
  const Operand a = operandOf(a_obj, fn, "the first operand");
  const Operand b = operandOf(b_obj, fn, "the second operand");
  if (fn == "multiply") return combineWith(fn, a, b, Multiply{});
  if (fn == "divide") return combineWith(fn, a, b, Divide{});
  if (fn == "maximum") {
    return combineWith(fn, a, b, Select<bool (*)(double, double)>{&rightIsLarger});
  }
  if (fn == "minimum") {
    return combineWith(fn, a, b, Select<bool (*)(double, double)>{&rightIsSmaller});
  }
  throw py::value_error("combine: unknown operation " + fn);
}

// The mask is row-major and of the result's shape; it is read in the order the elements are
// made, one entry per element.
struct MaskedSelect {
  const bool* next;
  bool operator()(double, double) { return !*next++; }
};

Matrix where(const py::array_t<bool, py::array::c_style | py::array::forcecast>& mask,
             py::handle a_obj, py::handle b_obj) {
  const Operand a = operandOf(a_obj, "where", "the second argument");
  const Operand b = operandOf(b_obj, "where", "the third argument");
  if (mask.ndim() != 2) throw py::value_error("where: the condition must be 2-D");
  const auto rows = static_cast<int32_t>(mask.shape(0));
  const auto cols = static_cast<int32_t>(mask.shape(1));
  MaskedSelect pick{mask.data()};
  const auto chooser = [&pick](double x, double y) { return pick(x, y); };
  // The layout comes from the operands; the condition has to match it.
  if (a.isGrid() || b.isGrid()) {
    const Layout lay = layoutOf("where", a, b);
    if (lay.rows != rows || lay.cols != cols) {
      throw py::value_error("where: the condition is " + shapeText(rows, cols) + ", the result " +
                            shapeText(lay.rows, lay.cols));
    }
    return combineWith("where", a, b, Select<decltype(chooser)>{chooser});
  }
  // Two scalars: the condition alone gives the shape.
  Matrix out = Matrix::emptyLike(rows, cols);
  const bool* m = mask.data();
  for (Var& slot : out) {
    const bool take_a = *m++;
    const Operand& o = take_a ? a : b;
    slot = o.var != nullptr ? *o.var : Var(o.number, false);
  }
  return out;
}

// ((0.0 + m[start]) + m[start + stride]) + ..., count terms: the accumulator is a constant
// zero, as in the losses and the product.
Var sumOf(const Matrix& m, std::size_t start, int32_t count, std::size_t stride) {
  Var acc(0.0, false);
  const Var* p = m.begin() + start;
  int32_t k = 0;
  // While the accumulator tracks nothing each step frees the one before; once it tracks, each
  // step's node takes it over, and the rest of the chain is made as one batch.
  for (; k < count && !acc.requiresGrad(); ++k, p += stride) {
    acc = Var::sum(std::move(acc), Var(*p));
  }
  const auto rest = static_cast<std::size_t>(count - k);
  NodeBatch batch(rest);
  return batch.chain<ops::Add>(std::move(acc), rest, [&p, stride]() -> const Var& {
    const Var& term = *p;  // Var::sum(acc, copy of the term)
    p += stride;
    return term;
  });
}

py::object matrixSum(const Matrix& m, std::optional<int32_t> axis, bool mean) {
  const int32_t rows = std::max(m.rows, 0);
  const int32_t cols = std::max(m.cols, 0);
  if (!axis) {
    Var total = sumOf(m, 0, static_cast<int32_t>(m.size()), 1);
    if (mean) total = total.divide(static_cast<double>(m.rows * m.cols));
    return py::cast(std::move(total));
  }
  if (*axis != 0 && *axis != 1) throw py::value_error("axis must be None, 0 or 1");
  const bool down = *axis == 0;  // one sum per column, down its rows
  Matrix out = Matrix::emptyLike(down ? 1 : rows, down ? cols : 1);
  const double n = static_cast<double>(down ? m.rows : m.cols);
  const bool filled = m.size() != 0;
  Var* slot = out.begin();
  for (int32_t k = 0; k < (down ? cols : rows); ++k, ++slot) {
    *slot =
        filled ? (down ? sumOf(m, static_cast<std::size_t>(k), rows, static_cast<std::size_t>(cols))
                       : sumOf(m, static_cast<std::size_t>(k) * static_cast<std::size_t>(cols),
                               cols, 1))
               : Var(0.0, false);
    if (mean) *slot = slot->divide(n);
  }
  return py::cast(std::move(out));
}

// Wraps each index once, as M[i, j] does, and checks it.
std::vector<int32_t> indicesOf(const std::optional<std::vector<int64_t>>& given, int32_t n,
                               const char* what) {
  std::vector<int32_t> out;
  if (!given) {
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int32_t k = 0; k < n; ++k) out.push_back(k);
    return out;
  }
  out.reserve(given->size());
  for (const int64_t i : *given) {
    const int64_t k = i < 0 ? i + n : i;
    if (k < 0 || k >= n) {
      throw py::index_error(std::string("take: ") + what + " index " + std::to_string(i) +
                            " is out of range for " + std::to_string(n) + " " + what + "s");
    }
    out.push_back(static_cast<int32_t>(k));
  }
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw py::value_error(std::string("take: too many ") + what + "s");
  }
  return out;
}

Matrix take(const Matrix& m, const std::optional<std::vector<int64_t>>& rows,
            const std::optional<std::vector<int64_t>>& cols) {
  const std::vector<int32_t> r = indicesOf(rows, m.rows > 0 ? m.rows : 0, "row");
  const std::vector<int32_t> c = indicesOf(cols, m.rows > 0 ? m.cols : 0, "column");
  Matrix out = Matrix::emptyLike(static_cast<int32_t>(r.size()), static_cast<int32_t>(c.size()));
  Var* slot = out.begin();
  for (const int32_t i : r) {
    for (const int32_t j : c) *slot++ = m.at(i, j);
  }
  return out;
}

Matrix concat(const py::sequence& items, int32_t axis) {
  if (axis != 0 && axis != 1) throw py::value_error("concat: axis must be 0 or 1");
  const py::list held = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
  if (!held) throw py::error_already_set();
  if (held.empty()) throw py::value_error("concat needs at least one Matrix");
  std::vector<const Matrix*> parts;
  parts.reserve(held.size());
  for (std::size_t k = 0; k < held.size(); ++k) {
    const py::handle h = held[k];
    if (!py::isinstance<Matrix>(h)) {
      throw py::type_error("concat: item " + std::to_string(k) + " is a " + typeName(h) +
                           ", not a Matrix");
    }
    parts.push_back(&h.cast<const Matrix&>());
  }
  const Matrix& first = *parts.front();
  int64_t along = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Matrix& p = *parts[k];
    const bool fits = axis == 0 ? p.cols == first.cols : p.rows == first.rows;
    if (!fits) {
      throw py::value_error("concat along axis " + std::to_string(axis) + ": item 0 is " +
                            shapeText(first.rows, first.cols) + ", item " + std::to_string(k) +
                            " is " + shapeText(p.rows, p.cols) + "; every " +
                            (axis == 0 ? "column" : "row") + " count must agree");
    }
    along += axis == 0 ? p.rows : p.cols;
  }
  if (along > std::numeric_limits<int32_t>::max()) {
    throw py::value_error("concat: the result would be too large");
  }
  const auto n = static_cast<int32_t>(along);
  Matrix out = axis == 0 ? Matrix::emptyLike(n, first.cols) : Matrix::emptyLike(first.rows, n);
  int32_t offset = 0;
  for (const Matrix* p : parts) {
    for (int32_t i = 0; i < p->rows; ++i) {
      for (int32_t j = 0; j < p->cols; ++j) {
        if (axis == 0) {
          out.at(offset + i, j) = p->at(i, j);
        } else {
          out.at(i, offset + j) = p->at(i, j);
        }
      }
    }
    offset += axis == 0 ? p->rows : p->cols;
  }
  return out;
}

Matrix transpose(const Matrix& m) {
  const int32_t rows = m.rows > 0 ? m.rows : 0;
  const int32_t cols = m.rows > 0 ? m.cols : 0;
  Matrix out = Matrix::emptyLike(cols, rows);
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) out.at(j, i) = m.at(i, j);
  }
  return out;
}

}  // namespace

void bindFunctions(py::module_& m) {
  m.def("matrix_sum", &matrixSum, "matrix"_a, "axis"_a, "mean"_a,
        "The sum (or mean) of all elements as one Var, or along axis 0 (a row) or 1 (a column).");
  m.def("combine", &combine, "operation"_a, "a"_a, "b"_a,
        "Element-wise multiply, divide, maximum or minimum of Matrix, Var, number or 2-D array "
        "operands.");
  m.def("where", &where, "mask"_a, "a"_a, "b"_a,
        "A's element where the row-major boolean mask is true, else B's; nodes are shared.");
  m.def("take", &take, "matrix"_a, "rows"_a, "cols"_a,
        "The elements at the given row and column indices (None: all), sharing their nodes.");
  m.def("concat", &concat, "matrices"_a, "axis"_a,
        "The matrices stacked along axis 0 (rows) or 1 (columns), sharing their nodes.");
  m.def("transpose", &transpose, "matrix"_a, "The transpose, sharing the element nodes.");
}

}  // namespace corvalith
