"""An optimizer's hyperparameters, step count and per-parameter state as named arrays."""

import math
import numbers
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any, cast

import _corvalith
import numpy as np
from _corvalith import NeuralNetwork, Optimizer
from numpy.typing import NDArray

from . import _graph
from ._catalog import OPTIMIZER_SLOTS
from ._numpy import _float64
from ._parameters import array_shape, from_array, optimizer_parameter_names, to_array

__all__ = ["get_lr", "load_optimizer_state_dict", "optimizer_state_dict", "set_lr"]

# One collected layer's slots as the companion module reads and writes them: slot name -> one
# 2-D array shaped like each of the layer's parameter matrices (a Linear's W, then b).
_LayerSlots = dict[str, tuple[NDArray[np.float64], ...]]


def check_optimizer(opt: object, what: str = "optimizer") -> None:
    if not isinstance(opt, Optimizer):
        raise TypeError(f"{what} must be an Optimizer, got {type(opt).__name__}")


def native_optimizer_class(cls: type) -> type[Optimizer]:
    """The class of _corvalith that `cls` is or derives from."""
    for base in cls.__mro__:
        if base is not Optimizer and getattr(_corvalith, base.__name__, None) is base:
            if issubclass(base, Optimizer):
                return cast(type[Optimizer], base)
    raise TypeError(f"{cls.__name__} derives from none of the optimizers of _corvalith")


def optimizer_network(opt: Optimizer) -> NeuralNetwork:
    """The network `opt` updates."""
    return _graph.optimizer_network(opt)


def optimizer_state_dict(opt: Optimizer) -> dict[str, Any]:
    """Return an optimizer's hyperparameters, step count and per-parameter state.

    The layout follows the parameter names of :func:`corvalith.state_dict`,
    so the state of a parameter sits under the same name as its values.

    Parameters
    ----------
    opt : Optimizer
        Any of the six optimizers (or a Python subclass of one).

    Returns
    -------
    dict
        ``"type"``: the optimizer's class name (``"AdamOptimizer"``, ...);
        ``"hyperparameters"``: the constructor arguments by name,
        ``learning_rate`` first (``{"learning_rate": 0.001, "beta1": 0.9,
        ...}``); ``"step"``: the number of steps taken, for the optimizers that
        count them (Adam and AdamW; the others have no ``"step"`` key);
        ``"state"``: an ordered dict of parameter name (``"0.weight"``,
        ``"0.bias"``, ...) to a dict of slot name to a fresh float64 array
        shaped like that parameter in :func:`corvalith.state_dict`. The slot
        names are PyTorch's: ``"momentum_buffer"`` (SGD), ``"sum"``
        (Adagrad), ``"square_avg"`` (RMSProp), ``"exp_avg"`` and
        ``"exp_avg_sq"`` (Adam, AdamW); plain gradient descent keeps none (each
        name maps to an empty dict). Only the layers the optimizer updates are
        listed: a layer added to the network after the optimizer was built is
        not.

    Raises
    ------
    TypeError
        If `opt` is not an optimizer.

    See Also
    --------
    load_optimizer_state_dict, get_lr, save_checkpoint

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)])
    >>> opt = cv.AdamOptimizer(0.01, net)
    >>> sd = cv.optimizer_state_dict(opt)
    >>> sd["hyperparameters"]["learning_rate"], sd["step"]
    (0.01, 0)
    >>> {name: {slot: a.shape for slot, a in slots.items()}
    ...  for name, slots in sd["state"].items()}["0.weight"]
    {'exp_avg': (3, 2), 'exp_avg_sq': (3, 2)}
    """
    check_optimizer(opt, "opt")
    step, layers = _graph.optimizer_slots(opt)
    state: OrderedDict[str, dict[str, NDArray[np.float64]]] = OrderedDict()
    for names, slots in zip(optimizer_parameter_names(opt), layers):
        for p, (name, kind) in enumerate(names):
            state[name] = {slot: to_array(arrays[p], kind) for slot, arrays in slots.items()}
    out: dict[str, Any] = {
        "type": native_optimizer_class(type(opt)).__name__,
        "hyperparameters": _graph.hyperparameters(opt),
    }
    if step is not None:
        out["step"] = step
    out["state"] = state
    return out


