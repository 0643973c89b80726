"""A Softmax network trained with CrossEntropyLoss on real data, through fit and by hand."""

import corvalith as cv
import numpy as np
import pytest

datasets = pytest.importorskip("sklearn.datasets")


@pytest.fixture(scope="module")
def digits():
    X, y = datasets.load_digits(return_X_y=True)
    X = X / 16.0
    order = np.random.default_rng(0).permutation(len(X))
    X, y = X[order], y[order]
    cut = len(X) * 4 // 5
    return X[:cut], y[:cut], X[cut:], y[cut:]


def softmax_net():
    net = cv.NeuralNetwork([cv.Linear(64, 32), cv.Tanh(), cv.Linear(32, 10), cv.Softmax()])
    cv.init_weights(net, 0)
    return net


def accuracy(net, X, y):
    return float(np.mean(cv.predict(net, X).argmax(axis=1) == y))


def test_fit_trains_softmax_with_cross_entropy(digits):
    X, y, X_test, y_test = digits
    net = softmax_net()
    cv.fit(net, X, y, loss="cross_entropy", lr=0.01, epochs=15, seed=0, progress=False)
    assert accuracy(net, X_test, y_test) > 0.95


def test_a_plain_loop_over_var_backward_trains_it_too(digits):
    X, y, X_test, y_test = digits
    net = softmax_net()
    opt = cv.AdamOptimizer(0.01, net)
    rng = np.random.default_rng(0)
    for _ in range(15):
        order = rng.permutation(len(X))
        for start in range(0, len(X), 32):
            idx = order[start : start + 32]
            loss = cv.CrossEntropyLoss(
                cv.from_numpy(y[idx].reshape(-1, 1)), net.forward(cv.from_numpy(X[idx]))
            )
            loss.grad = 1.0
            loss.backward()
            opt.optimize()
            opt.resetGrad()
    assert accuracy(net, X_test, y_test) > 0.95
