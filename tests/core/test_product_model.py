"""Networks against a plain scalar model, bit for bit, through awkward backward orders.

A product element is stored as one node over a shared record of its terms. The model writes
the whole network out in Var operations: products as explicit chains ((0 + a0*b0) + a1*b1) +
..., bias, tanh and the losses element by element. Every difference in values, gradients, their
rounding, the order in which operands are expanded or the pending counts that later passes see
shows up as a difference in bits.
"""

import gc
import inspect
import random

import corvalith as cv
import pytest
from corvalith import _graph
from helpers import (
    bits,
    chain_product,
    compact_product,
    filled,
    observe,
    output_on_cpu_path,
    place_weighted_sum,
    run_on_cpu_path,
    run_python,
)


def elementwise(M, f):
    out = cv.Matrix(M.rows, M.cols, False)
    for i in range(M.rows):
        for j in range(M.cols):
            out[i, j] = f(i, j, M[i, j])
    return out


def mean_of(labels, preds, term):
    acc = cv.Var(0.0, False)
    for i in range(labels.rows):
        for j in range(labels.cols):
            acc = acc + term(labels[i, j] - preds[i, j])
    return acc / float(labels.rows * labels.cols)


class Layers:
    """The network's steps as the library computes them."""

    product = staticmethod(lambda A, B: A @ B)
    add_bias = staticmethod(lambda M, b: M + b)
    tanh = staticmethod(lambda M: M.tanh())
    mse = staticmethod(cv.MSELoss)
    mae = staticmethod(cv.MAELoss)


class ScalarModel:
    """The same steps written out as scalar Var operations."""

    product = staticmethod(chain_product)
    add_bias = staticmethod(lambda M, b: elementwise(M, lambda i, j, v: v + b[0, j]))
    tanh = staticmethod(lambda M: elementwise(M, lambda i, j, v: v.tanh()))
    mse = staticmethod(lambda Y, P: mean_of(Y, P, lambda d: d.pow(2)))
    mae = staticmethod(lambda Y, P: mean_of(Y, P, lambda d: d.abs()))


class Net:
    """X @ W1 + b1, tanh, @ W2 + b2, then mean squared error; each step from `ops`. The widest
    network gives the second product rows of inner operands long enough, and delivered to by
    enough elements, to be delivered together."""

    def __init__(self, seed, ops, x_tracks=False, widths=(5, 2)):
        rng = random.Random(seed)
        hidden, outputs = widths
        self.ops = ops
        self.product = ops.product
        self.X = filled(rng, 3, 4, x_tracks)
        self.W1 = filled(rng, 4, hidden)
        self.b1 = filled(rng, 1, hidden)
        self.W2 = filled(rng, hidden, outputs)
        self.b2 = filled(rng, 1, outputs)
        self.Y = filled(rng, 3, outputs, False)

    def forward(self):
        ops = self.ops
        self.C = ops.product(self.X, self.W1)
        self.H = ops.tanh(ops.add_bias(self.C, self.b1))
        self.out = ops.add_bias(ops.product(self.H, self.W2), self.b2)
        self.loss = ops.mse(self.Y, self.out)
        return self.loss

    def leaves(self):
        return self.X, self.W1, self.b1, self.W2, self.b2


def seed_and_backward(v, g=1.0):
    v.grad = g
    v.backward()


