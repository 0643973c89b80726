"""corvalith.backward against Var.backward(), and the graph tools graph, draw and explain."""

import random
import textwrap
import warnings

import corvalith as cv
import numpy as np
import pytest
from corvalith import _graph
from helpers import bits, run_python


def state(output):
    """(value, gradient, pending children) bits of every node the output reaches, in order."""
    return [(bits(n.value), bits(n.grad), n.pending) for n in cv.graph(output).nodes]


# --- the traps of Var.backward() and the pass that avoids them ---------------------------


def side_branch():
    x = cv.Var(2.0)
    h = x * 2.0
    out = h * 3.0
    side = h * 5.0  # kept, never used by out
    return x, out, side


def test_unused_side_branch_holds_back_only_the_designed_pass():
    x, out, side = side_branch()
    cv.backward(out)
    assert x.grad == 6.0

    x2, out2, side2 = side_branch()
    out2.grad = 1.0
    out2.backward()
    assert x2.grad == 0.0


def test_pending_counts_drop_as_the_designed_pass_would_drop_them():
    # cv.backward goes through out's links only: h keeps one pending child (the side branch),
    # so a later Var.backward() from the side branch completes h and passes it on.
    x, out, side = side_branch()
    cv.backward(out)
    assert [(n.pending, n.uses) for n in cv.graph(side).nodes] == [(0, 0), (1, 1), (0, 1)]
    side.grad = 1.0
    side.backward()
    assert [n.pending for n in cv.graph(side).nodes] == [0, 0, -1]
    assert x.grad == 6.0 + (3.0 + 5.0) * 2.0  # h passes on all it has accumulated


@pytest.mark.parametrize("grad", [1.0, -0.5, 3])
def test_the_output_is_seeded_with_grad(grad):
    x = cv.Var(1.5)
    out = x * x
    cv.backward(out, grad)
    assert out.grad == grad
    assert x.grad == 2 * 1.5 * grad


def test_values_and_untracked_nodes_are_left_alone():
    # The pass borrows nothing it does not give back: every value keeps its bits, and a node
    # that stopped tracking gradients after the build gets nothing.
    x = cv.Var(0.1)
    a = x.sin()
    b = a * x
    c = b.exp() + a
    before = [n.value for n in cv.graph(c).nodes]
    a.noGrad()
    cv.backward(c)
    assert [bits(n.value) for n in cv.graph(c).nodes] == [bits(v) for v in before]
    assert a.grad == 0.0


@pytest.mark.parametrize(
    "bad, error",
    [
        pytest.param(cv.Matrix(1, 1), "reduce the Matrix", id="matrix"),
        pytest.param(1.0, "got float", id="number"),
    ],
)
def test_backward_needs_a_var(bad, error):
    with pytest.raises(TypeError, match=error):
        cv.backward(bad)


def test_backward_needs_a_number_as_grad():
    with pytest.raises(TypeError, match="grad must be a number"):
        cv.backward(cv.Var(1.0), "1")


# --- a graph used more than once ---------------------------------------------------------


def square_times_three():
    x = cv.Var(2.0)
    return [x], (x * x) * 3.0


def with_direct_leaf():
    x, y = cv.Var(2.0), cv.Var(5.0)
    return [x, y], x * y + x


def product_element():
    # [1, 2] @ [3, 5]^T, stored as one element over a product record
    A = cv.Matrix(1, 2)
    B = cv.Matrix(2, 1)
    A[0, 0], A[0, 1], B[0, 0], B[1, 0] = 1.0, 2.0, 3.0, 5.0
    return [A[0, 0], A[0, 1], B[0, 0], B[1, 0]], (A @ B)[0, 0]


def product_chain():
    # the same sum written with Var operations, as the product defines it
    a0, a1, b0, b1 = cv.Var(1.0), cv.Var(2.0), cv.Var(3.0), cv.Var(5.0)
    return [a0, a1, b0, b1], (cv.Var(0.0, False) + a0 * b0) + a1 * b1


def product_in_a_loss():
    A = cv.Matrix(1, 2)
    B = cv.Matrix(2, 1)
    A[0, 0], A[0, 1], B[0, 0], B[1, 0] = 1.0, 2.0, 3.0, 5.0
    return [A[0, 0], A[0, 1], B[0, 0], B[1, 0]], ((A @ B)[0, 0] * 2.0).tanh() * 4.0


