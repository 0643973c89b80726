"""Property-based checks: gradients of random graphs, broadcasting and the matrix product
against NumPy, and weights-file round trips of random networks."""

import os
import tempfile

import _corvalith as cv
import numpy as np
import pytest
from helpers import assert_grads_match_fd, backward_from, bits, grads, matrix, values, weighted_sum
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# ---------------------------------------------------------------------------------------------
# Random expression graphs. Every operation of Var appears; operations with a restricted or
# non-smooth domain get an operand squashed by tanh into (-1, 1) and shifted away from the
# trouble spot, so central differences stay meaningful.


def squashed(v, shift):
    return v.tanh() + shift


UNARY = {
    "neg": lambda v, k: -v,
    "sin": lambda v, k: v.sin(),
    "cos": lambda v, k: v.cos(),
    "tanh": lambda v, k: v.tanh(),
    "sigmoid": lambda v, k: v.sigmoid(),
    "silu": lambda v, k: v.silu(),
    "exp": lambda v, k: v.tanh().exp(),
    "log": lambda v, k: squashed(v, 2.0).log(),
    "tan": lambda v, k: v.tanh().tan(),
    "sec": lambda v, k: v.tanh().sec(),
    "csc": lambda v, k: squashed(v, 2.0).csc(),
    "cot": lambda v, k: squashed(v, 2.0).cot(),
    "abs": lambda v, k: squashed(v, 2.0 if k % 2 else -2.0).abs(),
    "relu": lambda v, k: squashed(v, 2.0).relu(),
    "leakyRelu": lambda v, k: squashed(v, 2.0 if k % 2 else -2.0).leakyRelu(0.1),
    "elu": lambda v, k: squashed(v, 2.0 if k % 2 else -2.0).elu(0.7),
    "pow": lambda v, k: squashed(v, 2.0) ** (k % 7 - 3),
    "add_const": lambda v, k: v + (k - 2.5),
    "radd_const": lambda v, k: (k - 2.5) + v,
    "sub_const": lambda v, k: v - k,
    "rsub_const": lambda v, k: k - v,
    "mul_const": lambda v, k: v * (k - 2.5),
    "rmul_const": lambda v, k: (0.5 + k) * v,
    "div_const": lambda v, k: v / (k + 0.5),
    "rdiv_const": lambda v, k: (k + 1.0) / squashed(v, 2.0),
}

BINARY = {
    "add": lambda a, b: a + b,
    "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b,
    "div": lambda a, b: a / squashed(b, 2.0),
    "add_method": lambda a, b: a.add(b),
    "multiply_method": lambda a, b: a.multiply(b),
}

N_INPUTS = 3


@st.composite
def programs(draw):
    """A list of steps; each reads earlier nodes (so subexpressions are shared)."""
    steps = []
    for n in range(draw(st.integers(1, 10))):
        available = N_INPUTS + n
        if draw(st.booleans()):
            steps.append(
                (
                    "u",
                    draw(st.sampled_from(sorted(UNARY))),
                    draw(st.integers(0, available - 1)),
                    draw(st.integers(0, 5)),
                )
            )
        else:
            steps.append(
                (
                    "b",
                    draw(st.sampled_from(sorted(BINARY))),
                    draw(st.integers(0, available - 1)),
                    draw(st.integers(0, available - 1)),
                )
            )
    return steps


def evaluate(steps, inputs):
    """The sum of every result no later step reads, so that every node reaches the output
    (backward never expands a node with a child outside the output's graph)."""
    nodes = list(inputs)
    read = set()
    for kind, name, a, b in steps:
        nodes.append(UNARY[name](nodes[a], b) if kind == "u" else BINARY[name](nodes[a], nodes[b]))
        read.update((a,) if kind == "u" else (a, b))
    out = nodes[-1]
    for k in range(N_INPUTS, len(nodes) - 1):
        if k not in read:
            out = out + nodes[k]
    return out


@SETTINGS
@given(steps=programs(), xs=st.lists(st.floats(-1.5, 1.5), min_size=N_INPUTS, max_size=N_INPUTS))
def test_random_graph_gradients_match_central_differences(steps, xs):
    assert_grads_match_fd(lambda vs: evaluate(steps, vs), xs, rel=1e-4, abs_=1e-5)


@SETTINGS
@given(xs=st.lists(st.floats(-1.5, 1.5), min_size=N_INPUTS, max_size=N_INPUTS))
@pytest.mark.parametrize("name", sorted(UNARY))
def test_every_unary_operation_shared_by_two_paths(name, xs):
    # The same node feeds both operands of a product and a second use further on.
    def build(vs):
        u = UNARY[name](vs[0] * vs[1] + vs[2], 3)
        return u * u + u.sin()

    assert_grads_match_fd(build, xs, rel=1e-4, abs_=1e-5)


# ---------------------------------------------------------------------------------------------
# Broadcasting and the matrix product against NumPy.

finite = st.floats(-10, 10, allow_nan=False)


def arrays(rows, cols):
    return st.lists(finite, min_size=rows * cols, max_size=rows * cols).map(
        lambda xs: np.array(xs, dtype=float).reshape(rows, cols)
    )


