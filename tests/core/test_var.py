"""Tests for the scalar Var: values, local derivatives, backward pass, text form and argument handling."""

import gc
import math
import weakref

import _corvalith as cv
import numpy as np
import pytest
from helpers import (
    FloatSubclass,
    IntWithOwnFloat,
    assert_grads_match_fd,
    backward_from,
    receives_gradient,
    run_python,
    same,
)

INF = math.inf
NAN = math.nan


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def div(x, y):
    """IEEE 754 division (Python raises on a zero divisor)."""
    if y != 0 or math.isnan(y):
        return x / y
    if x == 0 or math.isnan(x):
        return NAN
    return math.copysign(INF, x) * math.copysign(1.0, y)


def run_local(build, *xs):
    """Build build(*vars) from fresh tracking leaves and run one backward pass with root gradient 1.0.

    Each leaf's gradient is preset to -0.0, so it ends up holding exactly the sum of the local
    derivatives recorded for it (x * 1.0 + -0.0 == x, the sign of a zero included).
    Returns (output, [leaf gradients]).
    """
    leaves = [cv.Var(x) for x in xs]
    for leaf in leaves:
        leaf.grad = -0.0
    out = build(*leaves)
    backward_from(out)
    return out, [leaf.grad for leaf in leaves]


# ---------------------------------------------------------------------------
# construction and text form
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, value, tracking",
    [
        ((2.0,), {}, 2.0, True),
        ((2.0, False), {}, 2.0, False),
        ((), {"initial": -1.5, "requires_grad": False}, -1.5, False),
        ((7,), {}, 7.0, True),
        ((1.0, 0), {}, 1.0, False),
        ((1.0, 1), {}, 1.0, True),
        ((1.0, None), {}, 1.0, False),
        ((1.0, 0.0), {}, 1.0, False),
    ],
    ids=[
        "float",
        "no-grad",
        "keywords",
        "int-value",
        "int-0-flag",
        "int-1-flag",
        "none-flag",
        "float-flag",
    ],
)
def test_constructor(args, kwargs, value, tracking):
    v = cv.Var(*args, **kwargs)
    assert type(v.val) is float and v.val == value
    assert v.grad == 0.0
    assert receives_gradient(v) is tracking


@pytest.mark.parametrize(
    "val, grad, text",
    [
        (2.0, 0.0, "Var(val=2.000000, grad=0.000000)"),
        (-1.5, -0.5, "Var(val=-1.500000, grad=-0.500000)"),
        (-0.0, 0.0, "Var(val=-0.000000, grad=0.000000)"),
        (2.0 / 3.0, -1e-7, "Var(val=0.666667, grad=-0.000000)"),
        (1234.5678, 1e-7, "Var(val=1234.567800, grad=0.000000)"),
        (1e20, 3, "Var(val=100000000000000000000.000000, grad=3.000000)"),
        (NAN, INF, "Var(val=nan, grad=inf)"),
        (-INF, -NAN, "Var(val=-inf, grad=-nan)"),
    ],
    ids=[
        "plain",
        "negative",
        "negative-zero",
        "rounded",
        "tiny-grad",
        "large",
        "nan-inf",
        "negative-inf-nan",
    ],
)
def test_text_form(val, grad, text):
    v = cv.Var(val)
    v.grad = grad
    assert repr(v) == text
    assert str(v) == text


def test_text_form_ignores_tracking_flag():
    assert repr(cv.Var(2.0, False)) == repr(cv.Var(2.0)) == "Var(val=2.000000, grad=0.000000)"


# ---------------------------------------------------------------------------
# arithmetic: two Var operands
# ---------------------------------------------------------------------------

# name -> (value(a, b), derivative for A, derivative for B)
BINARY_RULES = {
    "add": (lambda a, b: a + b, lambda a, b: 1.0, lambda a, b: 1.0),
    "subtract": (lambda a, b: a - b, lambda a, b: 1.0, lambda a, b: -1.0),
    "multiply": (lambda a, b: a * b, lambda a, b: b, lambda a, b: a),
    "divide": (div, lambda a, b: div(1.0, b), lambda a, b: div(-a, b * b)),
}

BINARY_FORMS = [
    ("A.add(B)", "add", lambda a, b: a.add(b)),
    ("A.add(other=B)", "add", lambda a, b: a.add(other=b)),
    ("A+B", "add", lambda a, b: a + b),
    ("A.subtract(B)", "subtract", lambda a, b: a.subtract(b)),
    ("A-B", "subtract", lambda a, b: a - b),
    ("A.multiply(B)", "multiply", lambda a, b: a.multiply(b)),
    ("A*B", "multiply", lambda a, b: a * b),
    ("A.divide(B)", "divide", lambda a, b: a.divide(b)),
    ("A/B", "divide", lambda a, b: a / b),
]

BINARY_POINTS = [
    (3.0, 2.0),
    (-1.5, 0.7),
    (0.1, 0.3),
    (1e10, -3e-5),
    (1.0, 3.0),
    (1.0, 0.0),
    (0.0, 0.0),
    (-1.0, -0.0),
    (INF, 2.0),
]


@pytest.mark.parametrize("a, b", BINARY_POINTS, ids=[f"{a}_{b}" for a, b in BINARY_POINTS])
@pytest.mark.parametrize("form, rule, build", BINARY_FORMS, ids=[f[0] for f in BINARY_FORMS])
def test_binary_value_and_local_derivatives(form, rule, build, a, b):
    value, d_a, d_b = BINARY_RULES[rule]
    out, (ga, gb) = run_local(build, a, b)
    assert same(out.val, value(a, b))
    assert same(ga, d_a(a, b))
    assert same(gb, d_b(a, b))


