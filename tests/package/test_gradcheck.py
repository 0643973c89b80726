"""gradcheck: agreement on correct functions, reports on wrong gradients, inputs left as they
were found, and argument checking."""

import math

import corvalith as cv
import numpy as np
import pytest


def var_matrix(rows):
    return cv.from_numpy(np.array(rows, dtype=float), requires_grad=True)


A = [[0.3, -0.7, 1.1], [0.5, 0.2, -1.4]]
B = [[0.9, -0.1], [0.4, 0.6], [-0.8, 0.25]]


@pytest.mark.parametrize(
    "fn, make_inputs",
    [
        (lambda x, y: x * y.sin() + x.exp() / y, lambda: [cv.Var(0.7), cv.Var(-1.3)]),
        (lambda x: x.tanh().pow(3) - x.sigmoid() * 2.0, lambda: cv.Var(0.4)),
        (lambda x: x * x + x, lambda: (cv.Var(-2.5),)),  # an input used twice
        (lambda m: m.tanh(), lambda: var_matrix(A)),  # a Matrix result is summed
        (lambda a, b: (a @ b).silu(), lambda: [var_matrix(A), var_matrix(B)]),
        (
            lambda a, s: cv.MAELoss(cv.from_numpy(np.zeros((2, 3))), a.sigmoid()) * s.cos(),
            lambda: [var_matrix(A), cv.Var(0.2)],
        ),
        (
            lambda z: cv.CrossEntropyLossWithLogits(cv.from_numpy([[2], [0]]), z),
            lambda: var_matrix(A),
        ),
        (lambda p: cv.MSELoss(cv.from_numpy(np.ones((2, 3))), p.elu()), lambda: var_matrix(A)),
    ],
    ids=[
        "var-arithmetic",
        "var-activations",
        "shared-input",
        "matrix-result",
        "matmul",
        "matrix-and-var",
        "cross-entropy-logits",
        "mse-of-elu",
    ],
)
def test_correct_functions_pass(fn, make_inputs):
    assert cv.gradcheck(fn, make_inputs()) is True


def test_softmax_into_cross_entropy_passes():
    # The loss reads one softmax output per row while the row's sum feeds them all: every
    # column now takes part in the graph, so the logits get their gradient.
    assert cv.gradcheck(
        lambda z: cv.CrossEntropyLoss(cv.from_numpy([[2], [0]]), z.softmax()), var_matrix(A)
    )


def wrong_at_one_element(s, m):
    """s * sum(m), except that m[1, 0] reaches the result through a detached copy."""
    total = s * 2.0
    for i in range(m.rows):
        for j in range(m.cols):
            element = m[i, j].detach() if (i, j) == (1, 0) else m[i, j]
            total = total + s * element
    return total


def value_path_differs(x):
    out = x * x  # records d/dx = 2x
    out.setVal(x.val)  # while the value is x, whose derivative is 1
    return out


def test_a_wrong_gradient_is_reported_at_its_element():
    s, m = cv.Var(1.5), var_matrix(A)
    with pytest.raises(cv.GradcheckError) as info:
        cv.gradcheck(wrong_at_one_element, [s, m])
    err = info.value
    assert isinstance(err, AssertionError) and isinstance(err, RuntimeError)
    assert (err.input_index, err.index, err.failures) == (1, (1, 0), 1)
    assert err.analytic == 0.0
    assert err.numeric == pytest.approx(1.5, rel=1e-6)
    assert err.abs_error == pytest.approx(1.5, rel=1e-6) and err.rel_error == pytest.approx(1.0)
    assert "input 1 (Matrix) at index (1, 0)" in str(err)
    assert "analytic 0 vs numeric 1.5 " in str(err)
    assert "1 of 7 element(s)" in str(err)


@pytest.mark.parametrize(
    "fn, x, kwargs, passes",
    [
        (value_path_differs, 3.0, {}, False),
        (lambda x: x.log(), -1.0, {}, False),  # NaN values never pass
        # value and gradient disagree by a relative 1e-4
        (lambda x: x * 2.0 + x.detach() * 2e-4, 0.8, dict(rtol=1e-3, atol=0.0), True),
        (lambda x: x * 2.0 + x.detach() * 2e-4, 0.8, dict(rtol=1e-5, atol=0.0), False),
        (lambda x: x * 2.0 + x.detach() * 2e-4, 0.8, dict(rtol=0.0, atol=1e-3), True),
    ],
    ids=["value-path-differs", "nan", "within-rtol", "beyond-rtol", "within-atol"],
)
def test_tolerances_and_raise_exception_false(fn, x, kwargs, passes):
    assert cv.gradcheck(fn, cv.Var(x), raise_exception=False, **kwargs) is passes
    if not passes:
        with pytest.raises(cv.GradcheckError, match="Gradient mismatch for input 0 \\(Var\\)"):
            cv.gradcheck(fn, cv.Var(x), **kwargs)


