"""Every loss, optimizer and activation the package knows by name, with all it needs to know of
each, listed once for fit, the sweep and the estimators.

The core lists the losses and optimizers (short name, name in _corvalith, whether a loss's
labels are class indices, an optimizer's state slots); this module adds the facets only the
package uses (the output layer a loss needs, its label range, its accuracy rule) in one row per
loss, and names the activation layers."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal, TypeAlias

import _corvalith as _native
from _corvalith import Matrix, NeuralNetwork, Optimizer, Var

from . import _graph
from ._functions import sum as _sum
from ._quoting import quoted

__all__ = [
    "ACTIVATIONS",
    "CLASS_INDEX_LOSSES",
    "DEFAULT_LR",
    "L2Penalty",
    "LOSSES",
    "LOSS_ENTRIES",
    "OPTIMIZERS",
    "OPTIMIZER_SLOTS",
    "OPTIMIZER_ENTRIES",
    "PROBABILITY_LOSSES",
    "LossFunction",
    "LossEntry",
    "OptimizerEntry",
    "activation_layer",
    "keeps_state",
    "loss_entry",
    "resolve_loss",
    "resolve_optimizer",
]

# A loss: labels and predictions, one row per sample, to one Var.
LossFunction: TypeAlias = Callable[[Matrix, Matrix], Var]

# How a validation accuracy is counted: the argmax of the outputs against the class index, or
# a 0.5 threshold on both output and label, element by element.
Accuracy: TypeAlias = Literal["argmax", "threshold"]

# --- activations -------------------------------------------------------------------------

# Activation names (scikit-learn's MLP names among them) and the layer of _corvalith each one
# adds, as (class name, arguments...); None adds nothing. The slopes are PyTorch's defaults.
ACTIVATIONS: dict[str, tuple[Any, ...] | None] = {
    "relu": ("ReLU",),
    "tanh": ("Tanh",),
    "sigmoid": ("Sigmoid",),
    "logistic": ("Sigmoid",),
    "leaky_relu": ("LeakyReLU", 0.01),
    "silu": ("SiLU",),
    "elu": ("ELU", 1.0),
    "softmax": ("Softmax",),
    "identity": None,
    "none": None,
}


def activation_layer(name: object, what: str = "activation") -> tuple[Any, ...] | None:
    """The layer of an activation name (any case) as (class name, arguments...), None for none;
    `what` names the setting in the error."""
    if name is None:
        return None
    if not isinstance(name, str) or name.lower() not in ACTIVATIONS:
        raise ValueError(f"{what} must be one of {', '.join(map(repr, ACTIVATIONS))}, got {name!r}")
    return ACTIVATIONS[name.lower()]


# --- losses ------------------------------------------------------------------------------


@dataclass(frozen=True)
class LossEntry:
    """A loss and what the package knows of it."""

    key: str  # its short name in fit
    name: str  # its name in _corvalith
    function: LossFunction
    class_indices: bool  # labels are one class index per sample, else values per output
    label_range: tuple[float, float] | None  # the closed range every label lies in, if any
    output: str | None  # the activation (a name of ACTIVATIONS) that must end the network
    accuracy: Accuracy | None  # None: no accuracy, a regression loss
    logits: str | None  # the loss to use on raw scores instead, for a loss on probabilities

    @property
    def probabilities(self) -> bool:
        """Whether the loss reads probabilities: the network's outputs must lie in [0, 1]."""
        return self.output is not None

    @property
    def advice(self) -> str:
        """What makes the network's outputs probabilities, for the error that finds they are
        not."""
        layer = activation_layer(self.output)
        text = f"end the network with {layer[0] if layer else None}()"
        if self.logits is not None:
            text += f', or drop it and use loss="{self.logits}"'
        return text

    @property
    def history_keys(self) -> tuple[str, ...]:
        """What fit records each epoch for this loss with validation data (besides "loss")."""
        return ("val_loss", "val_accuracy") if self.accuracy is not None else ("val_loss",)


@dataclass(frozen=True)
class _Facets:
    label_range: tuple[float, float] | None = None
    output: str | None = None
    accuracy: Accuracy | None = None
    logits: str | None = None


# The package's row of each loss of the core, by short name; a new loss adds one.
_LOSS_FACETS: dict[str, _Facets] = {
    "mse": _Facets(),
    "mae": _Facets(),
    "bce": _Facets(label_range=(0.0, 1.0), output="sigmoid", accuracy="threshold"),
    "cross_entropy": _Facets(output="softmax", accuracy="argmax", logits="cross_entropy_logits"),
    "cross_entropy_logits": _Facets(accuracy="argmax"),
}


def _loss_entries() -> dict[str, LossEntry]:
    specs = {}
    for key, name, class_indices in _graph.losses():
        facets = _LOSS_FACETS.get(key, _Facets())
        specs[key] = LossEntry(
            key,
            name,
            getattr(_native, name),
            class_indices,
            facets.label_range,
            facets.output,
            facets.accuracy,
            facets.logits,
        )
    return specs


