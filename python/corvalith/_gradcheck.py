"""Checking backward() against central finite differences."""

from __future__ import annotations

import math
import numbers
import sys
from collections.abc import Callable, Sequence
from typing import TypeAlias

from _corvalith import Matrix, Var

from . import _graph

__all__ = ["GradcheckError", "gradcheck"]

# (input index, element index, Var handle on the element's node)
_Element: TypeAlias = tuple[int, tuple[int, ...], Var]
# node id -> (val, grad, pending children)
_States: TypeAlias = dict[int, tuple[float, float, int]]
_Walk: TypeAlias = tuple[
    _States, list[tuple[int, float, float, bool, int]], list[tuple[int, int, float]]
]


class GradcheckError(AssertionError, RuntimeError):
    """Raised by :func:`gradcheck` when an analytic gradient disagrees with the numeric one.

    It is both an ``AssertionError`` and a ``RuntimeError``. The worst element
    is described by the attributes ``input_index`` (position in `inputs`),
    ``index`` (``(i, j)`` in a Matrix, ``()`` for a Var), ``analytic``,
    ``numeric``, ``abs_error`` and ``rel_error``, and ``failures`` holds the
    number of elements outside the tolerance.
    """

    def __init__(
        self,
        message: str,
        *,
        input_index: int,
        index: tuple[int, ...],
        analytic: float,
        numeric: float,
        abs_error: float,
        rel_error: float,
        failures: int,
    ) -> None:
        super().__init__(message)
        self.input_index = input_index
        self.index = index
        self.analytic = analytic
        self.numeric = numeric
        self.abs_error = abs_error
        self.rel_error = rel_error
        self.failures = failures


def _as_inputs(inputs: Var | Matrix | Sequence[Var | Matrix]) -> tuple[Var | Matrix, ...]:
    if isinstance(inputs, (Var, Matrix)):
        return (inputs,)
    if isinstance(inputs, (list, tuple)):
        inputs = tuple(inputs)
        if not inputs:
            raise ValueError("gradcheck needs at least one input")
        for k, item in enumerate(inputs):
            if not isinstance(item, (Var, Matrix)):
                raise TypeError(
                    f"gradcheck inputs must be Var or Matrix objects; input {k} is "
                    f"{type(item).__name__}"
                )
        return inputs
    raise TypeError(
        "gradcheck inputs must be a Var, a Matrix or a sequence of them, got "
        f"{type(inputs).__name__}"
    )


def _elements(inputs: tuple[Var | Matrix, ...]) -> list[_Element]:
    """(input index, element index, Var handle on the element's node) for every element."""
    out: list[_Element] = []
    for k, item in enumerate(inputs):
        if isinstance(item, Var):
            out.append((k, (), item))
        else:
            for i in range(item.rows):
                for j in range(item.cols):
                    out.append((k, (i, j), item[i, j]))
    return out


def _check_result(result: object) -> Var | Matrix:
    if not isinstance(result, (Var, Matrix)):
        raise TypeError(f"fn must return a Var or a Matrix, got {type(result).__name__}")
    return result


def _as_scalar(result: Var | Matrix) -> Var:
    """The Var to run backward() from: the result itself, or the sum of a Matrix's elements."""
    if isinstance(result, Var):
        return result
    total: Var | None = None
    for i in range(result.rows):
        for j in range(result.cols):
            total = result[i, j] if total is None else total + result[i, j]
    return Var(0.0, False) if total is None else total


def _value(result: Var | Matrix) -> float:
    if isinstance(result, Var):
        return result.val
    return sum(result[i, j].val for i in range(result.rows) for j in range(result.cols))


def _states(roots: Sequence[Var | Matrix]) -> _Walk:
    """id -> (val, grad, pending children) of every node the roots reach, and their links."""
    nodes, links = _graph.inspect(roots, sys.maxsize)
    return {n[0]: (n[1], n[2], n[4]) for n in nodes}, nodes, links


