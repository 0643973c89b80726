"""Errors quote what the caller passed cut short: pybind11's "incompatible function arguments"
message quotes each argument's repr, and a 784 x 128 Matrix's repr is 900 KB."""

import corvalith as cv
import numpy as np
import pytest
from corvalith import _graph
from corvalith._quoting import QUOTE_LIMIT, quoted
from corvalith.sklearn import NeuralNetworkRegressor

HUGE_ARRAY = np.zeros((784, 128))
HUGE_MATRIX = cv.Matrix(784, 128, False)
HUGE_LIST = [0.5] * 200_000
NET = cv.NeuralNetwork([cv.Linear(784, 128), cv.ReLU()])


def _set_val():
    cv.Var(1.0).val = HUGE_MATRIX


def _set_element():
    HUGE_MATRIX[0, 0] = HUGE_ARRAY


NATIVE = [
    pytest.param(lambda: cv.MSELoss(HUGE_ARRAY, HUGE_MATRIX), id="loss"),
    pytest.param(lambda: cv.MSELoss(labels=HUGE_ARRAY, preds=HUGE_MATRIX), id="loss-keywords"),
    pytest.param(lambda: HUGE_MATRIX[HUGE_ARRAY], id="getitem"),
    pytest.param(_set_element, id="setitem"),
    pytest.param(lambda: cv.matmul(HUGE_MATRIX, HUGE_ARRAY), id="function"),
    pytest.param(lambda: cv.Matrix(HUGE_LIST, HUGE_LIST), id="constructor"),
    pytest.param(lambda: cv.Var(HUGE_MATRIX), id="constructor-matrix"),
    pytest.param(lambda: cv.Var(1.0).add(HUGE_MATRIX), id="method"),
    pytest.param(_set_val, id="property-setter"),
    pytest.param(lambda: cv.Linear(784, 128).forward(HUGE_ARRAY), id="layer"),
    pytest.param(lambda: NET.forward(HUGE_LIST), id="network"),
    pytest.param(lambda: cv.NeuralNetwork([HUGE_MATRIX]), id="network-constructor"),
    pytest.param(lambda: cv.SGDOptimizer(HUGE_MATRIX, 0.1), id="optimizer"),
    pytest.param(lambda: cv.operations.abs(HUGE_LIST), id="submodule"),
    pytest.param(lambda: _graph.backward(HUGE_MATRIX, 1.0), id="companion"),
]


@pytest.mark.parametrize("call", NATIVE)
def test_native_errors_cut_each_quoted_argument(call):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments") as caught:
        call()
    message = str(caught.value)
    quotes = message.partition("\nInvoked with: ")[2]
    assert "characters in all]" in quotes
    assert len(quotes) < 3 * (QUOTE_LIMIT + 60) and len(message) < 2000


@pytest.mark.parametrize(
    "call, invoked",
    [
        (lambda: cv.MSELoss(1, "x"), "1, 'x'"),
        (lambda: cv.MSELoss(labels=1, preds=2), "kwargs: labels=1, preds=2"),
        (lambda: cv.Var("a", requires_grad=3), "'a'; kwargs: requires_grad=3"),
        (lambda: cv.Var(1.0).add(None), "Var(val=1.000000, grad=0.000000), None"),
    ],
    ids=["positional", "keywords", "constructor", "method"],
)
def test_short_quotes_keep_pybind11s_text(call, invoked):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value).endswith("\nInvoked with: " + invoked)


def test_a_cut_quote_keeps_the_start_and_says_the_length():
    with pytest.raises(TypeError) as caught:
        cv.matmul(HUGE_MATRIX, 1)
    quotes = str(caught.value).partition("\nInvoked with: ")[2]
    full = repr(HUGE_MATRIX)
    assert quotes == f"{full[:QUOTE_LIMIT]}... [repr cut, {len(full)} characters in all], 1"


def test_an_error_the_function_raises_itself_is_left_alone():
    with pytest.raises(RuntimeError) as caught:
        cv.matmul(cv.Matrix(2, 3), cv.Matrix(2, 3))
    assert "characters in all" not in str(caught.value)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(
            lambda: NeuralNetworkRegressor(hidden_layer_sizes=HUGE_LIST).fit([[0.0]], [0.0])
        ),
        pytest.param(lambda: cv.fit(NET, HUGE_ARRAY, HUGE_ARRAY, loss="x" * 10**6)),
        pytest.param(lambda: cv.init_weights(NET, 0, "x" * 10**6)),
    ],
    ids=["hidden-sizes", "loss-name", "init-scheme"],
)
def test_package_errors_cut_what_they_quote(call):
    with pytest.raises((TypeError, ValueError)) as caught:
        call()
    message = str(caught.value)
    assert "characters in all]" in message and len(message) < 2 * QUOTE_LIMIT + 200


@pytest.mark.parametrize("value", ["x" * (QUOTE_LIMIT - 2), 1.5, None])
def test_quoted_leaves_a_short_repr_whole(value):
    assert quoted(value) == repr(value)
