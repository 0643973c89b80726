"""Tests for the free functions of the _corvalith.operations submodule."""

import math
import sys

import _corvalith as cv
import pytest
from _corvalith import operations as ops
from helpers import backward_from, grads, matrix, run_python, same, values, weighted_sum

NAMES = ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs"]

DOCS = {
    "sin": ("Take the sine of a variable.", "Take the sine of each variable in a matrix."),
    "cos": ("Take the cosine of a variable.", "Take the cosine of each variable in a matrix."),
    "tan": ("Take the tangent of a variable.", "Take the tangent of each variable in a matrix."),
    "sec": ("Take the secant of a variable.", "Take the secant of each variable in a matrix."),
    "csc": ("Take the cosecant of a variable.", "Take the cosecant of each variable in a matrix."),
    "cot": (
        "Take the cotangent of a variable.",
        "Take the cotangent of each variable in a matrix.",
    ),
    "log": (
        "Take the natural logarithm ln(x) of a variable.",
        "Take the natural logarithm ln(x) of each variable in a matrix.",
    ),
    "exp": (
        "Get the exponential value exp(var) of a variable.",
        "Get the exponential value exp(var) of each variable in a matrix.",
    ),
    "abs": (
        "Take the absolute value |x| of a variable.",
        "Take the absolute value |x| of each variable in a matrix.",
    ),
}

# inputs inside every function's domain, with both signs where it matters
INPUT = [[0.3, -1.2, 2.5], [0.7, 1.1, 3.0]]
POINTS = [0.3, -1.2, 0.7, 2.5]


def call(name, *args, **kwargs):
    return getattr(ops, name)(*args, **kwargs)


@pytest.mark.parametrize("name", NAMES)
class TestVarForm:
    @pytest.mark.parametrize("x", POINTS)
    @pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
    def test_same_value_and_gradient_as_method(self, name, x, by_keyword):
        a, b = cv.Var(x), cv.Var(x)
        out = call(name, var=a) if by_keyword else call(name, a)
        expected = getattr(b, name)()
        assert isinstance(out, cv.Var)
        assert same(out.val, expected.val, signed_zero=False)
        assert a.val == x
        backward_from(out * 1.5)
        backward_from(expected * 1.5)
        assert same(a.grad, b.grad, signed_zero=False)
        assert a.grad != 0.0

    def test_non_tracking_argument(self, name):
        out = call(name, cv.Var(0.4, False))
        backward_from(out * 2.0)
        assert out.grad == 0.0  # the result does not take part in tracking

    def test_new_object_each_call(self, name):
        a = cv.Var(0.5)
        first, second = call(name, a), call(name, a)
        assert first is not a and first is not second
        first.setVal(100.0)
        assert second.val != 100.0 and a.val == 0.5


@pytest.mark.parametrize("name", NAMES)
class TestMatrixForm:
    @pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
    def test_same_values_and_gradients_as_method(self, name, by_keyword):
        m, n = matrix(INPUT), matrix(INPUT)
        out = call(name, matrix=m) if by_keyword else call(name, m)
        expected = getattr(n, name)()
        assert isinstance(out, cv.Matrix)
        assert (out.rows, out.cols) == (2, 3)
        for got_row, exp_row in zip(values(out), values(expected)):
            assert all(same(g, e, signed_zero=False) for g, e in zip(got_row, exp_row))
        assert values(m) == INPUT and grads(m) == [[0.0] * 3] * 2
        backward_from(weighted_sum(out))
        backward_from(weighted_sum(expected))
        for got_row, exp_row in zip(grads(m), grads(n)):
            assert all(same(g, e, signed_zero=False) for g, e in zip(got_row, exp_row))
        assert any(g != 0.0 for row in grads(m) for g in row)

    @pytest.mark.parametrize("shape", [(0, 3), (2, 0), (0, -1)], ids=str)
    def test_empty_shapes(self, name, shape):
        out = call(name, cv.Matrix(*shape))
        assert (out.rows, out.cols) == shape

    def test_non_tracking_matrix(self, name):
        m = matrix([[0.4, 0.9]], requires_grad=False)
        out = call(name, m)
        out[0, 1].setGrad(0.0)
        backward_from(out[0, 1] * 2.0)
        assert out[0, 1].grad == 0.0
        assert grads(m) == [[0.0, 0.0]]


