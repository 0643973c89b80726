"""One core library in the process: _corvalith and the companion module corvalith._graph link the
same one, so they share its node pool and its count of live nodes, whichever module makes or
releases a node."""

import gc

import _corvalith as cv
import corvalith
import numpy as np
import pytest
from corvalith import _graph


@pytest.fixture
def counts():
    """The live-node count and the pool's slots in use, read with the cycle collector held off so
    that no other graph dies while a test counts."""
    gc.collect()
    gc.disable()

    def read():
        return _graph.live_nodes(), _graph.pool_slots_in_use()

    try:
        yield read
    finally:
        gc.enable()


def _moved(before, after):
    """How far the live count and the pool's count moved (the pool's is None without a pool)."""
    live = after[0] - before[0]
    pool = None if before[1] is None else after[1] - before[1]
    return live, pool


def test_nodes_from_either_module_are_counted_once(counts):
    before = counts()
    made_by_module = cv.Var(1.0)
    made_by_companion = _graph.new_var(2.0)
    live, pool = _moved(before, counts())
    assert live == 2
    assert pool in (None, 2)
    del made_by_module, made_by_companion
    assert counts() == before


@pytest.mark.parametrize("requires_grad", [True, False], ids=["tracked", "untracked"])
def test_node_made_by_companion_goes_back_to_the_pool_through_the_module(counts, requires_grad):
    before = counts()
    leaf = _graph.new_var(2.0, requires_grad)
    assert isinstance(leaf, cv.Var) and leaf.val == 2.0
    assert _graph.inspect([leaf], 1)[0][0][3] is requires_grad
    # A result of _corvalith's that holds the companion's node: releasing it releases both.
    out = leaf * 3.0 + cv.Var(1.0)
    del leaf
    live, pool = _moved(before, counts())
    # leaf, product, Var(1.0) and sum; an untracked leaf and its product are in no link, so they
    # went with their Python objects
    assert live == (4 if requires_grad else 2)
    assert pool in (None, live)
    out.grad = 1.0
    _graph.backward(out, 1.0)
    del out
    assert counts() == before


def test_nodes_made_again_in_memory_that_dropped_matrices_gave_back(counts):
    """Half a million nodes, well past the pool's reserve, dropped and made again: free memory
    goes back a huge page at a time and is taken again. A small matrix kept from every round
    leaves some of that memory in use in between."""
    before = counts()
    kept = []
    for k in range(4):
        values = np.arange(500_000, dtype=np.float64).reshape(500, 1000) + k
        m = corvalith.from_numpy(values)
        kept.append(corvalith.from_numpy(values[k : k + 1]))
        live, pool = _moved(before, counts())
        assert live == 500_000 + 1000 * (k + 1)
        assert pool in (None, live)
        assert np.array_equal(corvalith.to_numpy(m), values)
        del m
    for k, small in enumerate(kept):
        assert np.array_equal(corvalith.to_numpy(small)[0], np.arange(1000.0) + 1000 * k + k)
    del kept, small
    assert counts() == before