@pytest.mark.parametrize(
    "build, x, expected_grad",
    [
        (lambda x: x + x, 2.5, 2.0),
        (lambda x: x - x, 2.5, 0.0),
        (lambda x: x * x, 3.0, 6.0),
        (lambda x: x / x, 4.0, 0.25 + (-4.0) / 16.0),
        (lambda x: x.multiply(x), -3.0, -6.0),
    ],
    ids=["x+x", "x-x", "x*x", "x/x", "x.multiply(x)"],
)
def test_same_operand_twice_records_two_links(build, x, expected_grad):
    v = cv.Var(x)
    backward_from(build(v))
    assert same(v.grad, expected_grad)


@pytest.mark.parametrize(
    "flags, grads",
    [
        ((True, False), (5.0, 0.0)),
        ((False, True), (0.0, 2.0)),
        ((False, False), (0.0, 0.0)),
    ],
    ids=["left-only", "right-only", "neither"],
)
def test_links_only_to_tracking_operands(flags, grads):
    a = cv.Var(2.0, flags[0])
    b = cv.Var(5.0, flags[1])
    out = a * b
    backward_from(out)
    assert (a.grad, b.grad) == grads
    assert receives_gradient(out) is (flags[0] or flags[1])


def test_untracked_operand_keeps_its_gradient():
    a = cv.Var(2.0, False)
    a.grad = 7.0
    b = cv.Var(5.0)
    backward_from(a * b)
    assert a.grad == 7.0
    assert b.grad == 2.0


# ---------------------------------------------------------------------------
# arithmetic: a Var and a plain number
# ---------------------------------------------------------------------------

# (id, build(v, x), value(a, x), derivative(a, x))
SCALAR_FORMS = [
    ("A.add(x)", lambda v, x: v.add(x), lambda a, x: a + x, lambda a, x: 1.0),
    ("A+x", lambda v, x: v + x, lambda a, x: a + x, lambda a, x: 1.0),
    ("x+A", lambda v, x: x + v, lambda a, x: a + x, lambda a, x: 1.0),
    ("A.subtract(x)", lambda v, x: v.subtract(x), lambda a, x: a - x, lambda a, x: 1.0),
    ("A-x", lambda v, x: v - x, lambda a, x: a - x, lambda a, x: 1.0),
    ("x-A", lambda v, x: x - v, lambda a, x: x - a, lambda a, x: -1.0),
    ("A.multiply(x)", lambda v, x: v.multiply(x), lambda a, x: a * x, lambda a, x: float(x)),
    ("A*x", lambda v, x: v * x, lambda a, x: a * x, lambda a, x: float(x)),
    ("x*A", lambda v, x: x * v, lambda a, x: a * x, lambda a, x: float(x)),
    ("A.divide(x)", lambda v, x: v.divide(x), lambda a, x: div(a, x), lambda a, x: div(1.0, x)),
    ("A/x", lambda v, x: v / x, lambda a, x: div(a, x), lambda a, x: div(1.0, x)),
    ("x/A", lambda v, x: x / v, lambda a, x: div(x, a), lambda a, x: div(-x, a * a)),
]

SCALAR_POINTS = [
    (3.0, 2.0),
    (-1.5, 0.7),
    (0.1, 0.3),
    (1e10, -3e-5),
    (2.0, 3),
    (3.0, 6),
    (2.0, -0.0),
    (0.0, -2.0),
    (-0.0, 1.0),
]


@pytest.mark.parametrize("a, x", SCALAR_POINTS, ids=[f"{a}_{x!r}" for a, x in SCALAR_POINTS])
@pytest.mark.parametrize(
    "form, build, value, deriv", SCALAR_FORMS, ids=[f[0] for f in SCALAR_FORMS]
)
def test_scalar_operand_value_and_local_derivative(form, build, value, deriv, a, x):
    out, (g,) = run_local(lambda v: build(v, x), a)
    assert same(out.val, value(a, x))
    assert same(g, deriv(a, x))


@pytest.mark.parametrize(
    "form, build, value, deriv", SCALAR_FORMS, ids=[f[0] for f in SCALAR_FORMS]
)
def test_scalar_operand_result_follows_var_flag(form, build, value, deriv):
    assert receives_gradient(build(cv.Var(2.0), 4.0))
    assert not receives_gradient(build(cv.Var(2.0, False), 4.0))


@pytest.mark.parametrize(
    "a, value",
    [(4.0, -4.0), (-2.5, 2.5), (0.0, -0.0), (-0.0, 0.0), (INF, -INF), (NAN, NAN)],
    ids=["positive", "negative", "zero", "negative-zero", "inf", "nan"],
)
def test_negation(a, value):
    out, (g,) = run_local(lambda v: -v, a)
    assert same(out.val, value)
    assert same(g, -1.0)


def test_negation_follows_var_flag():
    assert receives_gradient(-cv.Var(1.0))
    assert not receives_gradient(-cv.Var(1.0, False))


def test_divide_by_zero_gives_infinity_without_error():
    out = cv.Var(1.0) / cv.Var(0.0)
    assert out.val == INF
    assert math.isnan((cv.Var(0.0) / 0.0).val)
    assert (1.0 / cv.Var(-0.0)).val == -INF


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "obj, number", [(FloatLike(), 2.5), (IndexLike(), 3.0)], ids=["__float__", "__index__"]
)
@pytest.mark.parametrize(
    "build",
    [
        lambda v, o: v + o,
        lambda v, o: v * o,
        lambda v, o: o - v,
        lambda v, o: v.divide(o),
        lambda v, o: cv.Var(o),
    ],
    ids=["add", "mul", "rsub", "divide", "constructor"],
)
def test_number_like_objects_accepted_as_doubles(build, obj, number):
    assert build(cv.Var(2.0), obj).val == build(cv.Var(2.0), number).val


def test_int_setters():
    v = cv.Var(1.0)
    v.setVal(4)
    v.setGrad(3)
    assert (v.getVal(), v.getGrad()) == (4.0, 3.0)
    v.val = 5
    v.grad = -2
    assert (v.val, v.grad) == (5.0, -2.0)
    assert type(v.val) is float and type(v.grad) is float