def slot_shapes(opt: Optimizer) -> dict[str, dict[str, tuple[int, ...]]]:
    """Parameter name -> slot name -> the shape of that slot's array, for every parameter `opt`
    updates, in order: what a saved state must hold, known before any of it is read."""
    _, layers = _graph.optimizer_slots(opt)
    slot_names = OPTIMIZER_SLOTS[native_optimizer_class(type(opt)).__name__]
    out: dict[str, dict[str, tuple[int, ...]]] = {}
    for layer_names, current in zip(optimizer_parameter_names(opt), layers):
        for p, (name, kind) in enumerate(layer_names):
            shapes = {slot: current[slot][p].shape for slot in slot_names}
            out[name] = {slot: array_shape(r, c, kind) for slot, (r, c) in shapes.items()}
    return out


def _real(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a real number, got {type(value).__name__}")
    return float(value)


def checked_optimizer_state(
    opt: Optimizer, state_dict: Mapping[str, Any]
) -> tuple[dict[str, float], int | None, list[_LayerSlots]]:
    """(hyperparameters, step, slots per layer) of a state dict for `opt`, every name, type and
    shape checked; ValueError or TypeError names what does not match."""
    if not isinstance(state_dict, Mapping):
        raise TypeError(
            f"the optimizer state must be a mapping as optimizer_state_dict returns it, got "
            f"{type(state_dict).__name__}"
        )
    kind = native_optimizer_class(type(opt)).__name__
    current_step, layers = _graph.optimizer_slots(opt)
    keys = {"type", "hyperparameters", "state"} | ({"step"} if current_step is not None else set())
    if set(state_dict) != keys:
        raise ValueError(f"{kind} state has the keys {sorted(keys)}, got {sorted(state_dict)}")
    if state_dict["type"] != kind:
        raise ValueError(
            f"the state comes from {state_dict['type']!r}, but the optimizer is {kind}"
        )
    current = _graph.hyperparameters(opt)
    given = state_dict["hyperparameters"]
    if not isinstance(given, Mapping) or set(given) != set(current):
        raise ValueError(
            f"the hyperparameters of {kind} are {list(current)}, got "
            f"{list(given) if isinstance(given, Mapping) else type(given).__name__}"
        )
    hyperparameters = {name: _real(given[name], f"hyperparameter {name!r}") for name in current}
    step: int | None = None
    if "step" in keys:
        raw = state_dict["step"]
        if isinstance(raw, bool) or not isinstance(raw, numbers.Integral):
            raise TypeError(f"'step' must be an integer, got {type(raw).__name__}")
        step = int(raw)
        # The next optimize() counts one more step, which must still fit in 32 bits.
        if not 0 <= step < 2**31 - 1:
            raise ValueError(f"'step' must be between 0 and 2**31 - 2, got {step}")
    per_name = state_dict["state"]
    if not isinstance(per_name, Mapping):
        raise TypeError(f"'state' must be a mapping of parameter names, got {type(per_name)}")
    names = optimizer_parameter_names(opt)
    expected = [name for layer in names for name, _ in layer]
    if list(per_name) != expected:
        missing = [n for n in expected if n not in per_name]
        unexpected = [n for n in per_name if n not in expected]
        raise ValueError(
            "the optimizer state does not match the parameters the optimizer updates "
            f"(missing: {missing}, unexpected: {unexpected}); expected {expected}"
        )
    slot_names = OPTIMIZER_SLOTS[kind]
    slots: list[_LayerSlots] = []
    for layer_names, current_slots in zip(names, layers):
        layer: _LayerSlots = {}
        for slot in slot_names:
            arrays = []
            for p, (name, parameter_kind) in enumerate(layer_names):
                rows, cols = current_slots[slot][p].shape
                shape = array_shape(rows, cols, parameter_kind)
                entry = per_name[name]
                if not isinstance(entry, Mapping) or set(entry) != set(slot_names):
                    raise ValueError(
                        f"the state of {name!r} must have the slots {list(slot_names)}, got "
                        f"{list(entry) if isinstance(entry, Mapping) else type(entry).__name__}"
                    )
                arr = _float64(entry[slot], f"{name}/{slot}")
                if arr.shape != shape:
                    raise ValueError(
                        f"wrong shape for {slot!r} of {name!r}: expected {shape}, got {arr.shape}"
                    )
                arrays.append(from_array(arr, parameter_kind))
            layer[slot] = tuple(arrays)
        slots.append(layer)
    return hyperparameters, step, slots


def write_optimizer_state(
    opt: Optimizer, hyperparameters: dict[str, float], step: int | None, slots: list[_LayerSlots]
) -> None:
    """Write checked state: the slots first (the companion checks them all before writing
    any), then the hyperparameters, whose names are known to match."""
    _graph.load_optimizer_slots(opt, step, slots)
    _graph.set_hyperparameters(opt, hyperparameters)


def load_optimizer_state_dict(opt: Optimizer, state_dict: Mapping[str, Any]) -> None:
    """Load what :func:`optimizer_state_dict` returned into an optimizer, in place.

    Hyperparameters (the learning rate included), the step count and every
    per-parameter slot are replaced. Everything is checked first (the type of
    optimizer, every name and every shape), so a failed load changes nothing.

    Parameters
    ----------
    opt : Optimizer
        An optimizer of the same class as the one the state came from, built
        on a network with the same parameter names and shapes.
    state_dict : mapping
        As :func:`optimizer_state_dict` returns it. Arrays may be anything
        ``np.asarray`` takes; values convert to float64.

    Raises
    ------
    TypeError
        If `opt` is not an optimizer, or a value has the wrong type.
    ValueError
        If the optimizer class, the hyperparameter names, the parameter or
        slot names, or a shape do not match (the message says which).

    See Also
    --------
    optimizer_state_dict, load_checkpoint

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 1)])
    >>> opt = cv.AdamOptimizer(0.01, net)
    >>> saved = cv.optimizer_state_dict(opt)
    >>> other = cv.AdamOptimizer(0.5, net)
    >>> cv.load_optimizer_state_dict(other, saved)
    >>> cv.get_lr(other)
    0.01
    """
    check_optimizer(opt, "opt")
    write_optimizer_state(opt, *checked_optimizer_state(opt, state_dict))


def get_lr(opt: Optimizer) -> float:
    """Return an optimizer's learning rate.

    Examples
    --------
    >>> import corvalith as cv
    >>> opt = cv.SGDOptimizer(0.1, cv.NeuralNetwork([cv.Linear(2, 1)]))
    >>> cv.get_lr(opt)
    0.1
    """
    check_optimizer(opt, "opt")
    return _graph.hyperparameters(opt)["learning_rate"]


def set_lr(opt: Optimizer, lr: float) -> None:
    """Set an optimizer's learning rate, in place; the rest of its state stays.

    The next ``optimize()`` uses the new rate: this is how a learning-rate
    schedule changes the rate without building a new optimizer (which would
    start its momenta and step count afresh).

    Parameters
    ----------
    opt : Optimizer
        The optimizer to change.
    lr : float
        The new rate: a finite number, 0 or more.

    Raises
    ------
    TypeError
        If `opt` is not an optimizer or `lr` is not a real number.
    ValueError
        If `lr` is negative, infinite or NaN.

    Examples
    --------
    >>> import corvalith as cv
    >>> opt = cv.AdamOptimizer(0.01, cv.NeuralNetwork([cv.Linear(2, 1)]))
    >>> cv.set_lr(opt, 0.001)
    >>> cv.get_lr(opt)
    0.001
    """
    check_optimizer(opt, "opt")
    rate = _real(lr, "lr")
    if not (math.isfinite(rate) and rate >= 0):
        raise ValueError(f"lr must be a finite number, 0 or more, got {rate}")
    _graph.set_hyperparameters(opt, {"learning_rate": rate})