def chain_in_a_loss():
    a0, a1, b0, b1 = cv.Var(1.0), cv.Var(2.0), cv.Var(3.0), cv.Var(5.0)
    element = (cv.Var(0.0, False) + a0 * b0) + a1 * b1
    return [a0, a1, b0, b1], (element * 2.0).tanh() * 4.0


# (build, the leaves' gradient from one pass)
USED_TWICE = {
    "square-times-three": (square_times_three, [12.0]),
    "direct-leaf": (with_direct_leaf, [6.0, 2.0]),
    "product-element": (product_element, [3.0, 5.0, 1.0, 2.0]),
    "product-chain": (product_chain, [3.0, 5.0, 1.0, 2.0]),
}


@pytest.mark.parametrize("reset", [False, True], ids=["accumulating", "leaves-reset"])
@pytest.mark.parametrize("case", list(USED_TWICE))
def test_every_reachable_pass_gives_the_gradient(case, reset):
    # Leaves accumulate as PyTorch's do; the inner nodes pass on this pass's gradient only.
    build, once = USED_TWICE[case]
    leaves, out = build()
    for n in range(1, 4):
        if reset:
            for leaf in leaves:
                leaf.grad = 0.0
        cv.backward(out)
        assert [leaf.grad for leaf in leaves] == [g * (1 if reset else n) for g in once]


@pytest.mark.parametrize(
    "compact, chain",
    [
        pytest.param(product_element, product_chain, id="element"),
        pytest.param(product_in_a_loss, chain_in_a_loss, id="element-in-a-loss"),
    ],
)
def test_a_product_and_its_chain_agree_on_every_pass(compact, chain):
    leaves_a, out_a = compact()
    leaves_b, out_b = chain()
    for grad in [1.0, 1.0, -0.5, 3.0]:
        cv.backward(out_a, grad)
        cv.backward(out_b, grad)
        assert [bits(v.grad) for v in leaves_a] == [bits(v.grad) for v in leaves_b]
        assert state(out_a)[0] == state(out_b)[0]


def test_inner_nodes_hold_the_last_pass_only():
    x = cv.Var(0.7)
    h = x.sin()
    out = (h * h).exp() + h
    cv.backward(out)
    first = [bits(n.grad) for n in cv.graph(out).nodes if n.parents]
    for grad in [1.0, 2.0]:
        x.grad = 0.0
        cv.backward(out, grad)
        inner = [n.grad for n in cv.graph(out).nodes if n.parents]
        assert bits([g / grad for g in inner]) == first


# Var.backward() keeps its own rule: a second pass over the same output adds one more
# contribution to each direct parent of the output, and nothing further down.
# (build, the leaves' gradient after the first pass, after the second)
DESIGNED_SECOND_PASS = {
    "square": (lambda: (lambda x: ([x], x * x))(cv.Var(3.0)), [6.0], [12.0]),
    "square-times-three": (square_times_three, [12.0], [12.0]),
    "direct-leaf": (with_direct_leaf, [6.0, 2.0], [7.0, 2.0]),
    "product-element": (product_element, [3.0, 5.0, 1.0, 2.0], [3.0, 5.0, 1.0, 2.0]),
    "product-chain": (product_chain, [3.0, 5.0, 1.0, 2.0], [3.0, 5.0, 1.0, 2.0]),
}


@pytest.mark.parametrize("case", list(DESIGNED_SECOND_PASS))
def test_a_second_designed_pass_reaches_only_the_outputs_parents(case):
    build, first, second = DESIGNED_SECOND_PASS[case]
    leaves, out = build()
    out.grad = 1.0
    out.backward()
    assert [leaf.grad for leaf in leaves] == first
    out.backward()
    assert [leaf.grad for leaf in leaves] == second


# --- bit for bit the designed pass wherever that one reaches every node ------------------


def random_expression(seed):
    """A random expression over a few leaves in which the output uses every node built, so
    that Var.backward() reaches all of them. Returns (leaves, nodes, output)."""
    rng = random.Random(seed)
    leaves = [cv.Var(rng.uniform(-1.5, 1.5)) for _ in range(4)]
    leaves.append(cv.Var(rng.uniform(-1, 1), False))
    nodes = list(leaves)
    children = [0] * len(nodes)
    ops2 = [
        lambda a, b: a + b,
        lambda a, b: a - b,
        lambda a, b: a * b,
        lambda a, b: a / (b * b + 1.0),
    ]
    ops1 = [
        lambda a: a.sin(),
        lambda a: a.tanh(),
        lambda a: a * 0.7,
        lambda a: 1.3 - a,
        lambda a: a.pow(2),
        lambda a: a.sigmoid(),
    ]
    for _ in range(rng.randint(5, 40)):
        if rng.random() < 0.5:
            i, j = rng.randrange(len(nodes)), rng.randrange(len(nodes))
            node = rng.choice(ops2)(nodes[i], nodes[j])
            children[i] += 1
            children[j] += 1
        else:
            i = rng.randrange(len(nodes))
            node = rng.choice(ops1)(nodes[i])
            children[i] += 1
        nodes.append(node)
        children.append(0)
    out = cv.Var(0.0, False)
    for node, used in zip(nodes, children):
        if not used:
            out = out + node
    return leaves, nodes, out


