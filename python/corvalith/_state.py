"""Named weight arrays in the layout torch.nn.Sequential uses, and .npz files of them."""

import os
import signal
import threading
from collections import OrderedDict
from collections.abc import Callable, Mapping
from types import FrameType
from typing import IO, Any, NamedTuple, cast

import numpy as np
from _corvalith import Matrix, NeuralNetwork
from numpy.typing import ArrayLike, NDArray

from ._checks import check_network
from ._files import (
    READ_ERRORS,
    array_header,
    damaged_archive,
    remove_stale_temporaries,
    replace_file,
)
from ._numpy import _float64, to_numpy
from ._parameters import (
    Kind,
    array_shape,
    from_array,
    layout,
    named_parameters,
    to_array,
)

__all__ = ["LoadResult", "load_npz", "load_state_dict", "save_npz", "state_dict"]


class LoadResult(NamedTuple):
    """What :func:`load_state_dict` left out: names the network has but the mapping lacks
    (``missing_keys``) and names the mapping has but the network lacks
    (``unexpected_keys``). Both are empty after a strict load."""

    missing_keys: list[str]
    unexpected_keys: list[str]


# A file name, or a binary file object open for writing or reading.
_File = str | os.PathLike[str] | IO[bytes]
# name -> (Matrix, shape of the array, kind)
_Expected = OrderedDict[str, tuple[Matrix, tuple[int, ...], Kind]]
# (Matrix, 2-D array of its new values) pairs.
_Updates = list[tuple[Matrix, NDArray[np.float64]]]


def _expected(net: NeuralNetwork) -> _Expected:
    """name -> (Matrix, shape of the array, kind) for every parameter, in order."""
    out: _Expected = OrderedDict()
    for name, matrix, kind in named_parameters(net):
        out[name] = (matrix, array_shape(matrix.rows, matrix.cols, kind), kind)
    return out


def state_dict(net: NeuralNetwork) -> OrderedDict[str, NDArray[np.float64]]:
    """Return the parameters of every Linear layer as named NumPy arrays.

    Names and shapes follow ``torch.nn.Sequential``: ``"<i>.weight"`` with
    shape ``(out_features, in_features)`` and ``"<i>.bias"`` with shape
    ``(out_features,)``, where ``<i>`` is the layer's position in
    ``net.layers`` (activation layers count too, they just have no entries).
    Since the native ``Linear.W`` is ``in_features x out_features``, the
    weight array is its transpose.

    Parameters
    ----------
    net : NeuralNetwork
        The network to read.

    Returns
    -------
    collections.OrderedDict of str to numpy.ndarray
        Fresh float64 copies, in layer order (weight before bias). Changing
        them does not change the network.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork.

    See Also
    --------
    load_state_dict, save_npz

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(4, 3), cv.ReLU(), cv.Linear(3, 1)])
    >>> {name: a.shape for name, a in cv.state_dict(net).items()}
    {'0.weight': (3, 4), '0.bias': (3,), '2.weight': (1, 3), '2.bias': (1,)}

    The same names and shapes as the PyTorch model, so weights move across:

    >>> import torch  # doctest: +SKIP
    >>> model = torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.ReLU(),
    ...                             torch.nn.Linear(3, 1))  # doctest: +SKIP
    >>> model.load_state_dict({k: torch.from_numpy(v).float()
    ...                        for k, v in cv.state_dict(net).items()})  # doctest: +SKIP
    >>> cv.load_state_dict(net, model.state_dict())  # doctest: +SKIP
    """
    check_network(net)
    out: OrderedDict[str, NDArray[np.float64]] = OrderedDict()
    for name, (matrix, _, kind) in _expected(net).items():
        out[name] = to_array(to_numpy(matrix), kind)
    return out