def test_augmented_assignment_rebinds():
    v = cv.Var(1.0)
    old = v
    v += 1.0
    assert v is not old
    assert old.val == 1.0
    assert v.val == 2.0
    v *= 3
    assert v.val == 6.0
    backward_from(v)
    assert old.grad == 3.0


# ---------------------------------------------------------------------------
# elementary functions and activations
# ---------------------------------------------------------------------------


def _sig(a):
    return 1.0 / (math.exp(-a) + 1.0)


def _elu_value(alpha):
    return lambda a: a if a > 0 else (math.exp(a) + (-1.0)) * alpha


def _elu_deriv(alpha):
    return lambda a: 1.0 if a > 0 else math.exp(a) * alpha


def _pow_rule(n):
    return (lambda a: math.pow(a, float(n)), lambda a: math.pow(a, float(n - 1)) * float(n))


HALF_PI = math.pi / 2

# (id, build(v), value(a), derivative(a), points)
FUNCTIONS = [
    ("pow(2)", lambda v: v.pow(2), *_pow_rule(2), [3.0, -1.25, 0.1]),
    ("pow(power=5)", lambda v: v.pow(power=5), *_pow_rule(5), [0.5, -1.1]),
    ("**3", lambda v: v**3, *_pow_rule(3), [2.0, -2.0, 0.7]),
    ("pow(-2)", lambda v: v.pow(-2), *_pow_rule(-2), [1.7, -0.3]),
    ("pow(0)", lambda v: v.pow(0), *_pow_rule(0), [-1.3, 5.0]),
    ("pow(1)", lambda v: v.pow(1), *_pow_rule(1), [2.5]),
    ("sin", lambda v: v.sin(), math.sin, math.cos, [0.5, -2.0, 10.0, math.pi]),
    ("cos", lambda v: v.cos(), math.cos, lambda a: -math.sin(a), [0.5, -2.0, 10.0, math.pi]),
    (
        "tan",
        lambda v: v.tan(),
        math.tan,
        lambda a: (1.0 / math.cos(a)) * (1.0 / math.cos(a)),
        [0.3, -1.2, 2.0, HALF_PI],
    ),
    (
        "sec",
        lambda v: v.sec(),
        lambda a: 1.0 / math.cos(a),
        lambda a: math.tan(a) * (1.0 / math.cos(a)),
        [0.3, -1.2, 2.0, HALF_PI],
    ),
    (
        "csc",
        lambda v: v.csc(),
        lambda a: 1.0 / math.sin(a),
        lambda a: (-1.0 / math.tan(a)) * (1.0 / math.sin(a)),
        [0.3, -1.2, 2.0, math.pi],
    ),
    (
        "cot",
        lambda v: v.cot(),
        lambda a: 1.0 / math.tan(a),
        lambda a: -(1.0 / math.sin(a)) * (1.0 / math.sin(a)),
        [0.3, -1.2, 2.0, math.pi],
    ),
    ("log", lambda v: v.log(), math.log, lambda a: 1.0 / a, [0.5, 1.0, 3.0, 1e-3]),
    ("exp", lambda v: v.exp(), math.exp, math.exp, [0.0, 1.0, -3.5, 20.0]),
    ("abs", lambda v: v.abs(), abs, lambda a: 1.0 if a > 0 else -1.0, [2.5, -2.5]),
    (
        "relu",
        lambda v: v.relu(),
        lambda a: a if a > 0 else 0.0,
        lambda a: 1.0 if a > 0 else 0.0,
        [2.5, -2.5],
    ),
    (
        "leakyRelu",
        lambda v: v.leakyRelu(),
        lambda a: a if a > 0 else a * 0.01,
        lambda a: 1.0 if a > 0 else 0.01,
        [2.5, -2.5],
    ),
    (
        "leakyRelu(0.1)",
        lambda v: v.leakyRelu(alpha=0.1),
        lambda a: a if a > 0 else a * 0.1,
        lambda a: 1.0 if a > 0 else 0.1,
        [3.0, -2.0],
    ),
    (
        "tanh",
        lambda v: v.tanh(),
        math.tanh,
        lambda a: 1.0 - math.tanh(a) * math.tanh(a),
        [0.5, -3.0, 1e-3],
    ),
    ("sigmoid", lambda v: v.sigmoid(), _sig, lambda a: (1.0 - _sig(a)) * _sig(a), [0.0, 1.5, -4.0]),
    (
        "silu",
        lambda v: v.silu(),
        lambda a: a * _sig(a),
        lambda a: (a * _sig(a)) * (1.0 - _sig(a)) + _sig(a),
        [0.0, 1.5, -4.0],
    ),
    ("elu", lambda v: v.elu(), _elu_value(1.0), _elu_deriv(1.0), [1.0, -1.0, -0.3]),
    ("elu(2.0)", lambda v: v.elu(alpha=2.0), _elu_value(2.0), _elu_deriv(2.0), [-1.0, 0.5]),
]

FUNCTION_CASES = [
    pytest.param(build, value, deriv, a, id=f"{name}@{a!r}")
    for name, build, value, deriv, points in FUNCTIONS
    for a in points
]


@pytest.mark.parametrize("build, value, deriv, a", FUNCTION_CASES)
def test_function_value_and_local_derivative(build, value, deriv, a):
    out, (g,) = run_local(build, a)
    assert same(out.val, value(a))
    assert same(g, deriv(a))


