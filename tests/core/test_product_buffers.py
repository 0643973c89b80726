"""Products whose buffers (operands, values, a backward pass's sums and logs) are large enough to
come from the engine's own chunks of memory: from under 64 KiB to over 2 MiB each, many alive at
once. Every one must compute what it computes alone."""

import corvalith
import numpy as np
import pytest
from helpers import backward_from, weighted_sum

# (rows of A, inner, columns of B). A's operands take 8 bytes an element, so A's buffers range
# from 32 KB to 3.4 MB: below what chunks hand out, parts of a chunk of several sizes, a whole
# 2 MiB chunk (512 x 512), and a mapping of its own. The last one's large side is B's.
SHAPES = [
    (40, 100, 3),
    (64, 160, 2),
    (100, 300, 2),
    (256, 300, 2),
    (512, 512, 1),
    (600, 700, 1),
    (2, 300, 256),
]


def operands(shape, seed):
    n, k, m = shape
    rng = np.random.default_rng(seed)
    a = corvalith.from_numpy(rng.uniform(-1.0, 1.0, (n, k)), requires_grad=True)
    b = corvalith.from_numpy(rng.uniform(-1.0, 1.0, (k, m)), requires_grad=True)
    return a, b


def results(a, b, c):
    return [
        corvalith.to_numpy(c),
        corvalith.to_numpy(a, grad=True),
        corvalith.to_numpy(b, grad=True),
    ]


@pytest.fixture(scope="module")
def alone():
    """Each product built, run backward and dropped before the next one."""
    out = []
    for seed, shape in enumerate(SHAPES):
        a, b = operands(shape, seed)
        c = a @ b
        backward_from(weighted_sum(c))
        out.append(results(a, b, c))
    return out


def assert_same_results(actual, expected):
    for got, want in zip(actual, expected, strict=True):
        for x, y in zip(got, want, strict=True):
            np.testing.assert_array_equal(x, y)


def test_products_alive_at_once_compute_what_they_compute_alone(alone):
    built = [operands(shape, seed) for seed, shape in enumerate(SHAPES)]
    products = [a @ b for a, b in built]
    # One pass over all of them: every side's sums and logs are held at the same time.
    total = weighted_sum([[weighted_sum(c) for c in products]], [[1.0] * len(products)])
    backward_from(total)
    assert_same_results([results(a, b, c) for (a, b), c in zip(built, products)], alone)


def test_products_built_in_memory_that_others_gave_back_compute_the_same(alone):
    # Half of the products dropped out of order, the others still alive, then built again in
    # the memory the dropped ones left, in another order.
    built = [operands(shape, seed) for seed, shape in enumerate(SHAPES)]
    products = [a @ b for a, b in built]
    for k in (5, 1, 3, 0):
        products[k] = None
    for k in (0, 3, 5, 1):
        products[k] = built[k][0] @ built[k][1]
    for c in reversed(products):
        backward_from(weighted_sum(c))
    assert_same_results([results(a, b, c) for (a, b), c in zip(built, products)], alone)
