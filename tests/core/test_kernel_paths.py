"""Adam's loop over nodes (the AVX-512 path's eight parameters at a time, straight from their
nodes) against the rule written out one parameter at a time: the values that only an extra
operation would change (-0.0, infinities), and where the loop must stop. `make test` runs this
file on every CPU path the machine has; where a path has no such loop it updates nothing."""

import math

import _corvalith as cv
import numpy as np
import pytest
from corvalith._graph import adam_node_loop, kernel_path, node_id
from helpers import bits

LR, BETA1, BETA2, EPSILON, STEP = 0.01, 0.85, 0.99, 1e-7, 3


def adam(val, g, m, v, decay):
    """One parameter's step, the operations in the loop's order."""
    c1, c2 = 1.0 - BETA1**STEP, 1.0 - BETA2**STEP
    mk = BETA1 * m + (1.0 - BETA1) * g
    vk = BETA2 * v + ((1.0 - BETA2) * g) * g
    step = ((mk / c1) * LR) / (math.sqrt(vk / c2) + EPSILON)
    kept = val if decay is None else val - (LR * decay) * val
    return kept - step, mk, vk


def layer(values, grads):
    """A layer's weights with their nodes put in address order (where the pool hands out freed
    places, a new layer's need not ascend), holding `values` and `grads`."""
    w = cv.Linear(len(values) // 3, 3).W
    for k, var in enumerate(sorted((cv.Var(0.0) for _ in values), key=node_id)):
        w[k // 3, k % 3] = var
    for k, (val, g) in enumerate(zip(values, grads)):
        w[k // 3, k % 3].val = val
        w[k // 3, k % 3].grad = g
    return w


def elements(w):
    return [w[i, j] for i in range(w.rows) for j in range(w.cols)]


# 48 parameters: -0.0 and +inf with no gradient and no moments (a step of exactly 0) among
# ordinary ones.
VALUES = [((k * 5) % 7 - 3) * 0.25 for k in range(48)]
GRADS = [((k * 7) % 11 - 5) * 0.173 for k in range(48)]
for k in (1, 9, 30, 44):
    VALUES[k], GRADS[k] = -0.0, 0.0
for k in (4, 13, 35):
    VALUES[k], GRADS[k] = math.inf, 0.0


@pytest.mark.parametrize("decay", [None, 0.1, 0.0], ids=["adam", "adamw", "adamw-no-decay"])
def test_the_node_loop_gives_the_one_at_a_time_bits(decay):
    w = layer(VALUES, GRADS)
    m, v = np.linspace(-0.2, 0.3, 48), np.linspace(0.0, 0.5, 48)
    m[[1, 9, 30, 44]] = v[[1, 9, 30, 44]] = 0.0
    expected = [adam(VALUES[k], GRADS[k], m[k], v[k], decay) for k in range(48)]
    done = adam_node_loop(w, m, v, LR, BETA1, BETA2, EPSILON, STEP, decay)
    # Where the path has the loop, it ran over every whole group of eight.
    assert done == (48 if kernel_path() == "avx512" else 0)
    got = [p.val for p in elements(w)][:done]
    assert bits(np.array(got), any_nan=True).tolist() == (
        bits(np.array([e[0] for e in expected[:done]]), any_nan=True).tolist()
    )
    assert bits(m[:done]).tolist() == bits(np.array([e[1] for e in expected[:done]])).tolist()
    if decay is None and done:
        assert all(math.copysign(1.0, got[k]) < 0 for k in (1, 9, 30, 44))  # -0.0 stays
        assert all(got[k] == math.inf for k in (4, 13, 35))  # not inf - 0 * inf


@pytest.mark.parametrize("place", [0, 2, 6, 9, 14, 15, 22])
def test_the_node_loop_stops_before_a_group_that_repeats_a_node(place):
    """The group holding places `place` and `place + 1` (one node twice, next to each other)
    is left to the caller, whichever of its lanes they are."""
    w = layer(VALUES, GRADS)
    i, j = divmod(place + 1, 3)
    w[i, j] = w[divmod(place, 3)[0], place % 3]
    m, v = np.zeros(48), np.zeros(48)
    before = [p.val for p in elements(w)]
    done = adam_node_loop(w, m, v, LR, BETA1, BETA2, EPSILON, STEP)
    group = place // 8 * 8
    if (place + 1) // 8 * 8 != group:  # the pair straddles two groups: each ascends
        assert done == (48 if kernel_path() == "avx512" else 0)
        return
    assert done == (group if kernel_path() == "avx512" else 0)
    after = [p.val for p in elements(w)]
    assert after[done:] == before[done:]


def laid_out(layout):
    """48 weights whose nodes lie as `layout` says, each between nodes that the matrix does not
    hold (kept alive beside it): "in a row" one after another, "every other" with a node between
    each two, "one moved" in a row but for one node made later, further on."""
    # Enough nodes that, past the places freed earlier that the pool hands out first, some come
    # from places never used.
    made = sorted((cv.Var(0.0) for _ in range(2048)), key=node_id)
    ids = [node_id(v) for v in made]
    size = min(b - a for a, b in zip(ids, ids[1:]))
    # The first place from which 2 * 48 + 1 nodes lie one after another.
    start = next(
        (k for k in range(len(ids) - 2 * 48) if ids[k + 2 * 48] - ids[k] == 2 * 48 * size), None
    )
    if start is None:
        pytest.skip("no 97 nodes in a row")
    run = made[start : start + 2 * 48 + 1]
    chosen = run[1 : 48 + 1] if layout != "every other" else run[1::2][:48]
    if layout == "one moved":
        chosen[20] = run[-1]
    w = cv.Matrix(16, 3, True)
    for k, var in enumerate(chosen):
        w[k // 3, k % 3] = var
    beside = [v for v in made if node_id(v) not in {node_id(c) for c in chosen}]
    for k, (val, g) in enumerate(zip(VALUES, GRADS)):
        w[k // 3, k % 3].val = val
        w[k // 3, k % 3].grad = g
    for k, var in enumerate(beside):
        var.val, var.grad = 100.0 + k, -1.0 - k
    return w, beside


@pytest.mark.parametrize("layout", ["in a row", "every other", "one moved"])
def test_the_node_loop_writes_only_its_own_values_however_the_nodes_lie(layout):
    """Nodes in a row are read a few lines at a time and written back value by value: the
    values come out as one at a time would have them, and nothing else in those lines, nor in
    the nodes beside them, changes."""
    w, beside = laid_out(layout)
    m, v = np.linspace(-0.2, 0.3, 48), np.linspace(0.0, 0.5, 48)
    expected = [adam(VALUES[k], GRADS[k], m[k], v[k], None) for k in range(48)]
    done = adam_node_loop(w, m, v, LR, BETA1, BETA2, EPSILON, STEP)
    ascends = layout != "one moved"  # the moved node breaks its group's order
    assert done == ((48 if ascends else 16) if kernel_path() == "avx512" else 0)
    got = [p.val for p in elements(w)][:done]
    assert bits(np.array(got), any_nan=True).tolist() == (
        bits(np.array([e[0] for e in expected[:done]]), any_nan=True).tolist()
    )
    assert [p.grad for p in elements(w)] == GRADS
    assert [(var.val, var.grad) for var in beside] == [
        (100.0 + k, -1.0 - k) for k in range(len(beside))
    ]
