"""A weight's gradients summed in bulk when its slot closes, against the scalar chains the product
stands for, bit for bit: lines that received nothing beside lines the vector paths take four at a
time, and lines that received only part of an element's terms. `make test` runs this file on every
CPU path the machine has."""

import random

import corvalith as cv
import pytest
from helpers import bits, chain_product, compact_product, filled


def transposed(W):
    """W's nodes, each in its place of W's transpose (shared, not copied)."""
    T = cv.Matrix(W.cols, W.rows, False)
    for i in range(W.rows):
        for j in range(W.cols):
            T[j, i] = W[i, j]
    return T


def weighted(C, skip=lambda i, j: False):
    """sum C[i, j] * w_ij over the elements `skip` leaves, each with a factor of its own."""
    s = cv.Var(0.0, False)
    for i in range(C.rows):
        for j in range(C.cols):
            if not skip(i, j):
                s = s + C[i, j] * (0.5 + 0.125 * ((3 * i + 5 * j) % 11))
    return s


def backward(loss, order):
    if order == "designed":
        loss.grad = 1.0
        loss.backward()
    else:
        cv.backward(loss)


def observe(C, *leaves):
    """The values of C, and the gradient bits and pending counts of the leaves."""
    seen = [bits(C[i, j].val) for i in range(C.rows) for j in range(C.cols)]
    for m in leaves:
        for i in range(m.rows):
            for j in range(m.cols):
                v = m[i, j]
                seen.append((bits(v.grad), cv.graph(v, max_nodes=1).nodes[0].pending))
    return seen


# A weight's lines (B's columns, or A's rows where the weight is on the left) are summed eight at
# a time when its slot closes, and the vector paths take four neighbouring lines together where
# each received the same values in the same order. A loss that leaves some of the product's
# columns (rows) unused leaves their lines without anything: lines past the first eight, beside
# lines that do qualify. (weight side, rows, inner, columns, the unused lines)
UNUSED_LINES = {
    "one-in-the-second-eight": ("right", 4, 8, 12, {9}),
    "one-in-the-second-eight-long-lines": ("right", 4, 64, 12, {9}),
    "first-of-a-four": ("right", 3, 32, 16, {8, 12}),
    "three-of-a-four": ("right", 5, 32, 20, {12, 13, 14}),
    "a-whole-four": ("right", 2, 33, 16, {12, 13, 14, 15}),
    "last-of-a-narrow-chunk": ("right", 2, 40, 19, {18}),
    "third-eight": ("right", 4, 36, 40, {17, 26, 33}),
    "scattered-past-the-first": ("right", 6, 33, 28, {9, 10, 19, 27}),
    "first-eight-short": ("right", 3, 24, 14, {2, 11}),
    "left-weight-rows": ("left", 13, 16, 3, {10}),
    "left-weight-many-rows": ("left", 24, 40, 4, {8, 17, 18, 23}),
}


@pytest.mark.parametrize("order", ["designed", "reachable"])
@pytest.mark.parametrize("data_tracks", [False, True], ids=["data-untracked", "data-tracked"])
@pytest.mark.parametrize("case", list(UNUSED_LINES))
def test_lines_a_loss_leaves_unused_get_no_other_lines_sums(case, data_tracks, order):
    side, rows, inner, cols, unused = UNUSED_LINES[case]

    def run(product):
        rng = random.Random(rows * 1000 + inner * 10 + cols)
        # The other operand is data; where it tracks, it is a second side of leaves.
        a_tracks, b_tracks = side == "left" or data_tracks, side == "right" or data_tracks
        A, B = filled(rng, rows, inner, a_tracks), filled(rng, inner, cols, b_tracks)
        C = product(A, B)
        skip = (lambda i, j: j in unused) if side == "right" else (lambda i, j: i in unused)
        backward(weighted(C, skip), order)
        return observe(C, *(m for m, t in ((A, a_tracks), (B, b_tracks)) if t))

    assert run(compact_product) == run(chain_product)


# A weight of one side of a product that also feeds the other side's operands (tied or shared
# weights): an element waits between its terms while the walk goes down to the weight through the
# other product, which closes the weight's slot. Its lines then receive runs of only some terms,
# before and after whole ones, at every place of the bands of sums and of the columns summed one
# at a time. Each case: the weight's shape (as fractions of `size`) and the product it gives with
# data X, with the inner operands it reaches the weight through.
def _right_twice(product, W, X):
    P = product(X, W).tanh()
    return product(P, W), P


def _right_transposed(product, W, X):
    P = product(X, W).tanh()
    return product(P, transposed(W)), P