@st.composite
def broadcast_cases(draw):
    rows, cols = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    b_rows, b_cols = draw(st.sampled_from([(rows, cols), (1, 1), (1, cols), (rows, 1)]))
    return (
        draw(arrays(rows, cols)),
        draw(arrays(b_rows, b_cols)),
        draw(arrays(rows, cols)),
        draw(st.sampled_from(["add", "subtract"])),
    )


@SETTINGS
@given(case=broadcast_cases())
def test_broadcast_values_and_gradients_match_numpy(case):
    a, b, weights, op = case
    A, B = matrix(a), matrix(b)
    out = getattr(A, op)(B)
    expected = a + b if op == "add" else a - b
    assert (out.rows, out.cols) == expected.shape
    assert np.array_equal(np.array(values(out)).reshape(expected.shape), expected)
    backward_from(weighted_sum(out, weights))
    sign = 1.0 if op == "add" else -1.0
    # The gradient of a broadcast operand is the weights summed over the stretched axes.
    grad_b = sign * np.broadcast_to(weights, a.shape)
    for axis, size in enumerate(b.shape):
        if size == 1 and a.shape[axis] != 1:
            grad_b = grad_b.sum(axis=axis, keepdims=True)
    np.testing.assert_allclose(np.array(grads(A)).reshape(a.shape), weights, rtol=1e-12)
    np.testing.assert_allclose(
        np.array(grads(B)).reshape(b.shape), grad_b.reshape(b.shape), rtol=1e-12, atol=1e-12
    )


@SETTINGS
@given(shape=st.tuples(st.integers(1, 4), st.integers(1, 4), st.integers(1, 4), st.integers(1, 4)))
def test_shapes_outside_the_broadcast_rules_are_refused(shape):
    rows, cols, b_rows, b_cols = shape
    accepted = {(rows, cols), (1, 1), (1, cols), (rows, 1)}
    A, B = cv.Matrix(rows, cols), cv.Matrix(b_rows, b_cols)
    if (b_rows, b_cols) in accepted:
        return
    message = (
        f"Dimension mismatch when attempting to add matrices - ({rows}, {cols}) + "
        f"({b_rows}, {b_cols})"
    )
    for op in (A.add, A.subtract):
        with pytest.raises(RuntimeError) as info:
            op(B)
        assert str(info.value) == message


@st.composite
def product_cases(draw):
    n, k, m = draw(st.integers(0, 4)), draw(st.integers(0, 4)), draw(st.integers(0, 4))
    return draw(arrays(n, k)), draw(arrays(k, m)), draw(arrays(n, m))


@SETTINGS
@given(case=product_cases())
def test_product_values_and_gradients_match_numpy(case):
    a, b, weights = case
    A, B = matrix(a), matrix(b)
    out = A @ B
    assert (out.rows, out.cols) == (a.shape[0], b.shape[1])
    np.testing.assert_allclose(
        np.array(values(out)).reshape(out.rows, out.cols), a @ b, rtol=1e-12, atol=1e-9
    )
    backward_from(weighted_sum(out, weights))
    np.testing.assert_allclose(
        np.array(grads(A)).reshape(a.shape), weights @ b.T, rtol=1e-12, atol=1e-9
    )
    np.testing.assert_allclose(
        np.array(grads(B)).reshape(b.shape), a.T @ weights, rtol=1e-12, atol=1e-9
    )


# ---------------------------------------------------------------------------------------------
# Weights-file round trips.

ACTIVATIONS = [
    cv.ReLU,
    cv.Tanh,
    cv.Sigmoid,
    cv.SiLU,
    cv.Softmax,
    lambda: cv.LeakyReLU(0.1),
    lambda: cv.ELU(1.0),
]
any_double = st.floats(allow_nan=True, allow_infinity=True)


@st.composite
def architectures(draw):
    """(dims, activation positions): Linear(dims[k], dims[k + 1]) with activations between."""
    dims = draw(st.lists(st.integers(0, 5), min_size=2, max_size=5))
    acts = draw(
        st.lists(
            st.integers(0, len(ACTIVATIONS) - 1), min_size=len(dims) - 1, max_size=len(dims) - 1
        )
    )
    return dims, acts


def build(arch):
    dims, acts = arch
    layers = []
    for k in range(len(dims) - 1):
        layers += [cv.Linear(dims[k], dims[k + 1]), ACTIVATIONS[acts[k]]()]
    return cv.NeuralNetwork(layers)


def parameter_bits(net):
    return [
        bits(m[i, j].val)
        for layer in net.layers
        if isinstance(layer, cv.Linear)
        for m in (layer.W, layer.b)
        for i in range(m.rows)
        for j in range(m.cols)
    ]


@SETTINGS
@given(arch=architectures(), data=st.data())
def test_save_load_round_trip_of_random_networks(arch, data):
    source = build(arch)
    for layer in source.layers:
        if isinstance(layer, cv.Linear):
            for m in (layer.W, layer.b):
                for i in range(m.rows):
                    for j in range(m.cols):
                        m[i, j].setVal(data.draw(any_double))
    target = build(arch)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "weights.bin")
        source.saveWeights(path)
        linears = [l for l in source.layers if isinstance(l, cv.Linear)]
        assert os.path.getsize(path) == 4 + sum(
            16 + 8 * (l.W.rows * l.W.cols + l.b.rows * l.b.cols) for l in linears
        )
        target.loadWeights(path)
    assert parameter_bits(target) == parameter_bits(source)