def test_sine_of_zero_and_its_gradient():
    x = cv.Var(0.0)
    y = ops.sin(x)
    assert y.val == 0.0
    backward_from(y)
    assert x.grad == 1.0


def test_exp_of_matrix_leaves_source_unchanged():
    m = matrix([[0.0, 1.0], [-1.0, 2.0]])
    out = ops.exp(m)
    assert out is not m
    assert values(out) == [[1.0, math.exp(1.0)], [math.exp(-1.0), math.exp(2.0)]]
    assert values(m) == [[0.0, 1.0], [-1.0, 2.0]]


def test_abs_by_keyword():
    assert ops.abs(var=cv.Var(-2.5)).val == 2.5
    assert values(ops.abs(matrix=matrix([[-1.0, 2.0]]))) == [[1.0, 2.0]]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((2.0,), {}),
        ((2,), {}),
        ((None,), {}),
        (([1.0, 2.0],), {}),
        (((1.0,),), {}),
        ((), {}),
        ((cv.Var(1.0), cv.Var(1.0)), {}),
        ((), {"x": cv.Var(1.0)}),
        ((), {"var": matrix([[1.0]])}),
        ((), {"matrix": cv.Var(1.0)}),
    ],
    ids=[
        "float",
        "int",
        "None",
        "list",
        "tuple",
        "no-arg",
        "two-args",
        "bad-keyword",
        "var=Matrix",
        "matrix=Var",
    ],
)
def test_unsupported_arguments_list_both_signatures(name, args, kwargs):
    with pytest.raises(TypeError) as exc:
        call(name, *args, **kwargs)
    text = str(exc.value)
    assert text.startswith(f"{name}(): incompatible function arguments.")
    assert "1. (var: _corvalith.Var) -> _corvalith.Var\n" in text
    assert "2. (matrix: _corvalith.Matrix) -> _corvalith.Matrix\n" in text


def test_log_of_a_float_is_not_converted():
    with pytest.raises(TypeError) as exc:
        ops.log(2.0)
    assert str(exc.value) == (
        "log(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (var: _corvalith.Var) -> _corvalith.Var\n"
        "    2. (matrix: _corvalith.Matrix) -> _corvalith.Matrix\n"
        "\n"
        "Invoked with: 2.0"
    )


@pytest.mark.parametrize("name", NAMES)
def test_docstrings(name):
    var_doc, matrix_doc = DOCS[name]
    assert getattr(ops, name).__doc__ == (
        f"{name}(*args, **kwargs)\n"
        "Overloaded function.\n"
        "\n"
        f"1. {name}(var: _corvalith.Var) -> _corvalith.Var\n"
        "\n"
        f"{var_doc}\n"
        "\n"
        f"2. {name}(matrix: _corvalith.Matrix) -> _corvalith.Matrix\n"
        "\n"
        f"{matrix_doc}\n"
    )


class TestSubmodule:
    def test_public_names_are_exactly_the_nine_functions_in_order(self):
        public = [n for n in vars(ops) if not n.startswith("_")]
        assert public == NAMES

    @pytest.mark.parametrize(
        "name",
        ["relu", "leakyRelu", "tanh", "sigmoid", "silu", "elu", "pow", "softmax", "matmul", "add"],
    )
    def test_methods_only_names_are_absent(self, name):
        assert not hasattr(ops, name)

    def test_module_attributes(self):
        assert ops is cv.operations
        assert ops.__name__ == "_corvalith.operations"
        assert ops.__doc__ is None
        assert ops.__file__ == cv.__file__
        assert sys.modules["_corvalith.operations"] is ops
        assert "operations" in vars(cv)
        assert list(vars(cv))[-1] == "operations"

    def test_import_by_full_name(self):
        import _corvalith.operations as imported
        from _corvalith.operations import sin

        assert imported is cv.operations
        assert sin is cv.operations.sin

    @pytest.mark.slow
    @pytest.mark.parametrize("parent_first", [True, False], ids=["parent-first", "submodule-only"])
    def test_import_by_full_name_in_fresh_interpreter(self, parent_first):
        result = run_python(
            ("import _corvalith\n" if parent_first else "") + "import sys\n"
            "import _corvalith.operations\n"
            "from _corvalith.operations import log\n"
            "assert sys.modules['_corvalith.operations'] is _corvalith.operations\n"
            "print(log(_corvalith.Var(1.0)).val, _corvalith.operations.__name__)\n"
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["0.0", "_corvalith.operations"]
