"""The matrix helpers against the chains of Var operations they stand for, bit for bit."""

import math
import re

import corvalith as cv
import numpy as np
import pytest
from helpers import bits

SHAPES = [(1, 1), (1, 4), (4, 1), (3, 5)]


def values_of(shape, seed):
    """Awkward doubles (negative, fractional, of mixed magnitude) that round differently
    when the order of operations changes."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape) * 10.0 ** rng.integers(-3, 4, size=shape)


# --- operands: what a case hands to the helper and, built afresh, to its chain ----------


def mat(shape, seed=0, requires_grad=True):
    return ("M", values_of(shape, seed), requires_grad)


def var(x, requires_grad=True):
    return ("V", x, requires_grad)


def num(x):
    return ("F", x, False)


def arr(shape, seed=4):
    """A NumPy array operand: to its chain, the Matrix of constants with its values."""
    return ("A", values_of(shape, seed), False)


def build(index, for_chain=False):
    kind, value, flag = index
    if kind == "M" or (kind == "A" and for_chain):
        return cv.from_numpy(value, requires_grad=flag)
    if kind == "V":
        return cv.Var(value, flag)
    return value


def leaves(objs):
    """Every Var the inputs hold, in order, for reading their gradients."""
    out = []
    for o in objs:
        if isinstance(o, cv.Matrix):
            out += [o[i, j] for i in range(o.rows) for j in range(o.cols)]
        elif isinstance(o, cv.Var):
            out.append(o)
    return out


def flat(out):
    if isinstance(out, cv.Var):
        return [out]
    return [out[i, j] for i in range(out.rows) for j in range(out.cols)]


def probe(out):
    """A loss over the output with a different weight per element, the same for both sides."""
    acc = cv.Var(0.0, False)
    for k, v in enumerate(flat(out)):
        acc = acc + v * (0.5 + 0.375 * k)
    return acc


def designed_backward(loss):
    loss.grad = 1.0
    loss.backward()


BACKWARDS = [
    pytest.param(designed_backward, id="Var.backward"),
    pytest.param(cv.backward, id="cv.backward"),
]


def graph_state(loss):
    return [(bits(n.value), bits(n.grad), n.pending) for n in cv.graph(loss).nodes]


def assert_same_bits(helper, chain, specs, backward):
    """The helper and the chain, each on fresh inputs with the same values: the same output
    values, the same graph (values, gradients and pending counts of every node the loss
    reaches) and the same input gradients after the backward pass."""
    got_in = [build(s) for s in specs]
    want_in = [build(s, for_chain=True) for s in specs]
    got, want = helper(*got_in), chain(*want_in)
    assert type(got) is type(want)
    assert bits([v.val for v in flat(got)]) == bits([v.val for v in flat(want)])
    got_loss, want_loss = probe(got), probe(want)
    backward(got_loss)
    backward(want_loss)
    assert graph_state(got_loss) == graph_state(want_loss)
    tracked = [k for k, s in enumerate(specs) if s[0] != "A"]
    assert bits([v.grad for v in leaves([got_in[k] for k in tracked])]) == bits(
        [v.grad for v in leaves([want_in[k] for k in tracked])]
    )


# --- the chains, written with Var operations ---------------------------------------------


def chain_sum(M, axis=None, mean=False):
    def total(vs):
        acc = cv.Var(0.0, False)
        for v in vs:
            acc = acc + v
        return acc

    if axis is None:
        s = total([M[i, j] for i in range(M.rows) for j in range(M.cols)])
        return s / float(M.rows * M.cols) if mean else s
    if axis == 0:
        out = cv.Matrix(1, M.cols)
        for j in range(M.cols):
            s = total([M[i, j] for i in range(M.rows)])
            out[0, j] = s / float(M.rows) if mean else s
        return out
    out = cv.Matrix(M.rows, 1)
    for i in range(M.rows):
        s = total([M[i, j] for j in range(M.cols)])
        out[i, 0] = s / float(M.cols) if mean else s
    return out


def element(x, i, j, rows, cols):
    """Element (i, j) of an operand broadcast to rows x cols as Matrix + broadcasts."""
    if isinstance(x, cv.Matrix):
        return x[i if x.rows == rows else 0, j if x.cols == cols else 0]
    return x


def chain_elementwise(scalar):
    def run(A, B):
        shaped = A if isinstance(A, cv.Matrix) else B
        out = cv.Matrix(shaped.rows, shaped.cols)
        for i in range(shaped.rows):
            for j in range(shaped.cols):
                r = scalar(
                    element(A, i, j, shaped.rows, shaped.cols),
                    element(B, i, j, shaped.rows, shaped.cols),
                )
                out[i, j] = r if isinstance(r, cv.Var) else cv.Var(r, False)
        return out

    return run


def value(x):
    return x.val if isinstance(x, cv.Var) else x


def pick_larger(a, b):
    va, vb = value(a), value(b)
    return b if vb > va or (math.isnan(vb) and not math.isnan(va)) else a


def pick_smaller(a, b):
    va, vb = value(a), value(b)
    return b if vb < va or (math.isnan(vb) and not math.isnan(va)) else a


ELEMENTWISE = {
    "multiply": (cv.multiply, chain_elementwise(lambda a, b: a * b)),
    "divide": (cv.divide, chain_elementwise(lambda a, b: a / b)),
    "maximum": (cv.maximum, chain_elementwise(pick_larger)),
    "minimum": (cv.minimum, chain_elementwise(pick_smaller)),
}


def operand_pairs():
    """(id, left, right): every broadcast of a right matrix, and Vars and numbers either side."""
    for rows, cols in SHAPES:
        name = f"{rows}x{cols}"
        for b_shape in sorted({(rows, cols), (1, 1), (1, cols), (rows, 1)}):
            yield f"{name}*{b_shape[0]}x{b_shape[1]}", mat((rows, cols), 1), mat(b_shape, 2)
        yield f"{name}*var", mat((rows, cols), 1), var(-1.75)
        yield f"var*{name}", var(0.3), mat((rows, cols), 1)
        yield f"{name}*num", mat((rows, cols), 1), num(2.5)
        yield f"num*{name}", num(-3.0), mat((rows, cols), 1)
        for b_shape in sorted({(rows, cols), (1, cols), (rows, 1)}):
            yield f"{name}*array{b_shape[0]}x{b_shape[1]}", mat((rows, cols), 1), arr(b_shape)
        yield f"array*{name}", arr((rows, cols)), mat((rows, cols), 1)
    yield "array-left-broadcast", arr((3, 5)), mat((1, 5), 2)
    yield "untracked-left", mat((3, 5), 1, requires_grad=False), mat((1, 5), 2)
    yield "untracked-right", mat((3, 5), 1), mat((3, 1), 2, requires_grad=False)


PAIRS = list(operand_pairs())


@pytest.mark.parametrize("backward", BACKWARDS)
@pytest.mark.parametrize("name", ELEMENTWISE)
@pytest.mark.parametrize(("left", "right"), [p[1:] for p in PAIRS], ids=[p[0] for p in PAIRS])
def test_elementwise_is_its_chain(name, left, right, backward):
    helper, chain = ELEMENTWISE[name]
    assert_same_bits(helper, chain, [left, right], backward)


REDUCTIONS = [
    pytest.param(cv.sum, False, id="sum"),
    pytest.param(cv.mean, True, id="mean"),
]


@pytest.mark.parametrize("backward", BACKWARDS)
@pytest.mark.parametrize("axis", [None, 0, 1, -1])
@pytest.mark.parametrize(("helper", "is_mean"), REDUCTIONS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_reduction_is_its_chain(helper, is_mean, axis, shape, backward):
    index = mat(shape, 3)
    chain_axis = None if axis is None else axis % 2
    assert_same_bits(
        lambda M: helper(M, axis=axis),
        lambda M: chain_sum(M, chain_axis, is_mean),
        [index],
        backward,
    )


def test_reductions_of_empty_matrices_follow_the_losses():
    empty = cv.Matrix(0, 3)
    assert cv.sum(empty).val == 0.0
    assert math.isnan(cv.mean(empty).val)
    assert cv.to_numpy(cv.sum(empty, axis=0)).tolist() == [[0.0, 0.0, 0.0]]
    assert cv.shape(cv.mean(cv.Matrix(2, 0), axis=1)) == (2, 1)


def test_sum_starts_from_zero_as_the_losses_do():
    # 0.0 + (-0.0) is 0.0: the chain starts at a constant zero, it does not return m00.
    M = cv.from_numpy([[-0.0]], requires_grad=True)
    s = cv.sum(M)
    assert bits(s.val) == bits(0.0)
    assert cv._graph.node_id(s) != cv._graph.node_id(M[0, 0])


def test_mean_of_a_matrix_has_the_bits_of_mse_against_zeros():
    # MSELoss(0, P) is the same chain as mean(multiply(P, P)) except for pow: compare with
    # a chain that squares with pow, as the loss does.
    arr = values_of((64, 10), 7)
    P = cv.from_numpy(arr, requires_grad=True)
    Q = cv.from_numpy(arr, requires_grad=True)
    assert bits(cv.mean(Q**2).val) == bits(cv.MSELoss(cv.Matrix(64, 10, False), P).val)


# --- where ---------------------------------------------------------------------------------


def chain_where(mask):
    def run(A, B):
        shaped = next((x for x in (A, B) if isinstance(x, cv.Matrix)), None)
        rows, cols = (shaped.rows, shaped.cols) if shaped else mask.shape
        m = np.broadcast_to(mask, (rows, cols))
        out = cv.Matrix(rows, cols)
        for i in range(rows):
            for j in range(cols):
                x = element(A if m[i, j] else B, i, j, rows, cols)
                out[i, j] = x if isinstance(x, cv.Var) else cv.Var(x, False)
        return out

    return run


WHERE_CASES = [
    ("same-shape", (3, 5), mat((3, 5), 1), mat((3, 5), 2)),
    ("row-mask", (1, 5), mat((3, 5), 1), mat((1, 5), 2)),
    ("scalar-mask", (), mat((3, 5), 1), num(0.0)),
    ("column", (4, 1), mat((4, 1), 1), var(2.0)),
    ("num-left", (3, 5), num(1.5), mat((3, 5), 2)),
    ("two-scalars", (2, 3), var(0.5), num(-1.0)),
    ("array-branch", (3, 5), mat((3, 5), 1), arr((3, 5))),
    ("array-left", (3, 5), arr((3, 5)), mat((1, 5), 2)),
]


@pytest.mark.parametrize("backward", BACKWARDS)
@pytest.mark.parametrize(
    ("mask_shape", "left", "right"), [c[1:] for c in WHERE_CASES], ids=[c[0] for c in WHERE_CASES]
)
def test_where_is_its_selection(mask_shape, left, right, backward):
    mask = np.random.default_rng(5).random(mask_shape) < 0.5
    assert_same_bits(lambda A, B: cv.where(mask, A, B), chain_where(mask), [left, right], backward)


def test_where_takes_a_matrix_predicate():
    D = cv.from_numpy([[-1.0, 0.0, 2.0, float("nan")]], requires_grad=True)
    picked = cv.where(D, 10.0, -10.0)  # nonzero is true, NaN included, as in NumPy
    assert cv.to_numpy(picked).tolist() == [[10.0, -10.0, 10.0, 10.0]]


def test_huber_with_where_trains_through_the_package_backward():
    """The piecewise loss built with helpers against the double loop that builds one branch
    per element: both branches exist in the helper's graph, so only cv.backward applies."""
    y_arr, p_arr = values_of((3, 5), 1), values_of((3, 5), 2)
    delta = 1.0

    def helper_huber(Y, P):
        D = P - Y
        A = D.abs()
        quad = cv.multiply(cv.multiply(D, D), 0.5)
        lin = cv.multiply(A - 0.5 * delta, delta)
        return cv.mean(cv.where(cv.to_numpy(A) <= delta, quad, lin))

    def loop_huber(Y, P):
        acc = cv.Var(0.0, False)
        for i in range(Y.rows):
            for j in range(Y.cols):
                d = P[i, j] - Y[i, j]
                a = d.abs()
                acc = acc + (d * d * 0.5 if a.val <= delta else (a - 0.5 * delta) * delta)
        return acc / float(Y.rows * Y.cols)

    got_y, got_p = cv.from_numpy(y_arr), cv.from_numpy(p_arr, requires_grad=True)
    want_y, want_p = cv.from_numpy(y_arr), cv.from_numpy(p_arr, requires_grad=True)
    got, want = helper_huber(got_y, got_p), loop_huber(want_y, want_p)
    assert bits(got.val) == bits(want.val)
    cv.backward(got)
    cv.backward(want)
    assert (
        bits(cv.to_numpy(got_p, grad=True)).tolist()
        == bits(cv.to_numpy(want_p, grad=True)).tolist()
    )


