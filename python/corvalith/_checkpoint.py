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
from ._files import (
    READ_ERRORS,
    check_member_size,
    damaged_archive,
    read_array_header,
    remove_stale_temporaries,
    replace_file,
)
from ._optimizer_state import (
    check_optimizer,
    checked_optimizer_state,
    native_optimizer_class,
    optimizer_network,
    optimizer_state_dict,
    slot_shapes,
    write_optimizer_state,
)
from ._parameters import array_shape, from_array, named_parameters, to_array
from ._state import write_all_or_nothing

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


def _read_header(
    archive: zipfile.ZipFile, member: str, name: str, shape: tuple[int, ...] | None = None
) -> tuple[tuple[int, ...], np.dtype[Any]]:
    """(shape, dtype) a .npy member declares, refusing pickled objects, dtypes other than numbers
    and sizes the archive does not hold, before any of its data is read."""
    declared, dtype = read_array_header(archive, member, name)
    if dtype.hasobject:
        raise ValueError(
            f"{name!r} holds pickled Python objects; a checkpoint is read without unpickling "
            "anything (that could run code from the file)"
        )
    if dtype.kind not in "biuf" or dtype.fields is not None:
        raise ValueError(f"{name!r} must hold numbers, got dtype {dtype}")
    if shape is not None and declared != shape:
        raise ValueError(
            f"wrong shape for {name.partition('/')[2]!r}: the "
            f"{'network' if name.startswith('model/') else 'optimizer'} has {shape}, the "
            f"checkpoint {declared}"
        )
    check_member_size(archive, member, name, declared, dtype)
    return declared, dtype


class _Plan(NamedTuple):
    """A checked checkpoint, read and ready to write."""

    meta: dict[str, Any]
    weights: dict[str, NDArray[Any]]
    optimizer_state: Any
    extra: dict[str, Any] | None


def _not_a_checkpoint(path: _File, why: object) -> ValueError:
    return ValueError(f"{path!r} is not a checkpoint ({why})")


def _open(path: _File) -> np.lib.npyio.NpzFile:
    try:
        data = np.load(path, allow_pickle=False)
    except ValueError as error:
        if "pickled" in str(error):
            raise ValueError(
                f"{path!r} holds pickled data, not a checkpoint; load_checkpoint never "
                "unpickles (that could run code from the file)"
            ) from None
        raise _not_a_checkpoint(path, error) from None
    if not isinstance(data, np.lib.npyio.NpzFile):
        raise ValueError(f"{path!r} is a single .npy array, not a checkpoint")
    return data


def _read_meta(path: _File, data: np.lib.npyio.NpzFile, member: str) -> dict[str, Any]:
    """The metadata, every value the load depends on checked (a load that fails on one later
    would have written the weights already)."""
    archive = data.zip
    assert archive is not None
    shape, dtype = _read_header(archive, member, _META)
    if dtype != np.uint8 or len(shape) != 1:
        raise _not_a_checkpoint(path, "no metadata")
    try:
        meta = json.loads(data[_META].tobytes().decode())
    except (ValueError, UnicodeDecodeError) as error:
        raise _not_a_checkpoint(path, error) from None
    if not isinstance(meta, dict) or meta.get("format") != _FORMAT:
        raise _not_a_checkpoint(path, "no checkpoint metadata")
    if meta.get("version") != _VERSION:
        raise ValueError(f"{path!r} is a checkpoint of version {meta.get('version')!r}")
    epoch = meta.get("epoch", 0)
    if isinstance(epoch, bool) or not isinstance(epoch, int) or epoch < 0:
        raise ValueError(
            f"{path!r} holds a damaged checkpoint: its epoch must be an integer, 0 or more, "
            f"got {epoch!r}"
        )
    extra = meta.get("extra")
    arrays = meta.get("extra_arrays", [])
    if not (extra is None or isinstance(extra, dict)) or not (
        isinstance(arrays, list) and all(isinstance(k, str) for k in arrays)
    ):
        raise _not_a_checkpoint(path, "its extra values are not a mapping of names")
    saved = meta.get("optimizer")
    if saved is not None:
        names = saved.get("parameters", []) if isinstance(saved, dict) else None
        if not (isinstance(names, list) and all(isinstance(n, str) for n in names)):
            raise _not_a_checkpoint(path, "its optimizer state is not a mapping")
    return meta


