"""Interpreter shut-down with graphs, networks and optimizers still alive.

Each case runs in a fresh interpreter, so a crash or a report on exit fails the test instead of
ending the run. The objects are released in the order given (or left for the interpreter to
release during finalisation), and the process must exit with status 0 and print nothing.
"""

import pytest
from helpers import run_python

pytestmark = pytest.mark.slow  # every case runs a fresh interpreter

SETUP = """
import _corvalith as cv

net = cv.NeuralNetwork([cv.Linear(3, 8), cv.Tanh(), cv.Linear(8, 2), cv.Softmax()])
opt = cv.AdamOptimizer(0.01, net)
X = cv.Matrix(4, 3, False)
for i in range(4):
    X[i] = [0.1 * i, -0.2, 0.3]
Y = cv.Matrix(4, 2, False)
pred = net.forward(X)
loss = cv.MSELoss(Y, pred)
loss.grad = 1.0
loss.backward()
opt.optimize()
w = net.layers[0].W[0, 0]       # a view into a layer's weights
row = pred[1]                   # a row sharing nodes with the graph
layer = net.layers[2]
x = cv.Var(0.5)
chain = x
for _ in range(200_000):        # a long chain released at exit
    chain = chain * 1.0
"""

RELEASE_ORDERS = {
    "everything_left_to_finalisation": [],
    "network_before_optimizer": ["net", "opt"],
    "optimizer_before_network": ["opt", "net"],
    "graph_before_parameters": ["loss", "pred", "row", "opt", "net", "w", "layer"],
    "parameters_before_graph": ["w", "layer", "opt", "net", "row", "pred", "loss"],
    "leaf_before_chain": ["x", "chain"],
    "chain_before_leaf": ["chain", "x"],
}


@pytest.mark.parametrize("order", list(RELEASE_ORDERS.values()), ids=list(RELEASE_ORDERS))
def test_exit_with_live_objects_is_clean(order):
    code = SETUP + "".join(f"del {name}\n" for name in order)
    result = run_python(code)
    assert (result.returncode, result.stderr) == (0, "")


def test_exit_from_inside_a_training_loop_is_clean():
    result = run_python(
        SETUP
        + """
import sys
for step in range(3):
    loss = cv.MSELoss(Y, net.forward(X))
    loss.grad = 1.0
    loss.backward()
    opt.optimize()
    if step == 1:
        sys.exit(0)     # the step's graph is still referenced
    opt.resetGrad()
"""
    )
    assert (result.returncode, result.stderr) == (0, "")