SCENARIOS = {
    "plain": lambda n: seed_and_backward(n.forward()),
    "second-pass": lambda n: [seed_and_backward(n.forward()), n.loss.backward()],
    "inner-element-first": lambda n: [
        n.forward(),
        seed_and_backward(n.C[1, 2], 0.75),
        seed_and_backward(n.loss),
    ],
    "element-after-loss": lambda n: [
        seed_and_backward(n.forward()),
        seed_and_backward(n.C[0, 1], -2.0),
    ],
    "reset-element": lambda n: [
        n.forward(),
        n.C[2, 3].resetGradAndParents(),
        seed_and_backward(n.loss),
    ],
    "reset-operand": lambda n: [
        n.forward(),
        n.H[1, 1].resetGradAndParents(),
        seed_and_backward(n.loss),
    ],
    "values-changed-after-build": lambda n: [
        n.forward(),
        n.W1[0, 0].setVal(7.0),
        n.H[0, 2].setVal(-3.0),
        seed_and_backward(n.loss),
    ],
    "untracked-before-build": lambda n: [
        n.W1[1, 1].noGrad(),
        n.W2[3, 0].noGrad(),
        seed_and_backward(n.forward()),
    ],
    "untracked-after-build": lambda n: [
        n.forward(),
        n.W1[2, 4].noGrad(),
        n.H[0, 0].noGrad(),
        seed_and_backward(n.loss),
    ],
    "reachable-pass-then-designed": lambda n: [
        cv.backward(n.forward()),
        n.loss.backward(),
        seed_and_backward(n.C[0, 0]),
    ],
    "reachable-pass-twice": lambda n: [cv.backward(n.forward()), cv.backward(n.loss)],
    "designed-then-reachable-passes": lambda n: [
        seed_and_backward(n.forward()),
        cv.backward(n.loss),
        cv.backward(n.C[0, 1], -2.0),
        cv.backward(n.loss, 0.5),
    ],
    "side-branch-reachable-pass": lambda n: [
        n.forward(),
        setattr(n, "side", n.H.sigmoid()),
        cv.backward(n.loss),
        seed_and_backward(n.side[0, 0]),
    ],
    "two-losses-share-a-product": lambda n: [
        n.forward(),
        setattr(n, "other", n.ops.mae(n.Y, n.product(n.H, n.W2))),
        seed_and_backward(n.loss),
        seed_and_backward(n.other),
    ],
}


@pytest.mark.parametrize(
    "widths", [(5, 2), (20, 16), (64, 16)], ids=["narrow", "wide", "rows-together"]
)
@pytest.mark.parametrize("x_tracks", [False, True], ids=["x-untracked", "x-tracked"])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_networks_match_the_scalar_model(scenario, seed, x_tracks, widths):
    model = Net(seed, ScalarModel, x_tracks, widths)
    compact = Net(seed, Layers, x_tracks, widths)
    SCENARIOS[scenario](model)
    SCENARIOS[scenario](compact)
    assert bits(compact.loss.val) == bits(model.loss.val)
    assert observe(*compact.leaves()) == observe(*model.leaves())
    assert observe(compact.H, compact.out) == observe(model.H, model.out)


@pytest.mark.parametrize("order", ["designed", "reachable"])
def test_a_product_of_a_matrix_with_itself(order):
    def run(product):
        rng = random.Random(5)
        A = filled(rng, 3, 3)
        A[1, 2].noGrad()
        P = product(A, A)
        Q = product(P, A)
        loss = cv.MSELoss(filled(rng, 3, 3, False), Q)
        if order == "designed":
            seed_and_backward(loss)
            seed_and_backward(P[2, 2], 0.5)
        else:
            cv.backward(loss)
        return [bits(Q[i, j].val) for i in range(3) for j in range(3)] + observe(A, P)

    assert run(compact_product) == run(chain_product)


@pytest.mark.parametrize("order", ["designed", "reachable"])
@pytest.mark.parametrize("seed", range(3))
def test_a_product_of_two_inner_matrices_from_one_weight(order, seed):
    """Each term serves its left operand, then its right. When both are inner nodes built from
    one weight, that order decides the order of the weight's contributions, and so its bits."""

    def run(product):
        rng = random.Random(seed)
        W = filled(rng, 4, 4)
        X, Y = filled(rng, 3, 4, False), filled(rng, 4, 4, False)
        P = product(X, W).tanh()
        Q = product(Y, W).sigmoid()
        loss = cv.MSELoss(filled(rng, 3, 4, False), product(P, Q))
        if order == "designed":
            seed_and_backward(loss)
        else:
            cv.backward(loss)
        return observe(W, P, Q)

    assert run(compact_product) == run(chain_product)


