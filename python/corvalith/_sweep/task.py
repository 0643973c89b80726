"""The task a worker runs: one configuration trained as its own, and what it sends back."""

from __future__ import annotations

import contextlib
import os
import pickle
import signal
import socket
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeAlias

import numpy as np
from numpy.typing import NDArray

from .._callbacks import Callback
from .._init import init_weights
from .._state import save_npz, state_dict
from .._training import fit
from .configs import Config, Data, network_of, widths

__all__ = ["Keep", "Outcome", "Parcel", "describe", "failed", "train_config", "user_ctrl_c"]

# Where a task's trained weights go: the directory it writes them to (or None), and whether it
# sends them back.
Keep: TypeAlias = tuple[str | None, bool]


@dataclass
class Outcome:
    """What a task sends back: plain values and arrays, whatever the engine."""

    index: int
    history: dict[str, list[float]]
    weights: dict[str, NDArray[np.float64]] | None
    checkpoint: str | None
    error: str | None
    seconds: float
    worker: str


class Parcel:
    """A configuration pickled once by the sweep (with cloudpickle where it is installed, so that
    lambdas and the functions and classes of a notebook or `__main__` travel by value): the
    worker opens its own copy and needs nothing from the sweep's `__main__`."""

    def __init__(self, blob: bytes) -> None:
        self.blob = blob

    def open(self) -> Config:
        config: Config = pickle.loads(self.blob)
        return config


# Set once SIGINT, the user's Ctrl-C, has reached this process during the sweep: a
# KeyboardInterrupt raised by a configuration's own code (a callback, a metric) is told apart.
_CTRL_C = threading.Event()


@contextlib.contextmanager
def user_ctrl_c() -> Iterator[None]:
    """For the span of a sweep, note every SIGINT that reaches this process's handler before
    the handler (Python's own raises KeyboardInterrupt) runs."""
    _CTRL_C.clear()
    previous: Any = None
    # Only the main thread receives signals, and only a Python-level handler raises in it.
    if threading.current_thread() is threading.main_thread():
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler):

            def noted(signum: int, frame: Any) -> Any:
                _CTRL_C.set()
                return handler(signum, frame)

            previous = signal.signal(signal.SIGINT, noted)
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def describe(error: BaseException) -> str:
    """An exception as a run's error: ``"ExceptionType: message"``."""
    if isinstance(error, SystemExit):
        return f"SystemExit: sys.exit({error.code!r}) was called during the training"
    if isinstance(error, KeyboardInterrupt) and not str(error):
        return "KeyboardInterrupt: raised by the configuration's own code, not by Ctrl-C"
    return f"{type(error).__name__}: {error}"


def failed(index: int, message: str) -> Outcome:
    """The outcome of a task the engine gave up on."""
    return Outcome(index, {}, None, None, message, 0.0, "")


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _since(start: float) -> float:
    return time.perf_counter() - start


def train_config(
    index: int,
    config: Config | Parcel,
    data: Data,
    keep: Keep = (None, True),
) -> Outcome:
    """Train one configuration: build its network, seed its weights and its sample order with
    the configuration's seed, and fit; `keep` says where the weights go (a directory to write
    them to, and whether to send them back). Whatever the training or the writing of its
    weights raises (``sys.exit()`` and a KeyboardInterrupt of its own code included) is caught
    and sent back as text; only the user's Ctrl-C and the engine's own faults (a dead worker)
    escape."""
    start = time.perf_counter()
    checkpoint_dir, send_weights = keep
    try:
        if isinstance(config, Parcel):
            config = config.open()
        X, y, validation = data
        net = network_of(config, *widths(config, data))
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
        path = None
        if checkpoint_dir is not None:
            path = str(Path(checkpoint_dir) / f"run-{index:04d}.npz")
            try:
                save_npz(net, path)
            except OSError as error:  # a full disk, a folder in the way: this run's failure
                message = f"{describe(error)} (writing the run's checkpoint)"
                return Outcome(index, {}, None, None, message, _since(start), _worker_name())
    except KeyboardInterrupt as error:
        if _CTRL_C.is_set():
            raise  # the user's Ctrl-C stops the sweep
        return _failed_at(index, error, start)
    except BaseException as error:  # recorded with the run; the other configurations go on
        return _failed_at(index, error, start)
    weights = dict(state_dict(net)) if send_weights else None
    return Outcome(index, history, weights, path, None, _since(start), _worker_name())


def _failed_at(index: int, error: BaseException, start: float) -> Outcome:
    return Outcome(index, {}, None, None, describe(error), _since(start), _worker_name())