def load_state_dict(
    net: NeuralNetwork, state_dict: Mapping[str, ArrayLike], strict: bool = True
) -> LoadResult:
    """Copy named arrays into the Linear layers of a network, in place.

    Every array is checked (names, then shapes and dtypes) before anything is
    written, so a failed load leaves the network unchanged; so does Ctrl-C,
    which is held back while the values are written. Values are written
    into the existing weight and bias nodes (element ``.val`` assignment), so
    optimizers and graphs holding those nodes keep working with them;
    gradients are left as they are.

    Parameters
    ----------
    net : NeuralNetwork
        The network to update.
    state_dict : mapping of str to array_like
        Arrays named and shaped as :func:`state_dict` returns them:
        ``"<i>.weight"`` of shape ``(out_features, in_features)`` and
        ``"<i>.bias"`` of shape ``(out_features,)``. Anything ``np.asarray``
        accepts works, including PyTorch tensors (``model.state_dict()`` of a
        matching ``torch.nn.Sequential``). Values convert to float64.
    strict : bool, default True
        Require the names to match exactly. With False, names the network
        lacks are ignored and parameters the mapping lacks keep their values;
        shapes are checked either way.

    Returns
    -------
    LoadResult
        Named tuple ``(missing_keys, unexpected_keys)``; both empty after a
        successful strict load.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork, `state_dict` is not a mapping, or an
        array is not real-valued.
    ValueError
        If `strict` and names are missing or unexpected (the message lists
        them), or an array has the wrong shape.

    See Also
    --------
    state_dict, load_npz

    Examples
    --------
    >>> import corvalith as cv
    >>> a = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    >>> b = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    >>> cv.load_state_dict(b, cv.state_dict(a))
    LoadResult(missing_keys=[], unexpected_keys=[])

    Load only the first layer:

    >>> first = {k: v for k, v in cv.state_dict(a).items() if k.startswith("0.")}
    >>> cv.load_state_dict(b, first, strict=False).missing_keys
    ['2.weight', '2.bias']
    """
    check_network(net)
    if not isinstance(state_dict, Mapping):
        raise TypeError(
            f"state_dict must be a mapping of names to arrays, got {type(state_dict).__name__}"
        )
    expected = _expected(net)
    missing, unexpected = _compare_names(expected, list(state_dict), strict)
    updates: _Updates = []
    for name, (matrix, shape, kind) in expected.items():
        if name not in state_dict:
            continue
        arr = _float64(state_dict[name], repr(name))
        _check_shape(name, arr.shape, shape, kind)
        updates.append((matrix, from_array(arr, kind)))
    write_all_or_nothing(updates)
    return LoadResult(missing, unexpected)


def _compare_names(
    expected: _Expected, names: list[str], strict: bool
) -> tuple[list[str], list[str]]:
    """(missing, unexpected) names; with `strict`, ValueError unless both are empty."""
    missing = [name for name in expected if name not in names]
    unexpected = [name for name in names if name not in expected]
    if strict and (missing or unexpected):
        parts = []
        if missing:
            parts.append("missing keys: " + ", ".join(map(repr, missing)))
        if unexpected:
            parts.append("unexpected keys: " + ", ".join(map(repr, unexpected)))
        raise ValueError(
            "state_dict does not match the network ("
            + "; ".join(parts)
            + "); expected "
            + (", ".join(map(repr, expected)) or "no keys")
        )
    return missing, unexpected


def _check_shape(name: str, got: tuple[int, ...], shape: tuple[int, ...], kind: Kind) -> None:
    if got != shape:
        raise ValueError(f"wrong shape for {name!r}: expected {shape} {layout(kind)}, got {got}")


def _write_values(matrix: Matrix, arr: NDArray[np.float64], old: list[float]) -> None:
    """Write a 2-D array into the existing nodes of `matrix`, row-major, appending the values
    they held to `old` as they are replaced."""
    get = matrix.__getitem__
    keep = old.append
    for i, row in enumerate(arr.tolist()):
        for j, value in enumerate(row):
            var = get((i, j))
            keep(var.val)
            var.val = value


def _restore_values(matrix: Matrix, old: list[float]) -> None:
    """Undo _write_values: `old` holds the first len(old) values in row-major order."""
    get = matrix.__getitem__
    cols = matrix.cols
    for k, value in enumerate(old):
        get(divmod(k, cols)).val = value


