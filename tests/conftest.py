"""Shared helpers for the test suite."""

import contextlib
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _corvalith as cv


def matrix(rows, requires_grad=True):
    """A Matrix from nested lists of numbers."""
    n_rows = len(rows)
    n_cols = len(rows[0]) if rows else 0
    m = cv.Matrix(n_rows, n_cols, requires_grad)
    for i, row in enumerate(rows):
        for j, value in enumerate(row):
            m[i, j] = float(value)
    return m


def values(m):
    """The values of a Matrix as nested lists."""
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def grads(m):
    """The gradients of a Matrix as nested lists."""
    return [[m[i, j].grad for j in range(m.cols)] for i in range(m.rows)]


def total(m):
    """The sum of all elements of a Matrix as one Var, added in row-major order."""
    acc = cv.Var(0.0, False)
    for i in range(m.rows):
        for j in range(m.cols):
            acc = acc + m[i, j]
    return acc


def backward_from(out):
    """Seed an output with gradient 1.0 and run the backward pass."""
    out.grad = 1.0
    out.backward()
    return out


def central_difference(f, xs, eps=1e-6):
    """Central-difference gradient of a scalar function of plain floats."""
    out = []
    for k in range(len(xs)):
        hi = list(xs)
        lo = list(xs)
        hi[k] += eps
        lo[k] -= eps
        out.append((f(hi) - f(lo)) / (2 * eps))
    return out


def assert_grads_match_fd(build, xs, rel=1e-5, abs_=1e-6, eps=1e-6):
    """build(list of Var) -> Var. Checks backward() against central differences at xs."""
    variables = [cv.Var(x) for x in xs]
    backward_from(build(variables))
    numeric = central_difference(lambda p: build([cv.Var(v) for v in p]).val, xs, eps)
    for v, expected in zip(variables, numeric):
        assert v.grad == pytest.approx(expected, rel=rel, abs=abs_)


def run_python(code, timeout=600):
    """Run code in a fresh interpreter (for checks that a crash would end)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)


@pytest.fixture
def as_other_user():
    """A world-writable directory outside root's private ones, and a context that runs its body
    as an unprivileged user where the suite runs as root (who may write any file)."""
    directory = tempfile.mkdtemp(prefix="corvalith-")
    os.chmod(directory, 0o777)

    @contextlib.contextmanager
    def other_user():
        if os.geteuid() != 0:
            yield
            return
        os.seteuid(65534)
        try:
            yield
        finally:
            os.seteuid(0)

    yield pathlib.Path(directory), other_user
    shutil.rmtree(directory)


class FloatSubclass(float):
    """A float whose __float__ lies: a double parameter reads the stored value instead."""

    def __float__(self):
        return 100.0


class IntWithOwnFloat(int):
    """An int subclass: a double parameter converts it through its __float__."""

    def __float__(self):
        return 0.5
