"""The test base: builders, comparisons, gradient checks and probes every test file imports.

Fixtures live in conftest.py; everything here is a plain function (`from helpers import ...`).
"""

import contextlib
import io
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
import zipfile

import _corvalith as cv
import numpy as np
import pytest
from reference_rules import RefAdagrad, RefAdam, RefAdamW, RefGD, RefRMSProp, RefSGD

# --- builders and readers ----------------------------------------------------------------------


def matrix(rows, requires_grad=True):
    """A Matrix from nested lists (or a 2-D NumPy array) of numbers or Vars.

    A number is written into the slot's own node; a Var puts its node into the slot, shared.
    """
    n_rows = len(rows)
    if isinstance(rows, np.ndarray):
        n_cols = rows.shape[1]
    else:
        n_cols = len(rows[0]) if rows else 0
    m = cv.Matrix(n_rows, n_cols, requires_grad)
    for i, row in enumerate(rows):
        for j, value in enumerate(row):
            m[i, j] = value if isinstance(value, cv.Var) else float(value)
    return m


def elements(m):
    """The elements of a Matrix as nested lists of Vars that share its nodes."""
    return [[m[i, j] for j in range(m.cols)] for i in range(m.rows)]


def _rows(m):
    return elements(m) if isinstance(m, cv.Matrix) else m


def values(m):
    """The values of a Matrix (or of nested lists of Vars) as nested lists."""
    return [[v.val for v in row] for row in _rows(m)]


def grads(m):
    """The gradients of a Matrix (or of nested lists of Vars) as nested lists."""
    return [[v.grad for v in row] for row in _rows(m)]


def total(m):
    """The sum of all elements of a Matrix as one Var, added in row-major order."""
    acc = cv.Var(0.0, False)
    for i in range(m.rows):
        for j in range(m.cols):
            acc = acc + m[i, j]
    return acc


def weighted_sum(m, weights=None):
    """sum_k w_k * x_k over a Matrix (or nested lists of Vars) in row-major order, as a
    left-to-right chain of Var operations from an untracked 0.0.

    weights: nested lists or a 2-D array of the same shape; by default w_k = 0.75 + 0.3125 k,
    distinct, so that every element gets a gradient of its own.
    """
    acc = cv.Var(0.0, False)
    k = 0
    for i, row in enumerate(_rows(m)):
        for j, x in enumerate(row):
            w = 0.75 + 0.3125 * k if weights is None else float(weights[i][j])
            acc = acc + x * w
            k += 1
    return acc


def place_weighted_sum(*matrices):
    """Every element of every matrix once, times a weight from its place (i + 2j + 1), in one
    left-to-right chain of Var operations from an untracked 0.0."""
    s = cv.Var(0.0, False)
    for m in matrices:
        for i in range(m.rows):
            for j in range(m.cols):
                s = s + m[i, j] * float(i + 2 * j + 1)
    return s


# --- comparisons -------------------------------------------------------------------------------


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)


def same(a, b, *, signed_zero=True):
    """Whether two results are the same float: a float NaN matches a float NaN (whatever its sign
    and payload), and the sign of a zero must agree unless signed_zero=False."""
    if is_nan(a) or is_nan(b):
        return is_nan(a) and is_nan(b)
    return a == b and (not signed_zero or math.copysign(1.0, a) == math.copysign(1.0, b))


def bits(x, *, any_nan=False):
    """The bit pattern of a double, so that -0.0 and 0.0, or two NaNs, compare exactly.

    Nested lists and tuples give nested lists of patterns; a NumPy array gives its float64
    patterns as a uint64 array. With any_nan=True (scalars and lists only) every NaN reads the
    same whatever its sign and payload; the sign of a zero or an infinity still counts.
    """
    if isinstance(x, np.ndarray):
        return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)
    if isinstance(x, (list, tuple)):
        return [bits(v, any_nan=any_nan) for v in x]
    if any_nan:
        return float(x).hex()
    return struct.pack(">d", x).hex()


def observe(*matrices):
    """Gradient bits and pending counts of every element of the matrices, in order (one walk
    over the whole graph)."""
    from corvalith import _graph

    elements = [m[i, j] for m in matrices for i in range(m.rows) for j in range(m.cols)]
    nodes, _ = _graph.inspect(elements, 10**8)
    pending = {node[0]: node[4] for node in nodes}
    return [(bits(v.grad), pending[_graph.node_id(v)]) for v in elements]


# --- probes ------------------------------------------------------------------------------------


def tracks(v):
    """Whether the node behind v takes part in gradient tracking.

    Builds v * 2.0 and runs backward from it: a tracking node receives exactly 2.0 on a zeroed
    gradient, a non-tracking one nothing. Leaves v's gradient as it was, but adds a link to v and
    may push gradients into its ancestors, so call it after the gradient checks of a test.
    """
    before = v.grad
    v.setGrad(0.0)
    backward_from(v * 2.0)
    tracked = v.grad == 2.0
    v.setGrad(before)
    return tracked


def receives_gradient(v):
    """Whether v, multiplied by a tracking Var(1.5), receives a gradient in one backward pass.

    The product tracks whatever v does, so a non-tracking v that is sent a gradient anyway shows
    up too. Any change of v's gradient counts, and the change stays.
    """
    w = cv.Var(1.5)
    before = v.grad
    backward_from(v * w)
    return v.grad != before


# --- gradients ---------------------------------------------------------------------------------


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


# --- docstrings --------------------------------------------------------------------------------


