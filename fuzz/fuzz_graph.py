"""Fuzz target: the companion module corvalith._graph with roots in any kind of container.

Each input builds a small graph from the bytes (leaves that track gradients or not, scalar
operations, matrix products) and keeps some of its values in a matrix G. Then it calls the
module's entry points, inspect, restore, backward, counted_pass and node_id, handing the roots
over in a container the input picks: a list, a tuple, a sequence that builds a fresh row of G
for every index (nothing else holds it, and it may collect garbage while the walk is being set
up), one that raises part-way, one that hands out something that is not a root, or an object
that is not a sequence of roots at all (str, bytes, range, dict, set, generator).

Checks: a listing through any container equals the listing through a list of the same items;
restore writes exactly the listed nodes it is given states for and no other node; backward
gives what a reference reverse pass over the listed graph gives (the output seeded, inner nodes
holding this pass's gradient, leaves accumulating); errors are the predicted ones. A crash, an
unexpected exception or a differing result is a finding.

    .venv/bin/python fuzz/fuzz_graph.py -max_total_time=60 build/fuzz/graph fuzz/corpus/graph
"""

import gc
import math
import sys

import atheris

with atheris.instrument_imports():
    import _corvalith as cv
    from corvalith import _graph

REFUSED = "restore: "  # a state or id no node can hold, named in words
MAX_NODES = [0, 1, 2, 3, 5, 8, 100, 2**63, 2**64 - 1, 2**64, -1, 10**30]


class Boom(Exception):
    pass


class FreshRows:
    """G's rows by index, each a new Matrix that only the caller holds."""

    def __init__(self, G, rows, collect, fail_at=None, odd_at=None):
        self.G, self.rows, self.collect = G, rows, collect
        self.fail_at, self.odd_at = fail_at, odd_at

    def __len__(self):
        return len(self.rows) + 3  # iteration stops at IndexError, whatever this says

    def __getitem__(self, i):
        if i >= len(self.rows):
            raise IndexError(i)
        if self.collect:
            gc.collect()
        if i == self.fail_at:
            raise Boom(i)
        if i == self.odd_at:
            return 1.5
        return self.G[self.rows[i]]


class Decoder:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def small(self):
        return self.fdp.ConsumeFloatInRange(-2.0, 2.0)

    def pick(self, items):
        return items[self.fdp.ConsumeIntInRange(0, len(items) - 1)]


def build(d):
    """Live Vars of a random graph, G (some of them, shared), and leaves G never reaches."""
    nodes = [cv.Var(d.small(), d.fdp.ConsumeBool()) for _ in range(d.fdp.ConsumeIntInRange(1, 4))]
    for _ in range(d.fdp.ConsumeIntInRange(0, 12)):
        op = d.fdp.ConsumeIntInRange(0, 7)
        a, b = d.pick(nodes), d.pick(nodes)
        if op == 0:
            nodes.append(a + b)
        elif op == 1:
            nodes.append(a * b)
        elif op == 2:
            nodes.append(0.5 - a)
        elif op == 3:
            nodes.append(a.tanh())
        elif op == 4:
            nodes.append(a.sin() * d.small())
        elif op == 5:
            b.noGrad() if d.fdp.ConsumeIntInRange(0, 7) == 0 else nodes.append(-a)
        else:
            k = d.fdp.ConsumeIntInRange(0, 3)
            A, B = cv.Matrix(2, k), cv.Matrix(k, 1)
            for j in range(k):
                A[0, j], A[1, j], B[j, 0] = d.pick(nodes), d.pick(nodes), d.pick(nodes)
            C = A @ B
            nodes.extend([C[0, 0], C[1, 0]] if k else [])
    rows, cols = d.fdp.ConsumeIntInRange(0, 3), d.fdp.ConsumeIntInRange(1, 3)
    G = cv.Matrix(rows, cols)
    for i in range(rows):
        for j in range(cols):
            G[i, j] = d.pick(nodes)
    outside = [cv.Var(7.0), cv.Var(-7.0, False)]
    return nodes, G, outside


def expect_error(kind, message, action):
    try:
        action()
    except Exception as e:  # noqa: BLE001 - compared with the prediction below
        if not isinstance(e, kind) or (message is not None and not str(e).startswith(message)):
            raise AssertionError(f"raised {e!r}, expected {kind} {message!r}") from e
    else:
        raise AssertionError(f"no error, expected {kind} {message!r}")


def listing(items):
    return _graph.inspect(list(items), 2**63)


@atheris.instrument_func
def container(d, G):
    """(roots to pass, the items they stand for or None, the predicted error or None)."""
    count = d.fdp.ConsumeIntInRange(0, 4) if G.rows else 0
    rows = [d.fdp.ConsumeIntInRange(0, G.rows - 1) for _ in range(count)]
    kind = d.fdp.ConsumeIntInRange(0, 9)
    items = [G[i] for i in rows]
    if kind == 0:
        return items, items, None
    if kind == 1:
        return tuple(items), items, None
    if kind == 2:
        return FreshRows(G, rows, d.fdp.ConsumeBool()), items, None
    if kind == 3 and rows:
        at = d.fdp.ConsumeIntInRange(0, len(rows) - 1)
        return FreshRows(G, rows, False, fail_at=at), None, (Boom, None)
    if kind == 4 and rows:
        at = d.fdp.ConsumeIntInRange(0, len(rows) - 1)
        error = (TypeError, "expected Var or Matrix objects, got float")
        return FreshRows(G, rows, False, odd_at=at), None, error
    if kind == 5:
        text = d.pick(["", "ab"])
        return text, [], None if not text else (TypeError, "expected Var or Matrix objects")
    if kind == 6:
        n = d.fdp.ConsumeIntInRange(0, 2)
        return range(n), [], None if not n else (TypeError, "expected Var or Matrix objects")
    if kind == 7:
        return b"\x01", None, (TypeError, "expected Var or Matrix objects, got int")
    if kind == 8 and G.rows and G.cols:  # elements: Vars that refer into G
        picked = [G[d.fdp.ConsumeIntInRange(0, G.rows - 1), 0] for _ in range(2)]
        return tuple(picked), picked, None
    odd = d.pick([{}, set(), (x for x in items), None, 3])
    return odd, None, (TypeError, "inspect(): incompatible function arguments")