@pytest.mark.parametrize("seed", range(40))
def test_random_expressions_match_the_designed_pass_bit_for_bit(seed):
    _, nodes_a, out_a = random_expression(seed)
    _, nodes_b, out_b = random_expression(seed)
    out_a.grad = 1.0
    out_a.backward()
    cv.backward(out_b)
    assert [bits(n.grad) for n in nodes_b] == [bits(n.grad) for n in nodes_a]
    assert state(out_b) == state(out_a)


def test_an_inner_node_with_more_children_than_a_small_count_holds():
    def build():
        x = cv.Var(1.5)
        h = x * 1.0
        out = cv.Var(0.0, False)
        for _ in range(70_000):  # more reachable children than fit the node's own counter
            out = out + h * 0.5
        return x, out

    x_a, out_a = build()
    out_a.grad = 1.0
    out_a.backward()
    x_b, out_b = build()
    cv.backward(out_b)
    assert x_b.grad == x_a.grad == 35_000.0


def twin_networks(seed, layers):
    nets = []
    for _ in range(2):
        net = cv.NeuralNetwork(layers())
        cv.init_weights(net, seed)
        nets.append(net)
    return nets


def parameter_bits(net):
    return [bits(v) for name, a in cv.state_dict(net).items() for v in a.ravel()] + [
        bits(g)
        for layer in net.layers
        if isinstance(layer, cv.Linear)
        for m in (layer.W, layer.b)
        for g in cv.to_numpy(m, grad=True).ravel()
    ]


NETWORKS = {
    "tanh-mse": (lambda: [cv.Linear(3, 6), cv.Tanh(), cv.Linear(6, 2)], cv.MSELoss, 2),
    "relu-logits": (
        lambda: [cv.Linear(3, 5), cv.ReLU(), cv.Linear(5, 4)],
        cv.CrossEntropyLossWithLogits,
        None,
    ),
    "softmax-ce": (
        lambda: [cv.Linear(3, 5), cv.SiLU(), cv.Linear(5, 4), cv.Softmax()],
        cv.CrossEntropyLoss,
        None,
    ),
    "sigmoid-bce": (
        lambda: [cv.Linear(3, 4), cv.ELU(1.0), cv.Linear(4, 1), cv.Sigmoid()],
        cv.BCELoss,
        1,
    ),
}


def network_case(name, seed):
    layers, loss, width = NETWORKS[name]
    rng = np.random.default_rng(seed)
    X = cv.from_numpy(rng.normal(size=(6, 3)))
    if width is None:
        Y = cv.from_numpy(rng.integers(0, 4, size=(6, 1)))
    else:
        Y = cv.from_numpy(rng.uniform(0, 1, size=(6, width)))
    return twin_networks(seed, layers), loss, X, Y


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("name", list(NETWORKS))
def test_random_networks_match_the_designed_pass_bit_for_bit(name, seed):
    (net_a, net_b), loss, X, Y = network_case(name, seed)
    loss_a = loss(Y, net_a.forward(X))
    loss_b = loss(Y, net_b.forward(X))
    loss_a.grad = 1.0
    loss_a.backward()
    cv.backward(loss_b)
    assert parameter_bits(net_b) == parameter_bits(net_a)
    assert any(g != 0.0 for g in cv.to_numpy(net_b.layers[0].W, grad=True).ravel())
    assert state(loss_b) == state(loss_a)


