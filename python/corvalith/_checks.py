"""Checks that several of the package's functions share: the network, integers, input data."""

from __future__ import annotations

import numbers

import numpy as np
from _corvalith import Linear, NeuralNetwork
from numpy.typing import ArrayLike, NDArray

from . import _graph
from ._numpy import _float64

__all__ = [
    "check_finite",
    "check_input_width",
    "check_int",
    "check_network",
    "features",
    "linear_layers",
]


def check_network(net: object) -> None:
    if not isinstance(net, NeuralNetwork):
        raise TypeError(f"net must be a NeuralNetwork, got {type(net).__name__}")


def linear_layers(net: NeuralNetwork) -> list[tuple[int, Linear]]:
    """(position in net.layers, layer) for every Linear layer: the layers that hold parameters,
    as the optimizers and the weights file of the native module take them."""
    return _graph.parameter_layers(net)


def check_input_width(net: NeuralNetwork, X: NDArray[np.float64], name: str = "X") -> None:
    """Refuse X when its number of columns is not the input width of the network's first
    Linear layer (the layers before it keep the width); a network without one takes any, and so
    does one that starts with a layer written in Python."""
    layers = linear_layers(net)
    if not layers:
        return
    # A layer written in Python in front of it may change the width: its forward tells.
    if any(type(layer).__module__ != "_corvalith" for layer in net.layers[: layers[0][0] + 1]):
        return
    expected = layers[0][1].W.rows
    if X.shape[1] != expected:
        raise ValueError(
            f"the network expects {expected} input feature{'' if expected == 1 else 's'}; "
            f"{name} has {X.shape[1]}"
        )


def check_int(value: int, name: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def check_finite(arr: NDArray[np.float64], name: str) -> None:
    bad = ~np.isfinite(arr)
    if bad.any():
        where = tuple(int(k) for k in np.argwhere(bad)[0])
        raise ValueError(
            f"{name} holds {np.count_nonzero(bad)} NaN or infinite value(s), the first "
            f"{float(arr[where])!r} at index {where}; training on them turns every weight "
            "into NaN. Drop or impute them first."
        )


def features(X: ArrayLike, name: str = "X") -> NDArray[np.float64]:
    """X as a float64 array of shape (n_samples, n_features), n_samples >= 1."""
    arr = _float64(X, name)
    if arr.ndim != 2:
        hint = ""
        if arr.ndim == 1:
            hint = (
                f"; use {name}.reshape(-1, 1) for one feature per sample or "
                f"{name}.reshape(1, -1) for a single sample"
            )
        raise ValueError(f"{name} must be 2-D (n_samples, n_features), got shape {arr.shape}{hint}")
    if arr.shape[0] == 0:
        raise ValueError(f"{name} is empty: it has no samples")
    check_finite(arr, name)
    return arr
