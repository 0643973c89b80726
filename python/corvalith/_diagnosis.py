"""Why a gradient stays zero: explain() in words, draw() as a picture."""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Iterable, Mapping
from typing import NamedTuple, TypeAlias

from _corvalith import Matrix, Var

from . import _graph
from ._autograd import DEFAULT_MAX_NODES, Graph, graph
from ._display import DotText, Text

__all__ = ["draw", "explain"]

DEFAULT_DRAW_NODES = 200

# The objects explain() and draw() label: name -> Var or Matrix.
_Names: TypeAlias = Mapping[str, Var | Matrix]


class _CountedPass(NamedTuple):
    expanded: set[int]  # nodes Var.backward() would pass on
    reached: set[int]  # nodes it would give some gradient to


def _counted_pass(output: Var, g: Graph) -> _CountedPass:
    """What Var.backward() from `output` (nodes[0] of `g`) would do with the counts as they
    stand now, as the engine counts them."""
    reach = _graph.counted_pass(output, len(g.nodes))
    expanded = {k for k, r in enumerate(reach) if r == 2}
    reached = {k for k, r in enumerate(reach) if r >= 1}
    return _CountedPass(expanded, reached)


def _stall_points(g: Graph, counted: _CountedPass) -> list[int]:
    """Inner nodes that would receive gradient but never pass it on."""
    return [
        k
        for k, n in enumerate(g.nodes)
        if n.parents and n.requires_grad and k in counted.reached and k not in counted.expanded
    ]


def _starved(g: Graph, counted: _CountedPass) -> list[int]:
    """Nodes that track gradients but that Var.backward() would never reach."""
    return [k for k, n in enumerate(g.nodes) if n.requires_grad and k not in counted.reached]


def _behind(g: Graph, stalls: Iterable[int]) -> set[int]:
    """Nodes some stall point was computed from, directly or not: part of the gradient meant
    for each of them waits at the stall point and never arrives."""
    out: set[int] = set()
    work = [p for k in stalls for p in g.nodes[k].parents]
    while work:
        k = work.pop()
        if k not in out:
            out.add(k)
            work.extend(g.nodes[k].parents)
    return out


def _partial_leaves(g: Graph, counted: _CountedPass, stalls: Iterable[int]) -> list[int]:
    """Leaves that Var.backward() would reach on some paths but not on all: a wrong gradient."""
    return sorted(
        k
        for k in _behind(g, stalls)
        if not g.nodes[k].parents and g.nodes[k].requires_grad and k in counted.reached
    )


def _labels(g: Graph, names: _Names | None) -> dict[int, str]:
    """index -> user-given name, for the Var and Matrix objects in `names`."""
    if names is None:
        return {}
    if not isinstance(names, Mapping):
        raise TypeError(
            f"names must be a mapping of str to Var or Matrix, got {type(names).__name__}"
        )
    where = {n.id: k for k, n in enumerate(g.nodes)}
    out: dict[int, str] = {}
    for name, obj in names.items():
        if isinstance(obj, Var):
            k = where.get(_graph.node_id(obj))
            if k is not None:
                out.setdefault(k, str(name))
        elif isinstance(obj, Matrix):
            for i in range(obj.rows):
                for j in range(obj.cols):
                    k = where.get(_graph.node_id(obj[i, j]))
                    if k is not None:
                        out.setdefault(k, f"{name}[{i},{j}]")
        else:
            raise TypeError(f"names[{name!r}] must be a Var or a Matrix, got {type(obj).__name__}")
    return out


def _count(n: int, singular: str, plural: str | None = None) -> str:
    return f"{n} {singular if n == 1 else plural or singular + 's'}"


def _describe(g: Graph, k: int, labels: Mapping[int, str]) -> str:
    n = g.nodes[k]
    what = labels.get(k) or (
        "the output" if k == 0 else "leaf" if not n.parents else f"{n.op} node"
    )
    return f"{what} (value {n.value:.6g})"


def _some(g: Graph, ks: list[int], labels: Mapping[int, str]) -> str:
    """The first ten of these nodes, named, then how many more."""
    shown = ", ".join(_describe(g, k, labels) for k in ks[:10])
    return shown + (f" and {len(ks) - 10} more" if len(ks) > 10 else "")