def overloads(func, *, trim=False):
    """[(signature line, text)] for each overload of a bound function, in overload order.

    pybind11 starts the docstring of an overloaded function with the head
    "name(*args, **kwargs)\\nOverloaded function.\\n\\n" and numbers the overloads; any other
    docstring is one overload. The text is what follows the signature line without the blank
    lines pybind11 puts around it, so a stray space at either end shows, and "" when there is
    none. With trim=True surrounding whitespace of any kind goes too, and no text reads None.
    """
    doc = func.__doc__ or ""
    head = f"{func.__name__}(*args, **kwargs)\nOverloaded function.\n\n"
    blocks = re.split(r"(?m)^\d+\. ", doc[len(head) :])[1:] if doc.startswith(head) else [doc]
    result = []
    for block in blocks:
        signature, _, text = block.partition("\n")
        result.append((signature, (text.strip() or None) if trim else text.strip("\n")))
    return result


# --- fresh interpreters ------------------------------------------------------------------------


def run_python(code, timeout=600, env=None):
    """Run code in a fresh interpreter (for checks that a crash would end); `env` adds to the
    environment."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )


def run_on_cpu_path(script, path):
    """Run a script that prints the CPU path it ran on, then its figures, with CORVALITH_SIMD set
    to `path` (empty: the path the CPU picks): (the path it ran on, the rest of its output)."""
    run = run_python(script, env={"CORVALITH_SIMD": path})
    assert run.returncode == 0, run.stderr
    ran, seen = run.stdout.split("\n", 1)
    return ran, seen


def output_on_cpu_path(script, path, default_path):
    """run_on_cpu_path's output on `path`; a CPU without that path runs the script on the one it
    picks by default (`default_path`), and the test skips."""
    ran, seen = run_on_cpu_path(script, path)
    if ran != path:
        assert ran == default_path
        pytest.skip(f"this CPU has no {path} path")
    return seen


# --- numbers that convert in unusual ways ------------------------------------------------------


class FloatSubclass(float):
    """A float whose __float__ lies: a double parameter reads the stored value instead."""

    def __float__(self):
        return 100.0


class IntWithOwnFloat(int):
    """An int subclass: a double parameter converts it through its __float__."""

    def __float__(self):
        return 0.5


# --- damaged archives ------------------------------------------------------------------------


def recompressed(archive_bytes, method):
    """The archive again with its members compressed by `method`, and where the first member's
    data starts."""
    out = io.BytesIO()
    with (
        zipfile.ZipFile(io.BytesIO(archive_bytes)) as source,
        zipfile.ZipFile(out, "w", method) as target,
    ):
        for info in source.infolist():
            target.writestr(info.filename, source.read(info))
    data = out.getvalue()
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.infolist()[0]
    return bytearray(data), info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)


def bzip2_with_broken_stream(archive_bytes):
    """The archive again with its members bzip2-compressed, the first one's block magic (after
    the 4-byte stream header) damaged."""
    data, start = recompressed(archive_bytes, zipfile.ZIP_BZIP2)
    data[start + 4] ^= 0xFF
    return bytes(data)


def lzma_with_broken_properties(archive_bytes):
    """The archive again with its members LZMA-compressed, the first one's coder properties
    (the byte after the 4-byte LZMA header of its data) out of range."""
    data, start = recompressed(archive_bytes, zipfile.ZIP_LZMA)
    data[start + 4] = 0xFF
    return bytes(data)


def chain_product(A, B):
    """A @ B as the scalar chains the product defines, built from Var operations:
    ((0 + a0*b0) + a1*b1) + ..."""
    out = cv.Matrix(A.rows, B.cols, False)
    for i in range(A.rows):
        for j in range(B.cols):
            s = cv.Var(0.0, False)
            for k in range(A.cols):
                s = s + A[i, k] * B[k, j]
            out[i, j] = s
    return out


def compact_product(A, B):
    """A @ B as the library stores it, for tests that run both."""
    return A @ B


def filled(rng, rows, cols, requires_grad=True):
    """A matrix of values drawn uniformly from [-1.5, 1.5) by `rng` (a random.Random)."""
    m = cv.Matrix(rows, cols, requires_grad)
    for i in range(rows):
        m[i] = [rng.uniform(-1.5, 1.5) for _ in range(cols)]
    return m


@contextlib.contextmanager
def local_dask_client(workers=2):
    """A Dask cluster of `workers` processes of one thread, on 127.0.0.1 alone, and a client of
    it; both stopped on leaving. Skips the test without the distributed package."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=50,
        ) as cluster,
        distributed.Client(cluster, timeout=60) as client,
    ):
        client.wait_for_workers(workers, timeout=120)
        yield client


# One row per optimizer class: the class, its reference rule, and hyperparameters
# that make every part of the rule matter.
SIX = [
    pytest.param(cv.GradientDescentOptimizer, RefGD, dict(learning_rate=0.1), id="gd"),
    pytest.param(
        cv.SGDOptimizer, RefSGD, dict(learning_rate=0.1, momentum=0.9, weight_decay=0.01), id="sgd"
    ),
    pytest.param(cv.AdagradOptimizer, RefAdagrad, dict(learning_rate=0.1), id="adagrad"),
    pytest.param(cv.RMSPropOptimizer, RefRMSProp, dict(learning_rate=0.01), id="rmsprop"),
    pytest.param(cv.AdamOptimizer, RefAdam, dict(learning_rate=0.01), id="adam"),
    pytest.param(
        cv.AdamWOptimizer, RefAdamW, dict(learning_rate=0.01, weight_decay=0.1), id="adamw"
    ),
]
