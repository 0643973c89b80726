"""Copying and pickling of networks, layers, optimizers, matrices and scalars.

The reducers are registered with copyreg when the package is imported, so ``pickle``,
``copy.copy``, ``copy.deepcopy`` and cloudpickle all take the native classes. Every value travels
as a float64 array, so a copy holds the same bits as the original.
"""

import copyreg
from collections.abc import Callable
from typing import Any, cast

import _corvalith
import numpy as np
from _corvalith import Layer, Linear, Matrix, NeuralNetwork, Optimizer, Var
from numpy.typing import NDArray

from . import _graph
from ._catalog import ACTIVATIONS, OPTIMIZER_ENTRIES
from ._optimizer_state import native_optimizer_class, optimizer_network

__all__ = ["native_reduce"]

# What a matrix travels as: (rows, cols, the matrix's own flag, values, gradients or None when
# all are +0.0, per-element flags as one bool when all agree, else an array).
_MatrixPayload = tuple[int, int, bool, NDArray[np.float64], NDArray[np.float64] | None, Any]

_GRAPH_HINT = (
    "has a graph behind it (it was computed from other values and keeps links to them); "
    "only values without one can be copied or pickled: detach() gives one with the same value"
)

# The layer classes of _corvalith: Linear and the activation layers the catalogue knows.
_LAYERS = tuple(
    dict.fromkeys(["Linear", *(layer[0] for layer in ACTIVATIONS.values() if layer is not None)])
)


def _native_class(cls: type, names: tuple[str, ...]) -> type:
    for base in cls.__mro__:
        if base is _graph._Module:
            return base
        native: object = getattr(_corvalith, base.__name__, None)
        if base.__name__ in names and native is base:
            return base
    raise TypeError(f"{cls.__name__} derives from none of {', '.join(names)}")


def _own_reduce(cls: type) -> bool:
    """Whether a class says itself how it pickles (a __reduce__ or __reduce_ex__ of its own, or
    of a Python class between it and the native one)."""
    for base in cls.__mro__:
        if base.__module__ in ("_corvalith", "corvalith._graph") or base is object:
            return False
        if "__reduce__" in vars(base) or "__reduce_ex__" in vars(base):
            return True
    return False


def _layers_in(value: object) -> list[Layer]:
    """The layers an attribute holds: a layer, or layers in a list, tuple or dict."""
    if isinstance(value, Layer):
        return [value]
    if isinstance(value, (list, tuple)):
        return [layer for item in value for layer in _layers_in(item)]
    if isinstance(value, dict):
        return [layer for item in value.values() for layer in _layers_in(item)]
    return []


def _take_layer_classes(layers: list[Layer]) -> None:
    """Register native_reduce for the classes of layers written in Python that do not say how
    they pickle, as for the native classes: a network (or a layer holding layers) pickles with
    the layers it holds, whatever their classes."""
    for layer in layers:
        cls = type(layer)
        if cls.__module__ == "_corvalith" or cls in copyreg.dispatch_table or _own_reduce(cls):
            continue
        copyreg.pickle(cls, cast(Any, native_reduce))


def _matrix_payload(m: Matrix, what: str) -> _MatrixPayload:
    own, values, grads, flags, graph = _graph.matrix_state(m)
    if graph:
        raise TypeError(f"{what} {_GRAPH_HINT}")
    flag: Any = flags
    if flags.all():
        flag = True
    elif not flags.any():
        flag = False
    # gradients that are all +0.0 (what resetGrad leaves) are not carried
    kept = grads if grads.view(np.uint64).any() else None
    return (m.rows, m.cols, own, values, kept, flag)


def _init(native: type, obj: object, *args: Any, **kwargs: Any) -> None:
    """Run the native class's constructor on an instance made by __new__ alone (of the class
    itself or of a Python subclass, whose own __init__ may take other arguments)."""
    init: Callable[..., None] = getattr(native, "__init__")  # noqa: B009 - typed as any callable
    init(obj, *args, **kwargs)


def _write_matrix(m: Matrix, payload: _MatrixPayload) -> None:
    rows, cols, _, values, grads, flag = payload
    if isinstance(flag, bool):
        flags = np.full((rows, cols), flag)
    else:
        flags = np.asarray(flag, dtype=bool)
    if grads is None:
        grads = np.zeros((rows, cols))
    _graph.set_matrix_state(m, values, grads, flags)


def _rebuild_matrix(cls: type[Matrix], payload: _MatrixPayload) -> Matrix:
    rows, cols, own = payload[:3]
    m = cls.__new__(cls)
    _init(Matrix, m, rows, cols, own)
    _write_matrix(m, payload)
    return m


def _rebuild_var(cls: type[Var], val: float, grad: float, requires_grad: bool) -> Var:
    v = cls.__new__(cls)
    _init(Var, v, val, requires_grad)
    v.grad = grad
    return v


