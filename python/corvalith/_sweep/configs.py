"""A sweep's configurations: the settings one may give and their defaults, grids, the checks,
and the network each configuration asks for."""

from __future__ import annotations

import itertools
import math
from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

import _corvalith as _native
import numpy as np
from numpy.typing import NDArray

from .._catalog import loss_entry, resolve_loss
from .._network import Architecture, architecture, build, build_with, check_network_function

__all__ = [
    "DEFAULTS",
    "Config",
    "Data",
    "configurations",
    "grid",
    "layers_of",
    "network_of",
    "swept",
    "widths",
]

Config: TypeAlias = dict[str, Any]

# The data every task trains on: X, y and the validation pair or None.
Data: TypeAlias = tuple[
    NDArray[np.float64], NDArray[np.float64], tuple[NDArray[np.float64], NDArray[np.float64]] | None
]

# Every setting a configuration may give, and its value when it does not.
DEFAULTS: dict[str, Any] = {
    "layers": (32,),
    "activation": "relu",
    "output": None,
    "network": None,
    "loss": "mse",
    "optimizer": "adam",
    "lr": 0.01,
    "epochs": 10,
    "batch_size": 32,
    "seed": 0,
    "callbacks": None,
    "metrics": None,
    "clip_grad_norm": None,
}

# The settings a network function stands in for.
_LAYER_SETTINGS = ("layers", "activation", "output")


def grid(**options: Sequence[Any] | Any) -> list[Config]:
    """Every combination of the options given, as a list of configurations.

    A value that is a list is the options of that setting; anything else (a
    number, a string, a tuple such as the layer sizes ``(64, 32)``) is one
    fixed value. The last setting varies fastest, as in ``itertools.product``.

    >>> grid(optimizer=["sgd", "adam"], lr=[0.1, 0.01], epochs=5)  # doctest: +NORMALIZE_WHITESPACE
    [{'optimizer': 'sgd', 'lr': 0.1, 'epochs': 5}, {'optimizer': 'sgd', 'lr': 0.01, 'epochs': 5},
     {'optimizer': 'adam', 'lr': 0.1, 'epochs': 5}, {'optimizer': 'adam', 'lr': 0.01, 'epochs': 5}]
    """
    names = list(options)
    choices: list[list[Any]] = []
    for name in names:
        value = options[name]
        if isinstance(value, list):
            if not value:
                raise ValueError(f"{name!r} has an empty list of options")
            choices.append(value)
        else:
            choices.append([value])
    return [dict(zip(names, combination)) for combination in itertools.product(*choices)]


def configurations(configs: Mapping[str, Any] | Sequence[Mapping[str, Any]]) -> list[Config]:
    """The configurations of a grid or a list, checked, each with every setting filled in."""
    if isinstance(configs, Mapping):
        listed = grid(**{str(k): v for k, v in configs.items()})
    elif isinstance(configs, Sequence) and not isinstance(configs, str):
        for i, c in enumerate(configs):
            if not isinstance(c, Mapping):
                raise TypeError(f"configuration {i} must be a dict, got {type(c).__name__}")
        listed = [dict(c) for c in configs]
    else:
        raise TypeError(
            "configs must be a dict of options (a grid) or a list of dicts, "
            f"got {type(configs).__name__}"
        )
    if not listed:
        raise ValueError("the sweep has no configurations")
    filled = []
    for i, config in enumerate(listed):
        unknown = sorted(set(config) - set(DEFAULTS))
        if unknown:
            raise ValueError(
                f"configuration {i} has unknown setting(s) {', '.join(map(repr, unknown))}; "
                f"the settings are {', '.join(map(repr, DEFAULTS))}"
            )
        if config.get("network") is not None:
            check_network_function(config["network"])
            both = [name for name in _LAYER_SETTINGS if name in config]
            if both:
                raise ValueError(
                    f"configuration {i} gives network and {', '.join(map(repr, both))}: the "
                    "network function builds the whole network"
                )
        filled.append({**DEFAULTS, **config})
    return filled


def swept(configs: list[Config]) -> list[str]:
    """The settings whose value differs between configurations, in the settings' order."""
    names = []
    for name in DEFAULTS:
        first = repr(configs[0][name])
        if any(repr(c[name]) != first for c in configs[1:]):
            names.append(name)
    return names


def widths(config: Config, data: Data) -> tuple[int, int]:
    """The network's input width (X's) and output width: y's number of columns, or the number
    of classes (largest class index + 1, in y and the validation labels) for a loss on class
    indices."""
    X, y, validation = data
    loss = config["loss"]
    entry = loss_entry(resolve_loss(loss)) if isinstance(loss, str) else None
    if entry is not None and entry.class_indices:
        labels = [y] if validation is None else [y, validation[1]]
        top = max(float(np.max(a)) if a.size else 0.0 for a in labels)
        n_out = int(top) + 1 if math.isfinite(top) and top >= 0 else 1
    else:
        n_out = 1 if y.ndim == 1 else int(y.shape[1])
    return int(X.shape[1]), n_out


def layers_of(config: Config, n_in: int, n_out: int) -> Architecture:
    """The layers of a configuration's fully connected network: its hidden sizes with the
    activation between them, then the output Linear and the output activation (by default
    the one its loss needs)."""
    output = config["output"]
    if output is None:
        entry = loss_entry(config["loss"]) if isinstance(config["loss"], str) else None
        output = None if entry is None else entry.output
    return architecture(config["layers"], config["activation"], output, n_in, n_out)


def network_of(config: Config, n_in: int, n_out: int) -> _native.NeuralNetwork:
    """A new network of the configuration: from its network function, or of its layers."""
    if config["network"] is not None:
        return build_with(config["network"], n_in, n_out)
    return build(layers_of(config, n_in, n_out))