def explain(output: Var, names: _Names | None = None, max_nodes: int = DEFAULT_MAX_NODES) -> str:
    """Say in words whether ``output.backward()`` would leave gradients at zero, and why.

    Call it after building `output` and before any backward pass: it reads
    the pending-child counts as they stand. ``Var.backward()`` passes a node's
    gradient on only once every child ever built from it has passed its own
    on; children that `output` does not use (a value kept for logging, a
    softmax computed for printing, a branch of an earlier experiment) never
    do, and everything behind such a node keeps a zero gradient.

    Parameters
    ----------
    output : Var
        The value you would call ``backward()`` on.
    names : mapping of str to Var or Matrix, optional
        Names to use for these objects' nodes in the text (a Matrix names
        every element, ``W[0,1]``).
    max_nodes : int, default 100000
        Refuse larger graphs with a ValueError.

    Returns
    -------
    str
        A few lines: the nodes where the pass would stop, how many children
        of each the output does not use, which leaves would get no gradient
        and which only part of theirs (a leaf that the output reaches both
        through a stopping node and around it), and what to do about it.
        Nodes without a name are called by the operation that made them
        (``tanh node``, ``product element node``). Print it.

    Examples
    --------
    >>> import corvalith as cv
    >>> x = cv.Var(2.0)
    >>> h = x * 2.0
    >>> side = h * 5.0
    >>> print(cv.explain(h * 3.0, names={"x": x, "h": h}))  # doctest: +ELLIPSIS
    output.backward() would stop at 1 node, so 1 node behind it (1 leaf) would keep a zero gradient:
      - h (value 4): 1 child that this output does not use...
    """
    g = graph(output, max_nodes)
    labels = _labels(g, names)
    counted = _counted_pass(output, g)
    stalls = _stall_points(g, counted)
    starved = _starved(g, counted)
    if not stalls:
        return Text(
            f"output.backward() reaches all {len(g.nodes)} node(s) of this graph: no "
            "gradient stays zero for lack of a backward pass."
        )

    zero_leaves = [k for k in starved if not g.nodes[k].parents]
    partial = _partial_leaves(g, counted, stalls)
    head = (
        f"output.backward() would stop at {_count(len(stalls), 'node')}, so "
        f"{_count(len(starved), 'node')} behind it ({_count(len(zero_leaves), 'leaf', 'leaves')}) "
        "would keep a zero gradient"
    )
    if partial:
        head += (
            f" and {_count(len(partial), 'leaf', 'leaves')} would get only part of "
            f"{'its' if len(partial) == 1 else 'their'} gradient"
        )
    lines = [head + ":"]
    spent = False
    shown = stalls[:10]
    for k in shown:
        n = g.nodes[k]
        unused = n.pending - n.uses
        if unused > 0:
            why = f"{_count(unused, 'child', 'children')} that this output does not use"
        else:
            spent = True
            why = f"an earlier backward() already went through {_count(-unused, 'link')} to it"
        lines.append(
            f"  - {_describe(g, k, labels)}: {why}; {_count(n.uses, 'use')} in this output"
        )
    if len(stalls) > len(shown):
        lines.append(f"  - ... and {len(stalls) - len(shown)} more")
    if zero_leaves:
        lines.append("Leaves that would keep a zero gradient: " + _some(g, zero_leaves, labels))
    if partial:
        lines.append(
            "Leaves that would get only part of their gradient (some of their paths to the "
            "output run through a node where the pass stops): " + _some(g, partial, labels)
        )
    named_starved = [labels[k] for k in starved if k in labels and g.nodes[k].parents]
    if named_starved:
        lines.append(
            "Other values whose gradient would stay zero: "
            + ", ".join(named_starved[:10])
            + (", ..." if len(named_starved) > 10 else "")
        )
    lines.append("What to do:")
    lines.append(
        "  - call corvalith.backward(output) instead: it waits only for the children "
        "this output uses;"
    )
    lines.append(
        "  - or detach() the side branch (compute logged values from x.detach() or after backward);"
    )
    lines.append(
        "  - for classifiers, train on logits (CrossEntropyLossWithLogits) and read "
        "probabilities from logits.detach().softmax()."
    )
    if spent:
        lines.append(
            "  - a node an earlier backward() went through needs a fresh graph: run "
            "the forward pass again (and reset gradients) before the next backward()."
        )
    unseeded = spent and _unseeded(output, g)
    if unseeded:
        lines.append(
            "Every gradient in this graph is 0.0, output.grad included: the backward() that "
            "went through it had nothing to pass on, since Var.backward() does not seed the "
            "output. Set output.grad = 1.0 first, or call corvalith.backward(output), which "
            f"seeds it; {PORTING_GUIDE}."
        )
    elif len(zero_leaves) == sum(1 for n in g.nodes if not n.parents and n.requires_grad):
        lines.append(f"No leaf would get any gradient: {PORTING_GUIDE}.")
    return Text("\n".join(lines))


# Where the three differences that bite code ported from scalar engines are told.
PORTING_GUIDE = (
    "see docs/coming-from-micrograd.md (Var.backward() does not seed the output, gradients "
    "accumulate across passes, and a node waits for every child built from it)"
)


def _unseeded(output: Var, g: Graph) -> bool:
    """Whether every gradient of a graph is zero, its output's too: after a backward pass, the
    usual sign of ``loss.backward()`` called as in micrograd, without seeding."""
    return output.grad == 0.0 and all(n.grad == 0.0 for n in g.nodes)


def _dot_label(lines: Iterable[str]) -> str:
    """A quoted DOT label, one text line per entry."""
    escaped = (line.replace("\\", "\\\\").replace('"', '\\"') for line in lines)
    return '"' + "\\n".join(escaped) + '"'


