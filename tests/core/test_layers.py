"""Linear and activation layers: names, parameters, initialisation, forward passes and bindings."""

import math

import _corvalith as cv
import numpy as np
import pytest
from helpers import backward_from, bits, grads, matrix, run_python, total, values

ACTIVATIONS_WITHOUT_ARGS = [cv.ReLU, cv.Sigmoid, cv.Tanh, cv.SiLU, cv.Softmax]

INPUT_2x3 = [[-1.5, 0.0, 2.25], [0.75, -0.125, 3.0]]


def after_signature(doc):
    """The docstring text that follows pybind11's signature line."""
    return doc.split("\n\n", 1)[1]


# --- names and flags -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, name",
    [
        pytest.param(lambda: cv.Linear(3, 2), "Linear(3, 2)", id="linear"),
        pytest.param(lambda: cv.Linear(784, 128, "xavier"), "Linear(784, 128)", id="linear-big"),
        pytest.param(lambda: cv.Linear(0, 5), "Linear(0, 5)", id="linear-zero-inputs"),
        pytest.param(cv.ReLU, "ReLU()", id="relu"),
        pytest.param(cv.Sigmoid, "Sigmoid()", id="sigmoid"),
        pytest.param(cv.Tanh, "Tanh()", id="tanh"),
        pytest.param(cv.SiLU, "SiLU()", id="silu"),
        pytest.param(cv.Softmax, "Softmax()", id="softmax"),
        pytest.param(lambda: cv.LeakyReLU(0.01), "LeakyReLU(alpha=0.010000)", id="leaky-0.01"),
        pytest.param(
            lambda: cv.LeakyReLU(alpha=0.2), "LeakyReLU(alpha=0.200000)", id="leaky-keyword"
        ),
        pytest.param(lambda: cv.ELU(1), "ELU(alpha=1.000000)", id="elu-int-1"),
        pytest.param(lambda: cv.ELU(alpha=0.5), "ELU(alpha=0.500000)", id="elu-keyword"),
        pytest.param(lambda: cv.LeakyReLU(0.1234567), "LeakyReLU(alpha=0.123457)", id="rounds-up"),
        pytest.param(lambda: cv.ELU(2.0000004), "ELU(alpha=2.000000)", id="rounds-down"),
        pytest.param(lambda: cv.LeakyReLU(-0.5), "LeakyReLU(alpha=-0.500000)", id="negative"),
        pytest.param(lambda: cv.ELU(-3), "ELU(alpha=-3.000000)", id="negative-int"),
        pytest.param(lambda: cv.LeakyReLU(1e-7), "LeakyReLU(alpha=0.000000)", id="tiny"),
        pytest.param(
            lambda: cv.ELU(12345678.9), "ELU(alpha=12345678.900000)", id="large-no-exponent"
        ),
        pytest.param(
            lambda: cv.LeakyReLU(1e20),
            "LeakyReLU(alpha=100000000000000000000.000000)",
            id="huge-no-exponent",
        ),
    ],
)
def test_layer_name(make, name):
    assert make().name == name


@pytest.mark.parametrize(
    "layer, trainable",
    [
        pytest.param(cv.Linear(1, 1), True, id="linear"),
        pytest.param(cv.ReLU(), False, id="relu"),
        pytest.param(cv.LeakyReLU(0.1), False, id="leaky"),
        pytest.param(cv.Sigmoid(), False, id="sigmoid"),
        pytest.param(cv.Tanh(), False, id="tanh"),
        pytest.param(cv.SiLU(), False, id="silu"),
        pytest.param(cv.ELU(1.0), False, id="elu"),
        pytest.param(cv.Softmax(), False, id="softmax"),
    ],
)
def test_trainable_flag_and_read_only_properties(layer, trainable):
    assert layer.trainable is trainable
    assert isinstance(layer, cv.Layer)
    with pytest.raises(AttributeError):
        layer.trainable = not trainable
    with pytest.raises(AttributeError):
        layer.name = "x"


# --- Linear: construction ------------------------------------------------------------------------


def test_linear_shapes_zero_bias_and_zero_gradients():
    lin = cv.Linear(3, 2)
    assert (lin.W.rows, lin.W.cols) == (3, 2)
    assert (lin.b.rows, lin.b.cols) == (1, 2)
    assert values(lin.b) == [[0.0, 0.0]]
    assert grads(lin.W) == [[0.0, 0.0]] * 3
    assert grads(lin.b) == [[0.0, 0.0]]
    assert all(v != 0.0 for row in values(lin.W) for v in row)


def test_linear_keyword_arguments():
    lin = cv.Linear(in_dim=4, out_dim=1, init="glorot")
    assert lin.name == "Linear(4, 1)"
    assert (lin.W.rows, lin.W.cols) == (4, 1)


