"""Matrix helpers for losses and layers written in Python, built natively in ``_graph``.

Each helper gives exactly the values and gradients of the chain of scalar ``Var``
operations its docstring names: it is that chain, made in native code without a
Python step per element. Helpers that only rearrange elements (``take``, ``concat``,
``transpose``, and the selections ``maximum``, ``minimum``, ``where``) share the
source's element nodes, as copying a ``Matrix`` does, so gradients reach the
originals.
"""

from __future__ import annotations

import numbers
import operator
from collections.abc import Sequence
from typing import TypeAlias, overload

import numpy as np
from _corvalith import Matrix, Var
from numpy.typing import ArrayLike

from . import _graph
from ._numpy import to_numpy

__all__ = [
    "concat",
    "divide",
    "maximum",
    "mean",
    "minimum",
    "multiply",
    "shape",
    "sum",
    "take",
    "transpose",
    "where",
]

# What the element-wise helpers take on either side: a 2-D NumPy array is a grid of constants.
Operand: TypeAlias = Matrix | Var | float | np.ndarray
# A row or column choice for take(): one index, a slice, indices, or a boolean mask.
Index: TypeAlias = int | slice | Sequence[int] | ArrayLike | None


def _matrix(m: object, fn: str) -> Matrix:
    if not isinstance(m, Matrix):
        raise TypeError(f"{fn} expects a Matrix, got {type(m).__name__}")
    return m


def _axis(axis: object, fn: str, allow_none: bool = True) -> int | None:
    if axis is None and allow_none:
        return None
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral):
        raise TypeError(
            f"{fn}: axis must be {'None, ' if allow_none else ''}0 or 1, got {type(axis).__name__}"
        )
    a = int(axis)
    if a not in (-2, -1, 0, 1):
        raise ValueError(
            f"{fn}: axis {a} is out of range for a Matrix (2 dimensions); "
            f"use {'None, ' if allow_none else ''}0 or 1"
        )
    return a % 2


def _operand(x: object, fn: str, which: str) -> Operand:
    if isinstance(x, (Matrix, Var, np.ndarray)):
        return x  # the native side checks an array's shape
    if isinstance(x, numbers.Real):
        return float(x)
    raise TypeError(
        f"{fn}: {which} must be a Matrix, a Var, a number or a 2-D NumPy array, "
        f"got {type(x).__name__}"
    )


@overload
def sum(M: Matrix, axis: None = None) -> Var: ...
@overload
def sum(M: Matrix, axis: int) -> Matrix: ...
def sum(M: Matrix, axis: int | None = None) -> Var | Matrix:  # noqa: A001 - NumPy's name
    """The sum of a matrix's elements: all of them as one ``Var``, or along an axis.

    ``axis=None`` gives the chain ``((0.0 + m00) + m01) + ... + m(r-1)(c-1)`` in
    row-major order, built with ``Var`` additions on an accumulator that starts as
    ``Var(0.0, False)`` (the design's losses and products start the same way), so
    a matrix without elements sums to 0.0. ``axis=0`` gives a ``1 x cols`` row whose
    element j is that chain down column j (``((0.0 + m0j) + m1j) + ...``); ``axis=1``
    a ``rows x 1`` column whose element i is the chain along row i. -1 and -2 name
    the axes from the end, as in NumPy.

    The core's nodes hold at most two links, so a sum is the chain of one addition
    node per element, not one node with a link per element.

    >>> import corvalith as cv
    >>> M = cv.from_numpy([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    >>> cv.sum(M).val
    10.0
    >>> cv.to_numpy(cv.sum(M, axis=0)).tolist()
    [[4.0, 6.0]]
    """
    return _graph.matrix_sum(_matrix(M, "sum"), _axis(axis, "sum"), False)


@overload
def mean(M: Matrix, axis: None = None) -> Var: ...
@overload
def mean(M: Matrix, axis: int) -> Matrix: ...
def mean(M: Matrix, axis: int | None = None) -> Var | Matrix:
    """The mean of a matrix's elements: ``sum(M, axis)`` divided by the count.

    Each result is the chain of :func:`sum`, then ``Var`` division by a constant: by
    ``float(rows * cols)`` for ``axis=None`` (as ``MSELoss`` divides), by ``rows`` for
    ``axis=0``, by ``cols`` for ``axis=1``. A matrix without elements gives NaN.

    >>> import corvalith as cv
    >>> cv.mean(cv.from_numpy([[1.0, 2.0], [3.0, 4.0]])).val
    2.5
    """
    return _graph.matrix_sum(_matrix(M, "mean"), _axis(axis, "mean"), True)


