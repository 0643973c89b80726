"""The task a worker runs: one configuration trained as its own, and what it sends back."""

from __future__ import annotations

import os
import socket
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TypeAlias

import numpy as np
from numpy.typing import NDArray

from .._callbacks import Callback
from .._init import init_weights
from .._state import save_npz, state_dict
from .._training import fit
from .configs import Config, Data, network_of, widths

__all__ = ["Keep", "Outcome", "failed", "train_config"]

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


def failed(index: int, message: str) -> Outcome:
    """The outcome of a task the engine gave up on."""
    return Outcome(index, {}, None, None, message, 0.0, "")


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _since(start: float) -> float:
    return time.perf_counter() - start


def train_config(
    index: int,
    config: Config,
    data: Data,
    keep: Keep = (None, True),
) -> Outcome:
    """Train one configuration: build its network, seed its weights and its sample order with
    the configuration's seed, and fit; `keep` says where the weights go (a directory to write
    them to, and whether to send them back). An exception of the training is caught and sent back as
    text; only the engine's own faults (a dead worker) escape."""
    start = time.perf_counter()
    try:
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
    except Exception as error:  # recorded with the run; the other configurations go on
        return Outcome(
            index, {}, None, None, f"{type(error).__name__}: {error}", _since(start), _worker_name()
        )
    checkpoint_dir, send_weights = keep
    weights = dict(state_dict(net)) if send_weights else None
    path = None
    if checkpoint_dir is not None:
        path = str(Path(checkpoint_dir) / f"run-{index:04d}.npz")
        save_npz(net, path)
    return Outcome(index, history, weights, path, None, _since(start), _worker_name())
