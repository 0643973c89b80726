"""What Keras users reach for around fit: validation_split, metrics on the training data, a cut
of the learning rate on a plateau, a warm-up schedule, and the epoch logs written to CSV and to
TensorBoard's event files (read back with TensorBoard's own reader)."""

import csv
import os
import re

import corvalith as cv
import numpy as np
import pytest
from corvalith._callbacks import TrainingRun
from corvalith._loggers import crc32c

RNG = np.random.default_rng(3)
X = RNG.normal(size=(40, 2))
Y = (X[:, 0] - X[:, 1] > 0).astype(int)
ERROR = {"error": lambda labels, outputs: float((outputs.argmax(axis=1) != labels).mean())}


def network(seed=0):
    net = cv.NeuralNetwork([cv.Linear(2, 5), cv.Tanh(), cv.Linear(5, 2)])
    cv.init_weights(net, seed)
    return net


def quiet_fit(net, x=X, y=Y, **kwargs):
    kwargs = {"loss": "cross_entropy_logits", "epochs": 3, "seed": 0, "progress": False} | kwargs
    return cv.fit(net, x, y, **kwargs)


# --- validation_split ----------------------------------------------------------------------


@pytest.mark.parametrize("fraction, kept", [(0.2, 32), (0.25, 30), (0.33, 26), (0.01, 39)])
def test_validation_split_validates_on_the_last_samples_as_given(fraction, kept):
    split = quiet_fit(network(), validation_split=fraction, metrics=ERROR)
    given = quiet_fit(network(), X[:kept], Y[:kept], validation=(X[kept:], Y[kept:]), metrics=ERROR)
    assert split == given


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"validation_split": 1.0}, ValueError, "in [0, 1)"),
        ({"validation_split": -0.1}, ValueError, "in [0, 1)"),
        ({"validation_split": "0.2"}, TypeError, "must be a number"),
        ({"validation_split": True}, TypeError, "must be a number"),
        ({"validation_split": 0.99}, ValueError, "leaves no training samples"),
        ({"validation_split": 0.2, "validation": (X, Y)}, ValueError, "not both"),
        ({"metrics": ERROR}, ValueError, "train_metrics=True"),
        ({"metrics": {"loss": ERROR["error"]}, "train_metrics": True}, ValueError, "taken"),
    ],
    ids=["one", "negative", "string", "bool", "no-training", "both", "metrics-alone", "name"],
)
def test_fit_refuses(kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        quiet_fit(network(), **kwargs)


def test_training_metrics_are_those_of_the_outputs_each_batch_trained_on():
    # One full batch in order: the epoch's outputs are the network's before its one step.
    net = network()
    before = cv.predict(net, X)
    history = quiet_fit(
        net, batch_size=len(X), shuffle=False, epochs=1, train_metrics=True, metrics=ERROR
    )
    wrong = float((before.argmax(axis=1) != Y).mean())
    assert history["error"] == [wrong] and history["accuracy"] == [1.0 - wrong]
    assert set(history) == {"loss", "accuracy", "error"}


def test_training_metrics_cover_every_sample_of_a_shuffled_epoch():
    seen = []

    def count(labels, outputs):
        seen.append(np.sort(labels))
        return len(labels)

    history = quiet_fit(
        network(), batch_size=7, train_metrics=True, metrics={"n": count}, validation_split=0.25
    )
    assert history["n"] == [30.0] * 3 and history["val_n"] == [10.0] * 3
    assert np.array_equal(seen[0], np.sort(Y[:30]))


def test_a_regression_records_no_training_accuracy():
    history = cv.fit(network(), X, X[:, :2], epochs=2, progress=False, train_metrics=True)
    assert set(history) == {"loss"}


# --- ReduceLROnPlateau and LinearWarmup ------------------------------------------------------


def run_of(values, cut, lr=0.1):
    """The rate after each epoch of a run whose monitored value goes through `values`."""
    net = network()
    opt = cv.SGDOptimizer(lr, net)
    run = TrainingRun(net, opt, initial_epoch=0, epochs=len(values), rng=None, history={"loss": []})
    cut.on_train_begin(run)
    rates = []
    for epoch, value in enumerate(values):
        run.history["loss"].append(value)
        cut.on_epoch_end(run, epoch, {"loss": value})
        rates.append(cv.get_lr(opt))
    return rates, run.history["lr"]


@pytest.mark.parametrize(
    "values, kwargs, rates",
    [
        ([1, 1, 1, 1], {"patience": 2}, [0.1, 0.1, 0.01, 0.01]),
        ([1, 0.5, 0.4, 0.4, 0.4], {"patience": 2}, [0.1, 0.1, 0.1, 0.1, 0.01]),
        ([1, 1, 1, 1, 1], {"patience": 1, "cooldown": 2}, [0.1, 0.01, 0.01, 0.01, 0.001]),
        ([1, 1, 1, 1], {"patience": 1, "min_lr": 0.005}, [0.1, 0.01, 0.005, 0.005]),
        ([1, 0.99995, 0.9999, 0.9998], {"patience": 1}, [0.1, 0.01, 0.001, 0.001]),
        ([1, 2, 3], {"patience": 1, "mode": "max", "factor": 0.5}, [0.1, 0.1, 0.1]),
        ([1, float("nan"), 1], {"patience": 1, "factor": 0.5}, [0.1, 0.05, 0.025]),
    ],
    ids=["plateau", "after-improving", "cooldown", "min-lr", "min-delta", "max", "nan"],
)
def test_reduce_lr_on_plateau(values, kwargs, rates):
    got, recorded = run_of(values, cv.ReduceLROnPlateau(monitor="loss", **kwargs))
    assert got == pytest.approx(rates)
    # the history holds the rate each epoch trained with: the one before any cut it made
    assert recorded == pytest.approx([0.1, *rates[:-1]])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"factor": 1.0}, ValueError),
        ({"factor": 0}, ValueError),
        ({"patience": -1}, ValueError),
        ({"cooldown": 1.5}, TypeError),
        ({"min_lr": -1.0}, ValueError),
        ({"mode": "up"}, ValueError),
    ],
)
def test_reduce_lr_on_plateau_refuses(kwargs, error):
    with pytest.raises(error):
        cv.ReduceLROnPlateau(**kwargs)


