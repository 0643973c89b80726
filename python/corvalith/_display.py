"""How the package's objects look in IPython and Jupyter.

The native classes keep their own ``__repr__`` (a full listing, fixed by their design); under
IPython the package registers display formatters beside them instead: a matrix shows its shape
and an abridged view as NumPy abridges arrays, a layer its name, a network its summary table.
Texts the package returns for reading (``summary``, ``explain``, ``draw``) are ``str``
subclasses that IPython shows as text rather than as a quoted string, and ``draw``'s as its
picture.
"""

from __future__ import annotations

import html
import math
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Protocol

import numpy as np
from _corvalith import Layer, Matrix, NeuralNetwork, Optimizer, Var

__all__ = [
    "DotText",
    "Text",
    "current_shell",
    "in_kernel",
    "loss_curves_svg",
    "matrix_html",
    "matrix_text",
    "register",
]

# What an abridged matrix shows: every element up to this many, else the corners.
_THRESHOLD = 100
_EDGE = 3


class _Pretty(Protocol):
    """The part of IPython's pretty printer the text formatters use."""

    def text(self, obj: str) -> None: ...


class Text(str):
    """A text to read (a table, an explanation): IPython shows it as it prints, not quoted."""

    __slots__ = ()

    def _repr_pretty_(self, p: _Pretty, cycle: bool) -> None:
        p.text(str(self))

    def _repr_html_(self) -> str:
        return f"<pre>{html.escape(str(self))}</pre>"


class DotText(Text):
    """Graphviz DOT text of a graph: IPython shows the picture where Graphviz is installed."""

    __slots__ = ()

    def _repr_html_(self) -> str:  # the picture, through _repr_svg_, or else the text
        return ""

    def _repr_svg_(self) -> str | None:
        try:
            import graphviz
        except ImportError:
            return None
        try:
            return str(graphviz.Source(str(self)).pipe(format="svg", encoding="utf-8"))
        except graphviz.ExecutableNotFound:
            return None


def _values(m: Matrix) -> np.ndarray[Any, np.dtype[np.float64]]:
    from ._numpy import to_numpy

    return to_numpy(m)


def _abridged(m: Matrix) -> str:
    with np.printoptions(threshold=_THRESHOLD, edgeitems=_EDGE, precision=4, linewidth=88):
        return np.array2string(_values(m), separator=", ")


def matrix_text(m: Matrix) -> str:
    """The shape and an abridged view of the values."""
    return f"Matrix({m.rows} x {m.cols})\n{_abridged(m)}"


def _shown_indices(n: int) -> list[int | None]:
    """The rows (or columns) an abridged view shows; None stands for the ones left out."""
    if n <= 2 * _EDGE + 1 or n * n <= _THRESHOLD:
        return list(range(n))
    return [*range(_EDGE), None, *range(n - _EDGE, n)]


def matrix_html(m: Matrix) -> str:
    """An abridged HTML table: the corners of a large matrix, every element of a small one."""
    values = _values(m)
    big = m.rows * m.cols > _THRESHOLD
    rows = _shown_indices(m.rows) if big else list(range(m.rows))
    cols = _shown_indices(m.cols) if big else list(range(m.cols))
    body = []
    for i in rows:
        cells = []
        for j in cols:
            if i is None or j is None:
                cells.append("<td>&ctdot;</td>" if i is None and j is None else "<td>&hellip;</td>")
            else:
                cells.append(f"<td>{values[i, j]:.4g}</td>")
        body.append("<tr>" + "".join(cells) + "</tr>")
    return (
        f"<div><b>Matrix</b> {m.rows} &times; {m.cols}"
        f'<table style="font-family: monospace">{"".join(body)}</table></div>'
    )


def var_text(v: Var) -> str:
    return f"Var(val={v.val:.6g}, grad={v.grad:.6g})"


def layer_text(layer: Layer) -> str:
    return str(layer.name)


def network_text(net: NeuralNetwork) -> str:
    from ._summary import summary

    return f"NeuralNetwork of {len(net.layers)} layers\n{summary(net)}"