def test_a_softmax_kept_for_logging_changes_no_gradient_bit():
    (net_a, net_b), loss, X, Y = network_case("relu-logits", 7)
    logits_a = net_a.forward(X)
    loss_a = loss(Y, logits_a)
    loss_a.grad = 1.0
    loss_a.backward()

    logits_b = net_b.forward(X)
    probs = logits_b.softmax()  # computed for logging, before the backward pass
    loss_b = loss(Y, logits_b)
    cv.backward(loss_b)
    assert parameter_bits(net_b) == parameter_bits(net_a)
    assert probs.rows == 6


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("name", list(NETWORKS))
def test_a_training_step_repeated_on_one_graph_gives_the_same_gradients(name, seed):
    (net_a, net_b), loss, X, Y = network_case(name, seed)
    cv.backward(loss(Y, net_a.forward(X)))
    loss_b = loss(Y, net_b.forward(X))
    for _ in range(3):
        cv.GradientDescentOptimizer(0.1, net_b).resetGrad()
        cv.backward(loss_b)
        assert parameter_bits(net_b) == parameter_bits(net_a)


@pytest.mark.slow
def test_the_companion_module_takes_native_objects_in_either_import_order():
    for first, second in [("corvalith._graph", "_corvalith"), ("_corvalith", "corvalith._graph")]:
        code = f"""
            import importlib
            importlib.import_module({first!r}); importlib.import_module({second!r})
            import _corvalith as c
            from corvalith import _graph
            x = c.Var(3.0)
            y = x * x
            _graph.backward(y, 1.0)
            m = c.Matrix(1, 2, True)
            nodes, links = _graph.inspect([y, m], 10)
            print(x.grad, len(nodes), len(links), _graph.node_id(x) == nodes[3][0])
        """
        result = run_python(textwrap.dedent(code))
        assert (result.returncode, result.stderr, result.stdout.split()) == (
            0,
            "",
            ["6.0", "4", "2", "True"],
        ), first


