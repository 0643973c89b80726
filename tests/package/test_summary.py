"""summary(): one row per layer with its output width and parameter count, and the totals."""

import doctest
import re

import corvalith as cv
import pytest
from corvalith import _summary

ROW = re.compile(r"^\s*(\d+)\s+(\w+)\s+(\S+)\s+([\d,]+)$")


def parsed(table):
    """(rows as (index, type, width, params), total, trainable, non-trainable) from the text."""
    rows = [m.groups() for m in map(ROW.match, table.splitlines()) if m]
    rows = [
        (int(i), kind, None if width == "-" else int(width), int(params.replace(",", "")))
        for i, kind, width, params in rows
    ]

    def figure(label):
        return int(re.search(rf"^{label} params: ([\d,]+)$", table, re.M)[1].replace(",", ""))

    return rows, figure("Total"), figure("Trainable"), figure("Non-trainable")


@pytest.mark.parametrize(
    ("layers", "rows", "total"),
    [
        pytest.param(
            lambda: [cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)],
            [("Linear", 32, 64 * 32 + 32), ("ReLU", 32, 0), ("Linear", 10, 32 * 10 + 10)],
            2410,
            id="digits-classifier",
        ),
        # in != out: a width read from the wrong side, or a bias counted as in, shows here
        pytest.param(lambda: [cv.Linear(3, 5)], [("Linear", 5, 20)], 20, id="wide-layer"),
        pytest.param(lambda: [cv.Linear(5, 1)], [("Linear", 1, 6)], 6, id="narrow-layer"),
        pytest.param(
            lambda: [cv.Tanh(), cv.Linear(3, 2), cv.Softmax()],
            [("Tanh", 3, 0), ("Linear", 2, 8), ("Softmax", 2, 0)],
            8,
            id="activation-before-the-first-linear",
        ),
        pytest.param(
            lambda: [
                cv.Linear(2, 4),
                cv.LeakyReLU(0.1),
                cv.ELU(1.0),
                cv.SiLU(),
                cv.Sigmoid(),
                cv.Linear(4, 3),
            ],
            [
                ("Linear", 4, 12),
                ("LeakyReLU", 4, 0),
                ("ELU", 4, 0),
                ("SiLU", 4, 0),
                ("Sigmoid", 4, 0),
                ("Linear", 3, 15),
            ],
            27,
            id="every-activation-has-none",
        ),
        pytest.param(
            lambda: [cv.Linear(999, 1000)],
            [("Linear", 1000, 1_000_000)],
            1_000_000,
            id="thousands-separators",
        ),
        pytest.param(
            lambda: [cv.ReLU(), cv.Sigmoid()],
            [("ReLU", None, 0), ("Sigmoid", None, 0)],
            0,
            id="no-linear-no-width",
        ),
        pytest.param(lambda: [], [], 0, id="empty"),
    ],
)
def test_rows_and_totals(layers, rows, total):
    table = cv.summary(cv.NeuralNetwork(layers()))
    got_rows, got_total, trainable, frozen = parsed(table)
    assert got_rows == [(i, *row) for i, row in enumerate(rows)]
    assert (got_total, trainable, frozen) == (total, total, 0)


def test_the_table_as_printed():
    net = cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])
    assert cv.summary(net) == "\n".join(
        [
            "=================================",
            " #  Layer   Output width  Params",
            "---------------------------------",
            " 0  Linear            32   2,080",
            " 1  ReLU              32       0",
            " 2  Linear            10     330",
            "=================================",
            "Total params: 2,410",
            "Trainable params: 2,410",
            "Non-trainable params: 0",
        ]
    )


def test_leaves_the_graph_alone():
    # A forward pass to find the widths would give every weight a child that backward() waits for.
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    weights = [net.layers[0].W, net.layers[0].b, net.layers[2].W, net.layers[2].b]
    before = [cv.graph(w[0, 0]).nodes[0] for w in weights]
    cv.summary(net)
    assert [cv.graph(w[0, 0]).nodes[0] for w in weights] == before


def test_refuses_what_is_not_a_network():
    with pytest.raises(TypeError, match="NeuralNetwork"):
        cv.summary([cv.Linear(1, 1)])


def test_docstring_example_runs():
    results = doctest.testmod(_summary)
    assert results.attempted and not results.failed