# (id, build(v), a, value, derivative): the edges, poles and non-finite inputs
FUNCTION_EDGES = [
    ("pow(0)@0", lambda v: v.pow(0), 0.0, 1.0, NAN),
    ("pow(2)@0", lambda v: v.pow(2), 0.0, 0.0, 0.0),
    ("pow(3)@-0", lambda v: v.pow(3), -0.0, -0.0, 0.0),
    ("pow(-1)@0", lambda v: v.pow(-1), 0.0, INF, -INF),
    ("pow(3)@-2", lambda v: v.pow(3), -2.0, -8.0, 12.0),
    ("pow(0)@nan", lambda v: v.pow(0), NAN, 1.0, NAN),
    ("sin@-0", lambda v: v.sin(), -0.0, -0.0, 1.0),
    ("cos@0", lambda v: v.cos(), 0.0, 1.0, -0.0),
    ("cos@-0", lambda v: v.cos(), -0.0, 1.0, 0.0),
    ("tan@0", lambda v: v.tan(), 0.0, 0.0, 1.0),
    ("sec@0", lambda v: v.sec(), 0.0, 1.0, 0.0),
    ("csc@0", lambda v: v.csc(), 0.0, INF, -INF),
    ("csc@-0", lambda v: v.csc(), -0.0, -INF, -INF),
    ("cot@0", lambda v: v.cot(), 0.0, INF, -INF),
    ("log@0", lambda v: v.log(), 0.0, -INF, INF),
    ("log@-0", lambda v: v.log(), -0.0, -INF, -INF),
    ("log@-1", lambda v: v.log(), -1.0, NAN, -1.0),
    ("log@inf", lambda v: v.log(), INF, INF, 0.0),
    ("exp@1000", lambda v: v.exp(), 1000.0, INF, INF),
    ("exp@-inf", lambda v: v.exp(), -INF, 0.0, 0.0),
    ("exp@nan", lambda v: v.exp(), NAN, NAN, NAN),
    ("abs@0", lambda v: v.abs(), 0.0, 0.0, 0.0),
    ("abs@-0", lambda v: v.abs(), -0.0, 0.0, 0.0),
    ("abs@nan", lambda v: v.abs(), NAN, NAN, 0.0),
    ("abs@-inf", lambda v: v.abs(), -INF, INF, -1.0),
    ("relu@0", lambda v: v.relu(), 0.0, 0.0, 0.0),
    ("relu@-0", lambda v: v.relu(), -0.0, 0.0, 0.0),
    ("relu@nan", lambda v: v.relu(), NAN, 0.0, 0.0),
    ("leakyRelu@0", lambda v: v.leakyRelu(), 0.0, 0.0, 0.01),
    ("leakyRelu@-0", lambda v: v.leakyRelu(), -0.0, -0.0, 0.01),
    ("leakyRelu@nan", lambda v: v.leakyRelu(), NAN, NAN, 0.01),
    ("leakyRelu(0.1)@-2", lambda v: v.leakyRelu(0.1), -2.0, -2.0 * 0.1, 0.1),
    ("elu@0", lambda v: v.elu(), 0.0, 0.0, 1.0),
    ("elu@-0", lambda v: v.elu(), -0.0, 0.0, 1.0),
    ("elu@nan", lambda v: v.elu(), NAN, NAN, NAN),
    ("elu(2.0)@-1", lambda v: v.elu(2.0), -1.0, (math.exp(-1.0) - 1.0) * 2.0, math.exp(-1.0) * 2.0),
    ("tanh@0", lambda v: v.tanh(), 0.0, 0.0, 1.0),
    ("tanh@-0", lambda v: v.tanh(), -0.0, -0.0, 1.0),
    ("tanh@inf", lambda v: v.tanh(), INF, 1.0, 0.0),
    ("sigmoid@0", lambda v: v.sigmoid(), 0.0, 0.5, 0.25),
    ("sigmoid@-1000", lambda v: v.sigmoid(), -1000.0, 0.0, 0.0),
    ("sigmoid@1000", lambda v: v.sigmoid(), 1000.0, 1.0, 0.0),
    ("silu@0", lambda v: v.silu(), 0.0, 0.0, 0.5),
    ("silu@-1000", lambda v: v.silu(), -1000.0, -0.0, 0.0),
]


@pytest.mark.parametrize(
    "build, a, value, deriv",
    [pytest.param(*row[1:], id=row[0]) for row in FUNCTION_EDGES],
)
def test_function_edges(build, a, value, deriv):
    out, (g,) = run_local(build, a)
    assert same(out.val, value)
    assert same(g, deriv)


def test_abs_clears_sign_of_nan():
    negative_nan = -NAN
    assert math.copysign(1.0, negative_nan) == -1.0
    assert math.copysign(1.0, cv.Var(negative_nan).abs().val) == 1.0


def test_exp_derivative_is_the_returned_value():
    out, (g,) = run_local(lambda v: v.exp(), 1.0)
    assert g == out.val == math.exp(1.0)


@pytest.mark.parametrize(
    "name, build", [(row[0], row[1]) for row in FUNCTIONS], ids=[row[0] for row in FUNCTIONS]
)
def test_function_result_follows_operand_flag(name, build):
    assert receives_gradient(build(cv.Var(0.7)))
    untracked = cv.Var(0.7, False)
    assert not receives_gradient(build(untracked))


