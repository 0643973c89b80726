"""fit's progress output: a bar redrawn in place on a terminal, one line per epoch anywhere
else (a log file, a CI job), where carriage returns would pile the run onto one line."""

import io
import re
import sys

import corvalith as cv
import numpy as np
import pytest

pytest.importorskip("tqdm")

X = np.array([[-2.0], [-1.0], [1.0], [2.0]])
CLASSES = np.array([0, 0, 1, 1])


class Terminal(io.StringIO):
    def isatty(self):
        return True


def train(layers, y, loss, validation, epochs=3):
    net = cv.NeuralNetwork(layers)
    cv.init_weights(net, 0)
    # batch_size 3 over 4 samples: the running loss must weigh the short last batch right
    return cv.fit(
        net,
        X,
        y,
        loss=loss,
        epochs=epochs,
        batch_size=3,
        seed=0,
        progress=True,
        validation=(X, y) if validation else None,
    )


@pytest.mark.parametrize(
    ("layers", "y", "loss", "validation", "metric"),
    [
        pytest.param(
            [cv.Linear(1, 2)], CLASSES, "cross_entropy_logits", False, None, id="no-validation"
        ),
        pytest.param(
            [cv.Linear(1, 2)],
            CLASSES,
            "cross_entropy_logits",
            True,
            "val_accuracy",
            id="classifier",
        ),
        pytest.param([cv.Linear(1, 1)], X * 2.0, "mse", True, "val_loss", id="regression"),
    ],
)
def test_a_log_gets_one_line_per_epoch(capsys, layers, y, loss, validation, metric):
    history = train(layers, y, loss, validation)
    out, err = capsys.readouterr()
    expected = [
        f"epoch {k + 1}/3: loss={history['loss'][k]:.4g}"
        + (f", {metric}={history[metric][k]:.4g}" if metric else "")
        for k in range(3)
    ]
    assert (out, err.splitlines()) == ("", expected)
    assert "\r" not in err


def test_a_terminal_gets_the_bar(monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    train([cv.Linear(1, 2)], CLASSES, "cross_entropy_logits", True)
    shown = terminal.getvalue()
    assert "\r" in shown and "epoch 3/3" in shown and "val_accuracy=" in shown
    assert not re.search(r"^epoch \d+/\d+: ", shown, re.M)


def test_no_stderr_means_no_output_anywhere(capsys, monkeypatch):
    monkeypatch.setattr(sys, "stderr", None)
    train([cv.Linear(1, 2)], CLASSES, "cross_entropy_logits", True, epochs=2)
    assert capsys.readouterr().out == ""
