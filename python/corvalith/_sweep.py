"""Many trainings at once: a grid or a list of configurations, each trained as its own task on
this machine's cores, on a Ray cluster or on a Dask cluster."""

from __future__ import annotations

import contextlib
import copy
import importlib
import itertools
import math
import multiprocessing
import numbers
import os
import signal
import socket
import sys
import time
import warnings
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, TypeAlias

import _corvalith as _native
import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._callbacks import Callback
from ._catalog import CLASS_INDEX_LOSSES, resolve_loss
from ._checks import features
from ._init import init_weights
from ._numpy import _float64
from ._state import load_npz, load_state_dict, save_npz, state_dict
from ._training import fit

__all__ = ["Run", "SweepResult", "grid", "sweep"]

Backend: TypeAlias = Literal["processes", "loop", "ray", "dask"]
Config: TypeAlias = dict[str, Any]

# Every setting a configuration may give, and its value when it does not.
DEFAULTS: dict[str, Any] = {
    "layers": (32,),
    "activation": "relu",
    "output": None,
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

# Activation names and the layer each one adds between the Linear layers (None: nothing).
ACTIVATIONS: dict[str, str | None] = {
    "relu": "ReLU",
    "tanh": "Tanh",
    "sigmoid": "Sigmoid",
    "logistic": "Sigmoid",
    "leaky_relu": "LeakyReLU",
    "silu": "SiLU",
    "elu": "ELU",
    "softmax": "Softmax",
    "identity": None,
    "none": None,
}

# The output layer a loss needs when the configuration does not name one.
_OUTPUT_FOR_LOSS = {"bce": "sigmoid", "cross_entropy": "softmax"}

# The data every task trains on: X, y and the validation pair or None.
_Data: TypeAlias = tuple[
    NDArray[np.float64], NDArray[np.float64], tuple[NDArray[np.float64], NDArray[np.float64]] | None
]
# Where a task's trained weights go: the directory it writes them to (or None), and whether it
# sends them back.
_Keep: TypeAlias = tuple[str | None, bool]
# The layers a network is built from: ("Linear", in, out) or (layer class name,).
_Architecture: TypeAlias = list[tuple[Any, ...]]


@dataclass
class Run:
    """One configuration of a sweep and what its training gave.

    Attributes
    ----------
    index : int
        The configuration's place in the sweep, from 0.
    config : dict
        Every setting of the training, defaults filled in.
    history : dict of str to list of float
        What :func:`fit` returned: one value per epoch for ``"loss"``,
        ``"val_loss"``, ``"val_accuracy"`` and each custom metric.
    metrics : dict of str to float
        The last epoch's value of every history entry.
    network : NeuralNetwork or None
        The trained network (when the sweep keeps networks in memory).
    checkpoint : str or None
        The ``.npz`` file of the trained weights (when the sweep writes them to
        a directory); :meth:`load_network` reads it back.
    error : str or None
        ``"ExceptionType: message"`` when the training raised; the run then
        has no network and its history is empty.
    seconds : float
        Wall time of the training on its worker.
    worker : str
        ``host:pid`` of the process that trained it.
    attempts : int
        1, or more when a worker died under it and the task was run again.
    layers : list of tuple
        The network's layers: ``("Linear", in, out)`` or ``(activation,)``.
    """

    index: int
    config: Config
    history: dict[str, list[float]] = field(default_factory=dict)
    metrics: dict[str, float] = field(default_factory=dict)
    network: _native.NeuralNetwork | None = None
    checkpoint: str | None = None
    error: str | None = None
    seconds: float = 0.0
    worker: str = ""
    attempts: int = 1
    layers: _Architecture = field(default_factory=list)

    @property
    def ok(self) -> bool:
        """True when the training finished without an error."""
        return self.error is None

    def load_network(self) -> _native.NeuralNetwork:
        """The trained network: the one kept in memory, or a new one of the run's layers with
        the weights of its checkpoint file."""
        if self.network is not None:
            return self.network
        if self.checkpoint is None:
            raise ValueError(
                f"run {self.index} kept no network"
                + (f" (it failed: {self.error})" if self.error else ' (the sweep had keep="none")')
            )
        net = build(self.layers)
        load_npz(net, self.checkpoint)
        return net


@dataclass
class _Outcome:
    """What a task sends back: plain values and arrays, whatever the engine."""

    index: int
    history: dict[str, list[float]]
    weights: dict[str, NDArray[np.float64]] | None
    checkpoint: str | None
    error: str | None
    seconds: float
    worker: str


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


def _configs(configs: Mapping[str, Any] | Sequence[Mapping[str, Any]]) -> list[Config]:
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
        filled.append({**DEFAULTS, **config})
    return filled


def _hidden(layers: Any) -> list[int]:
    if isinstance(layers, numbers.Integral) and not isinstance(layers, bool):
        layers = (int(layers),)
    if not isinstance(layers, Sequence) or isinstance(layers, str):
        raise ValueError(f"layers must be a sequence of hidden layer sizes, got {layers!r}")
    sizes = []
    for size in layers:
        if isinstance(size, bool) or not isinstance(size, numbers.Integral) or size < 1:
            raise ValueError(f"layers must hold positive integers, got {layers!r}")
        sizes.append(int(size))
    return sizes


def _activation_layer(name: Any, what: str) -> str | None:
    if name is None:
        return None
    if not isinstance(name, str) or name.lower() not in ACTIVATIONS:
        raise ValueError(f"{what} must be one of {', '.join(map(repr, ACTIVATIONS))}, got {name!r}")
    return ACTIVATIONS[name.lower()]


def architecture(config: Mapping[str, Any], n_in: int, n_out: int) -> _Architecture:
    """The layers of a configuration's network: Linear layers of the hidden sizes with the
    activation between them, then the output Linear and the output activation."""
    between = _activation_layer(config["activation"], "activation")
    output = config["output"]
    if output is None and isinstance(config["loss"], str):
        output = _OUTPUT_FOR_LOSS.get(config["loss"].lower())
    head = _activation_layer(output, "output")
    layers: _Architecture = []
    width = n_in
    for size in _hidden(config["layers"]):
        layers.append(("Linear", width, size))
        if between is not None:
            layers.append((between,))
        width = size
    layers.append(("Linear", width, n_out))
    if head is not None:
        layers.append((head,))
    return layers


def build(layers: _Architecture) -> _native.NeuralNetwork:
    """A network of the layers listed by :func:`architecture`."""
    return _native.NeuralNetwork([getattr(_native, kind)(*args) for kind, *args in layers])


def _output_width(config: Config, data: _Data) -> int:
    X, y, validation = data
    loss = config["loss"]
    if isinstance(loss, str) and resolve_loss(loss) in CLASS_INDEX_LOSSES:
        labels = [y] if validation is None else [y, validation[1]]
        top = max(float(np.max(a)) if a.size else 0.0 for a in labels)
        return int(top) + 1 if math.isfinite(top) and top >= 0 else 1
    return 1 if y.ndim == 1 else int(y.shape[1])


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def train_config(
    index: int,
    config: Config,
    data: _Data,
    keep: _Keep = (None, True),
) -> _Outcome:
    """Train one configuration: build its network, seed its weights and its sample order with
    the configuration's seed, and fit; `keep` says where the weights go (a directory to write
    them to, and whether to send them back). An exception of the training is caught and sent back as
    text; only the engine's own faults (a dead worker) escape."""
    start = time.perf_counter()
    try:
        X, y, validation = data
        n_out = _output_width(config, data)
        net = build(architecture(config, int(X.shape[1]), n_out))
        init_weights(net, config["seed"])
        callbacks: Sequence[Callback] | None = config["callbacks"]
        history = fit(
            net,
            X,
            y,
            loss=config["loss"],
            optimizer=config["optimizer"],
            lr=config["lr"],
            epochs=config["epochs"],
            batch_size=config["batch_size"],
            seed=config["seed"],
            progress=False,
            validation=validation,
            callbacks=callbacks,
            metrics=config["metrics"],
            clip_grad_norm=config["clip_grad_norm"],
        )
    except Exception as error:  # recorded with the run; the other configurations go on
        return _Outcome(
            index, {}, None, None, f"{type(error).__name__}: {error}", _since(start), _worker_name()
        )
    checkpoint_dir, send_weights = keep
    weights = dict(state_dict(net)) if send_weights else None
    path = None
    if checkpoint_dir is not None:
        path = str(Path(checkpoint_dir) / f"run-{index:04d}.npz")
        save_npz(net, path)
    return _Outcome(index, history, weights, path, None, _since(start), _worker_name())


def _since(start: float) -> float:
    return time.perf_counter() - start


# --- the engines: each yields outcomes as tasks finish -------------------------------------

# A task: (index, config); the driver passes the data and the checkpoint directory once.
_Task: TypeAlias = tuple[int, Config]
_Failed: TypeAlias = Callable[[int, str], _Outcome]

# What a worker process of the process pool keeps: the data and where the weights go, sent once
# when it starts, and the queue it tells the sweep on which task it starts.
_WORKER: tuple[_Data, _Keep, Any] | None = None


def _start_worker(data: _Data, keep: _Keep, started: Any) -> None:
    global _WORKER
    _WORKER = (data, keep, started)
    # Ctrl-C reaches the whole process group: the sweep's own process stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _train_in_worker(index: int, config: Config) -> _Outcome:
    assert _WORKER is not None, "the worker was started without its data"
    data, keep, started = _WORKER
    started.put(index)
    return train_config(index, config, data, keep)


def _run_loop(tasks: list[_Task], data: _Data, keep: _Keep) -> Generator[_Outcome]:
    for index, config in tasks:
        # Each task gets its own callbacks, as a worker process would.
        yield train_config(index, copy.deepcopy(config), data, keep)


def _stop_pool(pool: ProcessPoolExecutor) -> None:
    """Stop a pool now: no task waits, and every worker process is ended and reaped."""
    # The executor keeps its processes to itself; shutdown alone would wait for running tasks.
    workers = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in workers:
        if process.is_alive():
            process.terminate()
    for process in workers:
        process.join(5)
        if process.is_alive():
            process.kill()
            process.join()


def _pool_context() -> Any:
    """Where the workers come from: forked by a fork server (a fresh, single-threaded
    interpreter that imported the package once, so a worker starts in milliseconds) where the
    platform has one; spawned otherwise. Neither forks this process, whose threads and native
    state a plain fork would copy half-way."""
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["corvalith"])
        return context
    return multiprocessing.get_context("spawn")