@pytest.mark.parametrize(
    "build, xs",
    [
        (lambda v: v[0].sin(), [0.3]),
        (lambda v: v[0].cos(), [-1.1]),
        (lambda v: v[0].tan(), [0.4]),
        (lambda v: v[0].sec(), [0.9]),
        (lambda v: v[0].csc(), [1.2]),
        (lambda v: v[0].cot(), [-0.6]),
        (lambda v: v[0].log(), [2.5]),
        (lambda v: v[0].exp(), [1.3]),
        (lambda v: v[0].abs(), [-0.8]),
        (lambda v: v[0].relu(), [0.8]),
        (lambda v: v[0].leakyRelu(0.2), [-0.8]),
        (lambda v: v[0].tanh(), [0.6]),
        (lambda v: v[0].sigmoid(), [-0.4]),
        (lambda v: v[0].silu(), [1.4]),
        (lambda v: v[0].elu(1.5), [-0.7]),
        (lambda v: v[0].pow(4), [1.1]),
        (lambda v: v[0] ** -3, [0.9]),
        (lambda v: v[0] * v[1] + v[0].sin() / v[1], [0.8, 1.7]),
        (lambda v: (v[0] - v[1]) ** 3 / (v[0] + 2.0), [1.5, -0.5]),
        (lambda v: 1.0 / (1.0 + (-v[0] * v[1]).exp()) - v[1].tanh() * 3, [0.4, -1.2]),
        (lambda v: (v[0] * v[0] + v[1] * v[1]).log() * v[2].cos() - 2.0 / v[2], [1.2, -0.7, 2.2]),
        (
            lambda v: (v[0].silu() * v[1].elu() + v[0].leakyRelu() / v[1].sigmoid()).sec(),
            [0.3, 0.6],
        ),
    ],
    ids=[
        "sin",
        "cos",
        "tan",
        "sec",
        "csc",
        "cot",
        "log",
        "exp",
        "abs",
        "relu",
        "leakyRelu",
        "tanh",
        "sigmoid",
        "silu",
        "elu",
        "pow",
        "pow-negative",
        "mixed-1",
        "cubic-quotient",
        "logistic",
        "log-cos",
        "activations",
    ],
)
def test_gradients_match_finite_differences(build, xs):
    assert_grads_match_fd(build, xs)


# ---------------------------------------------------------------------------
# backward pass
# ---------------------------------------------------------------------------


def test_square_gives_two_contributions():
    x = cv.Var(3.0)
    y = x * x
    backward_from(y)
    assert x.grad == 6.0
    assert y.grad == 1.0


def test_unseeded_root_propagates_zero():
    x = cv.Var(3.0)
    y = x * x
    y.backward()
    assert x.grad == 0.0


def test_root_gradient_scales_contributions():
    x = cv.Var(3.0)
    y = x * 2.0
    y.grad = 2.5
    y.backward()
    assert x.grad == 5.0


def test_repeated_backward_adds_only_to_direct_parents():
    x = cv.Var(3.0)
    y = x * x
    backward_from(y)
    y.backward()
    assert x.grad == 12.0

    w = cv.Var(1.0)
    a = w * 2.0
    z = a * 3.0
    backward_from(z)
    z.backward()
    assert a.grad == 6.0
    assert w.grad == 6.0  # a's count went negative, so it was not expanded again


def test_gradients_accumulate_into_existing_values():
    x = cv.Var(2.0)
    x.grad = 10.0
    backward_from(x * 4.0)
    assert x.grad == 14.0


def test_accumulation_is_a_rounded_product_then_a_rounded_sum():
    # b * c + d is exactly 2**-60 with a fused multiply-add and 0.0 without
    b = 1.0 + 2.0**-30
    c = 1.0 + 2.0**-30
    d = -(1.0 + 2.0**-29)
    x = cv.Var(1.0)
    x.grad = d
    y = x * b
    y.grad = c
    y.backward()
    assert x.grad == b * c + d == 0.0


def test_unreachable_child_blocks_expansion():
    x = cv.Var(2.0)
    a = x * 3.0
    b = a + 1.0
    c = a * 2.0
    backward_from(b)
    assert a.grad == 1.0
    assert x.grad == 0.0
    # once the other child has propagated too, a is expanded with its full gradient
    backward_from(c)
    assert a.grad == 3.0
    assert x.grad == 9.0


def test_shared_intermediate_expanded_once_with_full_gradient():
    x = cv.Var(2.0)
    a = x * x
    b = a * 3.0
    c = a * b
    y = c + a
    backward_from(y)
    assert a.grad == 25.0  # 6a + 1
    assert b.grad == 4.0
    assert x.grad == 100.0  # (6a + 1) * 2x


def test_backward_leaves_root_and_graph_intact():
    x = cv.Var(2.0)
    y = x * 5.0
    backward_from(y)
    assert y.grad == 1.0
    assert y.val == 10.0
    x.grad = 0.0
    y.backward()  # the links are still there
    assert x.grad == 5.0


def test_backward_on_leaf_is_a_no_op():
    x = cv.Var(4.0)
    x.grad = 2.0
    x.backward()
    assert (x.val, x.grad) == (4.0, 2.0)


def test_no_grad_stops_tracking():
    x = cv.Var(3.0)
    x.grad = 5.0
    x.noGrad()
    assert x.grad == 0.0
    assert x.val == 3.0
    y = x * 2.0
    backward_from(y)
    assert x.grad == 0.0
    assert not receives_gradient(y)


def test_no_grad_on_computed_node_drops_parents():
    x = cv.Var(3.0)
    a = x * 2.0
    a.noGrad()
    w = cv.Var(4.0)
    out = a * w
    backward_from(out)
    assert a.grad == 0.0
    assert x.grad == 0.0
    assert w.grad == 6.0


def test_reset_grad_and_parents_makes_a_leaf():
    x = cv.Var(2.0)
    a = x * 3.0
    a.grad = 7.0
    a.resetGradAndParents()
    assert a.grad == 0.0
    assert a.val == 6.0
    b = a * 2.0
    backward_from(b)
    assert a.grad == 2.0  # still tracking
    assert x.grad == 0.0  # link to x was released


def test_reset_grad_and_parents_keeps_tracking_of_leaf():
    x = cv.Var(2.0)
    x.grad = 3.0
    x.resetGradAndParents()
    assert (x.val, x.grad) == (2.0, 0.0)
    backward_from(x * 5.0)
    assert x.grad == 5.0


def test_detach_copies_value_only():
    x = cv.Var(2.0)
    a = x * 3.0
    a.grad = 4.0
    d = a.detach()
    assert d is not a
    assert (d.val, d.grad) == (6.0, 0.0)
    assert a.grad == 4.0
    d.setVal(10.0)
    assert a.val == 6.0
    assert not receives_gradient(d)