# --- selections that share nodes -----------------------------------------------------------


def ids(out):
    return [[cv._graph.node_id(out[i, j]) for j in range(out.cols)] for i in range(out.rows)]


def grid(M):
    return np.array(ids(M), dtype=object).reshape(M.rows, M.cols)


TAKES = [
    ("int-row", dict(rows=1), lambda g: g[1:2, :]),
    ("negative-col", dict(cols=-1), lambda g: g[:, -1:]),
    ("slice", dict(rows=slice(1, 3)), lambda g: g[1:3, :]),
    ("step-slice", dict(cols=slice(None, None, -2)), lambda g: g[:, ::-2]),
    ("list-repeats", dict(rows=[2, 0, 2], cols=[4, 1]), lambda g: g[[2, 0, 2]][:, [4, 1]]),
    ("numpy-ints", dict(cols=np.array([0, 3])), lambda g: g[:, [0, 3]]),
    ("bool-mask", dict(rows=np.array([True, False, True])), lambda g: g[[0, 2]]),
    ("empty", dict(rows=[]), lambda g: g[[]]),
]


@pytest.mark.parametrize(("kwargs", "select"), [c[1:] for c in TAKES], ids=[c[0] for c in TAKES])
def test_take_shares_the_selected_nodes(kwargs, select):
    M = build(mat((3, 5), 4))
    out = cv.take(M, **kwargs)
    want = select(grid(M))
    assert cv.shape(out) == want.shape
    assert np.array(ids(out), dtype=object).reshape(want.shape).tolist() == want.tolist()


