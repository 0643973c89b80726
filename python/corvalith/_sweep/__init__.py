"""Many trainings at once: a grid or a list of configurations, each trained as its own task on
this machine's cores, on a Ray cluster or on a Dask cluster.

The pieces: `configs` (the settings and the network each asks for), `task` (what a worker
runs), `backends` (the engines behind one interface, a module each), `results` and
`progress`."""

from __future__ import annotations

import contextlib
import os
import secrets
import time
import warnings
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .._checks import features
from .._network import Architecture, portable
from .._numpy import _float64
from .._state import load_state_dict
from . import backends
from .backends import BACKENDS, Settings, Task
from .configs import Config, Data, configurations, grid, layers_of, network_of, swept, widths
from .progress import SweepProgress
from .results import Run, SweepResult
from .task import Keep, Outcome, Parcel, describe, train_config, user_ctrl_c

__all__ = ["Run", "SweepResult", "grid", "sweep", "train_config"]


def _portable(config: Config) -> Config:
    if config["network"] is None:
        return config
    return {**config, "network": portable(config["network"])}


def _packed(backend: str, index: int, config: Config) -> Config | Parcel:
    """The configuration as its task carries it; one that cannot be sent is refused before
    anything trains, naming the setting (and the callback or metric) in the way."""
    backends.load(backend)
    try:
        return backends.pack(backend, config)
    except ImportError:  # a missing engine (Ray, Dask) is not the configuration's fault
        raise
    except Exception as error:
        culprit, cause = _unsendable(backend, config) or ("", error)
        raise TypeError(
            f"configuration {index} cannot be sent to a worker: {culprit}{describe(cause)}"
        ) from error


def _unsendable(backend: str, config: Config) -> tuple[str, Exception] | None:
    """The first setting, or item of a list or dict setting, that does not pack, and why."""
    for name, value in config.items():
        parts: list[tuple[str, Any]] = [(name, value)]
        if isinstance(value, (list, tuple)):
            parts = [(f"{name}[{i}]", item) for i, item in enumerate(value)]
        elif isinstance(value, Mapping):
            parts = [(f"{name}[{key!r}]", item) for key, item in value.items()]
        for where, item in parts:
            try:
                backends.pack(backend, {name: item})
            except Exception as error:
                return f"its {where} ({type(item).__name__}) does not pickle: ", error
    return None


def _sweep_folder(checkpoint_dir: str | os.PathLike[str]) -> str:
    """A new folder of this sweep's own in `checkpoint_dir`, so that sweeps writing to one
    directory never replace each other's checkpoints."""
    Path(checkpoint_dir).mkdir(parents=True, exist_ok=True)
    while True:
        name = f"sweep-{time.strftime('%Y%m%d-%H%M%S')}-{secrets.token_hex(3)}"
        folder = Path(checkpoint_dir) / name
        try:
            folder.mkdir()
        except FileExistsError:
            continue
        return os.fspath(folder)


