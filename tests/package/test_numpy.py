"""from_numpy / to_numpy: shapes, dtypes, exact round trips, gradients and refusals."""

import corvalith as cv
import numpy as np
import pytest
from helpers import bits

SPECIAL = np.array(
    [
        [np.nan, np.inf, -np.inf, -0.0],
        [0.0, 5e-324, -1.7976931348623157e308, 0.1],
        [1 / 3, -2.5, 1e-300, 123456789.123456789],
    ]
)


def unaligned(array):
    """The same values in a buffer one byte off an 8-byte boundary (as Dask hands a task its
    arguments)."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(raw.data[1:], dtype=np.float64).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(SPECIAL, id="specials"),
        pytest.param(unaligned(SPECIAL), id="unaligned"),
        pytest.param(SPECIAL.T, id="transposed-view"),
        pytest.param(SPECIAL[:, ::2], id="strided-view"),
        pytest.param(np.random.default_rng(0).normal(size=(7, 5)), id="random"),
        pytest.param(np.empty((0, 3)), id="no-rows"),
    ],
)
def test_round_trip_is_exact(array):
    m = cv.from_numpy(array)
    assert (m.rows, m.cols) == array.shape
    back = cv.to_numpy(m)
    assert back.dtype == np.float64 and back.shape == array.shape
    np.testing.assert_array_equal(bits(back), bits(array))


@pytest.mark.parametrize(
    "array, shape",
    [
        (np.array([1.5, -0.0, np.nan]), (1, 3)),
        (np.array([]), (1, 0)),
        ([[1, 2], [3, 4]], (2, 2)),
        ((7.0, 8.0), (1, 2)),
    ],
    ids=["1-D-is-a-row", "empty-1-D", "nested-list", "tuple"],
)
def test_shapes(array, shape):
    m = cv.from_numpy(array)
    assert (m.rows, m.cols) == shape
    expected = np.asarray(array, dtype=np.float64).reshape(shape)
    np.testing.assert_array_equal(bits(cv.to_numpy(m)), bits(expected))


@pytest.mark.parametrize(
    "array",
    [
        np.array([[True, False]]),
        np.array([[-128, 127]], dtype=np.int8),
        np.array([[0, 2**64 - 1]], dtype=np.uint64),
        np.array([[-(2**53), 2**53]], dtype=np.int64),
        np.array([[0.1, -3.4e38]], dtype=np.float32),
        np.array([[65504, 2**-24]], dtype=np.float16),
    ],
    ids=lambda a: str(a.dtype),
)
def test_real_dtypes_convert_to_float64(array):
    np.testing.assert_array_equal(cv.to_numpy(cv.from_numpy(array)), array.astype(np.float64))


@pytest.mark.parametrize(
    "array, error, match",
    [
        (np.float64(2.0), ValueError, "0-D"),
        (np.zeros((2, 2, 2)), ValueError, "3-D"),
        (np.array([[1 + 2j]]), TypeError, "complex"),
        (np.array([["a", "b"]]), TypeError, "real numbers"),
        (np.array([[b"a"]]), TypeError, "real numbers"),
        (np.array([[1.0, None]], dtype=object), TypeError, "object"),
        (np.array([[1.0, 2.0]], dtype=object), TypeError, "object"),
        (np.array(["2024-01-01"], dtype="datetime64[D]"), TypeError, "datetime"),
        (np.zeros(2, dtype=[("a", "f8"), ("b", "f8")]), TypeError, "real numbers"),
        ([[1.0, 2.0], [3.0]], ValueError, "inhomogeneous"),
        (cv.Matrix(2, 2), TypeError, "got a Matrix"),
        # broadcast views: huge shapes without the memory, refused before any node is made
        (np.broadcast_to(np.zeros((1, 1)), (2**31, 1)), TypeError, "incompatible"),
        (np.broadcast_to(np.zeros((1, 1)), (2**20, 2**16)), MemoryError, "more memory"),
    ],
    ids=[
        "0-D",
        "3-D",
        "complex",
        "str",
        "bytes",
        "object-with-None",
        "object-numbers",
        "datetime",
        "structured",
        "ragged",
        "matrix",
        "rows-beyond-32-bits",
        "beyond-memory",
    ],
)
def test_from_numpy_refuses(array, error, match):
    with pytest.raises(error, match=match):
        cv.from_numpy(array)


@pytest.mark.parametrize("requires_grad", [True, False])
def test_requires_grad_decides_whether_gradients_reach_the_elements(requires_grad):
    x = np.array([[1.0, -2.0], [0.5, 3.0]])
    m = cv.from_numpy(x, requires_grad=requires_grad)
    loss = cv.MSELoss(cv.from_numpy(np.zeros((2, 2))), m)
    loss.grad = 1.0
    loss.backward()
    expected = 2 * x / x.size if requires_grad else np.zeros_like(x)
    np.testing.assert_allclose(cv.to_numpy(m, grad=True), expected, rtol=1e-15)
    np.testing.assert_array_equal(cv.to_numpy(m), x)  # grad=False still reads values


@pytest.mark.parametrize("obj", [cv.Var(1.0), np.zeros((2, 2)), [[1.0]], None], ids=repr)
def test_to_numpy_needs_a_matrix(obj):
    with pytest.raises(TypeError, match="Matrix"):
        cv.to_numpy(obj)
