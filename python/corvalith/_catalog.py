"""The losses and optimizers the package knows by name, listed once for fit and its callers."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from typing import TypeAlias

import _corvalith as _native
from _corvalith import Matrix, NeuralNetwork, Optimizer, Var

from . import _graph

__all__ = [
    "CLASS_INDEX_LOSSES",
    "DEFAULT_LR",
    "LOSSES",
    "OPTIMIZERS",
    "PROBABILITY_LOSSES",
    "LossFunction",
    "resolve_loss",
    "resolve_optimizer",
]

# A loss: labels and predictions, one row per sample, to one Var.
LossFunction: TypeAlias = Callable[[Matrix, Matrix], Var]

# The core lists every loss and optimizer once, with its short name; the bindings register
# exactly those, and fit finds them here.
LOSSES: dict[str, LossFunction] = {key: getattr(_native, name) for key, name, _ in _graph.losses()}

OPTIMIZERS: dict[str, Callable[[float, NeuralNetwork], Optimizer]] = {
    key: getattr(_native, name) for key, name, _, _ in _graph.optimizers()
}

DEFAULT_LR = 0.01

# Losses whose labels are class indices, one per sample.
CLASS_INDEX_LOSSES = tuple(
    getattr(_native, name) for _, name, class_indices in _graph.losses() if class_indices
)

# Losses that read probabilities: their name in fit, and what produces probabilities.
PROBABILITY_LOSSES: dict[LossFunction, tuple[str, str]] = {
    _native.BCELoss: ("bce", "end the network with Sigmoid()"),
    _native.CrossEntropyLoss: (
        "cross_entropy",
        'end the network with Softmax(), or drop it and use loss="cross_entropy_logits"',
    ),
}


def resolve_loss(loss: str | LossFunction) -> LossFunction:
    """The loss function for a name of LOSSES, or the callable itself."""
    if isinstance(loss, str):
        try:
            return LOSSES[loss.lower()]
        except KeyError:
            raise ValueError(
                f"unknown loss {loss!r}; choose one of {', '.join(map(repr, LOSSES))} "
                "or pass a loss function"
            ) from None
    if callable(loss):
        return loss
    raise TypeError(f"loss must be a name or a loss function, got {type(loss).__name__}")


def resolve_optimizer(
    optimizer: str | Optimizer, lr: float | None, net: NeuralNetwork
) -> Optimizer:
    """An optimizer instance as given, or a new one on `net` for a name of OPTIMIZERS."""
    if isinstance(optimizer, Optimizer):
        if lr is not None:
            raise ValueError(
                "lr applies only to an optimizer given by name; an optimizer instance "
                "keeps the learning rate it was built with"
            )
        return optimizer
    if isinstance(optimizer, str):
        try:
            cls = OPTIMIZERS[optimizer.lower()]
        except KeyError:
            raise ValueError(
                f"unknown optimizer {optimizer!r}; choose one of "
                f"{', '.join(map(repr, OPTIMIZERS))} or pass an optimizer instance"
            ) from None
        rate = DEFAULT_LR if lr is None else lr
        if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
            raise TypeError(f"lr must be a number, got {type(rate).__name__}")
        if not (math.isfinite(rate) and rate > 0):
            raise ValueError(f"lr must be a positive finite number, got {rate}")
        return cls(float(rate), net)
    raise TypeError(
        f"optimizer must be a name or an Optimizer instance, got {type(optimizer).__name__}"
    )
