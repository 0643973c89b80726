"""Optuna for corvalith trainings: :class:`OptunaPruningCallback` reports every epoch of
:func:`corvalith.fit` to an Optuna trial and ends the run as soon as the study's pruner says
the trial is not worth finishing.

This module needs Optuna (``pip install optuna``); ``import corvalith`` alone does not.

An objective for ``optuna.Study.optimize``::

    import corvalith as cv
    import optuna
    from corvalith.optuna import OptunaPruningCallback

    def objective(trial):
        net = cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])
        cv.init_weights(net, 0)
        history = cv.fit(net, X, y, loss="cross_entropy_logits", epochs=20,
                         lr=trial.suggest_float("lr", 1e-3, 1e-1, log=True),
                         validation=(X_val, y_val), progress=False,
                         callbacks=[OptunaPruningCallback(trial, monitor="val_loss")])
        return history["val_loss"][-1]

    study = optuna.create_study(direction="minimize", pruner=optuna.pruners.MedianPruner())
    study.optimize(objective, n_trials=20)
"""

from __future__ import annotations

import importlib
from typing import Any

try:
    _optuna: Any = importlib.import_module("optuna")
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("corvalith.optuna needs Optuna: pip install optuna") from error

from ._callbacks import Callback, TrainingRun, _Monitor

__all__ = ["OptunaPruningCallback"]


class OptunaPruningCallback(Callback):
    """Report a monitored value to an Optuna trial after every epoch, and prune.

    At the end of every epoch, ``trial.report(logs[monitor], step=epoch)``;
    when ``trial.should_prune()`` then says so, the run ends there and
    :func:`corvalith.fit` raises ``optuna.TrialPruned`` once every callback's
    ``on_train_end`` has run (so that, say, ``EarlyStopping`` has put the
    best weights back). ``Study.optimize`` records the trial as pruned.

    Parameters
    ----------
    trial : optuna.trial.Trial
        The trial the objective function was given.
    monitor : str, default "val_loss"
        A key of the history (``"loss"``, ``"val_loss"``, ``"val_accuracy"``,
        a custom metric): the value the study's pruner compares.

    Attributes
    ----------
    pruned_epoch : int or None
        The epoch after which the last run was pruned, None if it was not.
    """

    def __init__(self, trial: Any, monitor: str = "val_loss") -> None:
        if not (hasattr(trial, "report") and hasattr(trial, "should_prune")):
            raise TypeError(f"trial must be an Optuna trial, got {type(trial).__name__}")
        self._monitor = _Monitor(monitor, "auto", 0.0, "OptunaPruningCallback")
        self.trial = trial
        self.monitor = monitor
        self.pruned_epoch: int | None = None

    def __repr__(self) -> str:
        return f"OptunaPruningCallback(trial={self.trial.number}, monitor={self.monitor!r})"

    def on_train_begin(self, run: TrainingRun) -> None:
        self.pruned_epoch = None

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        self.trial.report(float(self._monitor.value(logs)), step=epoch)
        if self.trial.should_prune():
            self.pruned_epoch = epoch
            run.fail(
                _optuna.TrialPruned(
                    f"pruned after epoch {epoch}: {self.monitor}={logs[self.monitor]:.6g}"
                )
            )