def _run_processes(
    tasks: list[_Task],
    data: _Data,
    keep: _Keep,
    workers: int,
    retries: int,
    attempts: dict[int, int],
    failed: _Failed,
) -> Generator[_Outcome]:
    """A pool of worker processes (see _pool_context).

    A worker that dies breaks the whole pool: what finished is kept, and the unfinished tasks
    go to a new pool. The tasks that had started and not finished when it broke are charged an
    attempt; one that has had `retries` + 1 is given up and recorded as failed."""
    pending = dict(tasks)
    context = _pool_context()
    while pending:
        started = context.SimpleQueue()
        pool = ProcessPoolExecutor(
            max_workers=min(workers, len(pending)),
            mp_context=context,
            initializer=_start_worker,
            initargs=(data, keep, started),
        )
        clean = False
        try:
            futures: dict[Future[_Outcome], int] = {
                pool.submit(_train_in_worker, index, config): index
                for index, config in pending.items()
            }
            broken = False
            waiting = set(futures)
            while waiting and not broken:
                done, waiting = wait(waiting, return_when=FIRST_COMPLETED)
                for future in done:
                    if isinstance(future.exception(), BrokenProcessPool):
                        broken = True
                        continue
                    del pending[futures[future]]
                    yield future.result()
            if not broken:
                pool.shutdown(wait=True)
                clean = True
                continue
            _stop_pool(pool)
            clean = True
            # Tasks that finished before the break still count.
            for future in waiting:
                if future.done() and future.exception() is None:
                    if futures[future] in pending:
                        del pending[futures[future]]
                        yield future.result()
            begun = set()
            while not started.empty():
                begun.add(started.get())
            # A worker that died before any task began charges every task left.
            for index in sorted(begun & set(pending) or pending):
                if attempts[index] > retries:
                    del pending[index]
                    yield failed(
                        index,
                        f"WorkerDied: the worker process training this configuration died "
                        f"{attempts[index]} time(s) ({retries} retries)",
                    )
                else:
                    attempts[index] += 1
        finally:
            if not clean:
                _stop_pool(pool)
            started.close()