def test_concat_and_transpose_share_nodes():
    A, B = build(mat((2, 3), 1)), build(mat((1, 3), 2))
    g_a, g_b = grid(A), grid(B)
    assert ids(cv.concat([A, B, A])) == np.vstack([g_a, g_b, g_a]).tolist()
    C = build(mat((2, 1), 3))
    assert ids(cv.concat([A, C], axis=1)) == np.hstack([g_a, grid(C)]).tolist()
    assert ids(cv.concat([A], axis=-1)) == g_a.tolist()
    assert ids(cv.transpose(A)) == g_a.T.tolist()
    assert cv.shape(cv.transpose(cv.Matrix(0, 3))) == (0, 0)


@pytest.mark.parametrize("backward", BACKWARDS)
def test_tied_weights_collect_both_uses(backward):
    """An embedding table used as itself and, transposed, as an output layer: the chain built
    with the matrix product alone on a table copied slot by slot has the same bits."""
    arr, x_arr = values_of((4, 3), 1), values_of((2, 4), 2)

    def run(transposed):
        E = cv.from_numpy(arr, requires_grad=True)
        X = cv.from_numpy(x_arr)
        h = X @ E  # 2 x 3
        logits = h @ transposed(E)  # 2 x 4
        loss = cv.sum(cv.multiply(logits, logits)) + cv.mean(cv.take(E, rows=[1, 1]))
        backward(loss)
        return bits(cv.to_numpy(E, grad=True)).tolist(), bits(loss.val)

    def by_hand(E):
        T = cv.Matrix(E.cols, E.rows)
        for i in range(E.rows):
            for j in range(E.cols):
                T[j, i] = E[i, j]
        return T

    assert run(cv.transpose) == run(by_hand)