def _number(x: float) -> str:
    return f"{x:.4g}" if math.isfinite(x) else str(x)


def draw(
    output: Var,
    path: str | os.PathLike[str] | None = None,
    names: _Names | None = None,
    max_nodes: int = DEFAULT_DRAW_NODES,
) -> str:
    """Draw the graph of `output` as Graphviz DOT text, and optionally as a picture.

    Each node shows the operation that made it (``mul``, ``tanh``, ``product
    element``, ...), its value and gradient; arrows run from a value to what
    was computed from it, labelled with the local derivative. Leaves (weights,
    inputs, constants) are boxes, the output has a double border. Nodes where
    ``output.backward()`` would stop (they have children the output does not
    use) are red; nodes it would then never reach are grey and dashed; leaves
    it would reach on some paths only (a wrong gradient) are orange.

    Parameters
    ----------
    output : Var
        The value to draw the graph of.
    path : str or os.PathLike, optional
        Where to write the picture: the suffix picks the format (``.svg``,
        ``.png``, ``.pdf``; ``.dot`` or ``.gv`` write the DOT text itself).
        Pictures need the ``graphviz`` Python package and Graphviz's ``dot``
        program; without them a one-line warning says what to install and only
        the DOT text is returned.
    names : mapping of str to Var or Matrix, optional
        Labels for these objects' nodes.
    max_nodes : int, default 200
        Refuse larger graphs with a ValueError instead of drawing something
        unreadable.

    Returns
    -------
    str
        The DOT text (in IPython and Jupyter it shows as the picture where
        Graphviz is installed).

    Examples
    --------
    >>> import corvalith as cv
    >>> x = cv.Var(2.0)
    >>> dot = cv.draw(x.sin() * x, names={"x": x})
    >>> dot.splitlines()[0]
    'digraph corvalith {'
    """
    g = graph(output, max_nodes)
    labels = _labels(g, names)
    counted = _counted_pass(output, g)
    stalls = set(_stall_points(g, counted))
    starved = set(_starved(g, counted))
    partial = set(_partial_leaves(g, counted, stalls))
    lines = [
        "digraph corvalith {",
        "  rankdir=LR;",
        '  node [fontname="Helvetica", fontsize=10];',
        '  edge [fontname="Helvetica", fontsize=9];',
    ]
    for k, n in enumerate(g.nodes):
        text = [labels.get(k, "output" if k == 0 else "")]
        if n.parents:
            text.append(n.op)
        text = [t for t in text if t] + [f"val {_number(n.value)}", f"grad {_number(n.grad)}"]
        attrs = ["shape=box" if not n.parents else "shape=ellipse"]
        if k == 0:
            attrs.append("peripheries=2")
        if k in stalls:
            unused = n.pending - n.uses
            text.append("backward() stops here")
            attrs.append('color="#c0392b", fontcolor="#c0392b", penwidth=2')
            if unused > 0:
                # The children the output does not use are not in this graph: stand in for them.
                note = _dot_label([_count(unused, "child", "children"), "outside this output"])
                lines.append(
                    f"  u{k} [label={note}, shape=note, style=dashed, "
                    'color="#c0392b", fontcolor="#c0392b"];'
                )
                lines.append(f'  n{k} -> u{k} [style=dashed, color="#c0392b"];')
        elif k in starved:
            attrs.append('color="#999999", fontcolor="#999999", style=dashed')
        elif k in partial:
            text.append("gets only part of its gradient")
            attrs.append('color="#d35400", fontcolor="#d35400"')
        elif not n.requires_grad:
            attrs.append("style=dotted")
        lines.append(f"  n{k} [label={_dot_label(text)}, {', '.join(attrs)}];")
    for link in g.links:
        lines.append(f'  n{link.parent} -> n{link.child} [label="{_number(link.local_grad)}"];')
    lines.append("}")
    dot = DotText("\n".join(lines) + "\n")
    if path is not None:
        _write_picture(dot, os.fspath(path))
    return dot


def _write_picture(dot: str, path: str) -> None:
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix in ("dot", "gv"):
        with open(path, "w", encoding="utf-8") as f:
            f.write(dot)
        return
    if suffix not in ("svg", "png", "pdf"):
        raise ValueError(
            f"cannot tell the picture format from {path!r}: use a .svg, .png, .pdf or .dot path"
        )
    try:
        import graphviz
    except ImportError:
        warnings.warn(
            f"not writing {path!r}: drawing needs the graphviz package "
            "(pip install graphviz) and Graphviz's dot program",
            stacklevel=3,
        )
        return
    try:
        data = graphviz.Source(dot).pipe(format=suffix)
    except graphviz.ExecutableNotFound:
        warnings.warn(
            f"not writing {path!r}: Graphviz's dot program is not installed "
            "(apt install graphviz, brew install graphviz)",
            stacklevel=3,
        )
        return
    with open(path, "wb") as f:
        f.write(data)