def test_detached_operand_gets_no_link():
    x = cv.Var(2.0)
    d = x.detach()
    y = d * x  # only x is linked, with derivative d.val
    backward_from(y)
    assert x.grad == 2.0
    assert d.grad == 0.0
    y2 = d * 3.0
    backward_from(y2)
    assert d.grad == 0.0


def test_set_val_after_building_keeps_children():
    x = cv.Var(2.0)
    y = x * x
    q = 3.0 / x
    x.setVal(10.0)
    assert y.val == 4.0
    assert q.val == 1.5
    backward_from(y)
    assert x.grad == 4.0
    x.grad = 0.0
    backward_from(q)
    assert x.grad == -3.0 / 4.0


def test_seeded_gradient_of_root_is_not_consumed():
    x = cv.Var(1.5)
    y = x.sin()
    y.grad = 2.0
    y.backward()
    assert y.grad == 2.0
    assert x.grad == math.cos(1.5) * 2.0


CHAIN_CODE = """
import _corvalith as cv

N = 1_000_000
x = cv.Var({x})
start = cv.Var({start})
y = start
for _ in range(N):
    y = y {op} x
print(repr(y.val))
y.grad = 1.0
y.backward()
print(repr(x.grad), repr(start.grad))
del y
print(repr(x.val), repr(start.val))

# a chain that never ran backward is released too
y = start
for _ in range(N):
    y = y {op} x
del y
print("released")
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "op, x, start, value, x_grad",
    [("+", 0.5, 0.0, 500000.0, 1000000.0), ("*", 1.0, 2.0, 2.0, 2000000.0)],
    ids=["additions", "products"],
)
def test_million_node_chain_backward_and_release(op, x, start, value, x_grad):
    result = run_python(CHAIN_CODE.format(op=op, x=x, start=start))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[0] == repr(value)
    assert lines[1] == f"{x_grad!r} 1.0"
    assert lines[2] == f"{x!r} {start!r}"
    assert lines[3] == "released"


# ---------------------------------------------------------------------------
# argument mismatches
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr",
    [
        lambda v: v + "a",
        lambda v: None + v,
        lambda v: v - "a",
        lambda v: "a" - v,
        lambda v: v * None,
        lambda v: None * v,
        lambda v: v / "a",
        lambda v: "a" / v,
        lambda v: v**2.0,
        lambda v: v**2.5,
        lambda v: 2**v,
        lambda v: 2.0**v,
        lambda v: pow(v, 2, 5),
        lambda v: v @ v,
    ],
    ids=[
        "var+str",
        "none+var",
        "var-str",
        "str-var",
        "var*none",
        "none*var",
        "var/str",
        "str/var",
        "var**float",
        "var**2.5",
        "int**var",
        "float**var",
        "pow-3-args",
        "var@var",
    ],
)
def test_operators_raise_python_type_error(expr):
    with pytest.raises(TypeError, match=r"unsupported operand type"):
        expr(cv.Var(2.0))


@pytest.mark.parametrize(
    "name, operand",
    [
        ("__add__", "a"),
        ("__radd__", None),
        ("__sub__", None),
        ("__rsub__", "a"),
        ("__mul__", [1.0]),
        ("__rmul__", "a"),
        ("__truediv__", None),
        ("__rtruediv__", "a"),
        ("__pow__", 2.0),
    ],
)
def test_operator_methods_return_not_implemented(name, operand):
    assert getattr(cv.Var(2.0), name)(operand) is NotImplemented


def test_builtin_abs_is_not_supported():
    with pytest.raises(TypeError, match=r"bad operand type for abs\(\)"):
        abs(cv.Var(1.0))


@pytest.mark.parametrize("operand", ["a", None, [1.0]], ids=["str", "none", "list"])
@pytest.mark.parametrize("method", ["add", "subtract", "multiply", "divide"])
def test_named_method_mismatch_lists_both_overloads(method, operand):
    with pytest.raises(TypeError) as info:
        getattr(cv.Var(1.0), method)(operand)
    message = str(info.value)
    assert message.startswith(f"{method}(): incompatible function arguments")
    first = "1. (self: _corvalith.Var, other: _corvalith.Var) -> _corvalith.Var"
    second = "2. (self: _corvalith.Var, other: typing.SupportsFloat | typing.SupportsIndex) -> _corvalith.Var"
    assert first in message and second in message
    assert message.index(first) < message.index(second)


@pytest.mark.parametrize(
    "call",
    [
        lambda: cv.Var(2.0).pow(2.5),
        lambda: cv.Var(2.0).pow(2.0),
        lambda: cv.Var(2.0).pow("2"),
        lambda: cv.Var(2.0).pow(2**31),
        lambda: cv.Var(2.0).pow(-(2**31) - 1),
        lambda: cv.Var(2.0).leakyRelu("a"),
        lambda: cv.Var(2.0).elu(None),
        lambda: cv.Var("a"),
        lambda: cv.Var(None),
        lambda: cv.Var(1.0, "yes"),
        lambda: cv.Var(1.0).setVal("x"),
        lambda: cv.Var(1.0).setGrad(None),
        lambda: setattr(cv.Var(1.0), "val", "x"),
        lambda: setattr(cv.Var(1.0), "grad", None),
    ],
    ids=[
        "pow-float",
        "pow-integral-float",
        "pow-str",
        "pow-too-large",
        "pow-too-small",
        "leakyRelu-str",
        "elu-none",
        "ctor-str",
        "ctor-none",
        "ctor-flag-str",
        "setVal-str",
        "setGrad-none",
        "val-str",
        "grad-none",
    ],
)
def test_method_argument_mismatch_raises_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


def test_pow_accepts_index_objects():
    class Three:
        def __index__(self):
            return 3

    assert cv.Var(2.0).pow(Three()).val == 8.0
    assert (cv.Var(2.0) ** Three()).val == 8.0


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda: cv.Var(-2.0).leakyRelu(1), -2.0),
        (lambda: cv.Var(-1.0).elu(2), (math.exp(-1.0) - 1.0) * 2.0),
        (lambda: cv.Var(2.0).divide(4), 0.5),
        (lambda: 6 / cv.Var(3.0), 2.0),
        (lambda: 1 - cv.Var(3.0), -2.0),
    ],
    ids=["leakyRelu", "elu", "divide", "rtruediv", "rsub"],
)
def test_ints_accepted_for_doubles(call, value):
    assert call().val == value


# A Var made by an operator, a method or element access, whatever keeps it, ignores a second
# __init__ as pybind11 ignores it on a Var it constructed itself: the value stays, and the object
# is torn down cleanly afterwards, also when a weak reference takes pybind11's own teardown.
SECOND_INIT_CODE = """
import gc, weakref
import _corvalith as cv
v = cv.Var(1.5)
m = cv.Matrix(1, 1)
m[0, 0] = 0.25
r = {expr}
before = (r.val, r.grad)
r.__init__(7.0)
r.__init__("not a number")
print(before == (r.val, r.grad), (r * 2.0).val == before[0] * 2.0)
ref = weakref.ref(r)
del r, m
gc.collect()
print(ref() is None)
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "expr",
    [
        pytest.param("cv.Var(1.0)", id="constructed"),
        pytest.param("v + 1.0", id="add-number"),
        pytest.param("2.0 * v", id="reflected-multiply"),
        pytest.param("v * v", id="multiply-vars"),
        pytest.param("v ** 3", id="power"),
        pytest.param("-v", id="negate"),
        pytest.param("v.sin()", id="function"),
        pytest.param("v.leakyRelu(0.5)", id="function-with-argument"),
        pytest.param("v.add(1.0)", id="named-method"),
        pytest.param("v.__radd__(1.0)", id="reflected-dunder"),
        pytest.param("v.detach()", id="detach"),
        pytest.param("m[0, 0]", id="matrix-element"),
    ],
)
def test_a_second_init_is_ignored_on_every_var(expr):
    result = run_python(SECOND_INIT_CODE.format(expr=expr))
    assert (result.returncode, result.stderr, result.stdout.split()) == (
        0,
        "",
        ["True", "True", "True"],
    )