# Products of every kind of operand, forward and backward, in shapes that reach the vector
# loops' edges: blocks of rows and their tails, groups of 8 columns and the narrower last group,
# panels of 64 columns, k = 1, and weights whose gradient sums run in bands of 64, 32, 16 and 8
# columns and then one at a time. The second layer's weight is also reached by a scalar
# operation late in the pass, so some of its sums receive part of an element's terms at a time.
# The last shapes give the second product an output wide enough for its rows of inner operands
# to be delivered together. The first line is the CPU path that ran.
PRODUCT_BITS = """
import random, struct
import _corvalith as cv
from corvalith._graph import kernel_path
rng = random.Random(3)
def filled(rows, cols, track=True):
    m = cv.Matrix(rows, cols, track)
    for i in range(rows):
        for j in range(cols):
            m[i, j] = rng.uniform(-2, 2)
    return m
def elements(m, grad):
    return [m[i, j].grad if grad else m[i, j].val for i in range(m.rows) for j in range(m.cols)]
print(kernel_path())
for rows, inner, cols, *wide in [
    (7, 13, 9), (1, 1, 1), (9, 1, 17), (15, 8, 70), (17, 16, 65), (3, 31, 8), (8, 33, 16),
    (5, 63, 24), (16, 64, 7), (2, 65, 130), (6, 120, 33), (11, 127, 64),
    (6, 40, 70, 12), (3, 17, 130, 9),
]:
    outputs = wide[0] if wide else 5
    X, W1, b1 = filled(rows, inner), filled(inner, cols), filled(1, cols)
    W2 = filled(cols, outputs)
    C = X @ W1
    H = (C + b1).tanh()
    late = H[0, 0] * W2[cols // 2, 3]
    loss = late + cv.MSELoss(filled(rows, outputs, False), H @ W2)
    loss.grad = 1.0
    loss.backward()
    seen = elements(C, False) + elements(H, False) + [loss.val]
    seen += [v for m in (X, W1, b1, W2, H) for v in elements(m, True)]
    print(" ".join(struct.pack("<d", v).hex() for v in seen))
"""


@pytest.fixture(scope="module")
def bits_by_default():
    """The path the CPU picks, whatever CORVALITH_SIMD the tests run under: an empty value names
    no path."""
    return run_on_cpu_path(PRODUCT_BITS, "")


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_every_cpu_path_gives_the_same_bits(path, bits_by_default):
    """CORVALITH_SIMD picks the path; one the CPU lacks leaves the choice to the CPU."""
    assert output_on_cpu_path(PRODUCT_BITS, path, bits_by_default[0]) == bits_by_default[1]


