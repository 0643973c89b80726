"""A network's parameters by name, and how each is laid out as an array.

One function names them (:func:`named_parameters`), for state dicts, checkpoints and optimizer
state alike: ``"<i>.weight"`` and ``"<i>.bias"`` for the Linear layer at place ``i`` of
``net.layers`` (laid out as ``torch.nn.Linear`` has them), and ``"<i>.<attribute>"`` for a
matrix that a layer written in Python holds (``"<i>.<attribute>.weight"`` for a Linear it
holds, ``"<i>.<attribute>.<k>"`` inside a list), in the order the optimizers update them.
"""

from __future__ import annotations

from typing import Literal, NamedTuple

import numpy as np
from _corvalith import Matrix, NeuralNetwork, Optimizer
from numpy.typing import NDArray

from . import _graph

__all__ = [
    "NamedParameter",
    "array_shape",
    "from_array",
    "layout",
    "named_parameters",
    "optimizer_parameter_names",
    "to_array",
]

Kind = Literal["weight", "bias", "matrix"]


class NamedParameter(NamedTuple):
    """A parameter matrix, its name in a state dict and its kind: ``"weight"`` (a Linear's
    ``W``, stored transposed), ``"bias"`` (a Linear's ``b``, stored as a vector) or ``"matrix"``
    (a matrix a Python layer holds, stored as it is)."""

    name: str
    matrix: Matrix
    kind: Kind


def named_parameters(net: NeuralNetwork) -> list[NamedParameter]:
    """Every parameter the optimizers update, named, in their order; a matrix tied between
    layers is listed once, under the first name that reaches it."""
    return [NamedParameter(f"{i}.{path}", m, kind) for i, path, kind, m in _graph.parameters(net)]


def optimizer_parameter_names(opt: Optimizer) -> list[list[tuple[str, Kind]]]:
    """(name, kind) of every parameter `opt` updates, one list per layer it collected."""
    return [
        [(f"{i}.{path}", kind) for i, path, kind in layer]
        for layer in _graph.optimizer_parameters(opt)
    ]


def array_shape(rows: int, cols: int, kind: Kind) -> tuple[int, ...]:
    """The shape of the array that stands for a rows x cols parameter of that kind."""
    if kind == "weight":
        return (cols, rows)
    if kind == "bias":
        return (cols,)
    return (rows, cols)


def layout(kind: Kind) -> str:
    """How the array of a parameter of that kind is laid out, for messages."""
    return {
        "weight": "(out_features, in_features)",
        "bias": "(out_features,)",
        "matrix": "(rows, cols)",
    }[kind]


def to_array(values: NDArray[np.float64], kind: Kind) -> NDArray[np.float64]:
    """The array of a parameter from its values as a 2-D (rows, cols) array (a fresh one
    where the layout differs)."""
    if kind == "weight":
        return np.ascontiguousarray(values.T)
    if kind == "bias":
        return np.array(values[0], dtype=np.float64)
    return values


def from_array(arr: NDArray[np.float64], kind: Kind) -> NDArray[np.float64]:
    """The 2-D (rows, cols) values of a parameter from its array."""
    if kind == "weight":
        return np.ascontiguousarray(arr.T)
    if kind == "bias":
        return np.asarray(arr.reshape(1, -1), dtype=np.float64)
    return arr
