"""Checkpoint files: a network, its optimizer, the epoch, the sample-order generator, the history
and the user's own values in one ``.npz`` archive, loaded without running anything from it."""

import json
import numbers
import os
import zipfile
from collections.abc import Mapping
from typing import IO, Any, NamedTuple, cast

import numpy as np
from _corvalith import NeuralNetwork, Optimizer
from numpy.typing import NDArray

from . import _graph
from ._checks import check_network
from ._files import READ_ERRORS, damaged_archive, read_array_header, replace_file
from ._optimizer_state import (
    check_optimizer,
    checked_optimizer_state,
    optimizer_network,
    optimizer_state_dict,
    write_optimizer_state,
)
from ._parameters import array_shape, from_array, named_parameters, to_array

__all__ = ["Checkpoint", "load_checkpoint", "save_checkpoint"]

_FORMAT = "corvalith checkpoint"
_VERSION = 1
_META = "meta"

# The bit generators a checkpoint can bring back, by the name their state carries.
_BIT_GENERATORS: dict[str, type[np.random.BitGenerator]] = {
    "PCG64": np.random.PCG64,
    "PCG64DXSM": np.random.PCG64DXSM,
    "MT19937": np.random.MT19937,
    "Philox": np.random.Philox,
    "SFC64": np.random.SFC64,
}

_File = str | os.PathLike[str] | IO[bytes]


class Checkpoint(NamedTuple):
    """What :func:`load_checkpoint` gives back besides the weights and the optimizer state
    it wrote into the objects: the ``epoch``, the sample-order generator ``rng`` (a fresh
    ``numpy.random.Generator`` in the saved state, or None), the ``history`` and the ``extra``
    values as they were saved (None where nothing was saved)."""

    epoch: int
    rng: np.random.Generator | None
    history: Any
    extra: dict[str, Any] | None


def _json_default(value: object) -> object:
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(
        f"a checkpoint stores JSON values (numbers, strings, booleans, None, lists and dicts "
        f"with string keys), got {type(value).__name__}"
    )


def _string_keys(value: object, what: str) -> None:
    """TypeError unless every dict inside `value` has string keys (JSON would turn others into
    strings, and the value would come back changed)."""
    if isinstance(value, Mapping):
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(f"{what}: a checkpoint stores dicts with string keys, got {key!r}")
            _string_keys(item, what)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _string_keys(item, what)


def _to_json(value: object, what: str) -> Any:
    """`value` as JSON would bring it back (tuples become lists), or TypeError naming `what`."""
    _string_keys(value, what)
    try:
        return json.loads(json.dumps(value, default=_json_default))
    except (TypeError, ValueError) as error:
        raise TypeError(f"{what}: {error}") from None


