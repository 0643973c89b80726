"""End-to-end training: forward, loss, backward, optimize, reset.

Initial weights are random and unseeded; every configuration below was chosen
with a wide margin so that it converges from any start.
"""

import math

import _corvalith as cv
import pytest
from helpers import matrix, values

XOR_INPUTS = [[0, 0], [0, 1], [1, 0], [1, 1]]
XOR_LABELS = [0, 1, 1, 0]


def train(net, opt, loss_fn, X, Y, steps):
    for _ in range(steps):
        loss = loss_fn(Y, net.forward(X))
        loss.grad = 1.0
        loss.backward()
        opt.optimize()
        opt.resetGrad()
    return loss_fn(Y, net.forward(X)).val


@pytest.mark.parametrize(
    "make_optimizer",
    [
        pytest.param(lambda net: cv.GradientDescentOptimizer(1.0, net), id="gd"),
        pytest.param(lambda net: cv.SGDOptimizer(0.3, net, momentum=0.9), id="sgd-momentum"),
        pytest.param(
            lambda net: cv.SGDOptimizer(0.3, net, momentum=0.9, weight_decay=1e-4),
            id="sgd-momentum-decay",
        ),
        pytest.param(lambda net: cv.AdagradOptimizer(0.3, net), id="adagrad"),
        pytest.param(lambda net: cv.RMSPropOptimizer(0.02, net), id="rmsprop"),
        pytest.param(lambda net: cv.AdamOptimizer(0.05, net), id="adam"),
        pytest.param(lambda net: cv.AdamWOptimizer(0.05, net, weight_decay=0.01), id="adamw"),
    ],
)
def test_xor_is_learned(make_optimizer):
    X = matrix(XOR_INPUTS, requires_grad=False)
    Y = matrix([[y] for y in XOR_LABELS], requires_grad=False)
    net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 1), cv.Sigmoid()])
    opt = make_optimizer(net)
    start = cv.BCELoss(Y, net.forward(X)).val

    final = train(net, opt, cv.BCELoss, X, Y, steps=400)

    assert final < 0.05 < start
    predictions = [row[0] for row in values(net.forward(X))]
    assert [round(p) for p in predictions] == XOR_LABELS, predictions


def test_xor_is_learned_from_logits():
    X = matrix(XOR_INPUTS, requires_grad=False)
    Y = matrix([[y] for y in XOR_LABELS], requires_grad=False)
    net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 2)])
    opt = cv.SGDOptimizer(0.3, net, momentum=0.9)

    final = train(net, opt, cv.CrossEntropyLossWithLogits, X, Y, steps=300)

    assert final < 0.05
    logits = values(net.forward(X))
    assert [max(range(2), key=row.__getitem__) for row in logits] == XOR_LABELS, logits


def test_sine_regression_reaches_small_error():
    xs = [-3.0 + 6.0 * k / 31 for k in range(32)]
    X = matrix([[x] for x in xs], requires_grad=False)
    Y = matrix([[math.sin(x)] for x in xs], requires_grad=False)
    net = cv.NeuralNetwork([cv.Linear(1, 16), cv.Tanh(), cv.Linear(16, 1)])
    opt = cv.AdamOptimizer(0.03, net)
    start = cv.MSELoss(Y, net.forward(X)).val

    final = train(net, opt, cv.MSELoss, X, Y, steps=500)

    assert final < 0.02 < start
    # a point between the training inputs
    probe = matrix([[1.2]], requires_grad=False)
    assert net.forward(probe)[0, 0].val == pytest.approx(math.sin(1.2), abs=0.15)