# ---------------------------------------------------------------------------
# operators: the same results and the same dispatch as the registered methods
# ---------------------------------------------------------------------------


# (id, operand, the double the named methods see)
NUMBER_OPERANDS = [
    ("float", 0.1, 0.1),
    ("int", 3, 3.0),
    ("bool", True, 1.0),
    ("int-rounded", 2**53 + 1, float(2**53 + 1)),
    ("negative-zero", -0.0, -0.0),
    ("float-subclass", FloatSubclass(0.7), 0.7),
    ("int-subclass", IntWithOwnFloat(3), 0.5),
    ("numpy-float64", np.float64(0.3), 0.3),
    ("numpy-float32", np.float32(0.3), float(np.float32(0.3))),
    ("numpy-int64", np.int64(-7), -7.0),
    ("numpy-bool", np.bool_(True), 1.0),
    ("float-like", FloatLike(), 2.5),
]

# (id, operator form, the named form it must match bit for bit)
OPERATOR_FORMS = [
    ("A+x", lambda v, x: v + x, lambda v, x: v.add(x)),
    ("x+A", lambda v, x: x + v, lambda v, x: v.add(x)),
    ("A-x", lambda v, x: v - x, lambda v, x: v.subtract(x)),
    ("x-A", lambda v, x: x - v, lambda v, x: cv.Var(x, False).subtract(v)),
    ("A*x", lambda v, x: v * x, lambda v, x: v.multiply(x)),
    ("x*A", lambda v, x: x * v, lambda v, x: v.multiply(x)),
    ("A/x", lambda v, x: v / x, lambda v, x: v.divide(x)),
    ("x/A", lambda v, x: x / v, lambda v, x: cv.Var(x, False).divide(v)),
]


@pytest.mark.parametrize(
    "x, seen", [row[1:] for row in NUMBER_OPERANDS], ids=[row[0] for row in NUMBER_OPERANDS]
)
@pytest.mark.parametrize("form, op, named", OPERATOR_FORMS, ids=[row[0] for row in OPERATOR_FORMS])
def test_number_operands_match_the_named_methods(form, op, named, x, seen):
    # Each operand kind on each side: value and recorded derivative bit for bit those of the
    # named method given the same double.
    out, (g,) = run_local(lambda v: op(v, x), 0.7)
    expected, (g_named,) = run_local(lambda v: named(v, seen), 0.7)
    assert type(out) is cv.Var
    assert same(out.val, expected.val)
    assert same(g, g_named)


@pytest.mark.parametrize(
    "op, named",
    [
        (lambda a, b: a + b, lambda a, b: a.add(b)),
        (lambda a, b: a - b, lambda a, b: a.subtract(b)),
        (lambda a, b: a * b, lambda a, b: a.multiply(b)),
        (lambda a, b: a / b, lambda a, b: a.divide(b)),
        (lambda a, b: a**3, lambda a, b: a.pow(3)),
        (lambda a, b: a**True, lambda a, b: a.pow(1)),
        (lambda a, b: -a, lambda a, b: a.multiply(-1.0)),
        (lambda a, b: a.sin() * b.exp(), lambda a, b: a.sin().multiply(b.exp())),
    ],
    ids=["add", "subtract", "multiply", "divide", "pow", "pow-bool", "negate", "chain"],
)
@pytest.mark.parametrize("a, b", [(0.1, 0.3), (-2.5, 1e-300), (1.0, 0.0), (-0.0, -0.0)], ids=str)
def test_var_operands_match_the_named_methods(op, named, a, b):
    out, grads = run_local(op, a, b)
    expected, named_grads = run_local(named, a, b)
    assert same(out.val, expected.val)
    assert all(same(g, h) for g, h in zip(grads, named_grads))


