#include "losses/losses.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace corvalith {

const std::vector<LossEntry>& lossTable() {
  static const std::vector<LossEntry> table = {
      {"MSELoss", "mse", false},
      {"MAELoss", "mae", false},
      {"BCELoss", "bce", false},
      {"CrossEntropyLoss", "cross_entropy", true},
      {"CrossEntropyLossWithLogits", "cross_entropy_logits", true},
  };
  return table;
}

namespace {

std::string shape(const Matrix& m) {
  return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")";
}

void checkSameShape(const Matrix& labels, const Matrix& preds) {
  if (labels.rows != preds.rows || labels.cols != preds.cols) {
    throw std::runtime_error("Dimension mismatch when attempting to compute loss - labels: " +
                             shape(labels) + " preds: " + shape(preds));
  }
}

double elementCount(const Matrix& m) {
  // rows times columns as 32-bit integers, as the mean has always been taken
  return static_cast<double>(
      static_cast<int32_t>(static_cast<uint32_t>(m.rows) * static_cast<uint32_t>(m.cols)));
}

template <class Term>
Var meanOver(const Matrix& labels, const Matrix& preds, Term term) {
  checkSameShape(labels, preds);
  Var acc(0.0, false);
  if (labels.rows > 0 && labels.cols > 0) {
    for (int32_t i = 0; i < labels.rows; ++i) {
      for (int32_t j = 0; j < labels.cols; ++j) {
        acc = term(std::move(acc), labels.at(i, j), preds.at(i, j));
      }
    }
  }
  return acc.divide(elementCount(labels));
}

// The class index of a label: truncation toward zero; NaN and out-of-range values become the
// most negative int, which every range check refuses.
int32_t classIndex(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void checkClassLabels(const Matrix& labels, const Matrix& scores, const char* scores_name) {
  if (labels.rows != scores.rows) {
    throw std::runtime_error("Dimension mismatch in CrossEntropyLoss - labels rows: (" +
                             std::to_string(labels.rows) + ") " + scores_name + " rows: (" +
                             std::to_string(scores.rows) + ")");
  }
  if (labels.cols != 1) {
    throw std::runtime_error("CrossEntropyLoss expects labels shape (N, 1) with class indices");
  }
}

int32_t checkedClass(const Matrix& labels, int32_t row, int32_t classes) {
  const int32_t c = classIndex(labels.at(row, 0).getVal());
  if (c < 0 || c >= classes) {
    throw std::runtime_error("CrossEntropyLoss class index out of range at row " +
                             std::to_string(row));
  }
  return c;
}

}  // namespace

Var MSELoss(const Matrix& labels, const Matrix& preds) {
  return meanOver(labels, preds, [](Var&& acc, const Var& y, const Var& p) {
    return Var::sum(std::move(acc), y.subtract(p).pow(2));
  });
}

Var MAELoss(const Matrix& labels, const Matrix& preds) {
  return meanOver(labels, preds, [](Var&& acc, const Var& y, const Var& p) {
    return Var::sum(std::move(acc), y.subtract(p).abs());
  });
}

Var BCELoss(const Matrix& labels, const Matrix& preds, double eps) {
  return meanOver(labels, preds, [eps](Var&& acc, const Var& y, const Var& p) {
    Var a = p.add(eps).log();
    Var q = Var(1.0, false).subtract(p);
    Var c = q.add(eps).log();
    Var r = Var(1.0, false).subtract(y);
    Var e = y.multiply(a);
    Var f = r.multiply(c);
    return Var::difference(std::move(acc), e.add(f));
  });
}

Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps) {
  checkClassLabels(labels, preds, "preds");
  Var acc(0.0, false);
  for (int32_t i = 0; i < labels.rows; ++i) {
    const int32_t c = checkedClass(labels, i, preds.cols);
    // The other columns ride along with derivative 0.0. They get no gradient, but backward()
    // now sees every child of what they were computed from (the row sum of a softmax, say),
    // so the gradient of the labelled column reaches the logits.
    Var term = preds.at(i, c).add(eps).log();
    for (int32_t j = 0; j < preds.cols; ++j) {
      if (j != c) term = term.alongside(preds.at(i, j));
    }
    acc = Var::difference(std::move(acc), std::move(term));
  }
  return acc.divide(static_cast<double>(labels.rows));
}

Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double /*eps*/) {
  checkClassLabels(labels, logits, "logits");
  Var acc(0.0, false);
  for (int32_t i = 0; i < labels.rows; ++i) {
    const int32_t c = checkedClass(labels, i, logits.cols);
    // The shift is a plain number: it keeps exp finite and carries no gradient.
    double m = logits.at(i, 0).getVal();
    for (int32_t j = 1; j < logits.cols; ++j) {
      if (logits.at(i, j).getVal() > m) m = logits.at(i, j).getVal();
    }
    Var s(0.0, false);
    for (int32_t j = 0; j < logits.cols; ++j) {
      s = Var::sum(std::move(s), logits.at(i, j).subtract(m).exp());
    }
    Var l = s.log().add(m);
    acc = Var::difference(std::move(acc), logits.at(i, c).subtract(l));
  }
  return acc.divide(static_cast<double>(labels.rows));
}

}  // namespace corvalith
