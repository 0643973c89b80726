"""Callbacks for fit: hooks at the start and end of a run, of each epoch and after each batch,
and the ones most runs want: early stopping with the best weights kept, checkpoints, a
learning-rate schedule or a cut on a plateau, and a stop on a loss that is no longer a finite
number."""

from __future__ import annotations

import math
import numbers
import os
import sys
import warnings
from collections import OrderedDict
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
from _corvalith import NeuralNetwork, Optimizer
from numpy.typing import NDArray

from ._checkpoint import save_checkpoint
from ._optimizer_state import get_lr, set_lr
from ._quoting import quoted
from ._state import load_state_dict, state_dict

__all__ = [
    "Callback",
    "CosineDecay",
    "EarlyStopping",
    "ExponentialDecay",
    "LearningRateScheduler",
    "LinearWarmup",
    "ModelCheckpoint",
    "ReduceLROnPlateau",
    "StepDecay",
    "TerminateOnNaN",
    "TrainingRun",
]

Mode = Literal["auto", "min", "max"]


class TrainingRun:
    """What a callback sees of a run of :func:`fit`, and how it stops the run.

    Attributes
    ----------
    net : NeuralNetwork
        The network being trained.
    optimizer : Optimizer
        The optimizer that updates it (the one built from a name, or the one
        passed to ``fit``).
    initial_epoch : int
        The epoch the run started at (``fit``'s ``initial_epoch``).
    epochs : int
        The epoch the run ends before: the run trains epochs
        ``initial_epoch .. epochs - 1``, numbered from 0.
    epoch : int
        The epoch being trained, or the last one trained once the run is over.
    rng : numpy.random.Generator
        The generator of the sample order, as far as the run has advanced it.
        Saved with a checkpoint, it lets a resumed run continue the order.
    history : dict of str to list of float
        The values recorded so far, one entry per finished epoch of this run.
    stop_training : bool
        True once a callback has stopped the run; ``fit`` ends after the
        current batch (``stop(reason)`` mid-epoch) or epoch.
    stop_reason : str or None
        Why the run was stopped, as the callback said.
    error : BaseException or None
        What ``fit`` raises once the run is over (set by ``fail``).
    """

    def __init__(
        self,
        net: NeuralNetwork,
        optimizer: Optimizer,
        *,
        initial_epoch: int,
        epochs: int,
        rng: np.random.Generator,
        history: dict[str, list[float]],
    ) -> None:
        self.net = net
        self.optimizer = optimizer
        self.initial_epoch = initial_epoch
        self.epochs = epochs
        self.epoch = initial_epoch
        self.rng = rng
        self.history = history
        self.stop_training = False
        self.stop_reason: str | None = None
        self.error: BaseException | None = None

    def stop(self, reason: str) -> None:
        """End the run after the current batch; `reason` is kept in ``stop_reason``."""
        self.stop_training = True
        if self.stop_reason is None:
            self.stop_reason = reason

    def fail(self, error: BaseException) -> None:
        """End the run after the current batch, and have ``fit`` raise `error` once every
        callback's ``on_train_end`` has run (so that, say, the best weights are back first)."""
        self.stop(str(error))
        if self.error is None:
            self.error = error


class Callback:
    """Base class of the callbacks of :func:`fit`: override the hooks you need.

    ``fit`` calls the hooks of its callbacks in the order they are listed.
    Epochs and batches are numbered from 0; an epoch number counts from the
    start of training, so a run resumed with ``initial_epoch=10`` starts at
    epoch 10. A hook may call ``run.stop(reason)`` to end the run.

    Examples
    --------
    >>> import corvalith as cv
    >>> class PrintLoss(cv.Callback):
    ...     def on_epoch_end(self, run, epoch, logs):
    ...         print(f"epoch {epoch}: loss {logs['loss']:.3f}")
    """

    def on_train_begin(self, run: TrainingRun) -> None:
        """Called once, before the first epoch."""

    def on_epoch_begin(self, run: TrainingRun, epoch: int) -> None:
        """Called before each epoch's first batch."""

    def on_batch_end(self, run: TrainingRun, batch: int, loss: float) -> None:
        """Called after each optimizer step with the loss of that batch."""

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        """Called after each full epoch with what it recorded (``"loss"``, the ``"val_"``
        values); the same values are already appended to ``run.history``."""

    def on_train_end(self, run: TrainingRun) -> None:
        """Called once at the end, also when the run was stopped, before ``fit`` returns or
        raises the error a callback gave to ``run.fail``."""


