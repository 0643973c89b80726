"""Named weight arrays in the layout torch.nn.Sequential uses, and .npz files of them."""

from collections import OrderedDict
from collections.abc import Mapping
from typing import NamedTuple

import numpy as np

from _corvalith import Linear, NeuralNetwork

from ._numpy import _float64, to_numpy

__all__ = ["LoadResult", "load_npz", "load_state_dict", "save_npz", "state_dict"]


class LoadResult(NamedTuple):
    """What :func:`load_state_dict` left out: names the network has but the mapping lacks
    (``missing_keys``) and names the mapping has but the network lacks
    (``unexpected_keys``). Both are empty after a strict load."""

    missing_keys: list
    unexpected_keys: list


def _check_network(net):
    if not isinstance(net, NeuralNetwork):
        raise TypeError(f"net must be a NeuralNetwork, got {type(net).__name__}")


def _linear_layers(net):
    """(position in net.layers, layer) for every Linear layer."""
    return [(i, layer) for i, layer in enumerate(net.layers) if isinstance(layer, Linear)]


def _expected(net):
    """name -> (Matrix, shape of the array, transposed?) for every parameter, in order."""
    out = OrderedDict()
    for i, layer in _linear_layers(net):
        out[f"{i}.weight"] = (layer.W, (layer.W.cols, layer.W.rows), True)
        out[f"{i}.bias"] = (layer.b, (layer.b.cols,), False)
    return out


def state_dict(net):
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
    _check_network(net)
    out = OrderedDict()
    for name, (matrix, _, transposed) in _expected(net).items():
        values = to_numpy(matrix)
        out[name] = np.ascontiguousarray(values.T) if transposed else values[0].copy()
    return out


def load_state_dict(net, state_dict, strict=True):
    """Copy named arrays into the Linear layers of a network, in place.

    Every array is checked (names, then shapes and dtypes) before anything is
    written, so a failed load leaves the network unchanged. Values are written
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
    _check_network(net)
    if not isinstance(state_dict, Mapping):
        raise TypeError(
            f"state_dict must be a mapping of names to arrays, got {type(state_dict).__name__}"
        )
    expected = _expected(net)
    missing = [name for name in expected if name not in state_dict]
    unexpected = [name for name in state_dict if name not in expected]
    if strict and (missing or unexpected):
        parts = []
        if missing:
            parts.append("missing keys: " + ", ".join(map(repr, missing)))
        if unexpected:
            parts.append("unexpected keys: " + ", ".join(map(repr, unexpected)))
        raise ValueError(
            "state_dict does not match the network (" + "; ".join(parts) + "); expected "
            + (", ".join(map(repr, expected)) or "no keys")
        )

    updates = []
    for name, (matrix, shape, transposed) in expected.items():
        if name not in state_dict:
            continue
        arr = _float64(state_dict[name], repr(name))
        if arr.shape != shape:
            layout = "(out_features, in_features)" if transposed else "(out_features,)"
            raise ValueError(
                f"wrong shape for {name!r}: expected {shape} {layout}, got {arr.shape}"
            )
        updates.append((matrix, arr.T if transposed else arr.reshape(1, -1)))

    for matrix, arr in updates:
        get = matrix.__getitem__
        for i, row in enumerate(arr.tolist()):
            for j, value in enumerate(row):
                get((i, j)).val = value
    return LoadResult(missing, unexpected)


def save_npz(net, path):
    """Save the parameters of every Linear layer to a NumPy ``.npz`` file.

    The archive holds the arrays of :func:`state_dict` under the same names,
    so ``dict(np.load(path))`` is a state dict.

    Parameters
    ----------
    net : NeuralNetwork
        The network to save.
    path : str, os.PathLike or file object
        Where to write. As with ``numpy.savez``, ``".npz"`` is appended to a
        file name that does not already end with it.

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
    np.savez(path, **state_dict(net))


def load_npz(net, path, strict=True):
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
        If the file is not an ``.npz`` archive, or its names or shapes do not
        match the network (see :func:`load_state_dict`).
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
    _check_network(net)
    data = np.load(path, allow_pickle=False)
    if not isinstance(data, np.lib.npyio.NpzFile):
        raise ValueError(f"{path!r} is a single .npy array, not an .npz archive of named arrays")
    with data:
        arrays = {name: data[name] for name in data.files}
    return load_state_dict(net, arrays, strict=strict)