# Every loss in the core's order.
LOSS_ENTRIES: dict[str, LossEntry] = _loss_entries()
_ENTRY_OF_FUNCTION: dict[LossFunction, LossEntry] = {s.function: s for s in LOSS_ENTRIES.values()}

LOSSES: dict[str, LossFunction] = {key: entry.function for key, entry in LOSS_ENTRIES.items()}

# Losses whose labels are class indices, one per sample.
CLASS_INDEX_LOSSES = tuple(s.function for s in LOSS_ENTRIES.values() if s.class_indices)

# Losses that read probabilities: their name in fit, and what produces probabilities.
PROBABILITY_LOSSES: dict[LossFunction, tuple[str, str]] = {
    s.function: (s.key, s.advice) for s in LOSS_ENTRIES.values() if s.probabilities
}


def loss_entry(loss: str | LossFunction) -> LossEntry | None:
    """The entry of a loss given by short name (any case) or as the native function (also
    with an L2 penalty added); None for a loss function of the user's own, or a name not
    listed."""
    if isinstance(loss, str):
        return LOSS_ENTRIES.get(loss.lower())
    if isinstance(loss, L2Penalty):
        return loss_entry(loss.loss)
    try:
        return _ENTRY_OF_FUNCTION.get(loss)
    except TypeError:  # an unhashable callable of the user's own
        return None


class L2Penalty:
    """A loss with scikit-learn's MLP penalty on the weights added, so that every optimizer
    sees it in the gradients: for a batch of n samples,

    ``loss(labels, preds) + (s_1 + s_2 + ... + s_k) * (0.5 * alpha / n)``

    where ``s_i = corvalith.sum(W_i.pow(2))`` for the weights ``W_i`` of the network's
    Linear layers, in order (the biases are not penalised)."""

    def __init__(self, loss: LossFunction, net: NeuralNetwork, alpha: float) -> None:
        self.loss = loss
        self.net = net
        self.alpha = float(alpha)

    def __repr__(self) -> str:
        return f"L2Penalty({self.loss!r}, alpha={self.alpha})"

    def __call__(self, labels: Matrix, preds: Matrix) -> Var:
        base = self.loss(labels, preds)
        squares = None
        for _, layer in _graph.parameter_layers(self.net):
            s = _sum(layer.W.pow(2))
            squares = s if squares is None else squares + s
        if squares is None:
            return base
        return base + squares * (0.5 * self.alpha / labels.rows)


def resolve_loss(loss: str | LossFunction) -> LossFunction:
    """The loss function for a name of LOSSES, or the callable itself."""
    if isinstance(loss, str):
        try:
            return LOSSES[loss.lower()]
        except KeyError:
            raise ValueError(
                f"unknown loss {quoted(loss)}; choose one of {', '.join(map(repr, LOSSES))} "
                "or pass a loss function"
            ) from None
    if callable(loss):
        return loss
    raise TypeError(f"loss must be a name or a loss function, got {type(loss).__name__}")


# --- optimizers --------------------------------------------------------------------------


@dataclass(frozen=True)
class OptimizerEntry:
    """An optimizer as the core lists it."""

    key: str  # its short name in fit
    name: str  # its class name in _corvalith
    cls: type[Optimizer]
    slots: tuple[str, ...]  # its per-parameter state, by the names PyTorch's optimizers use
    counts_steps: bool


# Every optimizer in the core's order.
OPTIMIZER_ENTRIES: dict[str, OptimizerEntry] = {
    key: OptimizerEntry(key, name, getattr(_native, name), tuple(slots), counts_steps)
    for key, name, slots, counts_steps in _graph.optimizers()
}

_ENTRY_OF_CLASS: dict[type, OptimizerEntry] = {s.cls: s for s in OPTIMIZER_ENTRIES.values()}

OPTIMIZERS: dict[str, Callable[[float, NeuralNetwork], Optimizer]] = {
    key: entry.cls for key, entry in OPTIMIZER_ENTRIES.items()
}

# The state slots of each optimizer, by its class name in _corvalith.
OPTIMIZER_SLOTS: dict[str, tuple[str, ...]] = {s.name: s.slots for s in OPTIMIZER_ENTRIES.values()}


def keeps_state(opt: Optimizer) -> bool:
    """Whether an optimizer carries state from step to step (slots or a step count); a class of
    the user's own derived from one of the core's is taken as its base."""
    for base in type(opt).__mro__:
        entry = _ENTRY_OF_CLASS.get(base)
        if entry is not None:
            return bool(entry.slots) or entry.counts_steps
    return True


DEFAULT_LR = 0.01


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
                f"unknown optimizer {quoted(optimizer)}; choose one of "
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