def _weights_state(net: NeuralNetwork) -> OrderedDict[str, NDArray[np.float64]]:
    return state_dict(net)


def _non_finite_parameters(net: NeuralNetwork) -> tuple[int, int]:
    """(how many, out of how many) parameters of the network are NaN or infinite."""
    arrays = list(state_dict(net).values())
    total = sum(a.size for a in arrays)
    bad = sum(int(np.count_nonzero(~np.isfinite(a))) for a in arrays)
    return bad, total


class TerminateOnNaN(Callback):
    """Stop training when a batch's loss is NaN or infinite, or an epoch's loss has grown far
    beyond where the run started.

    ``fit`` always runs one: when its `callbacks` hold no ``TerminateOnNaN``
    it adds ``TerminateOnNaN()``, so a diverging run is reported, never
    silent. List your own to choose what happens.

    Parameters
    ----------
    action : {"raise", "stop", "ignore"}, default "raise"
        ``"raise"``: ``fit`` raises ``FloatingPointError`` with a message
        saying where the loss went wrong and what usually helps (after every
        callback's ``on_train_end``, so ``EarlyStopping(restore_best=True)``
        has put the best weights back first). ``"stop"``: the run ends and
        ``fit`` returns the history of the epochs that finished, with a
        ``RuntimeWarning`` carrying the same message. ``"ignore"``: train on
        (the loss stays NaN and so do the weights; the old behaviour).
    growth : float or None, default 1e10
        Also stop when an epoch's mean loss exceeds `growth` times the first
        epoch's of the run: a loss racing towards overflow (1e28, 1e52, ...)
        is a diverged run well before it turns NaN. None checks only for NaN
        and infinity.

    Examples
    --------
    >>> import corvalith as cv
    >>> keep_going = cv.TerminateOnNaN(action="stop")  # fit(..., callbacks=[keep_going])
    """

    def __init__(
        self, action: Literal["raise", "stop", "ignore"] = "raise", growth: float | None = 1e10
    ) -> None:
        if action not in ("raise", "stop", "ignore"):
            raise ValueError(f'action must be "raise", "stop" or "ignore", got {action!r}')
        if growth is not None:
            if isinstance(growth, bool) or not isinstance(growth, numbers.Real):
                raise TypeError(f"growth must be a number or None, got {type(growth).__name__}")
            if not growth > 1:
                raise ValueError(f"growth must be more than 1, got {growth}")
        self.action = action
        self.growth = None if growth is None else float(growth)

    def __repr__(self) -> str:
        return f"TerminateOnNaN(action={self.action!r}, growth={self.growth!r})"

    def on_train_begin(self, run: TrainingRun) -> None:
        self._first: float | None = None

    def on_epoch_begin(self, run: TrainingRun, epoch: int) -> None:
        self._epoch = epoch

    def on_batch_end(self, run: TrainingRun, batch: int, loss: float) -> None:
        if self.action == "ignore" or math.isfinite(loss):
            return
        where = f"the loss of batch {batch} of epoch {getattr(self, '_epoch', run.epoch)} is {loss}"
        done = run.history.get("loss", [])
        before = f"; the last full epoch's loss was {done[-1]:.4g}" if done else ""
        self._diverged(run, where + before)

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        loss = logs.get("loss", math.nan)
        first = getattr(self, "_first", None)
        if first is None:
            self._first = loss
        elif (
            self.action != "ignore"
            and self.growth is not None
            and first > 0
            and loss > self.growth * first
        ):
            where = (
                f"the loss of epoch {epoch} is {loss:.4g}, more than {self.growth:.4g} times "
                f"that of the run's first epoch ({first:.4g})"
            )
            self._diverged(run, where)

    def _diverged(self, run: TrainingRun, where: str) -> None:
        message = self._message(run, where)
        if self.action == "raise":
            run.fail(FloatingPointError(message))
        else:
            warnings.warn(message, RuntimeWarning, stacklevel=3)
            run.stop(message)

    def _message(self, run: TrainingRun, where: str) -> str:
        bad, total = _non_finite_parameters(run.net)
        weights = (
            f"{bad} of the network's {total} parameters are now NaN or infinite"
            if bad
            else "the parameters are still finite but far too large"
        )
        return (
            f"training diverged: {where}; {weights}. Training stopped. Usual causes: "
            "a learning rate too large for the scale of the data, or inputs or targets far "
            "from 1 in size. Lower the learning rate, standardise X and y (for example with "
            "sklearn's StandardScaler), or pass clip_grad_norm=1.0 to fit. "
            "EarlyStopping(restore_best=True) puts back the best weights seen; "
            'TerminateOnNaN(action="stop") returns the history instead of raising.'
        )


