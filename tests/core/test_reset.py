"""Resetting a matrix's gradients and links: where its nodes lie one after another in memory and
none has links (a layer's weights as they were made) the reset takes several at a time as one
block, and elsewhere one node at a time. Either way every node ends with a zero gradient, no
pending children and no links, and keeps its value and whether it tracks, bit for bit; a node
held twice, nodes out of order, inner nodes among leaves and a tail shorter than a block take
the other way or both. The cases run in one script, here and on every CPU path.
"""

import pytest
from helpers import output_on_cpu_path, run_on_cpu_path

# Each case builds a matrix whose nodes have gradients, pending children and, some of them,
# links, and says what each element's value and tracking must be after the reset.
CASES = r"""
import struct
import corvalith as cv
from corvalith import _graph
from corvalith._graph import kernel_path

def consecutive(values, track=lambda k: True):
    # Vars made one after another, so that their nodes lie in order in memory.
    return [cv.Var(v, track(k)) for k, v in enumerate(values)]

def holding(rows, cols, vs):
    m = cv.Matrix(rows, cols, False)
    for k, v in enumerate(vs):
        m[k // cols, k % cols] = v
    return m

def fresh(rows, cols):
    m = cv.Matrix(rows, cols, True)
    for i in range(rows):
        m[i] = [0.25 * (i * cols + j) - 3.0 for j in range(cols)]
    return m

def build(name):
    if name == "fresh, whole blocks":
        return fresh(4, 8)
    if name == "fresh, with a tail":
        return fresh(5, 13)
    if name == "shorter than a block":
        return fresh(1, 5)
    if name == "tracking mixed":
        return holding(3, 8, consecutive([k * 0.5 - 4 for k in range(24)], lambda k: k % 3 != 1))
    if name == "inner node among leaves":
        vs = consecutive([1.5 + k for k in range(5)])
        vs.append(vs[0] * 3.0)  # made right after the leaves, so it lies next to them
        vs += consecutive([-2.0 - k for k in range(10)])
        return holding(2, 8, vs)
    if name == "inner nodes":
        return fresh(3, 8) * 1.5
    if name == "product elements":
        return fresh(2, 8) @ fresh(8, 8)
    if name == "a node held twice":
        m = fresh(2, 8)
        m[0, 5] = m[0, 4]
        return m
    if name == "reversed":
        return holding(2, 8, list(reversed(consecutive([k - 7.5 for k in range(16)]))))
    if name == "one element replaced":
        m = fresh(2, 8)
        m[1, 2] = cv.Var(9.0)
        return m
    raise KeyError(name)

NAMES = ["fresh, whole blocks", "fresh, with a tail", "shorter than a block", "tracking mixed",
         "inner node among leaves", "inner nodes", "product elements", "a node held twice",
         "reversed", "one element replaced"]

def node(v):
    # (id, val, grad, requires_grad, pending children) of v's own node.
    return _graph.inspect([v], 10_000)[0][0]

def after_reset(name):
    m = build(name)
    elements = [m[i, j] for i in range(m.rows) for j in range(m.cols)]
    vals = [v.val for v in elements]
    tracking = [node(v)[3] for v in elements]
    for k, v in enumerate(elements):
        v.grad = 0.5 + k
    keep = m * 2.0  # every tracking node gains a pending child
    m.resetGradAndParents()
    rows = [node(v)[1:] for v in elements]
    links = len(_graph.inspect([m], 10_000)[1])
    del keep
    return vals, tracking, rows, links

if __name__ == "__main__":
    print(kernel_path())
    for name in NAMES:
        vals, tracking, rows, links = after_reset(name)
        seen = [struct.pack("<dd?i", *row).hex() for row in rows]
        print(name, ":", " ".join(seen), links)
"""

NAMES = [
    "fresh, whole blocks",
    "fresh, with a tail",
    "shorter than a block",
    "tracking mixed",
    "inner node among leaves",
    "inner nodes",
    "product elements",
    "a node held twice",
    "reversed",
    "one element replaced",
]


@pytest.fixture(scope="module")
def cases():
    space = {"__name__": "cases"}
    exec(CASES, space)
    assert space["NAMES"] == NAMES
    return space["after_reset"]


@pytest.mark.parametrize("name", NAMES)
def test_reset_zeroes_gradients_counts_and_links_and_keeps_the_rest(cases, name):
    vals, tracking, rows, links = cases(name)
    assert rows == [(v, 0.0, t, 0) for v, t in zip(vals, tracking)]
    assert all(str(row[1]) == "0.0" for row in rows)  # +0.0, not -0.0
    if name == "tracking mixed":
        assert set(tracking) == {False, True}
    assert links == 0


@pytest.fixture(scope="module")
def reset_by_default():
    return run_on_cpu_path(CASES, "")


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_every_cpu_path_resets_to_the_same_bits(path, reset_by_default):
    assert output_on_cpu_path(CASES, path, reset_by_default[0]) == reset_by_default[1]