def _right_in_part(product, W, X):
    """B holds leaves of W in its first rows and leaves of its own after them."""
    B = filled(random.Random(W.rows), W.cols, 5)
    for k in range(min(W.rows, W.cols) // 2):
        for j in range(5):
            B[k, j] = W[k, j % W.cols]
    P = product(X, W).sigmoid()
    return product(P, B), P


def _left_twice(product, W, X):
    P = product(W, X).tanh()
    return product(W, P), P


def _left_transposed(product, W, X):
    P = product(W, X).tanh()
    return product(transposed(W), P), P


TIED = {
    "right-twice": ((1, 1), _right_twice),
    "right-transposed": ((1, 0.5), _right_transposed),
    "right-in-part": ((1, 1), _right_in_part),
    "left-twice": ((1, 1), _left_twice),
    "left-transposed": ((0.5, 1), _left_transposed),
}


def _weighted_in(C, places, rng):
    s = cv.Var(0.0, False)
    for i, j in places:
        s = s + C[i, j] * rng.uniform(0.5, 2)
    return s


def _shuffled(C, P, rng, left):
    places = [(i, j) for i in range(C.rows) for j in range(C.cols)]
    rng.shuffle(places)
    return _weighted_in(C, places, rng)


def _second_last(C, P, rng, left):
    """Row by row of C (column by column where the weight is on the left), the element in its
    second column (row) expanded last: it completes its inner operands, waits, and delivers part
    of its terms to its line beside neighbouring lines that received the same values whole."""
    outer, along = (C.cols, C.rows) if left else (C.rows, C.cols)
    # The chain is expanded from its end: the second place comes first in it.
    firsts = [1, 0, *range(2, along)] if along > 1 else [0]
    places = [(y, x) if left else (x, y) for x in range(outer) for y in firsts]
    return _weighted_in(C, places, rng)


def _half_late(C, P, rng, left):
    """Half of the inner operands also reach the loss directly, deepest in its chain: they are
    complete only after every element of C, whose other terms then wait in runs of several."""
    s = cv.Var(0.0, False)
    for i in range(P.rows):
        for j in range(P.cols):
            if (i + j) % 2 == 0:
                s = s + P[i, j] * 0.75
    return s + _shuffled(C, P, rng, left)


# How the loss takes C (and the inner operands): the order its elements are expanded in decides
# where an element waits and which whole runs its lines received before and after.
LOSSES = {
    "in-order": lambda C, P, rng, left: weighted(C),
    "shuffled": _shuffled,
    "second-last": _second_last,
    "half-late": _half_late,
}


@pytest.mark.parametrize("order", ["designed", "reachable"])
@pytest.mark.parametrize("loss", list(LOSSES))
@pytest.mark.parametrize("size", [9, 16, 24, 40, 72, 100])
@pytest.mark.parametrize("case", list(TIED))
def test_a_weight_that_feeds_the_other_side_gets_its_chains_gradients(case, size, loss, order):
    (rows_of, cols_of), build = TIED[case]
    rows, cols = max(2, int(size * rows_of)), max(2, int(size * cols_of))

    def run(product):
        rng = random.Random(size)
        W = filled(rng, rows, cols)
        left = case.startswith("left")
        X = filled(rng, cols, 3, False) if left else filled(rng, 3, rows, False)
        C, P = build(product, W, X)
        backward(LOSSES[loss](C, P, rng, left), order)
        return observe(C, W)

    assert run(compact_product) == run(chain_product)


# Each element's sum starts from +0.0, as its chain does: terms that are all -0.0 give +0.0. The
# shapes put such elements in every kind of column group the value loops have: whole groups of
# eight, the narrower last group of each width (after whole groups of its panel, or alone in it),
# in blocks of rows and in the odd row left over. (rows, inner, columns)
ZERO_TERM_SHAPES = [
    (1, 3, 1),
    (2, 5, 7),
    (3, 4, 9),
    (4, 2, 10),
    (5, 7, 11),
    (6, 3, 12),
    (7, 6, 13),
    (3, 5, 14),
    (9, 4, 15),
    (5, 3, 21),
    (4, 6, 67),
    (3, 2, 75),
    (2, 3, 130),
]


@pytest.mark.parametrize("zeros", ["rows-of-A", "columns-of-B"])
@pytest.mark.parametrize("rows, inner, cols", ZERO_TERM_SHAPES)
def test_elements_whose_terms_are_all_minus_zero_are_plus_zero(rows, inner, cols, zeros):
    """-0.0 times a positive number is -0.0: every other row of A (column of B, and the last)
    holds -0.0 and the other side only positive numbers, so those elements' terms are all -0.0."""
    rng = random.Random(rows * 100 + cols)
    by_rows = zeros == "rows-of-A"
    zero_rows = set(range(0, rows, 2)) if by_rows else set()
    zero_cols = set() if by_rows else set(range(1, cols, 2)) | {cols - 1}
    A, B = cv.Matrix(rows, inner, False), cv.Matrix(inner, cols, False)
    for i in range(rows):
        A[i] = [-0.0 if i in zero_rows else rng.uniform(0.5, 2) for _ in range(inner)]
    for k in range(inner):
        B[k] = [-0.0 if j in zero_cols else rng.uniform(0.5, 2) for j in range(cols)]
    got, want = A @ B, chain_product(A, B)
    assert [bits(got[i, j].val) for i in range(rows) for j in range(cols)] == [
        bits(want[i, j].val) for i in range(rows) for j in range(cols)
    ]
