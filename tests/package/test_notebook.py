"""The example notebook, run headless in a real Jupyter kernel: training with the notebook bar
and loss curves, the summary table, a matrix abridged, a drawn graph, a zero gradient explained."""

import importlib.util
import shutil
from pathlib import Path

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "notebook.ipynb"


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    client = nbclient.NotebookClient(
        nb,
        timeout=120,
        kernel_name="python3",
        resources={"metadata": {"path": str(tmp_path_factory.mktemp("notebook"))}},
    )
    client.execute()
    return [cell.get("outputs", []) for cell in nb.cells if cell.cell_type == "code"]


def data(cell_outputs, mime):
    return [o["data"][mime] for o in cell_outputs if mime in o.get("data", {})]


@pytest.mark.slow
def test_training_shows_a_bar_then_the_loss_curves(outputs):
    training = outputs[0]
    bars = data(training, "text/html")
    # one bar, updated in place to its end: 30 epochs of 7 batches
    assert len(bars) == 1 and "corvalith-progress" in bars[0]
    assert "210/210 batches epoch 30/30 loss=" in bars[0] and "val_loss=" in bars[0]
    (curves,) = data(training, "image/svg+xml")
    assert curves.count("<polyline") == 2  # loss and val_loss
    assert any(o.get("name") == "stdout" and o["text"].startswith("loss ") for o in training)
    assert not any(o["output_type"] == "error" for cell in outputs for o in cell)


@pytest.mark.slow
def test_the_network_the_summary_and_a_matrix_show_compactly(outputs):
    net, table, matrix = outputs[1], outputs[2], outputs[3]
    assert "<td>Linear</td>" in data(net, "text/html")[0]
    assert (
        data(table, "text/plain")[0].startswith("====")
        and "Total params: 97" in data(table, "text/plain")[0]
    )
    assert data(matrix, "text/plain")[0].startswith("Matrix(1 x 32)\n[[")


@pytest.mark.slow
def test_the_graph_is_drawn_and_the_zero_gradient_explained(outputs):
    drawn, explained, grad = outputs[4], outputs[5], outputs[6]
    text = data(explained, "text/plain")[0]
    assert text.startswith("output.backward() would stop at 1 node") and "h (value 4)" in text
    assert data(grad, "text/plain") == ["6.0"]
    if shutil.which("dot") is None or importlib.util.find_spec("graphviz") is None:
        pytest.skip("Graphviz's dot or the graphviz package is not installed: draw shows DOT text")
    assert "backward() stops here" in data(drawn, "image/svg+xml")[0]