@atheris.instrument_func
def check_inspect(d, G):
    roots, items, error = container(d, G)
    max_nodes = d.pick(MAX_NODES)
    if not (isinstance(max_nodes, int) and 0 <= max_nodes < 2**64):
        message = "inspect(): incompatible"
        return expect_error(TypeError, message, lambda: _graph.inspect(roots, max_nodes))
    if error is not None:
        return expect_error(*error, lambda: _graph.inspect(roots, max_nodes))
    reference = listing(items)
    if len(reference[0]) > max_nodes:
        message = f"the graph has more than {max_nodes} nodes"
        return expect_error(ValueError, message, lambda: _graph.inspect(roots, max_nodes))
    assert _graph.inspect(roots, max_nodes) == reference


def state_value(d):
    pick = d.fdp.ConsumeIntInRange(0, 9)
    if pick <= 6:
        return (d.small(), d.small(), d.fdp.ConsumeIntInRange(-3, 3)), True
    return d.pick([(1.0, 2.0), (1.0, "x", 3), None, (1.0, 2.0, 2**40)]), False


@atheris.instrument_func
def check_restore(d, G, outside):
    roots, items, error = container(d, G)
    nodes, _ = listing(items) if items is not None else ([], [])
    ids = [n[0] for n in nodes]
    candidates = ids + [_graph.node_id(v) for v in outside] + [0, 1, -1, 2**64]
    states, good = {}, {}
    for _ in range(d.fdp.ConsumeIntInRange(0, 5)):
        key = d.pick(candidates)
        states[key], good[key] = state_value(d)
    valid = all(ok and 0 <= key < 2**64 and states[key][2] >= 0 for key, ok in good.items())
    before_outside = [(v.val, v.grad) for v in outside]
    # The arguments' types are checked first, then the states read, then the roots.
    if error is not None and error[1] and error[1].startswith("inspect()"):
        message = "restore(): incompatible"
        return expect_error(TypeError, message, lambda: _graph.restore(roots, states))
    if not valid:
        return expect_error((TypeError, ValueError), REFUSED, lambda: _graph.restore(roots, states))
    if error is not None:
        return expect_error(*error, lambda: _graph.restore(roots, states))
    written = _graph.restore(roots, states)
    assert written == sum(1 for i in ids if i in states), (written, states)
    after, _ = listing(items)
    for ident, val, grad, _tracks, pending in after:
        if ident in states:
            assert (val, grad, pending) == tuple(states[ident]), ident
    assert [(v.val, v.grad) for v in outside] == before_outside


def reference_backward(nodes, links, seed):
    """Gradients a reverse pass from nodes[0] gives, with a tolerance for each."""
    children = [0] * len(nodes)
    parents = [[] for _ in nodes]
    for child, parent, local in links:
        parents[child].append((parent, local))
        if nodes[parent][3]:
            children[parent] += 1
    acc = [0.0] * len(nodes)
    size = [0.0] * len(nodes)
    grad = {0: seed}
    work = [0]
    while work:
        k = work.pop()
        g = grad[k]
        for p, local in parents[k]:
            if not nodes[p][3]:
                continue
            acc[p] += local * g
            size[p] += abs(local * g) + abs(local) * size[k]
            children[p] -= 1
            if children[p] == 0:
                grad[p] = acc[p] if parents[p] else nodes[p][2] + acc[p]
                work.append(p)
    expected = []
    for k, n in enumerate(nodes):
        if k == 0:
            expected.append((seed, 0.0))
        elif not n[3]:
            expected.append((n[2], 0.0))
        else:
            expected.append((grad[k], size[k] + abs(n[2])))
    return expected


@atheris.instrument_func
def check_backward(d, G):
    if not (G.rows and G.cols):
        return
    out = G[d.fdp.ConsumeIntInRange(0, G.rows - 1), d.fdp.ConsumeIntInRange(0, G.cols - 1)]
    assert _graph.node_id(out) == listing([out])[0][0][0]
    seed = d.pick([1.0, -0.5, 0.0, 3.0])
    for _ in range(d.fdp.ConsumeIntInRange(1, 3)):
        nodes, links = listing([out])
        finite = all(math.isfinite(x) for n in nodes for x in n[1:3])
        finite = finite and all(math.isfinite(link[2]) for link in links)
        expected = reference_backward(nodes, links, seed)
        _graph.backward(out, seed)
        if not finite:
            continue
        got, _ = listing([out])
        for (want, slack), n in zip(expected, got):
            assert abs(n[2] - want) <= 1e-9 * (slack + 1.0), (n, want, slack)
    reach = _graph.counted_pass(out, 2**63)
    assert len(reach) == len(listing([out])[0]) and set(reach) <= {0, 1, 2}


def TestOneInput(data):
    d = Decoder(data)
    nodes, G, outside = build(d)
    for _ in range(6):
        if d.fdp.remaining_bytes() == 0:
            break
        step = d.fdp.ConsumeIntInRange(0, 2)
        if step == 0:
            check_inspect(d, G)
        elif step == 1:
            check_restore(d, G, outside)
        else:
            check_backward(d, G)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