def test_two_linear_layers_get_different_weights():
    a, b = cv.Linear(3, 2), cv.Linear(3, 2)
    assert values(a.W) != values(b.W)


IN_DIM, OUT_DIM = 250, 1000  # 250 000 weights; fan-in and fan-out scales differ by a factor 2
FAN_IN_SIGMA = math.sqrt(2.0 / IN_DIM)
XAVIER_SIGMA = math.sqrt(2.0 / (IN_DIM + OUT_DIM))


@pytest.mark.parametrize(
    "args, sigma",
    [
        pytest.param((), FAN_IN_SIGMA, id="default"),
        pytest.param(("kaiming",), FAN_IN_SIGMA, id="kaiming"),
        pytest.param(("xavier",), XAVIER_SIGMA, id="xavier"),
        pytest.param(("glorot",), XAVIER_SIGMA, id="glorot"),
        pytest.param(("Xavier",), FAN_IN_SIGMA, id="Xavier-capital-is-fan-in"),
        pytest.param(("GLOROT",), FAN_IN_SIGMA, id="GLOROT-upper-is-fan-in"),
        pytest.param(("xavier ",), FAN_IN_SIGMA, id="xavier-trailing-space-is-fan-in"),
        pytest.param(("he",), FAN_IN_SIGMA, id="he"),
        pytest.param(("",), FAN_IN_SIGMA, id="empty"),
    ],
)
def test_initial_weight_spread(args, sigma):
    w = np.array(values(cv.Linear(IN_DIM, OUT_DIM, *args).W))
    n = w.size
    assert abs(w.mean()) < 5 * sigma / math.sqrt(n)
    assert w.std() == pytest.approx(sigma, rel=0.02)
    # normally distributed: about 68.3 % within one standard deviation (a uniform law gives 57.7 %)
    assert np.mean(np.abs(w) < sigma) == pytest.approx(0.6827, abs=0.01)


@pytest.mark.parametrize(
    "args, error",
    [
        pytest.param((2.5, 3), TypeError, id="float-in-dim"),
        pytest.param((2, "3"), TypeError, id="text-out-dim"),
        pytest.param((2**31, 3), TypeError, id="in-dim-beyond-int32"),
        pytest.param((2, 3, None), TypeError, id="none-init"),
        pytest.param((-1, 3), ValueError, id="negative-in-dim"),
        pytest.param((3, -2), ValueError, id="negative-out-dim"),
    ],
)
def test_linear_bad_arguments(args, error):
    with pytest.raises(error):
        cv.Linear(*args)


# --- Linear: forward, gradients, reset -----------------------------------------------------------


@pytest.fixture
def linear_with_bias():
    lin = cv.Linear(3, 2)
    lin.b[0, 0] = 0.5
    lin.b[0, 1] = -1.25
    return lin


X_5x3 = [[0.1, -0.2, 0.3], [1.0, 2.0, 3.0], [-4.5, 0.0, 0.25], [7.0, -8.0, 9.0], [0.0, 0.0, 0.0]]


def test_linear_forward_is_input_times_w_plus_b(linear_with_bias):
    lin = linear_with_bias
    x = matrix(X_5x3)
    out = lin.forward(x)
    assert (out.rows, out.cols) == (5, 2)
    same_ops = (x @ lin.W) + lin.b
    assert bits(values(out), any_nan=True) == bits(values(same_ops), any_nan=True)
    expected = np.array(X_5x3) @ np.array(values(lin.W)) + np.array(values(lin.b))
    np.testing.assert_allclose(np.array(values(out)), expected, rtol=1e-12, atol=1e-12)
    assert values(x) == X_5x3


@pytest.mark.parametrize(
    "rows, cols, message",
    [
        pytest.param(
            1,
            4,
            "Dimension mismatch when attempting to matmul matrices - (1, 4) @ (3, 2)",
            id="too-wide",
        ),
        pytest.param(
            2,
            2,
            "Dimension mismatch when attempting to matmul matrices - (2, 2) @ (3, 2)",
            id="too-narrow",
        ),
    ],
)
def test_linear_forward_dimension_error(linear_with_bias, rows, cols, message):
    before = values(linear_with_bias.W), values(linear_with_bias.b)
    with pytest.raises(RuntimeError) as err:
        linear_with_bias.forward(cv.Matrix(rows, cols))
    assert str(err.value) == message
    assert (values(linear_with_bias.W), values(linear_with_bias.b)) == before


