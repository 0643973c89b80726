"""fit and predict warn before a batch's graph would take more than its share of the memory,
saying the batch size that fits; the available memory is set small to make that happen."""

import re
import warnings

import corvalith as cv
import numpy as np
import pytest
from corvalith import _graph, _memory

AVAILABLE = 16 * 2**20
X = np.random.default_rng(0).random((1500, 64))
Y = np.zeros((1500, 8))


@pytest.fixture
def small_machine(monkeypatch):
    monkeypatch.setattr(_memory, "available_memory", lambda: AVAILABLE)


def network():
    return cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 8)])


CALLS = {
    "fit": lambda net, batch: cv.fit(net, X, Y, batch_size=batch, epochs=0, progress=False),
    "predict": lambda net, batch: cv.predict(net, X, batch_size=batch),
}


def warned(call, net, batch):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(net, batch)
    return [str(w.message) for w in caught if "builds a graph" in str(w.message)]


@pytest.mark.parametrize("name", CALLS)
def test_a_batch_too_large_is_told_the_size_that_fits(small_machine, name):
    net = network()
    (message,) = warned(CALLS[name], net, len(X))
    assert message.startswith(f"{name}: a batch of 1500 samples")
    fits = int(re.search(r"batch_size=(\d+) or less", message).group(1))
    assert 1 <= fits < len(X)
    assert warned(CALLS[name], net, fits) == []
    assert warned(CALLS[name], net, fits + 1)


@pytest.mark.parametrize("name", CALLS)
def test_the_estimate_is_the_graph_a_batch_holds(small_machine, name):
    # the count behind the message is within a few percent of a real batch's nodes
    net = network()
    (message,) = warned(CALLS[name], net, len(X))
    estimated = int(re.search(r"about ([\d,]+) nodes", message).group(1).replace(",", ""))
    before = _graph.live_nodes()
    inputs = cv.from_numpy(X)
    outputs = net.forward(inputs)
    loss = cv.MSELoss(cv.from_numpy(Y), outputs) if name == "fit" else None
    built = _graph.live_nodes() - before
    del inputs, outputs, loss
    assert built * 0.95 <= estimated <= built * 1.1


def test_even_one_sample_too_large_says_so(monkeypatch):
    monkeypatch.setattr(_memory, "available_memory", lambda: 1000)
    (message,) = warned(CALLS["predict"], network(), 10)
    assert "even one sample's graph does not fit" in message


@pytest.mark.parametrize("available", [None, 2**40])
def test_no_word_with_room_or_without_a_figure(monkeypatch, available):
    monkeypatch.setattr(_memory, "available_memory", lambda: available)
    assert warned(CALLS["fit"], network(), len(X)) == []


def test_the_warning_points_at_the_callers_line(small_machine):
    with pytest.warns(UserWarning, match="builds a graph") as caught:
        cv.predict(network(), X, batch_size=len(X))
    assert caught[0].filename == __file__


def test_the_machine_says_how_much_memory_it_has():
    available = _memory.available_memory()
    assert available is None or available > 0
