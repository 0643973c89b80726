"""Layers written in Python.

A subclass of any layer class (``Linear``, ``ReLU``, ...) or of :class:`Module` runs its own
``forward`` wherever a network runs it, and keeps its class and attributes inside the network.
The matrices its attributes hold are its parameters: the optimizers update them, ``resetGrad``
clears them, and state dicts, checkpoints and pickles carry them, named by the layer's place in
the network and the attribute's name (see :func:`corvalith.named_parameters`).
"""

from __future__ import annotations

from typing import Any

from _corvalith import Matrix

from . import _graph
from ._pickling import native_reduce

__all__ = ["Module"]


class Module(_graph._Module):
    """Base class for a layer written in Python that has no built-in parameters.

    Subclass it, call ``super().__init__()`` first in ``__init__``, and define
    ``forward(input) -> Matrix`` with ``Var`` and ``Matrix`` operations (one row
    per input row); gradients flow through whatever it computes.

    Every attribute holding a ``Matrix`` whose elements are leaves that require
    gradients (made with ``requires_grad=True``, not computed) is a parameter,
    in the order the attributes were first set; so are the parameters of a
    layer an attribute holds (``self.fc = cv.Linear(4, 4)`` gives
    ``"<i>.fc.weight"`` and ``"<i>.fc.bias"``), of a network it holds
    (``"<i>.body.<k>.weight"``), and of matrices, layers and networks in a list,
    a tuple (by index) or a dict (by key). A matrix held by two layers (tied weights) is one parameter,
    updated once per step. Keep constants with ``requires_grad=False``.

    Parameters
    ----------
    name : str, optional
        The layer's name, as ``net.getNetworkArchitecture()`` and ``summary``
        show it; by default the class name followed by ``"()"``.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> class Scale(cv.Module):
    ...     def __init__(self, width):
    ...         super().__init__(f"Scale({width})")
    ...         self.gain = cv.from_numpy(np.ones((1, width)), requires_grad=True)
    ...     def forward(self, input):
    ...         return cv.multiply(input, self.gain)
    >>> net = cv.NeuralNetwork([cv.Linear(2, 3), Scale(3)])
    >>> [p.name for p in cv.named_parameters(net)]
    ['0.weight', '0.bias', '1.gain']
    """

    def __init__(self, name: str | None = None) -> None:
        super().__init__(f"{type(self).__name__}()" if name is None else name)

    def forward(self, input: Matrix) -> Matrix:
        raise NotImplementedError(f"{type(self).__name__} must define forward(input) -> Matrix")

    def __reduce__(self) -> tuple[Any, ...]:
        return native_reduce(self)