def test_linear_gradients_and_reset(linear_with_bias):
    lin = linear_with_bias
    x = matrix(X_5x3)
    backward_from(total(lin.forward(x)))
    column_sums = np.array(X_5x3).sum(axis=0)
    expected_w = np.repeat(column_sums[:, None], 2, axis=1)
    np.testing.assert_allclose(np.array(grads(lin.W)), expected_w, rtol=1e-12)
    assert grads(lin.b) == [[5.0, 5.0]]
    # the input tracks gradients too: d(sum)/dx[r][i] = sum_j W[i][j]
    w_row_sums = np.array(values(lin.W)).sum(axis=1)
    np.testing.assert_allclose(np.array(grads(x)), np.tile(w_row_sums, (5, 1)), rtol=1e-12)

    w_before, b_before = values(lin.W), values(lin.b)
    lin.resetGrad()
    assert grads(lin.W) == [[0.0, 0.0]] * 3
    assert grads(lin.b) == [[0.0, 0.0]]
    assert values(lin.W) == w_before and values(lin.b) == b_before

    # a forward pass left without backward, a reset, then a full step: gradients do not pile up
    lin.forward(matrix(X_5x3))
    lin.resetGrad()
    backward_from(total(lin.forward(matrix(X_5x3))))
    np.testing.assert_allclose(np.array(grads(lin.W)), expected_w, rtol=1e-12)
    assert grads(lin.b) == [[5.0, 5.0]]


def test_w_and_b_are_the_layers_own_matrices(linear_with_bias):
    lin = linear_with_bias
    x = matrix([[1.0, 2.0, 3.0]])
    before = values(lin.forward(x))
    lin.W[2, 1] = lin.W[2, 1].val + 1.0
    lin.b[0, 0] = 10.0
    after = values(lin.forward(x))
    assert after[0][0] == pytest.approx(10.0 + before[0][0] - 0.5, rel=1e-12)
    assert after[0][1] == pytest.approx(before[0][1] + 3.0, rel=1e-12)


@pytest.mark.parametrize("attr", ["W", "b"])
def test_parameter_matrix_has_no_setter(attr):
    lin = cv.Linear(2, 2)
    with pytest.raises(AttributeError):
        setattr(lin, attr, cv.Matrix(2, 2))