def _run_ray(
    tasks: list[_Task],
    data: _Data,
    keep: _Keep,
    workers: int | None,
    retries: int,
    address: str | None,
    runtime_env: Mapping[str, Any] | None,
    failed: _Failed,
) -> Generator[_Outcome]:
    """Ray tasks, retried by Ray when their worker dies. Joins the running Ray of this process,
    or the cluster at `address`, or starts a local one for the call on 127.0.0.1 (and shuts down
    what it started)."""
    try:
        # Imported as a plain module: its type information differs from release to release.
        ray: Any = importlib.import_module("ray")
    except ImportError:
        raise ImportError(
            'backend="ray" needs Ray: pip install "ray[default]" (or corvalith[cluster])'
        ) from None
    started = False
    if not ray.is_initialized():
        env = dict(runtime_env) if runtime_env is not None else None
        if address is None:
            ray.init(
                # a Ray of its own, even when a cluster of the machine could be found
                address="local",
                num_cpus=workers or os.cpu_count() or 1,
                include_dashboard=False,
                _node_ip_address="127.0.0.1",
                runtime_env=env,
                log_to_driver=False,
            )
        else:
            ray.init(address=address, runtime_env=env, log_to_driver=False)
        started = True
    refs: dict[Any, int] = {}
    try:
        remote = ray.remote(num_cpus=1, max_retries=retries)(train_config)
        shared = ray.put(data)
        refs = {remote.remote(index, config, shared, keep): index for index, config in tasks}
        while refs:
            done, _ = ray.wait(list(refs), num_returns=1)
            for ref in done:
                index = refs.pop(ref)
                try:
                    yield ray.get(ref)
                except ray.exceptions.RayError as error:
                    yield failed(index, f"{type(error).__name__}: {error}")
    finally:
        for ref in refs:
            with contextlib.suppress(Exception):
                ray.cancel(ref, force=True)
        if started:
            ray.shutdown()