def _elementwise(name: str, a: Operand, b: Operand) -> Matrix:
    # The native side checks the operands (Matrix, Var or a real number) and names them.
    return _graph.combine(name, a, b)


@overload
def multiply(A: Matrix, B: Operand) -> Matrix: ...
@overload
def multiply(A: Var | float, B: Matrix) -> Matrix: ...
def multiply(A: Operand, B: Operand) -> Matrix:
    """The element-wise product of two matrices, or of a matrix and a ``Var`` or number.

    Element (i, j) is the one ``Var`` multiplication ``A(i, j) * B(i, j)``, operands
    in the order given. A right-hand matrix is broadcast to the left one's shape as
    ``Matrix +`` does: the same shape, ``1 x 1``, a row ``1 x cols`` or a column
    ``rows x 1``; the left matrix is never stretched (swap the operands instead).
    At least one operand is a matrix (two ``Var`` multiply with ``*``).
    A ``Var`` or number on either side is used for every element: ``A(i, j) * v``,
    ``v * B(i, j)``, and a number ``x`` is ``Var`` multiplication by a constant.
    A 2-D NumPy array is a grid of such constants, shaped and broadcast as a matrix
    operand is: the values and gradients of ``cv.from_numpy(array,
    requires_grad=False)`` in its place, without a node for each constant (a dropout
    mask, per-column weights).

    >>> import corvalith as cv
    >>> A = cv.from_numpy([[1.0, 2.0], [3.0, 4.0]])
    >>> cv.to_numpy(cv.multiply(A, cv.from_numpy([[10.0, 100.0]]))).tolist()
    [[10.0, 200.0], [30.0, 400.0]]
    """
    return _elementwise("multiply", A, B)


@overload
def divide(A: Matrix, B: Operand) -> Matrix: ...
@overload
def divide(A: Var | float, B: Matrix) -> Matrix: ...
def divide(A: Operand, B: Operand) -> Matrix:
    """The element-wise quotient ``A(i, j) / B(i, j)``, one ``Var`` division per element.

    Broadcasting and scalar operands as in :func:`multiply`; a number ``x`` on the left
    is ``x / B(i, j)`` (``Var``'s constant-divided-by), on the right ``A(i, j) / x``.
    Division by zero follows IEEE 754, as ``Var`` division does.
    """
    return _elementwise("divide", A, B)


def maximum(A: Operand, B: Operand) -> Matrix:
    """The element-wise larger of two operands, sharing the chosen element's node.

    Element (i, j) is ``a if not (b > a) else b`` for the ``Var`` elements a and b (so
    a tie keeps ``A``'s element), except that a NaN wins, as in NumPy: the element is
    the chosen ``Var`` itself, not a new node, so its gradient is the gradient of the
    result element. A number operand that wins gives a fresh constant
    ``Var(x, False)``. Broadcasting and operands as in :func:`multiply`.
    ``maximum(M, 0.0)`` has ReLU's values; the gradient flows only to elements kept.
    An operand computed only to lose is a branch not taken: see :func:`where`.
    """
    return _elementwise("maximum", A, B)


def minimum(A: Operand, B: Operand) -> Matrix:
    """The element-wise smaller of two operands; as :func:`maximum` with ``<``."""
    return _elementwise("minimum", A, B)


def _result_shape(a: Operand, b: Operand, cond: np.ndarray) -> tuple[int, int]:
    for m in (a, b):
        if isinstance(m, Matrix):
            return shape(m)
        if isinstance(m, np.ndarray) and m.ndim == 2:
            return (int(m.shape[0]), int(m.shape[1]))
    if cond.ndim != 2:
        raise ValueError(
            f"where: with no Matrix operand the condition gives the shape and must be 2-D, "
            f"got {cond.ndim}-D"
        )
    return (int(cond.shape[0]), int(cond.shape[1]))