def _rebuild_layer(cls: type[Layer], args: tuple[Any, ...], matrices: tuple[Any, ...]) -> Layer:
    native = _native_class(cls, _LAYERS)
    layer = cls.__new__(cls)
    _init(native, layer, *args)
    if matrices:
        linear = cast(Linear, layer)
        _write_matrix(linear.W, matrices[0])
        _write_matrix(linear.b, matrices[1])
    return layer


def _rebuild_network(cls: type[NeuralNetwork], layers: list[Layer]) -> NeuralNetwork:
    net = cls.__new__(cls)
    _init(NeuralNetwork, net, layers)
    return net


def _rebuild_optimizer(
    cls: type[Optimizer],
    net: NeuralNetwork,
    hyperparameters: dict[str, float],
    step: int | None,
    slots: list[dict[str, tuple[NDArray[np.float64], NDArray[np.float64]]]],
) -> Optimizer:
    native = native_optimizer_class(cls)
    opt = cls.__new__(cls)
    _init(native, opt, model=net, **hyperparameters)
    _graph.load_optimizer_slots(opt, step, slots)
    return opt


def _instance_state(obj: object) -> Any:
    """What a Python subclass adds (its __getstate__, by default its __dict__); None for the
    native classes themselves."""
    if type(obj).__module__ == "_corvalith":
        return None
    return obj.__getstate__() or None


def native_reduce(obj: object) -> tuple[Callable[..., object], tuple[Any, ...], Any]:
    """Return how pickle and copy rebuild a network, layer, optimizer, Matrix or Var.

    The package registers this for the native classes at import, so they
    pickle and copy with nothing more. A Python subclass of one of them
    pickles when it says how; the simplest way is to use this very function
    as its ``__reduce__``: the native part is rebuilt as for its base class
    (without calling the subclass's ``__init__``), and the subclass's own
    attributes (its ``__getstate__``, by default its ``__dict__``) are
    restored on top.

    Parameters
    ----------
    obj : NeuralNetwork, Layer, Optimizer, Matrix or Var
        The object to reduce.

    Returns
    -------
    tuple
        ``(callable, args, state)`` as ``__reduce__`` returns it.

    Raises
    ------
    TypeError
        If `obj` is none of these, or holds a value with a graph behind it (a
        result of operations rather than a leaf: ``detach()`` gives a leaf with
        its value).

    Examples
    --------
    >>> import pickle
    >>> import corvalith as cv
    >>> class Scaled(cv.Linear):
    ...     def __init__(self, in_dim, out_dim, scale):
    ...         super().__init__(in_dim, out_dim)
    ...         self.scale = scale
    ...     __reduce__ = cv.native_reduce
    >>> layer = pickle.loads(pickle.dumps(Scaled(2, 3, scale=0.5)))  # doctest: +SKIP
    >>> layer.scale  # doctest: +SKIP
    0.5
    """
    cls = type(obj)
    state = _instance_state(obj)
    if isinstance(obj, Var):
        val, grad, requires_grad, graph = _graph.var_state(obj)
        if graph:
            raise TypeError(f"this Var {_GRAPH_HINT}")
        return (_rebuild_var, (cls, val, grad, requires_grad), state)
    if isinstance(obj, Matrix):
        return (_rebuild_matrix, (cls, _matrix_payload(obj, "this Matrix")), state)
    if isinstance(obj, Linear):
        if isinstance(state, dict):
            _take_layer_classes(_layers_in(state))
        matrices = (
            _matrix_payload(obj.W, f"the weights of {obj.name}"),
            _matrix_payload(obj.b, f"the biases of {obj.name}"),
        )
        return (_rebuild_layer, (cls, (obj.W.rows, obj.W.cols), matrices), state)
    if isinstance(obj, Layer):
        if isinstance(state, dict):
            _take_layer_classes(_layers_in(state))
        if isinstance(obj, _graph._Module):
            return (_rebuild_layer, (cls, (obj.name,), ()), state)
        args = tuple(_graph.layer_hyperparameters(obj).values())
        return (_rebuild_layer, (cls, args, ()), state)
    if isinstance(obj, NeuralNetwork):
        layers = obj.layers
        _take_layer_classes(layers)
        return (_rebuild_network, (cls, layers), state)
    if isinstance(obj, Optimizer):
        step, slots = _graph.optimizer_slots(obj)
        hyperparameters = _graph.hyperparameters(obj)
        net = optimizer_network(obj)
        return (_rebuild_optimizer, (cls, net, hyperparameters, step, slots), state)
    raise TypeError(
        f"native_reduce takes a NeuralNetwork, layer, optimizer, Matrix or Var, got {cls.__name__}"
    )


def register() -> None:
    """Register native_reduce for every native class that can be copied and pickled."""
    for name in ("Var", "Matrix", "NeuralNetwork", *_LAYERS):
        copyreg.pickle(getattr(_corvalith, name), native_reduce)
    for entry in OPTIMIZER_ENTRIES.values():
        copyreg.pickle(entry.cls, cast(Any, native_reduce))
