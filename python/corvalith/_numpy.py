"""Conversion between NumPy arrays and Matrix."""

import numpy as np
from _corvalith import Matrix, Var
from numpy.typing import ArrayLike, NDArray

from . import _graph

__all__ = ["from_numpy", "to_numpy"]

# Array kinds that convert to float64 without losing meaning: bool, signed, unsigned, float.
_REAL_KINDS = "biuf"
_INT32_MAX = 2**31 - 1


def _float64(array: object, what: str = "array") -> NDArray[np.float64]:
    """`array` as a float64 ndarray, refusing anything that is not real-valued numbers.

    Raises TypeError for complex, string, object, datetime and structured data.
    """
    if isinstance(array, (Matrix, Var)):
        raise TypeError(
            f"{what} must be an array of numbers, got a {type(array).__name__} "
            "(to_numpy converts a Matrix to an array)"
        )
    detach = getattr(array, "detach", None)
    if detach is not None and not isinstance(array, np.ndarray):
        # A tensor that still tracks gradients refuses np.asarray; its values are what we want.
        array = detach()
        cpu = getattr(array, "cpu", None)
        if cpu is not None:
            array = cpu()
    arr = np.asarray(array)
    kind = arr.dtype.kind
    if kind == "c":
        raise TypeError(
            f"{what} has complex dtype {arr.dtype}; only real numbers are supported "
            "(take .real or np.abs first)"
        )
    if kind not in _REAL_KINDS:
        raise TypeError(
            f"{what} must hold real numbers (bool, integer or float), got dtype {arr.dtype}"
        )
    return arr.astype(np.float64, copy=False)


def _matrix_from_2d(arr: NDArray[np.float64], requires_grad: bool) -> Matrix:
    """A Matrix of fresh leaves holding a 2-D float64 array's values, copied natively."""
    rows, cols = arr.shape
    if not arr.flags.aligned:
        # A view into a byte buffer at an odd offset (a message of Dask or Ray, a file read
        # into memory): the native copy reads whole doubles, so it gets an aligned copy.
        arr = arr.copy()
    if rows > _INT32_MAX or cols > _INT32_MAX:
        return Matrix(rows, cols, bool(requires_grad))  # refused, as for any such Matrix
    return _graph.matrix_from_buffer(arr, bool(requires_grad))


def from_numpy(array: ArrayLike, requires_grad: bool = False) -> Matrix:
    """Create a Matrix from a 1-D or 2-D NumPy array.

    The values are copied: the Matrix holds fresh leaf ``Var`` nodes and never
    shares memory with the array.

    Parameters
    ----------
    array : array_like
        Real numbers. A 2-D array of shape ``(rows, cols)`` keeps its shape; a
        1-D array of length ``n`` becomes a single row, shape ``(1, n)``. Bool
        and integer dtypes convert to float64; float dtypes convert exactly,
        so NaN, infinities and the sign of ``-0.0`` survive a round trip
        through :func:`to_numpy`. Any array-like NumPy accepts (lists, tuples)
        works too.
    requires_grad : bool, default False
        Whether the new elements track gradients. Leave it False for data
        (inputs and labels); set it to True for values you want gradients of.

    Returns
    -------
    Matrix
        A new matrix of shape ``(rows, cols)``.

    Raises
    ------
    ValueError
        If the array is 0-D (a scalar: use ``Var`` instead) or has more than
        two dimensions.
    TypeError
        If the dtype is not real-valued: complex, string, bytes, object,
        datetime or structured arrays.

    See Also
    --------
    to_numpy : The reverse conversion.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> m = cv.from_numpy(np.array([[1.0, 2.0], [3.0, 4.0]]))
    >>> (m.rows, m.cols)
    (2, 2)
    >>> cv.from_numpy(np.arange(3)).cols       # 1-D: one row
    3
    >>> w = cv.from_numpy(np.ones((2, 2)), requires_grad=True)
    """
    arr = _float64(array)
    if arr.ndim == 1:
        arr = arr.reshape(1, -1)
    elif arr.ndim != 2:
        hint = " (a scalar; use Var for a single number)" if arr.ndim == 0 else ""
        raise ValueError(
            f"from_numpy needs a 1-D or 2-D array, got a {arr.ndim}-D array of shape "
            f"{arr.shape}{hint}"
        )
    return _matrix_from_2d(arr, requires_grad)


def to_numpy(matrix: Matrix, grad: bool = False) -> NDArray[np.float64]:
    """Copy the values (or gradients) of a Matrix into a new NumPy array.

    Parameters
    ----------
    matrix : Matrix
        The matrix to read.
    grad : bool, default False
        Read the accumulated gradients instead of the values.

    Returns
    -------
    numpy.ndarray
        A new float64 array of shape ``(matrix.rows, matrix.cols)``. Values are
        copied exactly (NaN, infinities and ``-0.0`` included).

    Raises
    ------
    TypeError
        If `matrix` is not a Matrix (for a single ``Var`` read ``.val`` or
        ``.grad``).

    See Also
    --------
    from_numpy : The reverse conversion.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> x = cv.from_numpy(np.array([[1.0, -2.0]]), requires_grad=True)
    >>> loss = cv.MSELoss(cv.from_numpy(np.zeros((1, 2))), x)
    >>> loss.grad = 1.0
    >>> loss.backward()
    >>> cv.to_numpy(x)
    array([[ 1., -2.]])
    >>> cv.to_numpy(x, grad=True)
    array([[ 1., -2.]])
    """
    if not isinstance(matrix, Matrix):
        raise TypeError(f"to_numpy expects a Matrix, got {type(matrix).__name__}")
    return _graph.read_matrix(matrix, bool(grad))