@pytest.mark.parametrize("backward", BACKWARDS)
def test_a_graph_used_twice(backward):
    """One matrix feeds several helpers and one result is used twice; the same graph built
    with Var operations gives the same bits everywhere."""
    specs = [mat((3, 5), 1), mat((1, 5), 2)]

    def helpers(A, B):
        P = cv.multiply(A, B)
        Q = cv.divide(P, cv.maximum(A, 0.5))
        return cv.sum(cv.multiply(P, Q), axis=1), cv.mean(P), cv.sum(cv.take(A, cols=[0, 0]))

    def chains(A, B):
        P = ELEMENTWISE["multiply"][1](A, B)
        Q = ELEMENTWISE["divide"][1](P, ELEMENTWISE["maximum"][1](A, 0.5))
        T = cv.Matrix(A.rows, 2)
        for i in range(A.rows):
            T[i, 0] = A[i, 0]
            T[i, 1] = A[i, 0]
        return (
            chain_sum(ELEMENTWISE["multiply"][1](P, Q), 1),
            chain_sum(P, None, True),
            chain_sum(T),
        )

    def combined(fn):
        """The three results in one column, for one probe over all of them."""

        def run(A, B):
            rows, m, t = fn(A, B)
            out = cv.Matrix(rows.rows + 2, 1)
            for i in range(rows.rows):
                out[i, 0] = rows[i, 0]
            out[rows.rows, 0] = m
            out[rows.rows + 1, 0] = t
            return out

        return run

    assert_same_bits(combined(helpers), combined(chains), specs, backward)