def _resolve_mode(mode: Mode, monitor: str) -> Literal["min", "max"]:
    if mode == "auto":
        lowered = monitor.lower()
        return "max" if lowered.endswith(("accuracy", "acc", "auc", "f1", "r2")) else "min"
    if mode not in ("min", "max"):
        raise ValueError(f'mode must be "auto", "min" or "max", got {mode!r}')
    return mode


class _Monitor:
    """The best value of one logged quantity so far, and whether a new one improves on it."""

    def __init__(self, monitor: str, mode: Mode, min_delta: float, owner: str) -> None:
        if not isinstance(monitor, str):
            raise TypeError(f"monitor must be a string, got {type(monitor).__name__}")
        if isinstance(min_delta, bool) or not isinstance(min_delta, (int, float)):
            raise TypeError(f"min_delta must be a number, got {type(min_delta).__name__}")
        if not (math.isfinite(min_delta) and min_delta >= 0):
            raise ValueError(f"min_delta must be a finite number >= 0, got {min_delta}")
        self.monitor = monitor
        self.mode = _resolve_mode(mode, monitor)
        self.min_delta = float(min_delta)
        self.owner = owner
        self.best = math.inf if self.mode == "min" else -math.inf

    def reset(self) -> None:
        self.best = math.inf if self.mode == "min" else -math.inf

    def value(self, logs: dict[str, float]) -> float:
        try:
            return logs[self.monitor]
        except KeyError:
            hint = ""
            if self.monitor.startswith("val_") and not any(k.startswith("val_") for k in logs):
                hint = (
                    "; pass validation=(X_val, y_val) to fit (or a validation_fraction to an "
                    f"estimator), or monitor {self.monitor[4:]!r}"
                )
            raise ValueError(
                f"{self.owner} monitors {self.monitor!r}, which this run does not record "
                f"(it records {', '.join(map(repr, logs))}){hint}"
            ) from None

    def improves(self, value: float) -> bool:
        if math.isnan(value):
            return False
        if self.mode == "min":
            return value < self.best - self.min_delta
        return value > self.best + self.min_delta