@pytest.mark.slow
@pytest.mark.parametrize("attr", ["W", "b"])
def test_parameter_matrix_keeps_its_layer_alive(attr):
    result = run_python(f"""
        import gc, weakref
        import _corvalith as cv
        lin = cv.Linear(2, 3)
        lin.b[0, 2] = 4.5
        ref = weakref.ref(lin)
        m = lin.{attr}
        expected = [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]
        del lin
        gc.collect()
        assert ref() is not None, "layer died while its matrix was still referenced"
        junk = [cv.Linear(2, 3) for _ in range(50)]
        got = [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]
        assert got == expected, (got, expected)
        m[0, 0] = 1.0
        del m
        gc.collect()
        assert ref() is None, "layer outlived its last reference"
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# --- activation layers -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "layer, method",
    [
        pytest.param(cv.ReLU(), lambda m: m.relu(), id="relu"),
        pytest.param(cv.LeakyReLU(0.2), lambda m: m.leakyRelu(0.2), id="leaky-0.2"),
        pytest.param(cv.LeakyReLU(-0.5), lambda m: m.leakyRelu(-0.5), id="leaky-negative"),
        pytest.param(cv.Sigmoid(), lambda m: m.sigmoid(), id="sigmoid"),
        pytest.param(cv.Tanh(), lambda m: m.tanh(), id="tanh"),
        pytest.param(cv.SiLU(), lambda m: m.silu(), id="silu"),
        pytest.param(cv.ELU(0.5), lambda m: m.elu(0.5), id="elu-0.5"),
        pytest.param(cv.ELU(2), lambda m: m.elu(2.0), id="elu-2"),
        pytest.param(cv.Softmax(), lambda m: m.softmax(), id="softmax"),
    ],
)
def test_activation_forward_equals_matrix_method(layer, method):
    x_layer = matrix(INPUT_2x3)
    x_method = matrix(INPUT_2x3)
    out = layer.forward(x_layer)
    ref = method(x_method)
    assert (out.rows, out.cols) == (2, 3)
    assert bits(values(out), any_nan=True) == bits(values(ref), any_nan=True)
    assert values(x_layer) == INPUT_2x3

    # weight each output differently so that softmax's gradient is not identically zero
    def weighted(m):
        acc = cv.Var(0.0, False)
        for i in range(m.rows):
            for j in range(m.cols):
                acc = acc + m[i, j] * float(1 + i * 3 + j)
        return acc

    backward_from(weighted(out))
    backward_from(weighted(ref))
    assert bits(grads(x_layer), any_nan=True) == bits(grads(x_method), any_nan=True)
    assert any(g != 0.0 for row in grads(x_layer) for g in row)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: cv.Layer(), id="Layer"),
        pytest.param(lambda: cv.LeakyReLU(), id="LeakyReLU-no-alpha"),
        pytest.param(lambda: cv.ELU(), id="ELU-no-alpha"),
        pytest.param(lambda: cv.LeakyReLU("0.1"), id="LeakyReLU-text-alpha"),
        pytest.param(lambda: cv.ELU(None), id="ELU-none-alpha"),
        *[
            pytest.param(lambda cls=cls: cls(1), id=f"{cls.__name__}-with-argument")
            for cls in ACTIVATIONS_WITHOUT_ARGS
        ],
    ],
)
def test_constructor_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "layer",
    [cls() for cls in ACTIVATIONS_WITHOUT_ARGS] + [cv.LeakyReLU(0.1), cv.ELU(1.0)],
    ids=lambda layer: layer.name,
)
def test_activation_layers_expose_no_reset_and_no_alpha(layer):
    assert not hasattr(layer, "resetGrad")
    assert not hasattr(layer, "alpha")
    assert not hasattr(layer, "W")


# --- docstrings ------------------------------------------------------------------------------------


def test_class_docstrings():
    assert (
        cv.Layer.__doc__ == "\nBase class for all layers that can be added to a Neural Network.\n"
    )
    assert (
        cv.Linear.__doc__
        == "\nFully-connected Linear layer that can be added to a Neural Network.\n"
    )
    for cls in ACTIVATIONS_WITHOUT_ARGS + [cv.LeakyReLU, cv.ELU]:
        assert cls.__doc__ is None, cls.__name__


@pytest.mark.parametrize(
    "member, text",
    [
        pytest.param(cv.Layer.name, "Name of the current layer.", id="name"),
        pytest.param(cv.Layer.trainable, "Is the current layer trainable.", id="trainable"),
        pytest.param(cv.Linear.W, "Weight matrix.", id="W"),
        pytest.param(cv.Linear.b, "Bias vector.", id="b"),
    ],
)
def test_property_docstrings(member, text):
    assert member.__doc__ == text


# Every activation layer with the name its docstrings use.
ACTIVATION_LABELS = [
    (cv.ReLU, "ReLU"),
    (cv.LeakyReLU, "Leaky ReLU"),
    (cv.Sigmoid, "Sigmoid"),
    (cv.Tanh, "Tanh"),
    (cv.SiLU, "SiLU"),
    (cv.ELU, "ELU"),
    (cv.Softmax, "Softmax"),
]


@pytest.mark.parametrize(
    "method, text",
    [
        pytest.param(
            cv.Linear.__init__,
            "Intitialize the weight matrix and bias vector of the current Linear layer with an "
            "initialization method for use in a Neural Network.",
            id="Linear-init",
        ),
        pytest.param(
            cv.Linear.forward,
            "Perform a single forward pass through the current Linear layer.",
            id="Linear-forward",
        ),
        pytest.param(
            cv.Linear.resetGrad,
            "Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent "
            "node references.",
            id="Linear-resetGrad",
        ),
        *[
            pytest.param(
                cls.__init__,
                f"Initialize the {label} activation function for use in a Neural Network.",
                id=f"{cls.__name__}-init",
            )
            for cls, label in ACTIVATION_LABELS
        ],
        *[
            pytest.param(
                cls.forward,
                f"Perform a single forward pass through the {label} activation function.",
                id=f"{cls.__name__}-forward",
            )
            for cls, label in ACTIVATION_LABELS
        ],
    ],
)
def test_method_docstrings(method, text):
    assert after_signature(method.__doc__) == text + "\n"


@pytest.mark.parametrize(
    "method, signature",
    [
        pytest.param(
            cv.Linear.__init__,
            "__init__(self: _corvalith.Linear, in_dim: typing.SupportsInt | typing.SupportsIndex, "
            "out_dim: typing.SupportsInt | typing.SupportsIndex, init: str = 'kaiming') -> None",
            id="Linear-init",
        ),
        pytest.param(
            cv.LeakyReLU.__init__,
            "__init__(self: _corvalith.LeakyReLU, alpha: typing.SupportsFloat | "
            "typing.SupportsIndex) -> None",
            id="LeakyReLU-init",
        ),
        pytest.param(
            cv.ELU.__init__,
            "__init__(self: _corvalith.ELU, alpha: typing.SupportsFloat | "
            "typing.SupportsIndex) -> None",
            id="ELU-init",
        ),
        pytest.param(
            cv.Softmax.forward,
            "forward(self: _corvalith.Softmax, input: _corvalith.Matrix) -> _corvalith.Matrix",
            id="Softmax-forward",
        ),
    ],
)
def test_signatures(method, signature):
    assert method.__doc__.split("\n\n", 1)[0] == signature