def _run_dask(
    tasks: list[_Task],
    data: _Data,
    keep: _Keep,
    client: Any,
    failed: _Failed,
) -> Generator[_Outcome]:
    """Dask futures on a distributed cluster: the data is scattered to every worker once, and
    the scheduler runs a task again elsewhere when its worker dies."""
    try:
        distributed: Any = importlib.import_module("distributed")
    except ImportError:
        raise ImportError(
            'backend="dask" needs Dask distributed: pip install distributed (or corvalith[cluster])'
        ) from None
    opened = None
    if client is None:
        client = distributed.get_client()
    elif isinstance(client, str):
        client = opened = distributed.Client(client)
    futures: dict[Any, int] = {}
    try:
        [shared] = client.scatter([data], broadcast=True, hash=False)
        futures = {
            client.submit(train_config, index, config, shared, keep, pure=False): index
            for index, config in tasks
        }
        for future in distributed.as_completed(list(futures)):
            index = futures.pop(future)
            try:
                yield future.result()
            except Exception as error:  # the engine's own fault, e.g. KilledWorker
                yield failed(index, f"{type(error).__name__}: {error}")
    finally:
        if futures:
            with contextlib.suppress(Exception):
                client.cancel(list(futures), force=True)
        if opened is not None:
            opened.close()


# --- progress -------------------------------------------------------------------------------


class _Progress:
    """A tqdm bar over finished trainings on a terminal; one line per finished configuration
    when stderr is a file or a pipe; nothing when disabled."""

    def __init__(self, enabled: bool, total: int, swept: list[str]) -> None:
        self._total = total
        self._swept = swept
        self._done = 0
        self._bar: Any = None
        self._stream = sys.stderr if enabled else None
        if self._stream is None:
            return
        try:
            from tqdm import autonotebook, std
            from tqdm.auto import tqdm
        except ImportError:
            return
        if autonotebook.tqdm is not std.tqdm or _is_terminal(self._stream):
            self._bar = tqdm(total=total, unit="run", dynamic_ncols=True, desc="sweep")
            self._stream = None

    def update(self, run: Run) -> None:
        self._done += 1
        if self._bar is not None:
            self._bar.update(1)
            return
        if self._stream is None:
            return
        label = _label(run.config, self._swept) or f"configuration {run.index}"
        if run.error is not None:
            outcome = f"failed: {run.error}"
        else:
            outcome = ", ".join(f"{k}={v:.4g}" for k, v in run.metrics.items())
        print(
            f"run {self._done}/{self._total} ({label}): {outcome} [{run.seconds:.1f} s]",
            file=self._stream,
            flush=True,
        )

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def _label(config: Mapping[str, Any], names: Iterable[str]) -> str:
    return ", ".join(f"{name}={_short(config[name])}" for name in names)