def sweep(
    configs: Mapping[str, Any] | Sequence[Mapping[str, Any]],
    X: ArrayLike,
    y: ArrayLike,
    validation: tuple[ArrayLike, ArrayLike] | None = None,
    *,
    backend: str = "processes",
    workers: int | None = None,
    address: str | None = None,
    client: Any = None,
    runtime_env: Mapping[str, Any] | None = None,
    keep: Literal["network", "checkpoint", "none"] = "network",
    checkpoint_dir: str | os.PathLike[str] | None = None,
    retries: int = 3,
    progress: bool = True,
) -> SweepResult:
    """Train many configurations of a fully connected network on one data set, each as its own
    task, on this machine's cores (the default), a Ray cluster or a Dask cluster.

    Every configuration trains exactly as this loop would, so the results are the same bits
    whichever backend ran them::

        net = NeuralNetwork(layers)          # Linear layers of config["layers"], activations
        init_weights(net, config["seed"])
        history = fit(net, X, y, loss=..., optimizer=..., lr=..., epochs=...,
                      batch_size=..., seed=config["seed"], validation=validation,
                      callbacks=..., metrics=..., clip_grad_norm=..., progress=False)

    Parameters
    ----------
    configs : dict or list of dict
        A grid (a dict whose list values are the options of a setting: every
        combination is trained, see :func:`grid`) or a list of
        configurations. The settings, and their values when a configuration
        leaves them out: ``layers`` (hidden sizes, ``(32,)``), ``activation``
        (between them: ``"relu"``, ``"tanh"``, ``"sigmoid"``, ``"leaky_relu"``,
        ``"silu"``, ``"elu"``, ``"identity"``), ``output`` (the last layer's
        activation; by default ``"sigmoid"`` for ``"bce"``, ``"softmax"`` for
        ``"cross_entropy"``, none otherwise), ``loss`` (``"mse"``),
        ``optimizer`` (a name, ``"adam"``), ``lr`` (0.01), ``epochs`` (10),
        ``batch_size`` (32), ``seed`` (0: the weights and the sample order),
        ``callbacks``, ``metrics`` and ``clip_grad_norm`` (as in :func:`fit`);
        ``network``, a function ``(n_in, n_out) -> NeuralNetwork`` that builds
        the network instead of ``layers``, ``activation`` and ``output`` (it
        travels to the workers by value, with cloudpickle, so one defined in a
        notebook or in ``__main__`` works; :meth:`Run.load_network` calls it
        again).
        Callbacks and metrics travel to the workers by value too (lambdas
        work); a configuration that cannot be pickled (a callback holding a
        lock) is refused before anything trains. On the process backend
        the workers do not run the sweep's ``__main__`` again, so a script
        without the ``if __name__ == "__main__":`` guard, stdin and a
        notebook work alike (without cloudpickle, the callbacks and metrics
        go by reference and the workers import ``__main__``).
    X, y : array_like
        The training data, as :func:`fit` takes it. The network's input width
        is X's; its output width is y's number of columns, or the number of
        classes (largest class index + 1, in y and the validation labels) for
        the cross-entropy losses.
    validation : tuple (X_val, y_val), optional
        Evaluated after every epoch of every run.
    backend : {"processes", "loop", "ray", "dask"}, default "processes"
        ``"processes"``: a pool of `workers` processes on this machine
        (default: one per core), forked by a fork server that imported the
        package (``spawn`` where there is none). ``"loop"``: one after
        another in this process. ``"ray"``: Ray tasks on the cluster at
        `address`, on the Ray this process is already connected to, or on a
        local Ray started for the call with `workers` CPUs (and shut down
        after). ``"dask"``: tasks on the Dask cluster of `client` (a
        ``distributed.Client``, or the scheduler's address; None uses the
        current client).
    workers : int, optional
        Processes for ``"processes"`` and CPUs of a local Ray; default
        ``os.cpu_count()``.
    address : str, optional
        A running Ray cluster's address (``"127.0.0.1:6379"``, ``"auto"``).
    client : distributed.Client or str, optional
        The Dask client, or its scheduler's address.
    runtime_env : dict, optional
        Ray's runtime environment for the job (for instance
        ``{"py_modules": ["dist/corvalith-....whl"]}`` to bring the package to
        a cluster's machines).
    keep : {"network", "checkpoint", "none"}, default "network"
        What comes back of each trained network: the network itself
        (``Run.network``), its weights written as ``run-0007.npz`` to a new
        folder of the sweep's own in `checkpoint_dir` (``Run.checkpoint``,
        ``SweepResult.checkpoint_dir``; for big sweeps, and on a cluster a
        directory every worker can reach), or nothing. A checkpoint that
        cannot be written is that run's failure.
    checkpoint_dir : str or path, optional
        Where ``keep="checkpoint"`` makes the sweep's folder
        (``sweep-<date>-<time>-<random>``); created when missing.
    retries : int, default 3
        How often a task is run again when the process running it dies (the
        process pool; Ray's ``max_retries``). Dask's scheduler retries on its
        own (its ``allowed-failures`` setting).
    progress : bool, default True
        A tqdm bar over finished trainings on a terminal; one line per
        finished configuration on stderr when it is not a terminal.

    Returns
    -------
    SweepResult
        The runs in the order of the configurations: ``.table()``,
        ``.best(metric)``, ``.plot(path)``. A configuration whose training
        raises (``sys.exit()`` and a KeyboardInterrupt of a callback or a
        metric included) is a run with ``error`` set; the others finish. The
        user's Ctrl-C stops the sweep and its workers and returns the runs
        that finished, with ``interrupted`` set.
    """
    listed = configurations(configs)
    X_arr = features(X)
    y_arr = _float64(y, "y")
    val: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None
    if validation is not None:
        if not (isinstance(validation, tuple) and len(validation) == 2):
            raise TypeError("validation must be a tuple (X_val, y_val)")
        val = (features(validation[0], "X_val"), _float64(validation[1], "y_val"))
    data: Data = (X_arr, y_arr, val)
    if keep not in ("network", "checkpoint", "none"):
        raise ValueError(f'keep must be "network", "checkpoint" or "none", got {keep!r}')
    if not isinstance(backend, str) or backend not in BACKENDS:
        known = ", ".join(f'"{name}"' for name in BACKENDS)
        raise ValueError(f"backend must be one of {known}, got {backend!r}")
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a non-negative integer, got {retries!r}")
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, int) or workers < 1
    ):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    if keep == "checkpoint" and checkpoint_dir is None:
        raise ValueError('keep="checkpoint" needs checkpoint_dir')

    # The tasks' copies: a network function travels by value, the runs keep the one given.
    tasks: list[Task] = [
        (i, _packed(backend, i, _portable(config))) for i, config in enumerate(listed)
    ]
    directory = None
    if keep == "checkpoint" and checkpoint_dir is not None:
        directory = _sweep_folder(checkpoint_dir)
    target: Keep = (directory, keep == "network")
    settings = Settings(workers, retries, address, client, runtime_env)
    settings.attempts.update(dict.fromkeys(range(len(listed)), 1))
    outcomes = backends.run(backend, tasks, data, target, settings)

    names = swept(listed)
    runs: list[Run] = []
    shown = SweepProgress(progress, len(listed), names)
    interrupted = False
    try:
        with user_ctrl_c(), contextlib.closing(outcomes):
            for outcome in outcomes:
                run = _run_of(outcome, listed[outcome.index], data, keep, settings.attempts)
                runs.append(run)
                shown.update(run)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        shown.close()
    if interrupted:
        warnings.warn(
            f"the sweep was interrupted: {len(runs)} of {len(listed)} configurations finished "
            "and are kept",
            RuntimeWarning,
            stacklevel=2,
        )
    return SweepResult(runs, names, len(listed), interrupted, directory)


def _run_of(
    outcome: Outcome, config: Config, data: Data, keep: str, attempts: dict[int, int]
) -> Run:
    network = None
    n_in, n_out = 0, 0
    layers: Architecture = []
    try:
        n_in, n_out = widths(config, data)
        if config["network"] is None:
            layers = layers_of(config, n_in, n_out)
    except ValueError:  # the configuration's own fault, already recorded as its error
        pass
    if outcome.weights is not None and keep == "network":
        network = network_of(config, n_in, n_out)
        load_state_dict(network, outcome.weights)
    metrics = {name: values[-1] for name, values in outcome.history.items() if values}
    return Run(
        index=outcome.index,
        config=config,
        history=outcome.history,
        metrics=metrics,
        network=network,
        checkpoint=outcome.checkpoint,
        error=outcome.error,
        seconds=outcome.seconds,
        worker=outcome.worker,
        attempts=attempts.get(outcome.index, 1),
        layers=layers,
        widths=(n_in, n_out),
    )