def where(cond: Matrix | ArrayLike, A: Operand, B: Operand) -> Matrix:
    """``A``'s element where ``cond`` is true, else ``B``'s, sharing the chosen nodes.

    ``cond`` is what ``numpy.where`` takes: a boolean array (or anything NumPy turns
    into one, nonzero meaning true) that broadcasts to the result's shape by NumPy's
    rules, such as ``cv.to_numpy(D) < 1.0``; or a ``Matrix``, whose nonzero values
    count as true (NaN included). The result has ``A``'s shape when ``A`` is a matrix
    (``B`` broadcast to it as in :func:`multiply`), else ``B``'s, else ``cond``'s.
    Element (i, j) is the chosen ``Var`` itself, ``A(i, j) if cond[i, j] else B(i, j)``;
    a chosen number gives a fresh constant ``Var(x, False)``.

    For a piecewise loss both branches are built over the whole matrix; the branch
    not chosen is left with no path to the loss. ``cv.backward`` (and ``fit``) waits
    only for the children the loss uses, as PyTorch does; ``Var.backward()`` waits
    for every child, so it stops at an input that fed a discarded branch.

    >>> import corvalith as cv
    >>> D = cv.from_numpy([[-2.0, 0.5]])
    >>> cv.to_numpy(cv.where(cv.to_numpy(D) > 0.0, D, 0.0)).tolist()
    [[0.0, 0.5]]
    """
    a = _operand(A, "where", "the second argument")
    b = _operand(B, "where", "the third argument")
    if (
        isinstance(cond, np.ndarray)
        and cond.dtype == np.bool_
        and cond.flags.c_contiguous
        and cond.shape == _result_shape(a, b, cond)
    ):
        return _graph.where(cond, a, b)  # already what the native side reads
    if isinstance(cond, Matrix):
        mask = to_numpy(cond) != 0.0
    else:
        try:
            mask = np.asarray(cond).astype(bool)
        except (TypeError, ValueError) as exc:
            raise TypeError(
                f"where: the condition must be a boolean array or a Matrix, "
                f"got {type(cond).__name__}"
            ) from exc
    target = _result_shape(a, b, mask)
    try:
        mask = np.broadcast_to(mask, target)
    except ValueError:
        raise ValueError(
            f"where: a condition of shape {tuple(mask.shape)} does not broadcast to the "
            f"result's shape {target}"
        ) from None
    return _graph.where(np.ascontiguousarray(mask), a, b)


def _indices(index: Index, n: int, what: str) -> list[int] | None:
    if index is None:
        return None
    if isinstance(index, slice):
        return list(range(*index.indices(n)))
    if isinstance(index, bool):
        raise TypeError(f"take: {what} must be an int, a slice or indices, got bool")
    if isinstance(index, numbers.Integral):
        return [int(index)]
    arr = np.asarray(index)
    if arr.dtype == np.bool_:
        if arr.shape != (n,):
            raise ValueError(
                f"take: a boolean {what} mask needs {n} entries, got shape {tuple(arr.shape)}"
            )
        return [int(k) for k in np.flatnonzero(arr)]
    if arr.ndim != 1 or not (arr.size == 0 or np.issubdtype(arr.dtype, np.integer)):
        raise TypeError(
            f"take: {what} must be an int, a slice, a 1-D sequence of ints or a boolean "
            f"mask, got {type(index).__name__}"
        )
    return [operator.index(k) for k in arr.tolist()]


def take(M: Matrix, rows: Index = None, cols: Index = None) -> Matrix:
    """The rows and columns of ``M`` that ``rows`` and ``cols`` select, sharing their nodes.

    Each of ``rows`` and ``cols`` is ``None`` (all), an int (negative counts from the
    end; the dimension is kept, so ``take(M, rows=0)`` is ``1 x cols``), a slice, a
    sequence of ints in any order and with repeats, or a boolean mask as long as the
    dimension. ``take(M, rows=slice(1, 3))`` is NumPy's ``M[1:3, :]``. The result's
    slots hold the source's handles, as ``M[i]`` does: gradients reach ``M``, and an
    element taken twice collects both contributions.
    """
    m = _matrix(M, "take")
    r, c = shape(m)
    r, c = max(r, 0), max(c, 0) if r > 0 else 0
    return _graph.take(m, _indices(rows, r, "rows"), _indices(cols, c, "cols"))


def concat(matrices: Sequence[Matrix], axis: int = 0) -> Matrix:
    """The matrices stacked along ``axis``: 0 puts them one below the other (their column
    counts agree), 1 side by side (their row counts agree). The result shares their
    element nodes; a matrix may appear more than once."""
    a = _axis(axis, "concat", allow_none=False)
    assert a is not None
    return _graph.concat(matrices, a)


def transpose(M: Matrix) -> Matrix:
    """The ``cols x rows`` transpose of ``M``, sharing its element nodes: element (j, i) is
    ``M``'s (i, j) itself, so a weight used as ``transpose(W)`` (tied weights) and as ``W``
    collects the gradients of both uses."""
    return _graph.transpose(_matrix(M, "transpose"))


def shape(M: Matrix) -> tuple[int, int]:
    """``(rows, cols)`` of a matrix."""
    m = _matrix(M, "shape")
    return (m.rows, m.cols)