def _short(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, (str, int, tuple)) or value is None:
        return str(value)
    return type(value).__name__ if not isinstance(value, list) else str(value)


# --- the result ----------------------------------------------------------------------------


def _swept(configs: list[Config]) -> list[str]:
    """The settings whose value differs between configurations, in the settings' order."""
    names = []
    for name in DEFAULTS:
        first = repr(configs[0][name])
        if any(repr(c[name]) != first for c in configs[1:]):
            names.append(name)
    return names


class SweepResult:
    """The runs of a sweep, in the order of the configurations.

    Attributes
    ----------
    runs : list of Run
        Every configuration that finished (trained or failed); after Ctrl-C
        only the ones that finished before it.
    swept : list of str
        The settings that differ between configurations.
    interrupted : bool
        True when the sweep was stopped with Ctrl-C before every
        configuration finished.
    """

    def __init__(
        self, runs: list[Run], swept: list[str], total: int, interrupted: bool = False
    ) -> None:
        self.runs = sorted(runs, key=lambda run: run.index)
        self.swept = swept
        self.total = total
        self.interrupted = interrupted

    def __len__(self) -> int:
        return len(self.runs)

    def __iter__(self) -> Iterator[Run]:
        return iter(self.runs)

    def __getitem__(self, i: int) -> Run:
        return self.runs[i]

    def __repr__(self) -> str:
        failed = sum(1 for run in self.runs if run.error is not None)
        state = ", interrupted" if self.interrupted else ""
        return (
            f"<SweepResult: {len(self.runs)}/{self.total} runs, {failed} failed, "
            f"swept {', '.join(self.swept) or 'nothing'}{state}>"
        )

    @property
    def failed(self) -> list[Run]:
        """The runs whose training raised."""
        return [run for run in self.runs if run.error is not None]

    def records(self) -> list[dict[str, Any]]:
        """One flat dict per run: ``index``, the swept settings, the last epoch's metrics,
        ``error`` and ``seconds``."""
        rows = []
        for run in self.runs:
            row: dict[str, Any] = {"index": run.index}
            row.update({name: _cell(run.config[name]) for name in self.swept})
            row.update(run.metrics)
            row["error"] = run.error
            row["seconds"] = run.seconds
            rows.append(row)
        return rows

    def table(self) -> Any:
        """:meth:`records` as a pandas DataFrame indexed by ``index`` when pandas is
        installed, as the list of records otherwise."""
        rows = self.records()
        try:
            pd: Any = importlib.import_module("pandas")
        except ImportError:
            return rows
        return pd.DataFrame.from_records(rows).set_index("index")

    def best(self, metric: str | None = None, mode: Literal["auto", "min", "max"] = "auto") -> Run:
        """The run with the best last-epoch value of `metric` (``"val_loss"`` when the sweep
        was validated, ``"loss"`` otherwise). ``mode="auto"`` minimises a name with ``loss``
        or ``error`` in it and maximises any other. Failed runs and NaN are passed over."""
        metric = metric or self._default_metric()
        if mode == "auto":
            mode = "min" if ("loss" in metric or "error" in metric) else "max"
        if mode not in ("min", "max"):
            raise ValueError(f'mode must be "auto", "min" or "max", got {mode!r}')
        scored = [
            run
            for run in self.runs
            if run.error is None and metric in run.metrics and not math.isnan(run.metrics[metric])
        ]
        if not scored:
            known = sorted({k for run in self.runs for k in run.metrics})
            raise ValueError(
                f"no run has a value of {metric!r}; the runs recorded "
                f"{', '.join(map(repr, known)) or 'nothing (every run failed)'}"
            )
        sign = 1.0 if mode == "min" else -1.0
        return min(scored, key=lambda run: (sign * run.metrics[metric], run.index))

    def _default_metric(self) -> str:
        keys = {k for run in self.runs for k in run.metrics}
        return "val_loss" if "val_loss" in keys else "loss"

    def plot(
        self,
        path: str | os.PathLike[str],
        metric: str | None = None,
        axes: tuple[str, str] | None = None,
    ) -> Path:
        """Write a PNG: `metric` per epoch for every run (one curve per configuration) and, when
        two settings are swept, a grid of its last-epoch value over them.

        `axes` names the two settings of the grid; by default the two swept settings, or the
        two besides ``"seed"`` when three are swept (the grid then shows the mean over seeds).
        Needs matplotlib. Returns the path written."""
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError(
                "SweepResult.plot needs matplotlib: pip install matplotlib (or corvalith[examples])"
            ) from None
        metric = metric or self._default_metric()
        pair = axes or self._grid_axes()
        fig, panels = plt.subplots(
            1, 2 if pair else 1, figsize=(12 if pair else 7, 4.5), squeeze=False
        )
        curves = panels[0][0]
        # The runs that differ only in their seed share a colour and one legend entry.
        grouped = [name for name in self.swept if name != "seed"]
        colours: dict[str, Any] = {}
        for run in self.runs:
            values = run.history.get(metric)
            if values:
                label = _label(run.config, grouped) or f"run {run.index}"
                first = label not in colours
                if first:
                    colours[label] = f"C{len(colours) % 10}"
                curves.plot(
                    range(1, len(values) + 1),
                    values,
                    color=colours[label],
                    label=label if first else None,
                    linewidth=1.2,
                )
        curves.set_xlabel("epoch")
        curves.set_ylabel(metric)
        curves.set_title(f"{metric} per epoch")
        if len(colours) <= 16:
            curves.legend(fontsize="x-small")
        if pair:
            self._draw_grid(fig, panels[0][1], metric, pair)
        fig.tight_layout()
        out = Path(path)
        fig.savefig(out, dpi=100)
        plt.close(fig)
        return out

    def _grid_axes(self) -> tuple[str, str] | None:
        names = [n for n in self.swept if n != "seed"] if len(self.swept) == 3 else self.swept
        return (names[0], names[1]) if len(names) == 2 else None

    def score_grid(
        self, metric: str | None = None, axes: tuple[str, str] | None = None
    ) -> tuple[list[Any], list[Any], NDArray[np.float64]]:
        """The mean last-epoch `metric` over the runs of each pair of values of the two `axes`
        settings (see :meth:`plot`): (row values, column values, array; NaN where no run
        finished)."""
        metric = metric or self._default_metric()
        pair = axes or self._grid_axes()
        if pair is None:
            raise ValueError(
                f"a score grid needs two swept settings; this sweep swept {self.swept}: "
                "name them with axes=(row, column)"
            )
        rows: list[Any] = []
        cols: list[Any] = []
        for run in self.runs:
            r, c = _cell(run.config[pair[0]]), _cell(run.config[pair[1]])
            if r not in rows:
                rows.append(r)
            if c not in cols:
                cols.append(c)
        sums = np.zeros((len(rows), len(cols)))
        counts = np.zeros((len(rows), len(cols)))
        for run in self.runs:
            value = run.metrics.get(metric, math.nan)
            if run.error is None and not math.isnan(value):
                i = rows.index(_cell(run.config[pair[0]]))
                j = cols.index(_cell(run.config[pair[1]]))
                sums[i, j] += value
                counts[i, j] += 1
        with np.errstate(invalid="ignore", divide="ignore"):
            return rows, cols, np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)

    def _draw_grid(self, fig: Any, ax: Any, metric: str, pair: tuple[str, str]) -> None:
        rows, cols, scores = self.score_grid(metric, pair)
        image = ax.imshow(scores, cmap="viridis", aspect="auto")
        ax.set_xticks(range(len(cols)), [_short(c) for c in cols])
        ax.set_yticks(range(len(rows)), [_short(r) for r in rows])
        ax.set_xlabel(pair[1])
        ax.set_ylabel(pair[0])
        ax.set_title(f"last-epoch {metric}")
        middle = (
            float(np.nanmin(scores) + np.nanmax(scores)) / 2 if np.isfinite(scores).any() else 0
        )
        for (i, j), value in np.ndenumerate(scores):
            if not math.isnan(value):
                shade = "k" if value > middle else "w"  # dark text on the bright end of viridis
                ax.text(j, i, f"{value:.3g}", ha="center", va="center", color=shade, fontsize=9)
        fig.colorbar(image, ax=ax)


