"""Fully connected networks from a configuration, for the sweep and the estimators alike:
Linear layers of the hidden sizes with one activation between them, the output Linear and the
activation that ends it; or a network of the user's own, from a function of the widths."""

from __future__ import annotations

import importlib
import numbers
import pickle
from collections.abc import Callable, Sequence
from typing import Any, TypeAlias

import _corvalith as _native

from ._catalog import activation_layer
from ._quoting import quoted

__all__ = [
    "Architecture",
    "NetworkFunction",
    "architecture",
    "build",
    "build_with",
    "check_network_function",
    "hidden_sizes",
    "portable",
]

# The layers a network is built from, plain values any process can rebuild it from:
# ("Linear", in, out) or (layer class name, its arguments...).
Architecture: TypeAlias = list[tuple[Any, ...]]

# A network of the user's own: (input width, output width) -> NeuralNetwork.
NetworkFunction: TypeAlias = Callable[[int, int], _native.NeuralNetwork]


def hidden_sizes(layers: Any, what: str = "layers") -> list[int]:
    """The hidden layer sizes: one positive integer or a sequence of them."""
    if isinstance(layers, numbers.Integral) and not isinstance(layers, bool):
        layers = (int(layers),)
    if not isinstance(layers, Sequence) or isinstance(layers, str):
        raise ValueError(
            f"{what} must be a sequence of positive integers (the hidden layer sizes), "
            f"got {quoted(layers)}"
        )
    sizes = []
    for size in layers:
        if isinstance(size, bool) or not isinstance(size, numbers.Integral) or size < 1:
            raise ValueError(f"{what} must hold positive integers, got {quoted(layers)}")
        sizes.append(int(size))
    return sizes


def architecture(
    hidden: Any,
    activation: Any,
    output: Any,
    n_in: int,
    n_out: int,
    what: tuple[str, str] = ("layers", "activation"),
) -> Architecture:
    """The layers of a fully connected network: Linear layers of the `hidden` sizes with the
    `activation` between them, then the output Linear and the `output` activation (names of
    the catalogue's activations, None for none); `what` names the first two settings in
    errors."""
    between = activation_layer(activation, what[1])
    head = activation_layer(output, "output")
    layers: Architecture = []
    width = n_in
    for size in hidden_sizes(hidden, what[0]):
        layers.append(("Linear", width, size))
        if between is not None:
            layers.append(between)
        width = size
    layers.append(("Linear", width, n_out))
    if head is not None:
        layers.append(head)
    return layers


def build(layers: Architecture) -> _native.NeuralNetwork:
    """A network of the layers listed by :func:`architecture`."""
    return _native.NeuralNetwork([getattr(_native, kind)(*args) for kind, *args in layers])


def check_network_function(network: Any, what: str = "network") -> None:
    if not callable(network):
        raise TypeError(
            f"{what} must be a function (n_in, n_out) -> NeuralNetwork, "
            f"got {type(network).__name__}"
        )


def build_with(network: NetworkFunction, n_in: int, n_out: int) -> _native.NeuralNetwork:
    """The network a function of the user's own builds for these widths."""
    net = network(n_in, n_out)
    if not isinstance(net, _native.NeuralNetwork):
        raise TypeError(
            f"network({n_in}, {n_out}) must return a NeuralNetwork, got {type(net).__name__}"
        )
    return net


class _ByValue:
    """A function that pickles by value (cloudpickle), so that one defined in a notebook or in
    `__main__` reaches a worker process that never ran that code."""

    def __init__(self, function: NetworkFunction) -> None:
        self.function = function

    def __call__(self, n_in: int, n_out: int) -> _native.NeuralNetwork:
        return self.function(n_in, n_out)

    def __reduce__(self) -> tuple[Any, ...]:
        try:
            cloudpickle: Any = importlib.import_module("cloudpickle")
        except ImportError:  # by reference then: module-level functions still travel
            return (_ByValue, (self.function,))
        return (_loads, (cloudpickle.dumps(self.function),))


def _loads(blob: bytes) -> _ByValue:
    function: NetworkFunction = pickle.loads(blob)
    return _ByValue(function)


def portable(network: NetworkFunction) -> NetworkFunction:
    """`network` wrapped to travel to another process by value."""
    return network if isinstance(network, _ByValue) else _ByValue(network)