def write_all_or_nothing(
    updates: _Updates, also: tuple[Callable[[], None], Callable[[], None]] | None = None
) -> None:
    """Write every (Matrix, 2-D array) pair, then run ``also``'s write, or leave everything as
    it was: the one writer of every load that promises all or nothing.

    Ctrl-C is held back while the values are written (it would otherwise stop the loop half
    way); once they are, the held-back signal goes to the handler it was meant for. If that
    handler raises (KeyboardInterrupt, by default), or the writing itself fails, ``also``'s undo
    (when its write had started) and the old values are put back before the exception leaves.
    """
    if not updates and also is None:
        return
    previous = None
    held: list[FrameType | None] = []
    # Only the main thread receives signals, and only a Python-level handler raises in it.
    if threading.current_thread() is threading.main_thread():
        if callable(signal.getsignal(signal.SIGINT)):
            previous = signal.signal(signal.SIGINT, lambda signum, frame: held.append(frame))
    try:
        replaced: list[tuple[Matrix, list[float]]] = []
        started = False
        try:
            for matrix, arr in updates:
                replaced.append((matrix, []))
                _write_values(matrix, arr, replaced[-1][1])
            if also is not None:
                started = True
                also[0]()
            if held and callable(previous):
                previous(signal.SIGINT, held[0])
        except BaseException:
            if started and also is not None:
                also[1]()
            for matrix, old in reversed(replaced):
                _restore_values(matrix, old)
            raise
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def save_npz(net: NeuralNetwork, path: _File) -> None:
    """Save the parameters of every Linear layer to a NumPy ``.npz`` file.

    The archive holds the arrays of :func:`state_dict` under the same names,
    so ``dict(np.load(path))`` is a state dict.

    Parameters
    ----------
    net : NeuralNetwork
        The network to save.
    path : str, os.PathLike or file object
        Where to write. As with ``numpy.savez``, ``".npz"`` is appended to a
        file name that does not already end with it. An existing file is
        replaced only once the new one is completely written and synced, and
        keeps its permissions.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork.
    OSError
        If the file cannot be written.

    See Also
    --------
    load_npz, state_dict

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 4), cv.ReLU(), cv.Linear(4, 1)])
    >>> cv.save_npz(net, "model.npz")
    >>> cv.load_npz(net, "model.npz")
    LoadResult(missing_keys=[], unexpected_keys=[])
    """
    arrays = cast(dict[str, Any], state_dict(net))  # savez's keyword arguments
    if hasattr(path, "write"):
        np.savez(path, **arrays)
        return
    path = os.fsdecode(cast("str | bytes | os.PathLike[str]", path))  # not a file object
    if "\0" in path:
        raise ValueError("embedded null byte")  # as open() words it
    if not path.endswith(".npz"):
        path += ".npz"
    replace_file(path, lambda f: np.savez(f, **arrays))


def load_npz(net: NeuralNetwork, path: _File, strict: bool = True) -> LoadResult:
    """Load parameters saved by :func:`save_npz` into a network, in place.

    Parameters
    ----------
    net : NeuralNetwork
        The network to update.
    path : str, os.PathLike or file object
        An ``.npz`` archive of named arrays. Pickled objects are never loaded.
    strict : bool, default True
        As in :func:`load_state_dict`.

    Returns
    -------
    LoadResult
        As in :func:`load_state_dict`.

    Raises
    ------
    ValueError
        If the file is not an ``.npz`` archive (or a damaged one), or its names
        or shapes do not match the network (see :func:`load_state_dict`). Names
        and the shape each array declares are checked before any array data
        is read.
    TypeError
        If an array does not hold real numbers.
    OSError
        If the file cannot be read.

    See Also
    --------
    save_npz, load_state_dict

    Examples
    --------
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(2, 4), cv.ReLU(), cv.Linear(4, 1)])
    >>> cv.save_npz(net, "model.npz")
    >>> fresh = cv.NeuralNetwork([cv.Linear(2, 4), cv.ReLU(), cv.Linear(4, 1)])
    >>> cv.load_npz(fresh, "model.npz").missing_keys
    []
    """
    check_network(net)
    if not hasattr(path, "read"):
        name = os.fsdecode(cast("str | bytes | os.PathLike[str]", path))
        if "\0" not in name:
            remove_stale_temporaries(name)
    try:
        updates, missing, unexpected = _read_npz(net, path, strict)
    except READ_ERRORS as error:
        if not damaged_archive(error):
            raise
        raise ValueError(f"{path!r} is not a readable .npz archive ({error})") from error
    write_all_or_nothing(updates)
    return LoadResult(missing, unexpected)


def _read_npz(
    net: NeuralNetwork, path: _File, strict: bool
) -> tuple[_Updates, list[str], list[str]]:
    """(updates, missing, unexpected) for load_npz, all checks done."""
    data = np.load(path, allow_pickle=False)
    if not isinstance(data, np.lib.npyio.NpzFile):
        raise ValueError(f"{path!r} is a single .npy array, not an .npz archive of named arrays")
    with data:
        # Names, then every array's header, before any array data is read: a bad archive is
        # refused without inflating its members.
        expected = _expected(net)
        missing, unexpected = _compare_names(expected, data.files, strict)
        archive = data.zip
        assert archive is not None  # an open NpzFile holds its archive
        members = set(archive.namelist())
        wanted = [name for name in expected if name in data.files]
        for name in wanted:
            _, shape, kind = expected[name]
            member = name if name in members else name + ".npy"
            _check_shape(name, array_header(archive, member, name), shape, kind)
        updates: _Updates = []
        for name in wanted:
            matrix, _, kind = expected[name]
            arr = data[name].astype(np.float64, copy=False)
            updates.append((matrix, from_array(arr, kind)))
    return updates, missing, unexpected