def snapshot(inputs):
    return [
        (cv.to_numpy(i), cv.to_numpy(i, grad=True)) if isinstance(i, cv.Matrix) else (i.val, i.grad)
        for i in inputs
    ]


def assert_same_snapshot(a, b):
    for (va, ga), (vb, gb) in zip(a, b):
        np.testing.assert_array_equal(
            np.float64(va).view(np.uint64), np.float64(vb).view(np.uint64)
        )
        np.testing.assert_array_equal(ga, gb)


def test_inputs_are_restored_and_stale_gradients_ignored():
    x, m = cv.Var(0.1), var_matrix([[1 / 3, -0.0], [1e-300, 7.7]])
    x.grad = 7.0  # a check that did not zero these first would report 7 too much
    m[0, 1].grad = -3.0
    before = snapshot([x, m])
    zeros = cv.from_numpy(np.zeros((2, 2)))
    assert cv.gradcheck(lambda a, b: cv.MSELoss(zeros, (b * 2.0).sin()) * a.exp(), [x, m])
    assert_same_snapshot(snapshot([x, m]), before)


def test_inputs_are_restored_when_fn_raises_midway():
    m = var_matrix(A)
    before = snapshot([m])
    calls = []

    def fails_on_fourth_call(a):
        calls.append(1)
        if len(calls) == 4:
            raise ZeroDivisionError("boom")
        return a.exp()

    with pytest.raises(ZeroDivisionError):
        cv.gradcheck(fails_on_fourth_call, m)
    assert_same_snapshot(snapshot([m]), before)


@pytest.mark.parametrize(
    "fn, inputs, kwargs, error, match",
    [
        (lambda x: x, [], {}, ValueError, "at least one input"),
        (lambda x: x, 1.5, {}, TypeError, "got float"),
        (lambda x: x, np.zeros((2, 2)), {}, TypeError, "got ndarray"),
        (lambda x, y: x, [cv.Var(1.0), 2.0], {}, TypeError, "input 1 is float"),
        (lambda x: x.val, cv.Var(1.0), {}, TypeError, "fn must return a Var or a Matrix"),
        (lambda x: x.val, cv.Var(1.0), dict(raise_exception=False), TypeError, "fn must return"),
        ("not callable", cv.Var(1.0), {}, TypeError, "callable"),
        (lambda x: x, cv.Var(1.0), dict(eps=0.0), ValueError, "eps"),
        (lambda x: x, cv.Var(1.0), dict(eps=math.nan), ValueError, "eps"),
        (lambda x: x, cv.Var(1.0), dict(atol=-1e-5), ValueError, "atol"),
        (lambda x: x, cv.Var(1.0), dict(rtol="0.1"), TypeError, "rtol"),
    ],
    ids=[
        "empty",
        "float",
        "ndarray",
        "float-in-sequence",
        "returns-float",
        "returns-float-no-raise",
        "not-callable",
        "eps-zero",
        "eps-nan",
        "atol-negative",
        "rtol-string",
    ],
)
def test_bad_arguments(fn, inputs, kwargs, error, match):
    with pytest.raises(error, match=match):
        cv.gradcheck(fn, inputs, **kwargs)


def node_states(*objects):
    """(value, gradient, pending) of every node the objects reach, in a fixed order."""
    out = []
    for obj in objects:
        handles = (
            [obj]
            if isinstance(obj, cv.Var)
            else [obj[i, j] for i in range(obj.rows) for j in range(obj.cols)]
        )
        for v in handles:
            out += [(n.value, n.grad, n.pending) for n in cv.graph(v).nodes]
    return out


def test_an_input_computed_from_others_keeps_its_graph():
    w = cv.Var(0.7)
    x = w * 3.0
    before = node_states(x)
    assert cv.gradcheck(lambda a: a.sin() * a, [x])
    assert node_states(x) == before
    y = x * 2.0
    y.grad = 1.0
    y.backward()
    assert w.grad == 6.0


def test_a_network_used_inside_fn_keeps_its_gradients_and_counts():
    net = cv.NeuralNetwork([cv.Linear(3, 4), cv.Tanh(), cv.Linear(4, 1)])
    net.layers[0].W[0, 0].grad = 0.5  # left over from some earlier step
    X = cv.from_numpy(np.random.default_rng(0).normal(size=(2, 3)), requires_grad=True)
    params = [m for layer in (net.layers[0], net.layers[2]) for m in (layer.W, layer.b)]
    before = node_states(*params)
    assert cv.gradcheck(lambda x: net.forward(x), X)
    assert node_states(*params) == before


def test_the_graph_is_put_back_when_fn_raises():
    w = cv.Var(0.7)
    x = w * 3.0
    before = node_states(x)
    calls = []

    def flaky(a):
        calls.append(1)
        if len(calls) == 3:
            raise ZeroDivisionError("third call")
        return a * a

    with pytest.raises(ZeroDivisionError):
        cv.gradcheck(flaky, [x])
    assert node_states(x) == before