# A weight of B too large for the cache (2^18 weights and more) has its gradients summed block by
# block when the pass closes: some of B's rows by some of its columns at a time. Its shape here is
# a multiple of neither block side. Each column's gradients depend only on that column's terms, so
# the same columns as a small weight of their own, through the chains, give the reference; a
# second step adds to the gradients the first one left. Where A is inner, the last element of
# each row delivers its terms to the weight in parts.
LARGE_WEIGHT = (
    """
import random, struct
import corvalith as cv
from corvalith._graph import kernel_path
"""
    + inspect.getsource(chain_product)
    + """
rows, inner, cols = 2, 515, 520
picked = [0, 63, 64, 130, 511, 519]
rng = random.Random(5)
values = [[rng.uniform(-2, 2) for _ in range(cols)] for _ in range(inner)]
X = cv.Matrix(rows, inner, True)
R = cv.Matrix(rows, cols, False)
for i in range(rows):
    X[i] = [rng.uniform(-2, 2) for _ in range(inner)]
    R[i] = [rng.uniform(0.5, 2) for _ in range(cols)]
data = X.detach()
def steps(W, R, product, inner_a, reachable):
    for _ in range(2):
        C = product(X * 2.0 if inner_a else data, W)
        s = cv.Var(0.0, False)
        for i in range(C.rows):
            for j in range(C.cols):
                s = s + C[i, j] * R[i, j]
        if reachable:
            cv.backward(s)
        else:
            s.grad = 1.0
            s.backward()
def seen(W, columns):
    return [(struct.pack("<d", W[k, j].grad).hex(), cv.graph(W[k, j], max_nodes=1).nodes[0].pending)
            for j in columns for k in range(inner)]
print(kernel_path())
for inner_a, reachable in [(False, False), (False, True), (True, False), (True, True)]:
    W = cv.Matrix(inner, cols, True)
    for k in range(inner):
        W[k] = values[k]
    steps(W, R, lambda A, B: A @ B, inner_a, reachable)
    small = cv.Matrix(inner, len(picked), True)
    for k in range(inner):
        small[k] = [values[k][j] for j in picked]
    R_small = cv.Matrix(rows, len(picked), False)
    for i in range(rows):
        R_small[i] = [R[i, j] for j in picked]
    steps(small, R_small, chain_product, inner_a, reachable)
    print(seen(W, picked) == seen(small, range(len(picked))), seen(W, picked)[::97])
"""
)


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_a_weight_too_large_for_the_cache_gets_its_chains_gradients(path, bits_by_default):
    lines = output_on_cpu_path(LARGE_WEIGHT, path, bits_by_default[0]).split("\n")
    assert [line.split(" ", 1)[0] for line in lines if line] == ["True"] * 4


def test_an_unknown_path_leaves_the_choice_to_the_cpu(bits_by_default):
    code = "from corvalith._graph import kernel_path; print(kernel_path())"
    run = run_python(code, env={"CORVALITH_SIMD": "sse9"})
    assert run.stdout.strip() == bits_by_default[0]
    assert bits_by_default[0] in ("portable", "avx2", "avx512")


@pytest.mark.parametrize("rows, inner, cols", [(0, 3, 2), (2, 0, 3), (2, 3, 0), (1, 1, 1)])
def test_empty_and_tiny_products(rows, inner, cols):
    rng = random.Random(1)
    A, B = filled(rng, rows, inner), filled(rng, inner, cols)
    compact = A @ B
    model = chain_product(A, B)
    assert (compact.rows, compact.cols) == (rows, cols)
    for i in range(rows):
        for j in range(cols):
            assert bits(compact[i, j].val) == bits(model[i, j].val)
            # with no terms the element is the constant zero, which tracks nothing
            assert cv.graph(compact[i, j]).nodes[0].requires_grad == (inner > 0)


def test_elements_whose_terms_all_are_untracked_do_not_track():
    rng = random.Random(2)
    A, B = filled(rng, 2, 3, False), filled(rng, 3, 2, False)
    C = A @ B
    assert all(not n.requires_grad and not n.parents for n in cv.graph(C[1, 1]).nodes)
    seed_and_backward(C[1, 1])
    assert observe(A, B) == [(bits(0.0), 0)] * 12


def test_the_graph_lists_each_term_as_the_chain_links_it():
    A = cv.Matrix(1, 2)
    A[0, 0], A[0, 1] = 2.0, 3.0
    B = cv.Matrix(2, 1, False)
    B[0, 0], B[1, 0] = 5.0, 7.0
    g = cv.graph((A @ B)[0, 0])
    assert g.nodes[0].value == 0.0 + 2.0 * 5.0 + 3.0 * 7.0
    assert [(link.parent, link.local_grad) for link in g.links] == [(1, 5.0), (2, 7.0)]
    assert [n.pending for n in g.nodes[1:]] == [1, 1]