def _touched_outside(before: _States, first: _Walk, second: _Walk) -> _States:
    """Saved states of the nodes that existed before `fn` ran without being inputs or
    computed from them (a network's weights, values captured by `fn`): those that both
    calls' graphs share. Their pending counts are taken back to what they were before the
    calls by removing the links the calls' fresh nodes made to them."""
    _, nodes1, links1 = first
    states2, nodes2, links2 = second
    ids1 = [n[0] for n in nodes1]
    ids2 = [n[0] for n in nodes2]
    shared = (set(ids1) & set(ids2)) - before.keys()
    fresh_links = dict.fromkeys(shared, 0)
    for ids, links in ((ids1, links1), (ids2, links2)):
        for child, parent, _ in links:
            c, p = ids[child], ids[parent]
            if p in shared and c not in shared and c not in before:
                fresh_links[p] += 1
    return {
        ident: (states2[ident][0], states2[ident][1], states2[ident][2] - fresh_links[ident])
        for ident in shared
    }


def _check_tolerance(value: float, name: str, positive: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    if not math.isfinite(value) or value < 0 or (positive and value == 0):
        bound = "positive" if positive else "non-negative"
        raise ValueError(f"{name} must be a {bound} finite number, got {value}")
    return float(value)


def gradcheck(
    fn: Callable[..., Var | Matrix],
    inputs: Var | Matrix | Sequence[Var | Matrix],
    eps: float = 1e-6,
    atol: float = 1e-5,
    rtol: float = 1e-3,
    raise_exception: bool = True,
) -> bool:
    """Check the gradients from ``backward()`` against central finite differences.

    The analytic gradient of every input element comes from one backward pass
    (:func:`corvalith.backward`, which waits only for the children the result
    uses) through ``fn(*inputs)``; the numeric one is
    ``(f(x + eps) - f(x - eps)) / (2 * eps)``, moving one element at a time.
    An element passes when ``|analytic - numeric| <= atol + rtol * |numeric|``
    (the test ``numpy.allclose`` uses); NaN never passes.

    The graph is left as it was found, also when `fn` raises: the values,
    gradients and pending-child counts of the inputs, of everything they were
    computed from, and of the other nodes `fn` reads (a network's weights,
    say) are put back exactly, so a later ``backward()`` walks it as if the
    check had not run. `fn` is called twice before the check proper to tell
    the nodes it builds from the ones it reads.

    Parameters
    ----------
    fn : callable
        Called as ``fn(*inputs)``; must return a Var, or a Matrix whose elements
        are summed to a scalar. It must build its graph from the inputs on
        every call (values computed once outside `fn` do not move when the
        inputs are perturbed).
    inputs : Var, Matrix, or sequence of Var and Matrix
        The points to check at. Their elements must track gradients
        (``requires_grad=True``, the default), otherwise their analytic
        gradient stays 0 and the check fails.
    eps : float, default 1e-6
        Step of the central differences (absolute, not relative).
    atol : float, default 1e-5
        Absolute tolerance.
    rtol : float, default 1e-3
        Relative tolerance, scaled by ``|numeric|``.
    raise_exception : bool, default True
        Raise :class:`GradcheckError` on a mismatch; with False, return False.

    Returns
    -------
    bool
        True when every element is within tolerance; False on a mismatch when
        `raise_exception` is False.

    Raises
    ------
    GradcheckError
        On a mismatch (if `raise_exception`). The message names the worst
        element: which input, which index, the analytic and numeric values and
        the absolute and relative errors; the exception carries them as
        attributes as well.
    TypeError
        If `inputs` holds something other than Var and Matrix objects, or `fn`
        returns something else than a Var or a Matrix (raised whatever
        `raise_exception` says).
    ValueError
        If `inputs` is an empty sequence or `eps`/`atol`/`rtol` are out of range.

    Examples
    --------
    >>> import corvalith as cv
    >>> x, y = cv.Var(0.7), cv.Var(-1.3)
    >>> cv.gradcheck(lambda a, b: a * b.sin() + a.exp(), [x, y])
    True

    A Matrix input, with a Matrix result (its elements are summed):

    >>> import numpy as np
    >>> W = cv.from_numpy(np.random.randn(3, 2), requires_grad=True)
    >>> X = cv.from_numpy(np.random.randn(4, 3))
    >>> cv.gradcheck(lambda w: (X @ w).tanh(), W)
    True

    A broken derivative is reported:

    >>> def wrong(a):
    ...     out = a * a          # records d/da = 2a
    ...     out.setVal(a.val)    # but the value says f(a) = a
    ...     return out
    >>> cv.gradcheck(wrong, cv.Var(3.0), raise_exception=False)
    False
    """
    if not callable(fn):
        raise TypeError(f"fn must be callable, got {type(fn).__name__}")
    inputs = _as_inputs(inputs)
    eps = _check_tolerance(eps, "eps", positive=True)
    atol = _check_tolerance(atol, "atol", positive=False)
    rtol = _check_tolerance(rtol, "rtol", positive=False)

    elements = _elements(inputs)
    saved_vals = [v.val for _, _, v in elements]
    saved_grads = [v.grad for _, _, v in elements]
    # The inputs and everything they were computed from, to be put back exactly at the end.
    saved, _, _ = _states(list(inputs))
    out = None
    try:
        for _, _, v in elements:
            v.grad = 0.0
        out = _as_scalar(_check_result(fn(*inputs)))
        first = _states([out])
        # A second graph tells the nodes fn builds apart from the ones it only uses.
        second = _states([_as_scalar(_check_result(fn(*inputs)))])
        saved.update(_touched_outside(saved, first, second))
        _graph.backward(out, 1.0)
        analytic = [v.grad for _, _, v in elements]
        numeric = []
        for (_, _, v), x in zip(elements, saved_vals):
            v.val = x + eps
            high = _value(_check_result(fn(*inputs)))
            v.val = x - eps
            low = _value(_check_result(fn(*inputs)))
            v.val = x
            numeric.append((high - low) / (2.0 * eps))
    finally:
        for (_, _, v), x, g in zip(elements, saved_vals, saved_grads):
            v.val = x
            v.grad = g
        roots = list(inputs) if out is None else [out, *inputs]
        _graph.restore(roots, saved)
        del out

    worst = 0
    worst_score = -1.0
    failures = 0
    for position, (a, n) in enumerate(zip(analytic, numeric)):
        err = abs(a - n)
        allowed = atol + rtol * abs(n)
        if not err <= allowed:
            failures += 1
        if math.isnan(err):
            score = math.inf
        elif allowed > 0:
            score = err / allowed
        else:
            score = math.inf if err > 0 else 0.0
        if score > worst_score:
            worst, worst_score = position, score
    if failures == 0:
        return True
    if not raise_exception:
        return False

    k, index, _ = elements[worst]
    a, n = analytic[worst], numeric[worst]
    abs_error = abs(a - n)
    if n != 0:
        rel_error = abs_error / abs(n)
    else:
        rel_error = 0.0 if abs_error == 0 else math.inf
    where = f"input {k} ({type(inputs[k]).__name__})"
    if index:
        where += f" at index {index}"
    message = (
        f"Gradient mismatch for {where}: analytic {a:.8g} vs numeric {n:.8g} "
        f"(abs error {abs_error:.3g}, rel error {rel_error:.3g}; allowed "
        f"atol + rtol * |numeric| = {atol:g} + {rtol:g} * {abs(n):.3g}). "
        f"{failures} of {len(elements)} element(s) outside the tolerance."
    )
    if all(g == 0.0 for g in analytic):
        message += (
            " Every analytic gradient is 0.0: fn's result is not computed from the inputs "
            "through the graph (a value read with .val or made with Var(...) from numbers, a "
            "detach()); code ported from another scalar engine often does this, see "
            "docs/coming-from-micrograd.md."
        )
    raise GradcheckError(
        message,
        input_index=k,
        index=index,
        analytic=a,
        numeric=n,
        abs_error=abs_error,
        rel_error=rel_error,
        failures=failures,
    )