def network_html(net: NeuralNetwork) -> str:
    from ._summary import summary_rows

    header, rows, totals = summary_rows(net)
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join(
        "<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in row) + "</tr>" for row in rows
    )
    foot = "<br>".join(html.escape(t) for t in totals)
    return (
        f"<div><b>NeuralNetwork</b><table><thead><tr>{head}</tr></thead>"
        f"<tbody>{body}</tbody></table>{foot}</div>"
    )


def optimizer_text(opt: Optimizer) -> str:
    from ._optimizer_state import get_lr

    return f"{type(opt).__name__}(lr={get_lr(opt):g})"


def loss_curves_svg(history: Mapping[str, Sequence[float]], width: int = 480) -> str | None:
    """A small SVG of every loss in a history (``loss``, ``val_loss``) over the epochs; None
    with fewer than two epochs or no finite value."""
    series = {k: list(v) for k, v in history.items() if k in ("loss", "val_loss") and len(v) >= 2}
    finite = [x for v in series.values() for x in v if math.isfinite(x)]
    if not finite:
        return None
    height, pad = width // 2, 36
    low, high = min(finite), max(finite)
    span = high - low or 1.0
    epochs = max(len(v) for v in series.values())

    def point(k: int, x: float) -> str:
        px = pad + (width - 2 * pad) * k / (epochs - 1)
        py = height - pad - (height - 2 * pad) * (x - low) / span
        return f"{px:.1f},{py:.1f}"

    colours = {"loss": "#1f77b4", "val_loss": "#d62728"}
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="11">',
        f'<rect x="{pad}" y="{pad}" width="{width - 2 * pad}" height="{height - 2 * pad}" '
        'fill="none" stroke="#999"/>',
        f'<text x="{pad}" y="{pad - 6}">{high:.4g}</text>',
        f'<text x="{pad}" y="{height - pad + 14}">{low:.4g}</text>',
        f'<text x="{width - pad}" y="{height - pad + 14}" text-anchor="end">epoch {epochs}</text>',
    ]
    for n, (key, values) in enumerate(series.items()):
        points = " ".join(point(k, x) for k, x in enumerate(values) if math.isfinite(x))
        parts.append(
            f'<polyline class="{key}" fill="none" stroke="{colours[key]}" stroke-width="1.5" '
            f'points="{points}"/>'
        )
        parts.append(
            f'<text x="{width - pad}" y="{pad + 14 + 14 * n}" text-anchor="end" '
            f'fill="{colours[key]}">{key}</text>'
        )
    parts.append("</svg>")
    return "".join(parts)


def current_shell() -> Any:
    """The running IPython shell, or None outside IPython (never imports IPython itself)."""
    if "IPython" not in sys.modules:
        return None
    try:
        from IPython import get_ipython
    except ImportError:
        return None
    return get_ipython()


def in_kernel() -> bool:
    """Whether the code runs in a Jupyter kernel (a notebook), where output can be HTML."""
    shell = current_shell()
    return shell is not None and getattr(shell, "kernel", None) is not None


def _pretty(render: Callable[[Any], str]) -> Callable[[Any, _Pretty, bool], None]:
    def printer(obj: Any, p: _Pretty, cycle: bool) -> None:
        p.text(render(obj))

    return printer


def register(shell: Any = None) -> bool:
    """Register the formatters with an IPython shell (the running one by default); False when
    there is none. Registering twice replaces the same entries."""
    shell = current_shell() if shell is None else shell
    if shell is None:
        return False
    formatters = shell.display_formatter.formatters
    plain = formatters["text/plain"]
    for cls, render in (
        (Matrix, matrix_text),
        (Var, var_text),
        (Layer, layer_text),
        (NeuralNetwork, network_text),
        (Optimizer, optimizer_text),
    ):
        plain.for_type(cls, _pretty(render))
    formatters["text/html"].for_type(Matrix, matrix_html)
    formatters["text/html"].for_type(NeuralNetwork, network_html)
    return True