@pytest.mark.parametrize(
    "rows, inner, cols",
    [(4, 5, 8), (9, 7, 19), (5, 3, 70), (3, 6, 11), (8, 1, 16), (15, 9, 67)],
    ids=[
        "one-block",
        "row-and-column-tails",
        "past-a-panel",
        "fewer-rows-than-a-block",
        "k=1",
        "row-blocks-of-8-4-2-1",
    ],
)
def test_products_of_every_shape_sum_each_element_as_its_chain(rows, inner, cols):
    """Values bit for bit, where the sums run in blocks and where they run alone.
    Row 0 of A is all -0.0: each sum starts from +0.0, so those elements are +0.0."""
    rng = random.Random(rows * 1000 + cols)
    A, B = filled(rng, rows, inner), filled(rng, inner, cols)
    for k in range(inner):
        A[0, k] = -0.0
    compact, model = A @ B, chain_product(A, B)
    assert [bits(compact[i, j].val) for i in range(rows) for j in range(cols)] == [
        bits(model[i, j].val) for i in range(rows) for j in range(cols)
    ]
    assert bits(compact[0, cols - 1].val) == bits(0.0)


@pytest.mark.parametrize("order", ["designed", "reachable"])
def test_wide_layers_match_the_scalar_model(order):
    """Weights with more terms per element than one band of sums, and not a multiple of it; a
    second layer whose inner operands go on the work list part-way through an element's terms;
    and a weight of that layer that a scalar operation also reaches late in the pass, so that
    the sums gathered for it so far go back to the leaves early."""

    def run(product):
        rng = random.Random(11)
        X, W1, W2 = filled(rng, 3, 45, False), filled(rng, 45, 37), filled(rng, 37, 34)
        H = product(X, W1).tanh()
        late = H[0, 0] * W2[5, 3]
        loss = late + cv.MSELoss(filled(rng, 3, 34, False), product(H, W2))
        if order == "designed":
            seed_and_backward(loss)
        else:
            cv.backward(loss)
        return observe(W1, W2, H)

    assert run(compact_product) == run(chain_product)


@pytest.mark.parametrize(
    "picks",
    [
        [(1, 2)],
        [(2, j) for j in range(5)],
        [(i, 3) for i in range(3)],
        [(0, 0), (0, 4), (2, 1), (1, 1), (0, 2)],
    ],
    ids=["one-element", "a-row", "a-column", "scattered"],
)
def test_the_reachable_pass_over_part_of_a_product_of_inner_matrices(picks):
    """The reachable pass counts the links of a row to A's operands (of a column, to B's) once
    per element of that row the output reaches: elements nothing reaches count for nothing,
    and the operands' counts run out exactly when their chains' would."""

    def run(product):
        rng = random.Random(11)
        W = filled(rng, 4, 4)
        X, Y = filled(rng, 3, 4, False), filled(rng, 4, 5, False)
        P = product(X, W).tanh()  # 3 x 4, inner
        Q = product(W, Y).sigmoid()  # 4 x 5, inner
        C = product(P, Q)  # both sides inner
        s = cv.Var(0.0, False)
        for i, j in picks:
            s = s + C[i, j] * C[i, j]
        cv.backward(s)
        return observe(W, P, Q)

    assert run(compact_product) == run(chain_product)


def test_an_inner_operand_linked_by_more_elements_than_a_node_counts_inline():
    """70,000 reached elements of one row link the same inner operand: its count goes past what
    the node holds inline (65,535) and on to the side table."""
    cols = 70_000

    def run(product):
        x = cv.Var(0.5)
        H = cv.Matrix(1, 1, False)
        H[0, 0] = x * 2.0
        W = cv.Matrix(1, cols, False)
        for j in range(cols):
            W[0, j] = cv.Var(1.0 + j / cols)
        C = product(H, W)
        s = cv.Var(0.0, False)
        for j in range(cols):
            s = s + C[0, j]
        cv.backward(s)
        return bits(x.grad), bits(H[0, 0].grad), cv.graph(H[0, 0], max_nodes=10).nodes[0].pending

    compact = run(compact_product)
    assert compact == run(chain_product)
    assert compact[2] == 0  # every link was gone through