class EarlyStopping(Callback):
    """Stop training when a monitored value has stopped improving.

    After every epoch the value named `monitor` is compared with the best so
    far; an epoch improves on it when it is lower (``mode="min"``) or higher
    (``mode="max"``) by more than `min_delta`. After `patience` epochs in a
    row without improvement the run stops. With `restore_best` the network
    gets back the weights of its best epoch when the run ends, whether it was
    stopped early or ran to its last epoch (the optimizer's state is not
    rolled back). A NaN value never counts as an improvement.

    Each run of ``fit`` starts afresh (the patience count and best value are
    reset at ``on_train_begin``).

    Parameters
    ----------
    monitor : str, default "val_loss"
        A key of the history: ``"loss"``, ``"val_loss"``, ``"val_accuracy"``
        or ``"val_<name>"`` of a custom metric passed to ``fit``.
    patience : int, default 5
        The run stops after this many epochs in a row without improvement
        (0: at the first one).
    min_delta : float, default 0.0
        The least change that counts as an improvement.
    mode : {"auto", "min", "max"}, default "auto"
        ``"auto"`` maximises names ending in accuracy, acc, auc, f1 or r2 and
        minimises everything else.
    restore_best : bool, default True
        Put back the weights of the best epoch at the end of the run.
    verbose : bool, default False
        Print a line to stderr when the run stops or the weights are restored.

    Attributes
    ----------
    best : float
        The best value seen in the last run.
    best_epoch : int or None
        The epoch that reached it.
    stopped_epoch : int or None
        The epoch after which the run was stopped, None if it ran to the end.
    restored : bool
        Whether the best weights were put back at the end of the last run.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(60, 2)); y = (X[:, 0] > 0).astype(int)
    >>> net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 2)])
    >>> stop = cv.EarlyStopping(monitor="val_loss", patience=3)
    >>> history = cv.fit(net, X[:40], y[:40], loss="cross_entropy_logits", epochs=200,
    ...                  validation=(X[40:], y[40:]), callbacks=[stop], progress=False)
    >>> len(history["loss"]) < 200 or stop.stopped_epoch is None
    True
    """

    def __init__(
        self,
        monitor: str = "val_loss",
        patience: int = 5,
        min_delta: float = 0.0,
        mode: Mode = "auto",
        restore_best: bool = True,
        verbose: bool = False,
    ) -> None:
        if isinstance(patience, bool) or not isinstance(patience, int):
            raise TypeError(f"patience must be an integer, got {type(patience).__name__}")
        if patience < 0:
            raise ValueError(f"patience must be at least 0, got {patience}")
        self._monitor = _Monitor(monitor, mode, min_delta, "EarlyStopping")
        self.monitor = monitor
        self.patience = patience
        self.min_delta = float(min_delta)
        self.mode = self._monitor.mode
        self.restore_best = bool(restore_best)
        self.verbose = bool(verbose)
        self._reset()

    def __repr__(self) -> str:
        return (
            f"EarlyStopping(monitor={self.monitor!r}, patience={self.patience}, "
            f"min_delta={self.min_delta}, mode={self.mode!r}, "
            f"restore_best={self.restore_best})"
        )

    def _reset(self) -> None:
        self._monitor.reset()
        self.best_epoch: int | None = None
        self.stopped_epoch: int | None = None
        self.restored = False
        self._wait = 0
        self._last_epoch: int | None = None
        self._best_weights: OrderedDict[str, NDArray[np.float64]] | None = None

    @property
    def best(self) -> float:
        return self._monitor.best

    def on_train_begin(self, run: TrainingRun) -> None:
        self._reset()

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        value = self._monitor.value(logs)
        self._last_epoch = epoch
        if self._monitor.improves(value):
            self._monitor.best = value
            self.best_epoch = epoch
            self._wait = 0
            if self.restore_best:
                self._best_weights = _weights_state(run.net)
            return
        self._wait += 1
        if self._wait >= self.patience:
            self.stopped_epoch = epoch
            run.stop(
                f"EarlyStopping: {self.monitor} has not improved for {self._wait} epochs "
                f"(best {self.best:.6g} at epoch {self.best_epoch})"
            )

    def on_train_end(self, run: TrainingRun) -> None:
        if self.stopped_epoch is not None and self.verbose:
            print(run.stop_reason, file=sys.stderr)
        if (
            self.restore_best
            and self._best_weights is not None
            # The best is not the last finished epoch, or batches of a later epoch ran
            # before the run was stopped (a loss that turned NaN, say).
            and (self._last_epoch != self.best_epoch or run.epoch != self._last_epoch)
        ):
            load_state_dict(run.net, self._best_weights)
            self.restored = True
            if self.verbose:
                print(
                    f"EarlyStopping: restored the weights of epoch {self.best_epoch} "
                    f"({self.monitor} {self.best:.6g})",
                    file=sys.stderr,
                )
        self._best_weights = None


