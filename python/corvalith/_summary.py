"""A table of a network's layers with their output widths and parameter counts."""

from __future__ import annotations

from _corvalith import Layer, Linear, NeuralNetwork

from ._checks import check_network, linear_layers
from ._display import Text
from ._parameters import named_parameters

__all__ = ["summary"]

_HEADER = ("#", "Layer", "Output width", "Params")


def _parameters(layer: Linear) -> int:
    return layer.W.rows * layer.W.cols + layer.b.rows * layer.b.cols


def _written_in_python(layer: Layer) -> bool:
    return type(layer).__module__ != "_corvalith"


def _output_widths(layers: list[Layer], linear: dict[int, Linear]) -> list[int | None]:
    """Each layer's output width, read from the Linear layers' shapes (no forward pass, so the
    graph is left alone): activations keep the width they are given, and those in front of
    the first Linear get its input width. None where no Linear tells it, and after a layer
    written in Python (its forward may change the width) until the next Linear."""
    width = linear[min(linear)].W.rows if linear else None
    widths: list[int | None] = []
    for i, layer in enumerate(layers):
        if i in linear and not _written_in_python(layer):
            width = linear[i].W.cols
        elif _written_in_python(layer):
            width = None
        widths.append(width)
    return widths


def summary(net: NeuralNetwork) -> str:
    """Return a table of the layers of `net`, their output widths and parameter counts.

    One row per layer, in order: its position in ``net.layers`` (the prefix of
    its names in :func:`state_dict`), its type, the number of values it puts
    out per sample, and its parameters (``in * out`` weights plus ``out``
    biases for a ``Linear``, none for an activation). Below the rows: the
    total, and how much of it is trainable. Widths come from the layers'
    shapes, without a forward pass; they show ``-`` when the network has no
    ``Linear`` layer to tell them. Print the result.

    Parameters
    ----------
    net : NeuralNetwork
        The network to describe.

    Returns
    -------
    str
        The table, several lines without a trailing newline (IPython shows it
        as text, not quoted).

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork.

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])
    >>> print(cv.summary(net))
    =================================
     #  Layer   Output width  Params
    ---------------------------------
     0  Linear            32   2,080
     1  ReLU              32       0
     2  Linear            10     330
    =================================
    Total params: 2,410
    Trainable params: 2,410
    Non-trainable params: 0
    """
    header, rows, totals = summary_rows(net)
    sizes = [max(len(cell) for cell in column) for column in zip(header, *rows)]
    left = (False, True, False, False)  # the type name reads from the left, numbers from the right

    def line(cells: tuple[str, str, str, str]) -> str:
        return " " + "  ".join(
            cell.ljust(size) if flush else cell.rjust(size)
            for cell, size, flush in zip(cells, sizes, left)
        )

    rule = len(line(header)) + 1
    table = ["=" * rule, line(header), "-" * rule]
    table += [line(row) for row in rows]
    table += ["=" * rule, *totals]
    return Text("\n".join(t.rstrip() for t in table))


def summary_rows(
    net: NeuralNetwork,
) -> tuple[tuple[str, str, str, str], list[tuple[str, str, str, str]], list[str]]:
    """summary's table as data: the header, one row of cells per layer, the lines of totals."""
    check_network(net)
    layers = net.layers
    linear = dict(linear_layers(net))
    widths = _output_widths(layers, linear)
    rows: list[tuple[str, str, str, str]] = []
    total = trainable = 0
    counts: dict[int, int] = {}
    for p in named_parameters(net):
        place = int(p.name.partition(".")[0])
        counts[place] = counts.get(place, 0) + p.matrix.rows * p.matrix.cols
    for i, layer in enumerate(layers):
        count = _parameters(linear[i]) if i in linear else counts.get(i, 0)
        total += count
        if layer.trainable:
            trainable += count
        width = widths[i]
        rows.append(
            (str(i), type(layer).__name__, "-" if width is None else str(width), f"{count:,}")
        )
    totals = [
        f"Total params: {total:,}",
        f"Trainable params: {trainable:,}",
        f"Non-trainable params: {total - trainable:,}",
    ]
    return _HEADER, rows, totals