# The companion module's walks hold every root for the whole walk, whatever sequence hands
# them over: one whose items are fresh objects (gone as soon as they are read, unless held), a
# tuple, or a list.
FRESH_ROOTS_CODE = """
import _corvalith as c
from corvalith import _graph

class Fresh:
    def __init__(self, make):
        self.make = make
    def __len__(self):
        return len(self.make)
    def __getitem__(self, i):
        return self.make[i]()

def column(v):
    m = c.Matrix(2, 1)
    m[0, 0] = v * 5.0
    m[1, 0] = 6.0
    return m

keep = [c.Var(1.0), c.Var(10.0), c.Var(100.0)]
make = [lambda: keep[0] * 2.0, lambda: keep[1] * 3.0, lambda: column(keep[2])]
nodes, links = _graph.inspect(({kind})(make), 100)
print((sorted(n[1] for n in nodes), len(links)))
states = {{_graph.node_id(v): (v.val + 0.5, 0.25, 0) for v in keep}}
print((_graph.restore(({kind})(make), states), [(v.val, v.grad) for v in keep]))
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "kind",
    [
        pytest.param("Fresh", id="fresh-items"),
        pytest.param("lambda make: tuple(f() for f in make)", id="tuple"),
        pytest.param("lambda make: [f() for f in make]", id="list"),
    ],
)
def test_graph_walks_hold_their_roots(kind):
    result = run_python(FRESH_ROOTS_CODE.format(kind=kind))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        str(([1.0, 2.0, 6.0, 10.0, 30.0, 100.0, 500.0], 3)),
        str((3, [(1.5, 0.25), (10.5, 0.25), (100.5, 0.25)])),
    ]


# --- graph, explain, draw -----------------------------------------------------------------


def test_graph_lists_nodes_and_links_as_plain_data():
    x = cv.Var(3.0)
    c = cv.Var(0.5, False)
    y = x * x + c
    g = cv.graph(y)
    assert [(n.value, n.grad, n.requires_grad, n.pending, n.uses, n.parents) for n in g.nodes] == [
        (9.5, 0.0, True, 0, 0, (1,)),
        (9.0, 0.0, True, 1, 1, (2, 2)),
        (3.0, 0.0, True, 2, 2, ()),
    ]
    assert [tuple(link) for link in g.links] == [(0, 1, 1.0), (1, 2, 3.0), (1, 2, 3.0)]
    assert g.nodes[2].id == cv.graph(x).nodes[0].id


@pytest.mark.parametrize("tool", [cv.graph, cv.explain, cv.draw])
def test_large_graphs_are_refused_until_the_limit_is_raised(tool):
    x = cv.Var(1.0)
    y = x
    for _ in range(50):
        y = y * 1.0
    with pytest.raises(ValueError, match="more than 20 nodes.*max_nodes"):
        tool(y, max_nodes=20)
    assert tool(y, max_nodes=51)


@pytest.mark.parametrize("limit", [2**63, 2**64, 10**30], ids=["int64-max", "uint64-end", "huge"])
@pytest.mark.parametrize("tool", [cv.graph, cv.explain, cv.draw])
def test_any_large_limit_means_no_limit(tool, limit):
    out = cv.Var(1.0) * 2.0
    assert tool(out, max_nodes=limit) == tool(out, max_nodes=10)


def make_product_element():
    A, B = cv.Matrix(1, 2), cv.Matrix(2, 1)
    return (A @ B)[0, 0]


def reset_node(v):
    out = v * 2.0
    out.resetGradAndParents()
    return out


# (expression, the operation graph() names for its result)
OPERATIONS = [
    pytest.param(lambda x, y: x + y, "add", id="add"),
    pytest.param(lambda x, y: x + 1.0, "add", id="add-number"),
    pytest.param(lambda x, y: 1.0 + x, "add", id="radd"),
    pytest.param(lambda x, y: x - y, "sub", id="sub"),
    pytest.param(lambda x, y: 1.0 - x, "sub", id="rsub"),
    pytest.param(lambda x, y: x * y, "mul", id="mul"),
    pytest.param(lambda x, y: 2.0 * x, "mul", id="rmul"),
    pytest.param(lambda x, y: x / y, "div", id="div"),
    pytest.param(lambda x, y: 2.0 / x, "div", id="rdiv"),
    pytest.param(lambda x, y: -x, "neg", id="neg"),
    pytest.param(lambda x, y: x**3, "pow", id="pow"),
    pytest.param(lambda x, y: x.leakyRelu(0.1), "leakyRelu", id="leakyRelu"),
    pytest.param(lambda x, y: x.elu(0.5), "elu", id="elu"),
    pytest.param(lambda x, y: cv.operations.sin(x), "sin", id="operations-sin"),
    pytest.param(lambda x, y: make_product_element(), "product element", id="product-element"),
    pytest.param(lambda x, y: x, "leaf", id="leaf"),
    pytest.param(lambda x, y: x.detach(), "leaf", id="detached"),
    pytest.param(lambda x, y: cv.Var(1.0, False) * 2.0, "leaf", id="untracked-result"),
    pytest.param(lambda x, y: reset_node(x), "leaf", id="reset-result"),
] + [
    pytest.param(lambda x, y, name=name: getattr(x, name)(), name, id=name)
    for name in [
        "sin", "cos", "tan", "sec", "csc", "cot", "log", "exp",
        "abs", "relu", "tanh", "sigmoid", "silu",
    ]
]  # fmt: skip


@pytest.mark.parametrize("build, op", OPERATIONS)
def test_graph_names_the_operation_that_made_each_node(build, op):
    out = build(cv.Var(0.7), cv.Var(1.3))
    g = cv.graph(out)
    assert g.nodes[0].op == op
    assert all(n.op == "leaf" for n in g.nodes if not n.parents)


def test_losses_and_layers_name_their_operations():
    net = cv.NeuralNetwork([cv.Linear(2, 2), cv.Tanh()])
    loss = cv.MSELoss(cv.from_numpy([[0.0, 1.0]]), net.forward(cv.from_numpy([[0.5, -0.5]])))
    ops = {n.op for n in cv.graph(loss).nodes}
    assert {"div", "add", "pow", "sub", "tanh", "product element", "leaf"} <= ops


def test_explain_names_unnamed_nodes_by_their_operation():
    x, out, side = side_branch()
    text = cv.explain(out)
    assert "  - mul node (value 4): 1 child that this output does not use" in text
    assert "Leaves that would keep a zero gradient: leaf (value 2)" in text


def partly_held_back():
    # h waits for `side`, which this output never uses; x reaches the output around h too.
    x, y = cv.Var(2.0), cv.Var(3.0)
    h = x * y
    side = h * 5.0
    out = h * 3.0 + x * 4.0
    return x, y, h, side, out


def test_explain_tells_partial_gradients_from_missing_ones():
    x, y, h, side, out = partly_held_back()
    text = cv.explain(out, names={"x": x, "y": y, "h": h})
    assert text.splitlines()[0] == (
        "output.backward() would stop at 1 node, so 1 node behind it (1 leaf) would keep a "
        "zero gradient and 1 leaf would get only part of its gradient:"
    )
    assert "Leaves that would keep a zero gradient: y (value 3)" in text
    assert "Leaves that would get only part of their gradient" in text
    assert text.rstrip().count("x (value 2)") == 1
    # what the text says is what the pass does: y gets nothing, x only its direct part
    out.grad = 1.0
    out.backward()
    assert (x.grad, y.grad) == (4.0, 0.0)


def test_draw_names_operations_and_marks_partial_gradients():
    x, y, h, side, out = partly_held_back()
    dot = cv.draw(out, names={"x": x})
    lines = dot.splitlines()
    assert any('label="output\\nadd\\n' in line for line in lines)
    assert any('"mul\\nval 6' in line and "backward() stops here" in line for line in lines)
    partial = [line for line in lines if "gets only part" in line]
    assert len(partial) == 1 and 'label="x\\n' in partial[0]


def test_explain_names_the_node_that_holds_backward_back():
    x, out, side = side_branch()
    W = cv.Matrix(1, 1)
    text = cv.explain(out, names={"x": x, "W": W})
    assert "would stop at 1 node" in text
    assert "1 child that this output does not use" in text
    assert "would keep a zero gradient" in text and "x" in text
    assert "corvalith.backward(output)" in text and "detach()" in text


def test_explain_says_when_nothing_stalls():
    x = cv.Var(2.0)
    assert "reaches all 2 node(s)" in cv.explain(x * 3.0)


def test_explain_tells_a_spent_graph_from_an_unused_child():
    x = cv.Var(2.0)
    h = x * 2.0
    out = h * 3.0
    out.grad = 1.0
    out.backward()
    text = cv.explain(out)
    assert "an earlier backward() already went through 1 link" in text
    assert "run the forward pass again" in text


def test_draw_marks_where_backward_stops():
    x, out, side = side_branch()
    dot = cv.draw(out, names={"x": x})
    assert dot.startswith("digraph corvalith {") and dot.rstrip().endswith("}")
    stopped = [line for line in dot.splitlines() if "backward() stops" in line]
    assert len(stopped) == 1 and "#c0392b" in stopped[0]
    assert 'label="1 child\\noutside this output"' in dot and "n1 -> u1" in dot
    assert any('label="x' in line and "dashed" in line for line in dot.splitlines())
    assert 'n1 -> n0 [label="3"]' in dot


def test_draw_escapes_names():
    x = cv.Var(1.0)
    dot = cv.draw(x * 2.0, names={'say "hi" \\': x})
    assert 'say \\"hi\\" \\\\' in dot


def test_draw_writes_dot_text_and_hints_when_it_cannot_render(tmp_path, monkeypatch):
    x = cv.Var(1.0)
    out = x.exp()
    dot = cv.draw(out, tmp_path / "g.dot")
    assert (tmp_path / "g.dot").read_text() == dot
    monkeypatch.setitem(__import__("sys").modules, "graphviz", None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert cv.draw(out, tmp_path / "g.svg") == dot
    assert len(caught) == 1 and "pip install graphviz" in str(caught[0].message)
    assert not (tmp_path / "g.svg").exists()
    with pytest.raises(ValueError, match="picture format"):
        cv.draw(out, tmp_path / "g.jpeg2000")


@pytest.mark.parametrize(
    "state, error, match",
    [
        pytest.param((4.0, 0.0, -1), ValueError, "pending count.*-1", id="negative-count"),
        pytest.param((4.0, 0.0, 2**31), ValueError, "pending count", id="count-beyond-32-bits"),
        pytest.param(("4", 0.0, 1), TypeError, "val, grad, pending", id="text-value"),
        pytest.param((4.0, 0.0), TypeError, "val, grad, pending", id="pair"),
        pytest.param(None, TypeError, "val, grad, pending", id="none"),
    ],
)
def test_restore_refuses_a_state_no_node_can_hold_and_writes_nothing(state, error, match):
    x = cv.Var(2.0)
    square = x * x
    y = square * 3.0
    keep = {_graph.node_id(x): (2.0, 0.0, 1)}
    with pytest.raises(error, match=match):
        _graph.restore([y], {**keep, _graph.node_id(square): state})
    with pytest.raises(TypeError, match="node ids"):
        _graph.restore([y], {"square": (4.0, 0.0, 1)})
    y.grad = 1.0
    y.backward()
    assert x.grad == 12.0


def test_matrix_from_buffer_refuses_dimensions_beyond_32_bits():
    tall = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**32 + 1, 1), strides=(0, 0))
    wide = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1, 2**31), strides=(0, 0))
    for values in (tall, wide):
        with pytest.raises(ValueError, match="at most 2\\*\\*31 - 1"):
            _graph.matrix_from_buffer(values, False)
    assert _graph.matrix_from_buffer(np.ones((2, 3)), False).rows == 2
