"""Seeded weight initialisation."""

from __future__ import annotations

import math
import numbers

import numpy as np
from _corvalith import NeuralNetwork

from ._parameters import named_parameters
from ._quoting import quoted

__all__ = ["init_weights"]


SCHEMES = ("kaiming", "xavier", "glorot")


def _fan(layer_in: int, layer_out: int, scheme: str) -> int:
    # The rule Linear's own constructor applies to its init text.
    return layer_in + layer_out if scheme in ("xavier", "glorot") else layer_in


def init_weights(net: NeuralNetwork, seed: int, scheme: str | None = None) -> None:
    """Redraw the weights of every Linear layer of `net` from a seed, in place.

    ``Linear`` draws its weights from a fresh operating-system seed, so two
    runs of the same script start from different weights. This redraws them
    from the same distributions, deterministically: every element of ``W``
    becomes ``z * sqrt(2 / fan)`` with ``z`` standard normal, row by row, and
    every bias becomes 0.0, as the layer's own initialisation does. The fan is
    the layer's input width, or input plus output width for ``"xavier"`` and
    ``"glorot"``. The same seed gives the same bits on every machine and for
    every network of the same shapes; the draws come from
    ``numpy.random.default_rng(seed)``, one stream for all layers in order.

    Values are written into the existing nodes, so optimizers and graphs that
    hold them keep working; gradients and optimizer state are not touched.

    Parameters
    ----------
    net : NeuralNetwork
        The network whose ``Linear`` layers are redrawn.
    seed : int
        Any non-negative integer ``numpy.random.default_rng`` accepts.
    scheme : str, optional
        ``"kaiming"`` (the default of ``Linear``, fan-in), ``"xavier"`` or
        ``"glorot"`` (fan-in plus fan-out). Any other text is refused (the
        ``Linear`` constructor would quietly take it as fan-in, so a typo such
        as ``"xavir"`` would go unnoticed). None uses ``"kaiming"``: a layer
        does not remember the text it was built with.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork, `seed` is not an integer or `scheme`
        is not a string.
    ValueError
        If `seed` is negative or `scheme` is not one of the schemes above.
        Every argument is checked before any weight changes. A layer without
        weights (``Linear(0, 3)``) only has its biases set to 0.0.

    Examples
    --------
    >>> import corvalith as cv
    >>> a = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    >>> b = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    >>> cv.init_weights(a, 0); cv.init_weights(b, 0)
    >>> cv.state_dict(a)["0.weight"].tolist() == cv.state_dict(b)["0.weight"].tolist()
    True
    """
    if not isinstance(net, NeuralNetwork):
        raise TypeError(f"net must be a NeuralNetwork, got {type(net).__name__}")
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
    if seed < 0:
        raise ValueError(f"seed must be non-negative, got {seed}")
    if scheme is None:
        scheme = "kaiming"
    if not isinstance(scheme, str):
        raise TypeError(f"scheme must be a string or None, got {type(scheme).__name__}")
    if scheme not in SCHEMES:
        raise ValueError(
            f"unknown scheme {quoted(scheme)}: use one of "
            + ", ".join(repr(s) for s in SCHEMES)
            + " (or None for 'kaiming')"
        )
    rng = np.random.default_rng(int(seed))
    # Every Linear the network holds, in the optimizers' order: those it lists, and those that
    # layers written in Python hold (their other matrices are theirs to set).
    for _, matrix, kind in named_parameters(net):
        if kind == "weight" and matrix.rows and matrix.cols:  # an empty W draws nothing
            sigma = math.sqrt(2.0 / float(_fan(matrix.rows, matrix.cols, scheme)))
            draws = rng.standard_normal((matrix.rows, matrix.cols)) * sigma + 0.0
            for i, row in enumerate(draws.tolist()):
                for j, value in enumerate(row):
                    matrix[i, j].val = value
        elif kind == "bias":
            for j in range(matrix.cols):
                matrix[0, j].val = 0.0