class Reflector:
    """Answers every operator from either side, so it shows which side Python asked."""

    def __add__(self, other):
        return "Reflector.__add__"

    def __radd__(self, other):
        return "Reflector.__radd__"

    def __sub__(self, other):
        return "Reflector.__sub__"

    def __rsub__(self, other):
        return "Reflector.__rsub__"

    def __mul__(self, other):
        return "Reflector.__mul__"

    def __rmul__(self, other):
        return "Reflector.__rmul__"

    def __truediv__(self, other):
        return "Reflector.__truediv__"

    def __rtruediv__(self, other):
        return "Reflector.__rtruediv__"

    def __rpow__(self, other):
        return "Reflector.__rpow__"


@pytest.mark.parametrize(
    "expr, answer",
    [
        (lambda v, r: v + r, "Reflector.__radd__"),
        (lambda v, r: r + v, "Reflector.__add__"),
        (lambda v, r: v - r, "Reflector.__rsub__"),
        (lambda v, r: r - v, "Reflector.__sub__"),
        (lambda v, r: v * r, "Reflector.__rmul__"),
        (lambda v, r: r * v, "Reflector.__mul__"),
        (lambda v, r: v / r, "Reflector.__rtruediv__"),
        (lambda v, r: r / v, "Reflector.__truediv__"),
        (lambda v, r: v**r, "Reflector.__rpow__"),
    ],
    ids=[
        "var+obj",
        "obj+var",
        "var-obj",
        "obj-var",
        "var*obj",
        "obj*var",
        "var/obj",
        "obj/var",
        "var**obj",
    ],
)
def test_foreign_operands_get_their_own_turn(expr, answer):
    # Var answers NotImplemented for an object it cannot convert, so Python asks the object.
    assert expr(cv.Var(2.0), Reflector()) == answer


@pytest.mark.parametrize(
    "expr",
    [
        lambda v: v + 10**400,
        lambda v: 10**400 + v,
        lambda v: v * 10**400,
        lambda v: v ** (2**31),
        lambda v: v + object(),
        lambda v: object() - v,
        lambda v: v / [1.0],
        lambda v: (1.0,) - v,
    ],
    ids=[
        "int-too-large",
        "too-large-left",
        "mul-too-large",
        "pow-too-large",
        "object",
        "object-left",
        "list",
        "tuple-left",
    ],
)
def test_unconvertible_operands_end_in_pythons_type_error(expr):
    with pytest.raises(TypeError, match="unsupported operand type"):
        expr(cv.Var(2.0))


class AddOverride(cv.Var):
    def __add__(self, other):
        return "AddOverride.__add__"


class RaddOverride(cv.Var):
    def __radd__(self, other):
        return "RaddOverride.__radd__"


class RaddDeclines(cv.Var):
    calls = []

    def __radd__(self, other):
        RaddDeclines.calls.append("__radd__")
        return NotImplemented


class NegOverride(cv.Var):
    def __neg__(self):
        return "NegOverride.__neg__"

    def __pow__(self, power):
        return "NegOverride.__pow__"


@pytest.mark.parametrize(
    "expr, answer",
    [
        (lambda v: AddOverride(1.0) + v, "AddOverride.__add__"),
        (lambda v: AddOverride(1.0) + 2.0, "AddOverride.__add__"),
        (
            lambda v: v + AddOverride(1.0),
            3.0,
        ),  # Var's own __add__: the subclass did not override __radd__
        (lambda v: 2.0 + AddOverride(1.0), 3.0),
        (lambda v: AddOverride(1.0) * v, 2.0),
        (
            lambda v: v + RaddOverride(1.0),
            "RaddOverride.__radd__",
        ),  # a subclass's reflected method goes first
        (lambda v: 2.0 + RaddOverride(1.0), "RaddOverride.__radd__"),
        (lambda v: RaddOverride(1.0) + v, 3.0),
        (lambda v: -NegOverride(1.0), "NegOverride.__neg__"),
        (lambda v: NegOverride(1.0) ** 2, "NegOverride.__pow__"),
        (lambda v: NegOverride(1.0) - v, -1.0),
    ],
    ids=[
        "sub+var",
        "sub+float",
        "var+sub",
        "float+sub",
        "sub*var",
        "var+rsub",
        "float+rsub",
        "rsub+var",
        "neg",
        "pow",
        "sub-var",
    ],
)
def test_subclass_overrides_are_honoured(expr, answer):
    result = expr(cv.Var(2.0))
    assert result == answer if isinstance(answer, str) else result.val == answer


def test_subclass_declining_its_reflected_method_is_asked_once():
    RaddDeclines.calls.clear()
    out = cv.Var(2.0) + RaddDeclines(1.0)
    assert out.val == 3.0
    assert RaddDeclines.calls == ["__radd__"]


def test_operator_results_are_ordinary_var_objects():
    a, b = cv.Var(2.0), cv.Var(3.0)
    out = a * b + 1.0
    alive = weakref.ref(out)
    m = cv.Matrix(1, 1)
    m[0, 0] = out  # the slot shares the result's node
    del out
    gc.collect()
    assert alive() is None
    y = m[0, 0]
    backward_from(y)
    assert (y.val, a.grad, b.grad) == (7.0, 3.0, 2.0)


@pytest.mark.slow
def test_reassigned_dunder_on_the_class_takes_over():
    result = run_python(
        """
        import _corvalith as cv
        cv.Var.__add__ = lambda self, other: "patched"
        cv.Matrix.__getitem__ = lambda self, key: "patched"
        print(cv.Var(1.0) + cv.Var(2.0), cv.Var(1.0) * 2.0, cv.Matrix(2, 2)[0, 0])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["patched", "Var(val=2.000000,", "grad=0.000000)", "patched"]
