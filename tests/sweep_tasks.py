"""Callbacks that sweep tests hand to worker processes: a worker pickles them by reference, so
they live in a module every worker can import (tests/ is on the path the workers inherit)."""

import os
import signal
from pathlib import Path

import corvalith as cv
import numpy as np


class KillOnce(cv.Callback):
    """Kills its own process at the end of epoch `epoch`, the first time only: the marker file
    tells a retried task that the kill already happened."""

    def __init__(self, marker, epoch=1):
        self.marker = str(marker)
        self.epoch = epoch

    def on_epoch_end(self, run, epoch, logs):
        if epoch == self.epoch and not os.path.exists(self.marker):
            Path(self.marker).write_text(str(os.getpid()))
            os.kill(os.getpid(), signal.SIGKILL)


class NotePid(cv.Callback):
    """Appends the pid of the process that trains to a file, and can slow each epoch down."""

    def __init__(self, path, pause=0.0):
        self.path = str(path)
        self.pause = pause

    def on_train_begin(self, run):
        with open(self.path, "a") as f:
            f.write(f"{os.getpid()}\n")

    def on_epoch_end(self, run, epoch, logs):
        if self.pause:
            import time

            time.sleep(self.pause)


def mean_top_output(labels, outputs):
    """A custom validation metric, importable by the workers: the mean of each row's largest
    output."""
    return float(np.mean(outputs.max(axis=1)))


class KillAlways(cv.Callback):
    """Kills its own process at the end of the first epoch, on every attempt."""

    def on_epoch_end(self, run, epoch, logs):
        os.kill(os.getpid(), signal.SIGKILL)


class NoteModule(cv.Callback):
    """Appends the file the worker imported corvalith from to a file."""

    def __init__(self, path):
        self.path = str(path)

    def on_train_begin(self, run):
        with open(self.path, "a") as f:
            f.write(f"{cv.__file__}\n")


def tune_trainable(config, X, y, X_val, y_val, epochs):
    """A Ray Tune trainable: a small classifier, every epoch reported through the callback."""
    from corvalith.tune import TuneReportCallback, load_from_tune

    net = tune_network()
    opt = cv.AdamOptimizer(config["lr"], net)
    start = load_from_tune(net, opt)
    cv.fit(
        net,
        X,
        y,
        loss="cross_entropy_logits",
        optimizer=opt,
        epochs=epochs,
        batch_size=16,
        seed=0,
        initial_epoch=start,
        validation=(X_val, y_val),
        progress=False,
        callbacks=[TuneReportCallback()],
    )


def tune_network():
    net = cv.NeuralNetwork([cv.Linear(4, 8), cv.ReLU(), cv.Linear(8, 3)])
    cv.init_weights(net, 0)
    return net


class Obstruct(cv.Callback):
    """Puts a folder where the run's checkpoint `name` goes, in `root` and every folder in it,
    once the training is done: that checkpoint cannot be written."""

    def __init__(self, root, name):
        self.root = str(root)
        self.name = name

    def on_train_end(self, run):
        root = Path(self.root)
        for folder in [root, *(p for p in root.iterdir() if p.is_dir())]:
            (folder / self.name).mkdir(exist_ok=True)


class Raise(cv.Callback):
    """Raises `error` (SystemExit, KeyboardInterrupt) at the end of the first epoch, or sends
    this process SIGINT when `error` is "SIGINT"."""

    def __init__(self, error):
        self.error = error

    def on_epoch_end(self, run, epoch, logs):
        if self.error == "SIGINT":
            os.kill(os.getpid(), signal.SIGINT)
        elif self.error is SystemExit:
            raise SystemExit(3)
        else:
            raise self.error()


def exiting_metric(labels, outputs):
    raise SystemExit(3)


def interrupting_metric(labels, outputs):
    raise KeyboardInterrupt


class Locked(cv.Callback):
    """A callback holding a lock, which no pickler takes."""

    def __init__(self):
        import threading

        self.lock = threading.Lock()
