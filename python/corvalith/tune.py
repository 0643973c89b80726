"""Ray Tune for corvalith trainings: :class:`TuneReportCallback` reports every epoch of
:func:`corvalith.fit` to Tune, with a checkpoint, so that Tune's search algorithms and
schedulers (ASHA, population based training, median stopping) can drive the training.

This module needs Ray Tune (``pip install "ray[tune]"``); ``import corvalith`` alone does not.

A trainable function for ``ray.tune.Tuner``::

    import corvalith as cv
    from corvalith.tune import TuneReportCallback, load_from_tune
    from ray import tune

    def train(config):
        net = cv.NeuralNetwork([cv.Linear(64, config["width"]), cv.ReLU(),
                                cv.Linear(config["width"], 10)])
        cv.init_weights(net, 0)
        opt = cv.AdamOptimizer(config["lr"], net)
        start = load_from_tune(net, opt)          # the epoch to resume at (0 when new)
        cv.fit(net, X, y, loss="cross_entropy_logits", optimizer=opt, epochs=20,
               initial_epoch=start, validation=(X_val, y_val), progress=False,
               callbacks=[TuneReportCallback()])

    tune.Tuner(train, param_space={"lr": tune.loguniform(1e-3, 1e-1),
                                   "width": tune.choice([16, 32])},
               tune_config=tune.TuneConfig(metric="val_loss", mode="min",
                                           scheduler=tune.schedulers.ASHAScheduler(),
                                           num_samples=8)).fit()
"""

from __future__ import annotations

import importlib
import os
import tempfile
from typing import Any

try:
    _tune: Any = importlib.import_module("ray.tune")
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError('corvalith.tune needs Ray Tune: pip install "ray[tune]"') from error

from _corvalith import NeuralNetwork, Optimizer

from ._callbacks import Callback, TrainingRun
from ._checkpoint import load_checkpoint, save_checkpoint

__all__ = ["CHECKPOINT_FILE", "TuneReportCallback", "load_from_tune"]

# The file inside a Tune checkpoint's directory.
CHECKPOINT_FILE = "corvalith.npz"


class TuneReportCallback(Callback):
    """Report each epoch's values to Ray Tune, with a checkpoint of the run.

    At the end of every epoch, ``ray.tune.report`` gets the epoch's logs
    (``loss``, ``val_loss``, ``val_accuracy`` and the custom metrics: the
    names a ``TuneConfig(metric=...)`` or a scheduler refers to) and
    ``epoch`` (the number of epochs trained). Every `checkpoint_every`
    epochs the report carries a checkpoint: a directory with one file,
    :data:`CHECKPOINT_FILE`, written by :func:`corvalith.save_checkpoint`
    with the network, the optimizer, the epoch, the sample-order generator
    and the history. :func:`load_from_tune` resumes from it, so trials that
    Tune pauses and resumes (population based training, a restored
    experiment) continue bit for bit.

    Parameters
    ----------
    checkpoint_every : int, default 1
        Epochs between checkpoints; 0 reports no checkpoint.
    """

    def __init__(self, checkpoint_every: int = 1) -> None:
        if isinstance(checkpoint_every, bool) or not isinstance(checkpoint_every, int):
            raise TypeError(
                f"checkpoint_every must be an integer, got {type(checkpoint_every).__name__}"
            )
        if checkpoint_every < 0:
            raise ValueError(f"checkpoint_every must be 0 or more, got {checkpoint_every}")
        self.checkpoint_every = checkpoint_every

    def __repr__(self) -> str:
        return f"TuneReportCallback(checkpoint_every={self.checkpoint_every})"

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        metrics: dict[str, Any] = {**logs, "epoch": epoch + 1}
        if not (self.checkpoint_every and (epoch + 1) % self.checkpoint_every == 0):
            _tune.report(metrics)
            return
        with tempfile.TemporaryDirectory(prefix="corvalith-tune-") as directory:
            save_checkpoint(
                os.path.join(directory, CHECKPOINT_FILE),
                run.net,
                run.optimizer,
                epoch=epoch + 1,
                rng=run.rng,
                history=run.history,
            )
            # Tune copies the directory to the experiment's storage before report returns.
            _tune.report(metrics, checkpoint=_tune.Checkpoint.from_directory(directory))


def load_from_tune(net: NeuralNetwork, optimizer: Optimizer | None = None) -> int:
    """Load the trial's latest checkpoint from Tune into `net` (and `optimizer`), if Tune
    has one for this trial, and return its epoch: the ``initial_epoch`` to pass to
    :func:`corvalith.fit`. Returns 0 and changes nothing when the trial starts afresh."""
    checkpoint = _tune.get_checkpoint()
    if checkpoint is None:
        return 0
    with checkpoint.as_directory() as directory:
        saved = load_checkpoint(os.path.join(directory, CHECKPOINT_FILE), net, optimizer)
    return saved.epoch