# A released product leaves a side's references to its leaves for the next product over the same
# operand, which takes over those that the operand still holds. W here is just large enough for
# that, on either side of the product.
def _replace(W, var):
    W[5, 7] = var


WEIGHT_CHANGES = {
    "unchanged": lambda W: None,
    "new-leaf": lambda W: _replace(W, cv.Var(0.25)),
    "untracked-leaf": lambda W: _replace(W, cv.Var(0.25, False)),
    "inner-node": lambda W: _replace(W, W[5, 7] * 2.0),
    "all-untracked": lambda W: W.noGrad(),
}


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("change", list(WEIGHT_CHANGES))
def test_a_product_over_a_changed_weight_links_what_the_weight_holds_now(change, side):
    def observe_var(v):
        return [(bits(v.grad), cv.graph(v, max_nodes=10).nodes[0].pending)]

    def run(product):
        rng = random.Random(5)
        W = filled(rng, 64, 64)
        if side == "right":
            operands = filled(rng, 3, 64, False), W
        else:
            operands = W, filled(rng, 64, 3, False)
        replaced = W[5, 7]
        first = product(*operands)
        del first
        WEIGHT_CHANGES[change](W)
        C = product(*operands)
        s = cv.Var(0.0, False)
        for i in range(C.rows):
            for j in range(C.cols):
                s = s + C[i, j] * float(i + j + 1)
        seed_and_backward(s)
        return observe(W, C) + observe_var(replaced)

    assert run(compact_product) == run(chain_product)


def test_weights_dropped_after_their_product_are_freed():
    """Counting the live nodes releases what products left for the next ones."""
    gc.collect()
    gc.disable()
    try:
        before = _graph.live_nodes(), _graph.pool_slots_in_use()
        rng = random.Random(6)
        X, W = filled(rng, 2, 80, False), filled(rng, 80, 60)
        C = X @ W
        seed_and_backward(C[1, 2])
        del X, W, C
        assert (_graph.live_nodes(), _graph.pool_slots_in_use()) == before
    finally:
        gc.enable()


# A held side taken over by the next product over the same weight, after the weight changed in
# ways that decide whether each leaf sits in it once: a leaf put in twice (before the first
# product, or between the two), and the weight's leaves reached by a product over another
# arrangement of them in between, followed by a product whose left operand shares them.
def _reversed_weight(W):
    R = cv.Matrix(W.rows, W.cols, False)
    for i in range(W.rows):
        for j in range(W.cols):
            R[i, j] = W[W.rows - 1 - i, W.cols - 1 - j]
    return R


def _column_as_row(W, j):
    """Column j of W, one place on: term k of a product R @ W reaches W[k + 1, j] through R,
    after the chain reached it through W."""
    R = cv.Matrix(1, W.rows, False)
    for k in range(W.rows):
        R[0, k] = W[(k + 1) % W.rows, j]
    return R


HELD_SIDE_CASES = {
    "repeat-from-the-start": dict(before=lambda W: _replace(W, W[2, 3])),
    "repeat-added": dict(between=lambda W: _replace(W, W[2, 3])),
    "shared-with-the-left-operand": dict(shared=True),
    "stamped-over-then-shared": dict(other=True, shared=True),
}


@pytest.mark.parametrize("case", list(HELD_SIDE_CASES))
def test_a_held_weight_side_finds_repeated_and_shared_leaves(case):
    steps = HELD_SIDE_CASES[case]

    def run(product):
        rng = random.Random(9)
        W = filled(rng, 64, 64)
        X = filled(rng, 3, 64, False)
        steps.get("before", lambda W: None)(W)
        first = product(X, W)
        del first
        steps.get("between", lambda W: None)(W)
        extra = []
        if steps.get("other"):
            extra.append(product(_reversed_weight(W), filled(rng, 64, 1, False)))
        C = product(_column_as_row(W, 4) if steps.get("shared") else X, W)
        seed_and_backward(place_weighted_sum(C, *extra))
        return observe(W, C)

    assert run(compact_product) == run(chain_product)
