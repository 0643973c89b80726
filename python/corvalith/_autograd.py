"""A backward pass that only waits for the children an output uses, and the graph as data."""

from __future__ import annotations

import numbers
import sys
from typing import NamedTuple, TypeAlias

from _corvalith import Matrix, Var

from . import _graph

__all__ = ["DEFAULT_MAX_NODES", "Graph", "GraphLink", "GraphNode", "backward", "graph"]

DEFAULT_MAX_NODES = 100_000

# What _graph.inspect lists: nodes (id, val, grad, requires_grad, pending children) and links
# (child index, parent index, local derivative).
_Inspected: TypeAlias = tuple[
    list[tuple[int, float, float, bool, int]], list[tuple[int, int, float]]
]


def backward(output: Var, grad: float = 1.0) -> None:
    """Set ``output.grad`` and propagate it to everything the output was computed from.

    Unlike ``Var.backward()``, this pass counts only the children that are
    themselves part of the output's graph: a node is passed on once every one
    of those has reported, so an intermediate result that was also used
    elsewhere (a side branch kept for logging, a softmax computed for
    printing, an unused output) never holds gradients back. This is what
    PyTorch's ``loss.backward()`` does.

    Where ``Var.backward()`` reaches every node, both give bit-identical
    gradients: they visit the nodes in the same last-in-first-out order and
    round alike. The nodes' pending-child counts drop by the links this pass
    went through, exactly as ``Var.backward()`` would drop them, so the two
    can be mixed.

    Every pass gives the right gradient, also on a graph it went through
    before. Leaves (parameters, inputs) accumulate, as PyTorch's do: reset
    them between steps (``optimizer.resetGrad()``). The intermediate nodes
    the output reaches hold this pass's gradient only: their gradient goes
    back to 0.0 before the pass, so nothing an earlier pass left there is
    passed on again. ``Var.backward()`` keeps its own rule instead: called a
    second time on the same output, it adds one more contribution to each
    node the output was directly computed from, and nothing further down
    (their pending counts have run out); build a fresh graph for each of its
    passes.

    Parameters
    ----------
    output : Var
        The value to differentiate, usually a loss.
    grad : float, default 1.0
        The gradient to seed the output with (``d output / d output``).

    Raises
    ------
    TypeError
        If `output` is not a Var (reduce a Matrix to one Var first, for
        example with a loss) or `grad` is not a number.

    Examples
    --------
    >>> import corvalith as cv
    >>> x = cv.Var(2.0)
    >>> h = x * 2.0
    >>> side = h * 5.0          # kept, never used in the output
    >>> out = h * 3.0
    >>> cv.backward(out)
    >>> x.grad                  # out.backward() would leave 0.0 here
    6.0
    >>> cv.backward(out)        # the same graph again: the leaf accumulates
    >>> x.grad, h.grad          # h holds this pass's gradient only
    (12.0, 3.0)
    """
    if not isinstance(output, Var):
        raise TypeError(
            f"backward needs the Var to differentiate, got {type(output).__name__}"
            + (
                "; reduce the Matrix to one Var first (a loss, or a sum of its elements)"
                if isinstance(output, Matrix)
                else ""
            )
        )
    if isinstance(grad, bool) or not isinstance(grad, numbers.Real):
        raise TypeError(f"grad must be a number, got {type(grad).__name__}")
    _graph.backward(output, float(grad))


class GraphNode(NamedTuple):
    """One node of a graph: its value, gradient, whether it tracks a gradient, and its
    pending children (links to it that no backward pass has gone through yet, counting
    children outside this graph). ``uses`` is how many links of this graph point at it;
    ``parents`` the indices of the nodes it was computed from, ``id`` its identity; ``op``
    the operation that made it (``"add"``, ``"sub"``, ``"mul"``, ``"div"``, ``"neg"``,
    ``"pow"``, ``"tanh"``, ``"exp"``, ... the name of the Var method, or ``"product
    element"`` for an element of a matrix product), ``"leaf"`` for a node without parents."""

    id: int
    value: float
    grad: float
    requires_grad: bool
    pending: int
    uses: int
    parents: tuple[int, ...]
    op: str = "leaf"


class GraphLink(NamedTuple):
    """A link from node ``child`` to node ``parent`` (indices into ``Graph.nodes``) with the
    local derivative d child / d parent recorded when the child was built."""

    child: int
    parent: int
    local_grad: float


class Graph(NamedTuple):
    """The nodes an output reaches (the output is ``nodes[0]``) and their links."""

    nodes: list[GraphNode]
    links: list[GraphLink]


def _check_max_nodes(max_nodes: int) -> int:
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, numbers.Integral):
        raise TypeError(f"max_nodes must be an integer, got {type(max_nodes).__name__}")
    if max_nodes < 1:
        raise ValueError(f"max_nodes must be at least 1, got {max_nodes}")
    # No graph holds more nodes than the address space: a larger limit is no limit.
    return min(int(max_nodes), sys.maxsize)


def _inspect(roots: list[Var], max_nodes: int, what: str) -> _Inspected:
    try:
        return _graph.inspect(roots, max_nodes)
    except ValueError:
        raise ValueError(
            f"the graph of this output has more than {max_nodes} nodes; {what} would be "
            f"huge. Pass a larger max_nodes to go ahead anyway."
        ) from None


def graph(output: Var, max_nodes: int = DEFAULT_MAX_NODES) -> Graph:
    """Return the graph of `output` as plain data.

    Parameters
    ----------
    output : Var
        Where to start; becomes ``nodes[0]``. Every node it was computed from
        follows, breadth first.
    max_nodes : int, default 100000
        Refuse larger graphs with a ValueError instead of building huge lists.

    Returns
    -------
    Graph
        ``nodes``: :class:`GraphNode` entries (value, gradient, requires_grad,
        pending children, uses within this graph, parent indices, the
        operation that made it); ``links``:
        :class:`GraphLink` entries (child, parent, local derivative), each
        child's links in the order they were recorded.

    Examples
    --------
    >>> import corvalith as cv
    >>> x = cv.Var(3.0)
    >>> g = cv.graph(x * x)
    >>> [(n.op, n.value, n.pending, n.uses) for n in g.nodes]
    [('mul', 9.0, 0, 0), ('leaf', 3.0, 2, 2)]
    >>> [link.local_grad for link in g.links]
    [3.0, 3.0]
    """
    if not isinstance(output, Var):
        raise TypeError(f"graph needs a Var, got {type(output).__name__}")
    max_nodes = _check_max_nodes(max_nodes)
    raw_nodes, raw_links = _inspect([output], max_nodes, "listing it")
    ops = _graph.operations(output, max_nodes)
    uses = [0] * len(raw_nodes)
    parents: list[list[int]] = [[] for _ in raw_nodes]
    links: list[GraphLink] = []
    for child, parent, local in raw_links:
        uses[parent] += 1
        parents[child].append(parent)
        links.append(GraphLink(child, parent, local))
    nodes = [
        GraphNode(ident, val, grad, tracks, pending, uses[k], tuple(parents[k]), ops[k])
        for k, (ident, val, grad, tracks, pending) in enumerate(raw_nodes)
    ]
    return Graph(nodes, links)