def _encode_state(value: object) -> Any:
    """A bit generator's state as JSON: arrays as {"dtype", "values"}."""
    if isinstance(value, dict):
        return {str(k): _encode_state(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return {"dtype": value.dtype.str, "values": value.tolist()}
    if isinstance(value, np.generic):
        return value.item()
    return value


def _decode_state(value: object) -> Any:
    if isinstance(value, dict):
        if set(value) == {"dtype", "values"}:
            dtype = np.dtype(value["dtype"])
            if dtype.kind not in "ui":
                raise ValueError(f"a generator state holds integers, got dtype {dtype}")
            return np.array(value["values"], dtype=dtype)
        return {k: _decode_state(v) for k, v in value.items()}
    return value


def _rng_state(rng: object) -> Any:
    if rng is None:
        return None
    if not isinstance(rng, np.random.Generator):
        raise TypeError(
            f"rng must be a numpy.random.Generator (np.random.default_rng()), got "
            f"{type(rng).__name__}"
        )
    state = rng.bit_generator.state
    if state.get("bit_generator") not in _BIT_GENERATORS:
        raise TypeError(f"the generator's {state.get('bit_generator')} cannot be saved")
    return _encode_state(state)


def _restore_rng(saved: Any) -> np.random.Generator | None:
    if saved is None:
        return None
    try:
        bit_generator = _BIT_GENERATORS[saved["bit_generator"]]()
        bit_generator.state = _decode_state(saved)
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"the checkpoint's generator state is not valid ({error!r})") from None
    return np.random.Generator(bit_generator)


def _check_pair(net: NeuralNetwork, optimizer: Optimizer | None) -> None:
    check_network(net)
    if optimizer is not None:
        check_optimizer(optimizer)
        if optimizer_network(optimizer) is not net:
            raise ValueError("the optimizer updates another network than net")


def save_checkpoint(
    path: _File,
    net: NeuralNetwork,
    optimizer: Optimizer | None = None,
    *,
    epoch: int = 0,
    rng: np.random.Generator | None = None,
    history: Any = None,
    extra: Mapping[str, Any] | None = None,
) -> None:
    """Save a network, its optimizer and the state of a training run in one file.

    The file is an uncompressed NumPy ``.npz`` archive: the weights under
    ``"model/<name>"`` (the names and layout of :func:`state_dict`), the
    optimizer's slots under ``"optimizer/<name>/<slot>"`` (as in
    :func:`optimizer_state_dict`), NumPy arrays of `extra` under
    ``"extra/<key>"``, and everything else as JSON text in the array
    ``"meta"``. Every float is stored exactly, so a run resumed from the file
    continues bit for bit. Nothing in it is pickled.

    Parameters
    ----------
    path : str, os.PathLike or file object
        Where to write; the name is used as it is (no suffix is added). An
        existing file is replaced only once the new one is completely written
        and synced, and keeps its permissions.
    net : NeuralNetwork
        The network whose weights to save.
    optimizer : Optimizer, optional
        The optimizer training `net`: its hyperparameters, step count and
        per-parameter state are saved too.
    epoch : int, default 0
        The number of epochs done, for the caller to resume from.
    rng : numpy.random.Generator, optional
        The generator that draws the sample order (or anything else random in
        the run); its exact state is saved, so the resumed run draws what the
        uninterrupted one would have.
    history : JSON value, optional
        Typically the loss history (``fit``'s dict of lists). Numbers, strings,
        booleans, None, lists and dicts with string keys; tuples come back as
        lists. NaN and infinities are kept.
    extra : mapping of str to JSON values or NumPy arrays, optional
        Anything else to keep (the best validation loss, a config dict, an
        array of class names...). Arrays must hold numbers or booleans.

    Raises
    ------
    TypeError
        If an argument has the wrong type or a value cannot be stored.
    ValueError
        If `epoch` is negative or `optimizer` updates another network.
    OSError
        If the file cannot be written.

    See Also
    --------
    load_checkpoint, save_npz

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 4), cv.ReLU(), cv.Linear(4, 1)])
    >>> opt = cv.AdamOptimizer(0.01, net)
    >>> rng = np.random.default_rng(0)
    >>> cv.save_checkpoint("run.ckpt", net, opt, epoch=3, rng=rng,
    ...                    history={"loss": [0.9, 0.5, 0.3]})
    >>> ckpt = cv.load_checkpoint("run.ckpt", net, opt)
    >>> ckpt.epoch, ckpt.history["loss"][-1]
    (3, 0.3)
    """
    _check_pair(net, optimizer)
    if isinstance(epoch, bool) or not isinstance(epoch, numbers.Integral):
        raise TypeError(f"epoch must be an integer, got {type(epoch).__name__}")
    if epoch < 0:
        raise ValueError(f"epoch must not be negative, got {epoch}")
    arrays: dict[str, NDArray[Any]] = {}
    for name, matrix, kind in named_parameters(net):
        arrays[f"model/{name}"] = to_array(_graph.matrix_state(matrix)[1], kind)
    optimizer_meta: dict[str, Any] | None = None
    if optimizer is not None:
        sd = optimizer_state_dict(optimizer)
        optimizer_meta = {k: v for k, v in sd.items() if k != "state"}
        optimizer_meta["parameters"] = list(sd["state"])  # plain gradient descent has no slots
        for name, slots in sd["state"].items():
            for slot, values in slots.items():
                arrays[f"optimizer/{name}/{slot}"] = values
    extra_json: dict[str, Any] | None = None
    extra_arrays: list[str] = []
    if extra is not None:
        if not isinstance(extra, Mapping) or not all(isinstance(k, str) for k in extra):
            raise TypeError("extra must be a mapping with string keys")
        extra_json = {}
        for key, value in extra.items():
            if isinstance(value, np.ndarray):
                if value.dtype.kind not in "biuf":
                    raise TypeError(
                        f"extra[{key!r}] must hold numbers or booleans, got dtype {value.dtype}"
                    )
                arrays[f"extra/{key}"] = value
                extra_arrays.append(key)
            else:
                extra_json[key] = _to_json(value, f"extra[{key!r}]")
    meta = {
        "format": _FORMAT,
        "version": _VERSION,
        "epoch": int(epoch),
        "rng": _rng_state(rng),
        "history": _to_json(history, "history"),
        "extra": extra_json,
        "extra_arrays": extra_arrays,
        "optimizer": _to_json(optimizer_meta, "optimizer"),
    }
    text = json.dumps(meta, allow_nan=True).encode()
    arrays[_META] = np.frombuffer(text, dtype=np.uint8)
    members = cast(dict[str, Any], arrays)  # savez's keyword arguments
    if hasattr(path, "write"):
        np.savez(path, **members)
        return
    name = os.fsdecode(cast("str | bytes | os.PathLike[str]", path))
    if "\0" in name:
        raise ValueError("embedded null byte")
    replace_file(name, lambda f: np.savez(f, **members))


def _read_header(archive: zipfile.ZipFile, member: str, name: str) -> np.dtype[Any]:
    """The dtype a .npy member declares, refusing pickled objects before anything is read."""
    _, dtype = read_array_header(archive, member, name)
    if dtype.hasobject:
        raise ValueError(
            f"{name!r} holds pickled Python objects; a checkpoint is read without unpickling "
            "anything (that could run code from the file)"
        )
    if dtype.kind not in "biuf" or dtype.fields is not None:
        raise ValueError(f"{name!r} must hold numbers, got dtype {dtype}")
    return dtype


def _read(path: _File) -> dict[str, NDArray[Any]]:
    """Every array of the archive, each member's header checked before any data is read."""
    try:
        data = np.load(path, allow_pickle=False)
    except ValueError as error:
        if "pickled" in str(error):
            raise ValueError(
                f"{path!r} holds pickled data, not a checkpoint; load_checkpoint never "
                "unpickles (that could run code from the file)"
            ) from None
        raise ValueError(f"{path!r} is not a checkpoint ({error})") from None
    if not isinstance(data, np.lib.npyio.NpzFile):
        raise ValueError(f"{path!r} is a single .npy array, not a checkpoint")
    with data:
        archive = data.zip
        assert archive is not None
        members = set(archive.namelist())
        for name in data.files:
            _read_header(archive, name if name in members else name + ".npy", name)
        return {name: data[name] for name in data.files}


def load_checkpoint(
    path: _File, net: NeuralNetwork, optimizer: Optimizer | None = None
) -> Checkpoint:
    """Load a file written by :func:`save_checkpoint` into a network and its optimizer.

    The weights go into `net` in place (as :func:`load_state_dict` writes
    them), and the optimizer's hyperparameters, step count and slots into
    `optimizer` (as :func:`load_optimizer_state_dict`). Everything is checked
    first, the names and shapes of every array against the network and the
    optimizer included: a load that fails changes nothing. Nothing from the
    file is ever unpickled or run; a file with pickled data in it is refused.

    Parameters
    ----------
    path : str, os.PathLike or file object
        The checkpoint.
    net : NeuralNetwork
        A network with the parameter names and shapes of the saved one.
    optimizer : Optimizer, optional
        An optimizer on `net` of the saved class, to load the saved state into.
        Leave it out to load the weights alone (for inference).

    Returns
    -------
    Checkpoint
        ``(epoch, rng, history, extra)`` as they were saved, with `rng` a fresh
        generator in the saved state.

    Raises
    ------
    TypeError
        If `net` or `optimizer` has the wrong type.
    ValueError
        If the file is not a checkpoint (or holds pickled data), its names or
        shapes do not match the network or the optimizer, it holds no
        optimizer state and `optimizer` was given, or `optimizer` updates
        another network.
    OSError
        If the file cannot be read.

    See Also
    --------
    save_checkpoint

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 1)])
    >>> opt = cv.SGDOptimizer(0.1, net, momentum=0.9)
    >>> cv.save_checkpoint("sgd.ckpt", net, opt, epoch=7)
    >>> cv.load_checkpoint("sgd.ckpt", net, opt).epoch
    7
    """
    _check_pair(net, optimizer)
    try:
        arrays = _read(path)
    except READ_ERRORS as error:
        if not damaged_archive(error):
            raise
        raise ValueError(f"{path!r} is not a readable checkpoint ({error})") from error
    raw = arrays.pop(_META, None)
    try:
        if raw is None or raw.dtype != np.uint8 or raw.ndim != 1:
            raise ValueError("no metadata")
        meta = json.loads(raw.tobytes().decode())
        if not isinstance(meta, dict) or meta.get("format") != _FORMAT:
            raise ValueError("no checkpoint metadata")
    except (ValueError, UnicodeDecodeError) as error:
        raise ValueError(f"{path!r} is not a checkpoint ({error})") from None
    if meta.get("version") != _VERSION:
        raise ValueError(f"{path!r} is a checkpoint of version {meta.get('version')!r}")

    weights = {k[6:]: v for k, v in arrays.items() if k.startswith("model/")}
    _check_weights(net, weights)
    optimizer_state = None
    if optimizer is not None:
        saved = meta.get("optimizer")
        if saved is None:
            raise ValueError(f"{path!r} holds no optimizer state")
        per_name: dict[str, dict[str, NDArray[Any]]] = {}
        for key, values in arrays.items():
            if key.startswith("optimizer/"):
                name, _, slot = key[10:].rpartition("/")
                per_name.setdefault(name, {})[slot] = values
        saved = dict(saved)
        names = saved.pop("parameters", [])
        ordered = {n: per_name.pop(n, {}) for n in names} | per_name
        optimizer_state = checked_optimizer_state(optimizer, {**saved, "state": ordered})
    rng = _restore_rng(meta.get("rng"))
    extra = meta.get("extra")
    if extra is not None:
        for key in meta.get("extra_arrays", []):
            extra[key] = arrays[f"extra/{key}"]

    _write_all_or_nothing(net, weights, optimizer, optimizer_state)
    return Checkpoint(int(meta.get("epoch", 0)), rng, meta.get("history"), extra)


def _write_all_or_nothing(
    net: NeuralNetwork,
    weights: Mapping[str, NDArray[Any]],
    optimizer: Optimizer | None,
    optimizer_state: Any,
) -> None:
    """Write checked weights (in place, into the parameter nodes) and optimizer state; if
    anything raises on the way, Ctrl-C included, everything written is put back first."""
    parameters = named_parameters(net)
    old_values = [(m, _graph.matrix_state(m)[1]) for _, m, _ in parameters]
    old_optimizer = None
    if optimizer is not None:
        step, slots = _graph.optimizer_slots(optimizer)
        old_optimizer = (_graph.hyperparameters(optimizer), step, slots)
    try:
        for name, matrix, kind in parameters:
            _graph.set_matrix_state(matrix, from_array(weights[name].astype(np.float64), kind))
        if optimizer is not None and optimizer_state is not None:
            write_optimizer_state(optimizer, *optimizer_state)
    except BaseException:
        for matrix, values in old_values:
            _graph.set_matrix_state(matrix, values)
        if optimizer is not None and old_optimizer is not None:
            write_optimizer_state(optimizer, *old_optimizer)
        raise


def _check_weights(net: NeuralNetwork, weights: Mapping[str, NDArray[Any]]) -> None:
    """ValueError unless `weights` has exactly the network's parameter names and shapes."""
    expected: dict[str, tuple[int, ...]] = {
        name: array_shape(matrix.rows, matrix.cols, kind)
        for name, matrix, kind in named_parameters(net)
    }
    if set(weights) != set(expected):
        missing = [n for n in expected if n not in weights]
        unexpected = [n for n in weights if n not in expected]
        raise ValueError(
            f"the checkpoint's weights do not match the network (missing: {missing}, "
            f"unexpected: {unexpected})"
        )
    for name, shape in expected.items():
        if weights[name].shape != shape:
            raise ValueError(
                f"wrong shape for {name!r}: the network has {shape}, the checkpoint "
                f"{weights[name].shape}"
            )
