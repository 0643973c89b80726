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


# Element-wise results over 40 x 50 (2000 elements, more than one pool block holds) of operands
# that track gradients or not, with the nodes each makes then: one per element; a row mean's
# chain one per element and its division (untracked, each step frees the one before it).
ELEMENTWISE = [
    pytest.param(lambda a, b, row, col: a * 2.0, 2000, 2000, id="matrix-times-number"),
    pytest.param(lambda a, b, row, col: a + row, 2000, 2000, id="add-row"),
    pytest.param(lambda a, b, row, col: a - col, 2000, 2000, id="subtract-column"),
    pytest.param(lambda a, b, row, col: a.sigmoid(), 2000, 2000, id="sigmoid"),
    pytest.param(lambda a, b, row, col: a.elu(0.5), 2000, 2000, id="elu"),
    pytest.param(lambda a, b, row, col: corvalith.multiply(a, b), 2000, 2000, id="helper-multiply"),
    pytest.param(lambda a, b, row, col: corvalith.divide(3.0, a), 2000, 2000, id="number-over"),
    pytest.param(lambda a, b, row, col: corvalith.divide(a, row), 2000, 2000, id="over-row"),
    pytest.param(lambda a, b, row, col: corvalith.maximum(a, b), 0, 0, id="maximum-shares"),
    pytest.param(lambda a, b, row, col: corvalith.mean(a, axis=1), 2040, 40, id="row-means"),
]


@pytest.mark.parametrize("tracked", [True, False], ids=["tracked", "untracked"])
@pytest.mark.parametrize("holes", [False, True], ids=["fresh", "after-freed-slots"])
@pytest.mark.parametrize(("op", "made", "made_untracked"), ELEMENTWISE)
def test_elementwise_results_count_each_node_once(counts, op, made, made_untracked, tracked, holes):
    """The nodes a matrix operation makes are counted once (live and in the pool) and all go
    back; also when the pool's current block has freed slots to hand out first."""
    values = np.arange(2000, dtype=np.float64).reshape(40, 50) / 1000.0 + 0.25
    a, b, row, col = (
        corvalith.from_numpy(v, requires_grad=tracked)
        for v in (values, values[::-1].copy(), values[:1], values[:, :1])
    )
    kept = [cv.Var(float(k)) for k in range(200)]
    if holes:
        del kept[::2]
    before = counts()
    out = op(a, b, row, col)
    live, pool = _moved(before, counts())
    assert live == (made if tracked else made_untracked)
    assert pool in (None, live)
    del out
    assert counts() == before