def _read(path: _File, net: NeuralNetwork, optimizer: Optimizer | None) -> _Plan:
    """Everything load_checkpoint writes, checked: the metadata first, then the name of every
    member and the header of every array, and only then the data."""
    with _open(path) as data:
        archive = data.zip
        assert archive is not None
        members = set(archive.namelist())
        member = {name: name if name in members else name + ".npy" for name in data.files}
        if _META not in member:
            raise _not_a_checkpoint(path, "no metadata")
        meta = _read_meta(path, data, member[_META])
        saved_optimizer = meta.get("optimizer")

        # Every name, and the shape each array must have where the objects fix it.
        weights = {
            name: array_shape(matrix.rows, matrix.cols, kind)
            for name, matrix, kind in named_parameters(net)
        }
        found = [n[6:] for n in data.files if n.startswith("model/")]
        if set(found) != set(weights):
            raise ValueError(
                f"the checkpoint's weights do not match the network (missing: "
                f"{[n for n in weights if n not in found]}, unexpected: "
                f"{[n for n in found if n not in weights]})"
            )
        shapes = {f"model/{n}": shape for n, shape in weights.items()}
        saved_slots = [n for n in data.files if n.startswith("optimizer/")]
        if optimizer is not None:
            if saved_optimizer is None:
                raise ValueError(f"{path!r} holds no optimizer state")
            kind = native_optimizer_class(type(optimizer)).__name__
            if saved_optimizer.get("type") != kind:
                raise ValueError(
                    f"the state comes from {saved_optimizer.get('type')!r}, but the optimizer "
                    f"is {kind}"
                )
            expected = {
                f"optimizer/{name}/{slot}": shape
                for name, slots in slot_shapes(optimizer).items()
                for slot, shape in slots.items()
            }
            if set(saved_slots) != set(expected):
                raise ValueError(
                    "the checkpoint's optimizer state does not match the parameters the "
                    f"optimizer updates (missing: {[n for n in expected if n not in saved_slots]}"
                    f", unexpected: {[n for n in saved_slots if n not in expected]})"
                )
            shapes |= expected
        else:
            parameters = set(saved_optimizer["parameters"]) if saved_optimizer else set()
            for name in saved_slots:
                if name[10:].rpartition("/")[0] not in parameters:
                    raise _not_a_checkpoint(path, f"{name!r} belongs to no saved parameter")
        extra_keys = meta.get("extra_arrays", [])
        for key in extra_keys:
            if f"extra/{key}" not in member:
                raise _not_a_checkpoint(
                    path, f"the extra array {key!r} it lists is not in the archive"
                )
        known = {_META, *shapes, *saved_slots, *(f"extra/{key}" for key in extra_keys)}
        unknown = [name for name in data.files if name not in known]
        if unknown:
            raise _not_a_checkpoint(path, f"it holds members it does not list: {unknown}")
        for name in data.files:
            if name != _META:
                _read_header(archive, member[name], name, shapes.get(name))

        # The data, and the checks that need it.
        values = {name[6:]: data[name] for name in data.files if name.startswith("model/")}
        optimizer_state = None
        if optimizer is not None:
            assert saved_optimizer is not None
            per_name: dict[str, dict[str, NDArray[Any]]] = {}
            for name in saved_slots:
                parameter, _, slot = name[10:].rpartition("/")
                per_name.setdefault(parameter, {})[slot] = data[name]
            state = {k: v for k, v in saved_optimizer.items() if k != "parameters"}
            order = saved_optimizer.get("parameters", [])
            ordered = {n: per_name.pop(n, {}) for n in order} | per_name
            optimizer_state = checked_optimizer_state(optimizer, {**state, "state": ordered})
        extra = meta.get("extra")
        if extra is not None:
            for key in extra_keys:
                extra[key] = data[f"extra/{key}"]
    return _Plan(meta, values, optimizer_state, extra)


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
    if not hasattr(path, "read"):
        name = os.fsdecode(cast("str | bytes | os.PathLike[str]", path))
        if "\0" not in name:
            remove_stale_temporaries(name)
    try:
        plan = _read(path, net, optimizer)
    except READ_ERRORS as error:
        if not damaged_archive(error):
            raise
        raise ValueError(f"{path!r} is not a readable checkpoint ({error})") from error
    rng = _restore_rng(plan.meta.get("rng"))
    updates = [
        (matrix, from_array(plan.weights[name].astype(np.float64), kind))
        for name, matrix, kind in named_parameters(net)
    ]
    also = None
    if optimizer is not None and plan.optimizer_state is not None:
        step, slots = _graph.optimizer_slots(optimizer)
        old = (_graph.hyperparameters(optimizer), step, slots)
        new_state = plan.optimizer_state
        also = (
            lambda: write_optimizer_state(optimizer, *new_state),
            lambda: write_optimizer_state(optimizer, *old),
        )
    write_all_or_nothing(updates, also)
    return Checkpoint(int(plan.meta.get("epoch", 0)), rng, plan.meta.get("history"), plan.extra)