def test_a_plateau_cut_in_fit_lasts_and_the_rate_is_recorded_once_an_epoch():
    cut = cv.ReduceLROnPlateau(monitor="val_loss", patience=0, factor=0.5, min_delta=1e9)
    schedule = cv.LearningRateScheduler(lambda epoch: 0.05)
    history = quiet_fit(
        network(),
        epochs=4,
        optimizer="sgd",
        lr=0.05,
        validation_split=0.25,
        callbacks=[cut, schedule],
    )
    assert history["lr"] == [0.05] * 4 and len(cut.cuts) == 3
    later = quiet_fit(
        network(),
        epochs=3,
        optimizer="sgd",
        lr=0.08,
        callbacks=[cv.ReduceLROnPlateau(monitor="loss", patience=0, factor=0.5, min_delta=1e9)],
    )
    assert later["lr"] == pytest.approx([0.08, 0.08, 0.04])


@pytest.mark.parametrize(
    "schedule, rates",
    [
        (cv.LinearWarmup(0.1, 4), [0.025, 0.05, 0.075, 0.1, 0.1, 0.1]),
        (cv.LinearWarmup(0.1, 1), [0.1] * 6),
        (cv.LinearWarmup(0.1, 2, after=cv.StepDecay(0.1, 2)), [0.05, 0.1, 0.1, 0.1, 0.01, 0.01]),
    ],
    ids=["plain", "one-epoch", "then-decay"],
)
def test_linear_warmup(schedule, rates):
    assert [schedule(epoch) for epoch in range(6)] == pytest.approx(rates)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"warmup_epochs": 0}, ValueError),
        ({"warmup_epochs": 2.0}, TypeError),
        ({"warmup_epochs": 2, "after": 0.1}, TypeError),
    ],
)
def test_linear_warmup_refuses(kwargs, error):
    with pytest.raises(error):
        cv.LinearWarmup(0.1, **kwargs)


# --- CSVLogger and TensorBoard ---------------------------------------------------------------


def logged_fit(callback, epochs=3):
    return quiet_fit(
        network(),
        epochs=epochs,
        validation_split=0.25,
        train_metrics=True,
        metrics=ERROR,
        callbacks=[cv.LearningRateScheduler(cv.LinearWarmup(0.02, 2)), callback],
    )


def test_csv_logger_writes_each_epoch_as_fit_records_it(tmp_path):
    path = tmp_path / "log.csv"
    history = logged_fit(cv.CSVLogger(path))
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == [
        "epoch",
        "loss",
        "accuracy",
        "error",
        "val_loss",
        "val_accuracy",
        "val_error",
        "lr",
    ]
    assert [int(r["epoch"]) for r in rows] == [0, 1, 2]
    for key, values in history.items():
        assert [float(r[key]) for r in rows] == values  # repr round-trips every bit


def test_csv_logger_starts_afresh_or_appends(tmp_path):
    path = tmp_path / "log.csv"
    logged_fit(cv.CSVLogger(path), epochs=2)
    logged_fit(cv.CSVLogger(path), epochs=2)
    assert len(path.read_text().splitlines()) == 3
    logged_fit(cv.CSVLogger(path, separator=";", append=True), epochs=1)
    lines = path.read_text().splitlines()
    assert len(lines) == 4 and lines[0].startswith("epoch,") and lines[3].startswith("0;")


def test_csv_logger_keeps_the_epochs_of_a_run_that_fails(tmp_path):
    path = tmp_path / "log.csv"

    class Boom(cv.Callback):
        def on_epoch_end(self, run, epoch, logs):
            if epoch == 1:
                raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        quiet_fit(network(), callbacks=[cv.CSVLogger(path), Boom()])
    assert len(path.read_text().splitlines()) == 3


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda tmp: cv.CSVLogger(tmp / "missing" / "log.csv"), FileNotFoundError),
        (lambda tmp: cv.CSVLogger(3), TypeError),
        (lambda tmp: cv.CSVLogger(tmp / "log.csv", separator=",,"), ValueError),
        (lambda tmp: cv.TensorBoard(None), TypeError),
    ],
    ids=["missing-folder", "path-type", "separator", "log-dir-type"],
)
def test_loggers_refuse(tmp_path, make, error):
    with pytest.raises(error):
        logged_fit(make(tmp_path), epochs=1)


def test_crc32c_matches_the_standard_check_value():
    assert crc32c(b"123456789") == 0xE3069283


def test_tensorboard_reads_back_every_scalar_at_its_epoch(tmp_path):
    accumulator = pytest.importorskip("tensorboard.backend.event_processing.event_accumulator")
    board = cv.TensorBoard(tmp_path / "runs")
    history = logged_fit(board)
    first = board.path
    logged_fit(board, epochs=2)
    assert board.path != first and len(os.listdir(tmp_path / "runs")) == 2
    events = accumulator.EventAccumulator(first)
    events.Reload()
    assert sorted(events.Tags()["scalars"]) == sorted(history)
    for key, values in history.items():
        scalars = events.Scalars(key)
        assert [s.step for s in scalars] == [0, 1, 2]
        assert [s.value for s in scalars] == pytest.approx(values, rel=1e-6)