@pytest.mark.parametrize("x", [np.float64(3.0), np.int64(3), 3, True], ids=type)
def test_any_real_number_is_a_constant(x):
    M = build(mat((2, 3), 1))
    assert (
        bits(cv.to_numpy(cv.divide(x, M))).tolist()
        == bits(cv.to_numpy(cv.divide(float(x), M))).tolist()
    )


@pytest.mark.parametrize(
    "array",
    [
        np.array([[True, False, True], [False, True, True]]),
        np.arange(6, dtype=np.int32).reshape(2, 3),
        np.asfortranarray(values_of((2, 3), 9)),
        values_of((3, 2), 9).T,
        np.array(2.5),
    ],
    ids=["bool", "int32", "fortran", "transposed-view", "0-d"],
)
def test_any_array_reads_as_its_float64_values(array):
    M = build(mat((2, 3), 1))
    want = cv.multiply(M, cv.from_numpy(np.broadcast_to(array, (2, 3)).astype(float)))
    assert bits(cv.to_numpy(cv.multiply(M, array))).tolist() == bits(cv.to_numpy(want)).tolist()


def test_an_array_operand_adds_no_node_per_constant():
    M = build(mat((4, 6), 1))
    loss = cv.sum(cv.multiply(M, np.full((4, 6), 0.5)))
    assert {op for op in cv._graph.operations(loss, 1000)} == {"add", "mul", "leaf"}
    assert len(cv.graph(loss).nodes) == 24 + 24 + 24  # products, the sum's chain, M


@pytest.mark.parametrize(
    ("a", "b", "larger"),
    [
        (1.0, 1.0, "a"),
        (-0.0, 0.0, "a"),
        (float("nan"), 1.0, "a"),
        (1.0, float("nan"), "b"),
        (2.0, 3.0, "b"),
    ],
)
def test_maximum_ties_and_nan(a, b, larger):
    A, B = cv.from_numpy([[a]], requires_grad=True), cv.from_numpy([[b]], requires_grad=True)
    chosen = {"a": A, "b": B}[larger]
    assert ids(cv.maximum(A, B)) == ids(chosen)


def test_inspection_tools_see_the_helpers_graph():
    M = build(mat((2, 3), 1))
    loss = cv.mean(cv.multiply(cv.transpose(M), cv.take(M, rows=0, cols=[0])))
    ops = cv._graph.operations(loss, 1000)
    assert {"add", "mul", "div", "leaf"} <= set(ops)
    assert len(cv.graph(loss).nodes) == len(ops)
    drawn = cv.draw(loss)
    assert len(re.findall(r"^  n\d+ \[label=", drawn, re.M)) == len(ops)
    assert len(re.findall(r"->", drawn)) == len(cv.graph(loss).links)
    assert f"reaches all {len(ops)} node(s)" in cv.explain(loss)


# --- errors --------------------------------------------------------------------------------

BIG = cv.Matrix(300, 300, False)