class ModelCheckpoint(Callback):
    """Save a checkpoint file during training: every few epochs, or whenever a monitored value
    improves.

    Each file is written with :func:`save_checkpoint`: the network, the
    optimizer with its state, the number of epochs done, the sample-order
    generator and the history so far. A run continues from it exactly where
    it was (the same bits as a run that never stopped)::

        ckpt = cv.load_checkpoint(path, net, opt)
        cv.fit(net, X, y, optimizer=opt, seed=ckpt.rng,
               initial_epoch=ckpt.epoch, epochs=...)

    Parameters
    ----------
    path : str or os.PathLike
        The file to write. It may hold ``str.format`` fields: ``{epoch}``
        (the number of epochs done, from 1) and any value of the epoch's logs,
        such as ``"ckpt/{epoch:03d}-{val_loss:.4f}.npz"``; without fields
        every save replaces the same file (atomically).
    every : int, optional
        Save after every `every`-th epoch (counted from the start of
        training). The default when `monitor` is not given: 1, every epoch.
    monitor : str, optional
        Save only when this value of the history improves on its best so far
        (``"val_loss"``, ``"val_accuracy"``, ...); the file then always holds
        the best model. Not together with `every`.
    mode : {"auto", "min", "max"}, default "auto"
        As for :class:`EarlyStopping`.
    min_delta : float, default 0.0
        The least change of `monitor` that counts as an improvement.
    verbose : bool, default False
        Print a line to stderr for every file written.

    Attributes
    ----------
    last_path : str or None
        The file written last.
    best : float
        The best value of `monitor` seen (with `monitor` only).
    best_epoch : int or None
        The epoch of that value, numbered from 0.

    Examples
    --------
    >>> import corvalith as cv
    >>> keep_best = cv.ModelCheckpoint("best.ckpt", monitor="val_loss")
    >>> every_5 = cv.ModelCheckpoint("run-{epoch:03d}.ckpt", every=5)
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        every: int | None = None,
        monitor: str | None = None,
        mode: Mode = "auto",
        min_delta: float = 0.0,
        verbose: bool = False,
    ) -> None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a file name, got {type(path).__name__}")
        if every is not None and monitor is not None:
            raise ValueError("give every or monitor, not both")
        if every is not None:
            if isinstance(every, bool) or not isinstance(every, numbers.Integral):
                raise TypeError(f"every must be an integer, got {type(every).__name__}")
            if every < 1:
                raise ValueError(f"every must be at least 1, got {every}")
        self.path = os.fspath(path)
        self.every = None if monitor is not None else int(every or 1)
        self.monitor = monitor
        self._monitor = (
            None if monitor is None else _Monitor(monitor, mode, min_delta, "ModelCheckpoint")
        )
        self.verbose = bool(verbose)
        self.last_path: str | None = None
        self.best_epoch: int | None = None

    def __repr__(self) -> str:
        how = f"monitor={self.monitor!r}" if self.monitor else f"every={self.every}"
        return f"ModelCheckpoint({self.path!r}, {how})"

    @property
    def best(self) -> float:
        return math.nan if self._monitor is None else self._monitor.best

    def on_train_begin(self, run: TrainingRun) -> None:
        if self._monitor is not None:
            self._monitor.reset()
        self.best_epoch = None
        self._check_path(run)

    def _check_path(self, run: TrainingRun) -> None:
        """ValueError, before anything trains, for a file name the first save could not make:
        a field this run does not log, a bad format, or a folder that does not exist."""
        if "{" in self.path or "}" in self.path:
            logs = dict.fromkeys(run.history, 0.0)
            try:
                sample = self.path.format(epoch=run.initial_epoch + 1, **logs)
            except (KeyError, IndexError, ValueError, AttributeError, TypeError) as error:
                raise ValueError(
                    f"ModelCheckpoint cannot make a file name from {self.path!r} ({error!r}); "
                    f"its fields may be {{epoch}} and the values this run logs: "
                    f"{', '.join(map(repr, run.history))}"
                ) from None
        else:
            sample = self.path
        folder = os.path.dirname(sample)
        fixed = "{" not in os.path.dirname(self.path)
        if fixed and folder and not os.path.isdir(folder):
            raise ValueError(
                f"ModelCheckpoint writes into {folder!r}, which is not a folder; create it "
                "before training"
            )

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        if self._monitor is not None:
            value = self._monitor.value(logs)
            if not self._monitor.improves(value):
                return
            self._monitor.best = value
            self.best_epoch = epoch
        elif (epoch + 1) % (self.every or 1):
            return
        path = self.path.format(epoch=epoch + 1, **logs) if "{" in self.path else self.path
        save_checkpoint(
            path, run.net, run.optimizer, epoch=epoch + 1, rng=run.rng, history=run.history
        )
        self.last_path = path
        if self.verbose:
            print(f"ModelCheckpoint: epoch {epoch + 1} saved to {path}", file=sys.stderr)


@dataclass(frozen=True)
class StepDecay:
    """A learning rate multiplied by `gamma` every `step_size` epochs:
    ``lr * gamma ** (epoch // step_size)`` (PyTorch's ``StepLR``)."""

    lr: float
    step_size: int
    gamma: float = 0.1

    def __call__(self, epoch: int) -> float:
        return self.lr * self.gamma ** (epoch // self.step_size)


@dataclass(frozen=True)
class ExponentialDecay:
    """A learning rate multiplied by `gamma` every epoch: ``lr * gamma ** epoch``."""

    lr: float
    gamma: float

    def __call__(self, epoch: int) -> float:
        return self.lr * self.gamma**epoch


@dataclass(frozen=True)
class CosineDecay:
    """A learning rate that falls from `lr` to `min_lr` along half a cosine over `epochs`
    epochs, then stays at `min_lr`:
    ``min_lr + (lr - min_lr) * (1 + cos(pi * epoch / epochs)) / 2``."""

    lr: float
    epochs: int
    min_lr: float = 0.0

    def __call__(self, epoch: int) -> float:
        if epoch >= self.epochs:
            return self.min_lr
        return (
            self.min_lr
            + (self.lr - self.min_lr) * (1.0 + math.cos(math.pi * epoch / self.epochs)) / 2.0
        )


@dataclass(frozen=True)
class LinearWarmup:
    """A learning rate that climbs in equal steps to `lr` over the first `warmup_epochs`
    epochs, ``lr * (epoch + 1) / warmup_epochs``, then stays at `lr`, or follows `after`
    counted from the end of the warm-up: ``after(epoch - warmup_epochs)``.

    >>> import corvalith as cv
    >>> warmup = cv.LinearWarmup(0.01, 4, after=cv.CosineDecay(0.01, epochs=20))
    >>> [round(warmup(epoch), 4) for epoch in range(6)]
    [0.0025, 0.005, 0.0075, 0.01, 0.01, 0.0099]
    """

    lr: float
    warmup_epochs: int
    after: Callable[[int], float] | None = None

    def __post_init__(self) -> None:
        if isinstance(self.warmup_epochs, bool) or not isinstance(self.warmup_epochs, int):
            raise TypeError(
                f"warmup_epochs must be an integer, got {type(self.warmup_epochs).__name__}"
            )
        if self.warmup_epochs < 1:
            raise ValueError(f"warmup_epochs must be at least 1, got {self.warmup_epochs}")
        if self.after is not None and not callable(self.after):
            raise TypeError(
                f"after must be a schedule (a function of the epoch), got "
                f"{type(self.after).__name__}"
            )

    def __call__(self, epoch: int) -> float:
        if epoch < self.warmup_epochs:
            return self.lr * (epoch + 1) / self.warmup_epochs
        return self.lr if self.after is None else self.after(epoch - self.warmup_epochs)


def _record_lr(run: TrainingRun) -> None:
    """The rate the epoch just finished trained with, in the history as "lr", once an epoch
    however many callbacks record it."""
    rates = run.history.setdefault("lr", [])
    if len(rates) < len(run.history["loss"]):
        rates.append(get_lr(run.optimizer))


class LearningRateScheduler(Callback):
    """Set the optimizer's learning rate at the start of every epoch from a schedule.

    The rate is changed in place (:func:`set_lr`), so the optimizer keeps its
    state. The schedule is a function of the epoch alone, counted from the
    start of training, so a run resumed at ``initial_epoch`` picks the rate
    up where it was. The rate of every epoch is recorded in the history as
    ``"lr"``.

    Parameters
    ----------
    schedule : callable
        ``schedule(epoch) -> learning rate``: :class:`StepDecay`,
        :class:`ExponentialDecay`, :class:`CosineDecay` or any function of
        the epoch (numbered from 0).
    verbose : bool, default False
        Print the rate to stderr when it changes.

    Examples
    --------
    >>> import corvalith as cv
    >>> cv.StepDecay(0.1, step_size=10)(25)
    0.0010000000000000002
    >>> cosine = cv.LearningRateScheduler(cv.CosineDecay(0.01, epochs=50))
    >>> warmup = cv.LearningRateScheduler(lambda epoch: 0.01 * min(1.0, (epoch + 1) / 5))
    """

    def __init__(self, schedule: Callable[[int], float], verbose: bool = False) -> None:
        if not callable(schedule):
            raise TypeError(
                f"schedule must be a function of the epoch, got {type(schedule).__name__}"
            )
        self.schedule = schedule
        self.verbose = bool(verbose)

    def __repr__(self) -> str:
        return f"LearningRateScheduler({self.schedule!r})"

    def on_epoch_begin(self, run: TrainingRun, epoch: int) -> None:
        lr = self.schedule(epoch)
        if isinstance(lr, bool) or not isinstance(lr, numbers.Real):
            raise TypeError(f"the schedule returned {quoted(lr)} for epoch {epoch}, not a number")
        if not (math.isfinite(lr) and lr >= 0):
            raise ValueError(
                f"the schedule returned {quoted(lr)} for epoch {epoch}; a learning rate is a "
                "finite number >= 0"
            )
        if self.verbose and float(lr) != get_lr(run.optimizer):
            print(f"LearningRateScheduler: epoch {epoch}: lr {float(lr):.6g}", file=sys.stderr)
        set_lr(run.optimizer, float(lr))

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        _record_lr(run)


class ReduceLROnPlateau(Callback):
    """Cut the learning rate when a monitored value has stopped improving.

    After every epoch the value named `monitor` is compared with the best so
    far (as :class:`EarlyStopping` does). After `patience` epochs in a row
    without an improvement of more than `min_delta`, the optimizer's rate is
    multiplied by `factor`, never below `min_lr`, in place (the optimizer
    keeps its state); then the next `cooldown` epochs count neither way
    before the count starts again. The rate of every epoch is recorded in the history as ``"lr"``.
    Each run of ``fit`` starts afresh.

    Parameters
    ----------
    monitor : str, default "val_loss"
        A key of the history (``"loss"``, ``"val_loss"``, ...).
    factor : float, default 0.1
        What the rate is multiplied by, in (0, 1).
    patience : int, default 10
        Epochs without improvement before a cut.
    min_delta : float, default 1e-4
        The least change that counts as an improvement.
    mode : {"auto", "min", "max"}, default "auto"
        As for :class:`EarlyStopping`.
    cooldown : int, default 0
        Epochs after a cut during which no epoch counts against the patience.
    min_lr : float, default 0.0
        The lowest rate a cut gives.
    verbose : bool, default False
        Print a line to stderr at every cut.

    Attributes
    ----------
    cuts : list of (int, float)
        The epoch after which each cut was made, and the new rate.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> X = np.linspace(-1, 1, 32).reshape(-1, 1); y = 3 * X
    >>> net = cv.NeuralNetwork([cv.Linear(1, 1)])
    >>> cut = cv.ReduceLROnPlateau(monitor="loss", factor=0.5, patience=2)
    >>> history = cv.fit(net, X, y, lr=0.05, epochs=30, callbacks=[cut], progress=False)
    >>> len(history["lr"])
    30
    """

    def __init__(
        self,
        monitor: str = "val_loss",
        factor: float = 0.1,
        patience: int = 10,
        min_delta: float = 1e-4,
        mode: Mode = "auto",
        cooldown: int = 0,
        min_lr: float = 0.0,
        verbose: bool = False,
    ) -> None:
        for name, value in (("patience", patience), ("cooldown", cooldown)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
            if value < 0:
                raise ValueError(f"{name} must be at least 0, got {value}")
        for name, number in (("factor", factor), ("min_lr", min_lr)):
            if isinstance(number, bool) or not isinstance(number, numbers.Real):
                raise TypeError(f"{name} must be a number, got {type(number).__name__}")
        if not 0.0 < factor < 1.0:
            raise ValueError(f"factor must be in (0, 1): a cut lowers the rate, got {factor}")
        if not (math.isfinite(min_lr) and min_lr >= 0):
            raise ValueError(f"min_lr must be a finite number >= 0, got {min_lr}")
        self._monitor = _Monitor(monitor, mode, min_delta, "ReduceLROnPlateau")
        self.monitor = monitor
        self.factor = float(factor)
        self.patience = patience
        self.min_delta = float(min_delta)
        self.mode = self._monitor.mode
        self.cooldown = cooldown
        self.min_lr = float(min_lr)
        self.verbose = bool(verbose)
        self._reset()

    def __repr__(self) -> str:
        return (
            f"ReduceLROnPlateau(monitor={self.monitor!r}, factor={self.factor}, "
            f"patience={self.patience}, min_delta={self.min_delta}, mode={self.mode!r}, "
            f"cooldown={self.cooldown}, min_lr={self.min_lr})"
        )

    def _reset(self) -> None:
        self._monitor.reset()
        self._wait = 0
        self._cooling = 0
        self.cuts: list[tuple[int, float]] = []

    def on_train_begin(self, run: TrainingRun) -> None:
        self._reset()

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        value = self._monitor.value(logs)
        _record_lr(run)
        improved = self._monitor.improves(value)
        if improved:
            self._monitor.best = value
        if self._cooling > 0:  # counts neither way (the best is still kept, as PyTorch does)
            self._cooling -= 1
            return
        if improved:
            self._wait = 0
            return
        self._wait += 1
        if self._wait < self.patience:
            return
        self._wait = 0
        old = get_lr(run.optimizer)
        if old <= self.min_lr:
            return
        new = max(old * self.factor, self.min_lr)
        set_lr(run.optimizer, new)
        self.cuts.append((epoch, new))
        self._cooling = self.cooldown
        if self.verbose:
            print(
                f"ReduceLROnPlateau: epoch {epoch}: {self.monitor} has not improved for "
                f"{self.patience} epochs; lr {old:.6g} -> {new:.6g}",
                file=sys.stderr,
            )


class _CallbackList:
    """The callbacks of one run, called in order; a TerminateOnNaN() is added unless one is
    listed."""

    def __init__(self, callbacks: Sequence[Callback] | None) -> None:
        listed = _check_callbacks(callbacks)
        if not any(isinstance(c, TerminateOnNaN) for c in listed):
            listed.append(TerminateOnNaN())
        self.callbacks = listed

    def train_begin(self, run: TrainingRun) -> None:
        for c in self.callbacks:
            c.on_train_begin(run)

    def epoch_begin(self, run: TrainingRun, epoch: int) -> None:
        for c in self.callbacks:
            c.on_epoch_begin(run, epoch)

    def batch_end(self, run: TrainingRun, batch: int, loss: float) -> None:
        for c in self.callbacks:
            c.on_batch_end(run, batch, loss)

    def epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        for c in self.callbacks:
            c.on_epoch_end(run, epoch, logs)

    def train_end(self, run: TrainingRun) -> None:
        for c in self.callbacks:
            c.on_train_end(run)


def _check_callbacks(callbacks: Sequence[Callback] | None) -> list[Callback]:
    if callbacks is None:
        return []
    if isinstance(callbacks, Callback):
        return [callbacks]
    if isinstance(callbacks, (str, bytes)) or not isinstance(callbacks, Sequence):
        raise TypeError(
            f"callbacks must be a list of Callback objects, got {type(callbacks).__name__}"
        )
    out = list(callbacks)
    for c in out:
        if not isinstance(c, Callback):
            raise TypeError(
                f"every callback must be a Callback (subclass corvalith.Callback), got "
                f"{type(c).__name__}"
            )
    return out
