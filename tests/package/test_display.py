"""How objects show in IPython: the formatters the package registers in a real shell, the texts
it returns for reading, fit's progress without tqdm, and error messages that stay short."""

import importlib.util
import io
import shutil
import subprocess
import sys

import corvalith as cv
import numpy as np
import pytest
from corvalith import _display

IPython = pytest.importorskip("IPython")
from IPython.core.interactiveshell import InteractiveShell  # noqa: E402


@pytest.fixture(scope="module")
def shell():
    sh = InteractiveShell.instance()
    assert _display.register(sh)
    yield sh
    InteractiveShell.clear_instance()


def shown(shell, obj):
    data, _ = shell.display_formatter.format(obj)
    return data


BIG = np.arange(784 * 128, dtype=float).reshape(784, 128)


def test_a_large_matrix_shows_its_shape_and_corners(shell):
    data = shown(shell, cv.from_numpy(BIG))
    text, page = data["text/plain"], data["text/html"]
    assert text.splitlines()[0] == "Matrix(784 x 128)"
    assert len(text.splitlines()) <= 10 and "..." in text
    assert "100351" in text.replace(".", "").replace(",", "") or "1.0035e+05" in text
    assert "784 &times; 128" in page and page.count("<tr>") == 7 and len(page) < 3000


def test_a_small_matrix_shows_every_element(shell):
    data = shown(shell, cv.from_numpy([[1.0, 2.5], [-3.0, 0.25]]))
    assert data["text/plain"] == "Matrix(2 x 2)\n[[ 1.  ,  2.5 ],\n [-3.  ,  0.25]]"
    assert data["text/html"].count("<td>") == 4 and "&hellip;" not in data["text/html"]


NET = cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])


@pytest.mark.parametrize(
    ("obj", "text"),
    [
        pytest.param(cv.Var(2.5), "Var(val=2.5, grad=0)", id="var"),
        pytest.param(cv.Linear(2, 3), "Linear(2, 3)", id="linear"),
        pytest.param(cv.LeakyReLU(0.1), "LeakyReLU(alpha=0.100000)", id="activation"),
        pytest.param(cv.AdamOptimizer(0.01, NET), "AdamOptimizer(lr=0.01)", id="optimizer"),
        pytest.param(
            NET, "NeuralNetwork of 3 layers\n" + cv.summary(NET), id="network-summary-table"
        ),
        pytest.param(cv.summary(NET), cv.summary(NET), id="summary-unquoted"),
    ],
)
def test_compact_text(shell, obj, text):
    assert shown(shell, obj)["text/plain"] == text


def test_a_network_shows_its_summary_as_an_html_table(shell):
    page = shown(shell, NET)["text/html"]
    assert page.count("<tr>") == 4 and "<td>Linear</td>" in page and "Total params: 2,410" in page


def test_a_python_layer_is_shown_by_its_name(shell):
    class Double(cv.Module):
        def forward(self, input):
            return input * 2.0

    assert shown(shell, Double())["text/plain"] == "Double()"


def test_explain_shows_as_text_and_draw_as_a_picture(shell):
    x = cv.Var(2.0)
    h = x * 2.0
    out = h * 3.0
    side = h * 5.0  # noqa: F841  (the child out does not use)
    text = shown(shell, cv.explain(out))["text/plain"]
    assert text.startswith("output.backward() would stop at 1 node") and "'" not in text[:1]
    picture = shown(shell, cv.draw(out))
    if shutil.which("dot") is None or importlib.util.find_spec("graphviz") is None:
        pytest.skip("Graphviz's dot or the graphviz package is not installed")
    assert picture["image/svg+xml"].lstrip().startswith(("<?xml", "<svg", "<!--"))
    assert "backward() stops here" in picture["image/svg+xml"]


def test_the_native_reprs_stay_as_they_are(shell):
    m = cv.from_numpy([[1.0, 2.0]])
    assert repr(m) == "Matrix(1, 2) = \n1.000000 2.000000 \n"
    assert repr(cv.summary(NET)) == repr(str(cv.summary(NET)))


def test_importing_under_ipython_registers_the_formatters():
    script = (
        "from IPython.core.interactiveshell import InteractiveShell\n"
        "sh = InteractiveShell.instance()\n"
        "sh.run_cell('import corvalith as cv; import numpy as np')\n"
        "m = sh.user_ns['cv'].from_numpy(sh.user_ns['np'].zeros((500, 500)))\n"
        "print(sh.display_formatter.format(m)[0]['text/plain'].splitlines()[0])\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True
    )
    assert out.stdout.strip().splitlines()[-1] == "Matrix(500 x 500)"


def test_loss_curves_draw_every_loss():
    svg = _display.loss_curves_svg({"loss": [1.0, 0.5, 0.25], "val_loss": [1.2, 0.7, 0.6]})
    assert svg is not None and svg.count("<polyline") == 2
    assert _display.loss_curves_svg({"loss": [1.0]}) is None


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_without_tqdm_a_terminal_still_gets_a_line_per_epoch(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    history = cv.fit(net, BIG[:8, :1] / 1e5, BIG[:8, :1] / 1e5, epochs=3)
    assert terminal.getvalue().splitlines() == [
        f"epoch {k + 1}/3: loss={history['loss'][k]:.4g}" for k in range(3)
    ]


# Arguments whose repr or size would swamp a message: none may be quoted whole.
HUGE_ARRAY = np.zeros((784, 128))
HUGE_MATRIX = cv.from_numpy(HUGE_ARRAY)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: cv.to_numpy(HUGE_ARRAY), id="to_numpy-array"),
        pytest.param(lambda: cv.from_numpy(HUGE_MATRIX), id="from_numpy-matrix"),
        pytest.param(lambda: cv.sum(HUGE_ARRAY), id="sum-array"),
        pytest.param(lambda: cv.multiply(HUGE_MATRIX, HUGE_ARRAY.tolist()), id="multiply-list"),
        pytest.param(
            lambda: cv.where(HUGE_ARRAY, HUGE_MATRIX, HUGE_ARRAY.tolist()), id="where-list"
        ),
        pytest.param(lambda: cv.take(HUGE_MATRIX, rows=HUGE_ARRAY), id="take-array"),
        pytest.param(lambda: cv.fit(NET, HUGE_MATRIX, HUGE_ARRAY, progress=False), id="fit-matrix"),
        pytest.param(lambda: cv.predict(NET, HUGE_ARRAY), id="predict-wrong-width"),
        pytest.param(lambda: cv.explain(HUGE_ARRAY), id="explain-array"),
        pytest.param(lambda: cv.backward(HUGE_MATRIX), id="backward-matrix"),
        pytest.param(lambda: cv.summary(HUGE_MATRIX), id="summary-matrix"),
        pytest.param(lambda: cv.gradcheck(lambda a: a, [HUGE_ARRAY]), id="gradcheck-array"),
        pytest.param(lambda: cv.state_dict(HUGE_ARRAY), id="state_dict-array"),
    ],
)
def test_error_messages_stay_short_whatever_the_argument(call):
    with pytest.raises((TypeError, ValueError)) as caught:
        call()
    message = str(caught.value)
    assert len(message) < 500 and message.count("\n") < 5