ERRORS = [
    (
        "mismatch",
        lambda: cv.multiply(cv.Matrix(2, 3), cv.Matrix(3, 2)),
        ValueError,
        r"shapes \(2, 3\) and \(3, 2\) do not combine",
    ),
    (
        "left-not-stretched",
        lambda: cv.divide(cv.Matrix(1, 3), cv.Matrix(2, 3)),
        ValueError,
        r"\(1, 3\) and \(2, 3\).*only the right operand",
    ),
    ("big-mismatch", lambda: cv.maximum(BIG, cv.Matrix(2, 2)), ValueError, r"\(300, 300\)"),
    ("no-matrix", lambda: cv.multiply(cv.Var(1.0), 2.0), TypeError, "at least one operand"),
    ("bad-operand", lambda: cv.multiply(BIG, "x"), TypeError, "got str"),
    ("list-operand", lambda: cv.minimum([[1.0]], BIG), TypeError, "got list"),
    ("sum-not-matrix", lambda: cv.sum([[1.0, 2.0]]), TypeError, "sum expects a Matrix, got list"),
    ("axis-2", lambda: cv.mean(BIG, axis=2), ValueError, "axis 2 is out of range"),
    ("axis-str", lambda: cv.sum(BIG, axis="0"), TypeError, "axis must be"),
    ("axis-bool", lambda: cv.sum(BIG, axis=True), TypeError, "axis must be"),
    (
        "take-range",
        lambda: cv.take(cv.Matrix(3, 5), rows=[0, 3]),
        IndexError,
        "row index 3 is out of range for 3 rows",
    ),
    ("take-neg", lambda: cv.take(cv.Matrix(3, 5), cols=-6), IndexError, "column index -6"),
    (
        "take-mask",
        lambda: cv.take(cv.Matrix(3, 5), rows=np.array([True])),
        ValueError,
        "needs 3 entries",
    ),
    ("take-floats", lambda: cv.take(cv.Matrix(3, 5), rows=[0.5]), TypeError, "sequence of ints"),
    ("concat-empty", lambda: cv.concat([]), ValueError, "at least one Matrix"),
    ("concat-item", lambda: cv.concat([BIG, 3.0]), TypeError, "item 1 is a float"),
    (
        "concat-cols",
        lambda: cv.concat([cv.Matrix(2, 3), BIG]),
        ValueError,
        r"item 1 is \(300, 300\); every column count must agree",
    ),
    ("concat-axis", lambda: cv.concat([BIG], axis=None), TypeError, "axis must be 0 or 1"),
    (
        "where-shape",
        lambda: cv.where(np.ones((2, 2), bool), BIG, 0.0),
        ValueError,
        r"shape \(2, 2\) does not broadcast to the result's shape \(300, 300\)",
    ),
    ("where-1d", lambda: cv.where([True], 1.0, 0.0), ValueError, "must be 2-D"),
    ("array-3d", lambda: cv.multiply(BIG, np.ones((2, 2, 2))), ValueError, "3-D array.*2-D"),
    ("two-arrays", lambda: cv.divide(np.ones((2, 2)), np.ones((2, 2))), TypeError, "a Matrix"),
    (
        "array-mismatch",
        lambda: cv.multiply(cv.Matrix(2, 3), np.ones((3, 2))),
        ValueError,
        r"shapes \(2, 3\) and \(3, 2\) do not combine",
    ),
    ("where-two-arrays", lambda: cv.where(True, np.ones((2, 2)), 0.0), TypeError, "a Matrix"),
    ("transpose-var", lambda: cv.transpose(cv.Var(1.0)), TypeError, "got Var"),
]


@pytest.mark.parametrize(
    ("call", "error", "match"), [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS]
)
def test_errors_name_the_shapes_in_a_few_lines(call, error, match):
    with pytest.raises(error, match=match) as info:
        call()
    assert len(str(info.value)) < 300


def test_a_failed_helper_records_no_links():
    A = build(mat((2, 3), 1))
    with pytest.raises(ValueError):
        cv.multiply(A, cv.Matrix(3, 3))
    assert [n.pending for n in cv.graph(A[0, 0]).nodes] == [0]