def _cell(value: Any) -> Any:
    """A setting as a table cell: lists become tuples (hashable, sortable), objects their
    class name."""
    if isinstance(value, list):
        return tuple(value)
    if value is None or isinstance(value, (str, numbers.Number, tuple)):
        return value
    return type(value).__name__


# --- the sweep itself ----------------------------------------------------------------------


def sweep(
    configs: Mapping[str, Any] | Sequence[Mapping[str, Any]],
    X: ArrayLike,
    y: ArrayLike,
    validation: tuple[ArrayLike, ArrayLike] | None = None,
    *,
    backend: Backend = "processes",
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
        ``callbacks``, ``metrics`` and ``clip_grad_norm`` (as in :func:`fit`).
        Callbacks and metrics travel to the workers by pickle: use
        module-level functions, not lambdas, with the process, Ray and Dask
        backends.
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
        (``Run.network``), its weights written to `checkpoint_dir` as
        ``run-0007.npz`` (``Run.checkpoint``; for big sweeps, and on a cluster
        a directory every worker can reach), or nothing.
    checkpoint_dir : str or path, optional
        Where ``keep="checkpoint"`` writes; created when missing.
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
        raises is a run with ``error`` set; the others finish. Ctrl-C stops
        the sweep and its workers and returns the runs that finished, with
        ``interrupted`` set.
    """
    listed = _configs(configs)
    X_arr = features(X)
    y_arr = _float64(y, "y")
    val: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None
    if validation is not None:
        if not (isinstance(validation, tuple) and len(validation) == 2):
            raise TypeError("validation must be a tuple (X_val, y_val)")
        val = (features(validation[0], "X_val"), _float64(validation[1], "y_val"))
    data: _Data = (X_arr, y_arr, val)
    if keep not in ("network", "checkpoint", "none"):
        raise ValueError(f'keep must be "network", "checkpoint" or "none", got {keep!r}')
    if backend not in ("processes", "loop", "ray", "dask"):
        raise ValueError(f'backend must be "processes", "loop", "ray" or "dask", got {backend!r}')
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a non-negative integer, got {retries!r}")
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, int) or workers < 1
    ):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    directory: str | None = None
    if keep == "checkpoint":
        if checkpoint_dir is None:
            raise ValueError('keep="checkpoint" needs checkpoint_dir')
        Path(checkpoint_dir).mkdir(parents=True, exist_ok=True)
        directory = os.fspath(checkpoint_dir)

    target: _Keep = (directory, keep == "network")
    tasks: list[_Task] = list(enumerate(listed))
    attempts = dict.fromkeys(range(len(listed)), 1)

    def failed(index: int, message: str) -> _Outcome:
        return _Outcome(index, {}, None, None, message, 0.0, "")

    outcomes: Generator[_Outcome]
    if backend == "loop":
        outcomes = _run_loop(tasks, data, target)
    elif backend == "processes":
        outcomes = _run_processes(
            tasks, data, target, workers or os.cpu_count() or 1, retries, attempts, failed
        )
    elif backend == "ray":
        outcomes = _run_ray(tasks, data, target, workers, retries, address, runtime_env, failed)
    else:
        outcomes = _run_dask(tasks, data, target, client, failed)

    swept = _swept(listed)
    runs: list[Run] = []
    shown = _Progress(progress, len(listed), swept)
    interrupted = False
    try:
        with contextlib.closing(outcomes):
            for outcome in outcomes:
                run = _run_of(outcome, listed[outcome.index], data, keep, attempts)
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
    return SweepResult(runs, swept, len(listed), interrupted)


def _run_of(
    outcome: _Outcome, config: Config, data: _Data, keep: str, attempts: dict[int, int]
) -> Run:
    network = None
    try:
        layers = architecture(config, int(data[0].shape[1]), _output_width(config, data))
    except ValueError:  # the configuration's own fault, already recorded as its error
        layers = []
    if outcome.weights is not None and keep == "network":
        network = build(layers)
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
    )
