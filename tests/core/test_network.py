"""NeuralNetwork: architecture text, forward pass, layer list, shared layers and argument checks."""

import gc

import _corvalith as cv
import pytest
from helpers import backward_from, bits, grads, matrix, total, values

X_4x2 = [[0.5, -1.0], [2.0, 0.25], [-3.0, 1.5], [0.0, 4.0]]


@pytest.fixture
def three_layers():
    first = cv.Linear(2, 3)
    first.b[0, 1] = 0.75
    second = cv.Linear(3, 1)
    second.b[0, 0] = -0.5
    return first, cv.ReLU(), second


# --- architecture text and repr --------------------------------------------------------------------


@pytest.mark.parametrize(
    "make_layers, text",
    [
        pytest.param(lambda: [], "[]", id="empty"),
        pytest.param(
            lambda: [cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)],
            "Linear(2, 3)\nReLU()\nLinear(3, 1)\n",
            id="linear-relu-linear",
        ),
        pytest.param(lambda: [cv.Softmax()], "Softmax()\n", id="single"),
        pytest.param(
            lambda: [cv.LeakyReLU(0.01), cv.ELU(-2), cv.Sigmoid(), cv.Tanh(), cv.SiLU()],
            "LeakyReLU(alpha=0.010000)\nELU(alpha=-2.000000)\nSigmoid()\nTanh()\nSiLU()\n",
            id="activations",
        ),
    ],
)
def test_architecture_and_repr(make_layers, text):
    net = cv.NeuralNetwork(make_layers())
    assert net.getNetworkArchitecture() == text
    assert repr(net) == "NeuralNetwork =\n" + text


def test_repeated_layer_is_listed_each_time():
    lin = cv.Linear(2, 2)
    net = cv.NeuralNetwork([lin, cv.Tanh(), lin])
    assert net.getNetworkArchitecture() == "Linear(2, 2)\nTanh()\nLinear(2, 2)\n"


# --- forward -----------------------------------------------------------------------------------------


def test_forward_applies_the_layers_in_order(three_layers):
    first, relu, second = three_layers
    net = cv.NeuralNetwork(list(three_layers))
    x = matrix(X_4x2)
    out = net.forward(x)
    assert (out.rows, out.cols) == (4, 1)
    by_hand = second.forward(relu.forward(first.forward(matrix(X_4x2))))
    assert bits(values(out), any_nan=True) == bits(values(by_hand), any_nan=True)
    assert values(x) == X_4x2

    # the result's graph reaches the parameters and the input
    backward_from(total(out))
    assert any(g != 0.0 for row in grads(second.W) for g in row)
    assert grads(second.b) == [[4.0]]
    assert any(g != 0.0 for row in grads(x) for g in row)


def test_forward_of_temporaries_keeps_the_layers_alive():
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 2)])
    gc.collect()
    out = net.forward(matrix(X_4x2))
    assert (out.rows, out.cols) == (4, 2)
    assert type(net.layers[0]) is cv.Linear


@pytest.mark.parametrize(
    "make_layers, shape, message",
    [
        pytest.param(
            lambda: [cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)],
            (4, 3),
            "Dimension mismatch when attempting to matmul matrices - (4, 3) @ (2, 3)",
            id="first-layer",
        ),
        pytest.param(
            lambda: [cv.Linear(2, 3), cv.ReLU(), cv.Linear(4, 1)],
            (1, 2),
            "Dimension mismatch when attempting to matmul matrices - (1, 3) @ (4, 1)",
            id="later-layer",
        ),
    ],
)
def test_forward_error_propagates(make_layers, shape, message):
    net = cv.NeuralNetwork(make_layers())
    with pytest.raises(RuntimeError) as err:
        net.forward(cv.Matrix(*shape))
    assert str(err.value) == message


def test_empty_network_forward_returns_a_new_matrix_on_the_input_nodes():
    net = cv.NeuralNetwork([])
    x = matrix(X_4x2)
    out = net.forward(x)
    assert out is not x
    assert values(out) == X_4x2
    backward_from(total(out))
    assert grads(x) == [[1.0, 1.0]] * 4
    out[0, 0] = 99.0  # replacing a slot of the result leaves the input alone
    assert x[0, 0].val == 0.5


def test_add_layer_appends_at_the_end(three_layers):
    first, relu, second = three_layers
    net = cv.NeuralNetwork([first])
    assert net.addLayer(relu) is None
    net.addLayer(layer=second)
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nReLU()\nLinear(3, 1)\n"
    assert [layer for layer in net.layers] == [first, relu, second]
    out = net.forward(matrix(X_4x2))
    by_hand = second.forward(relu.forward(first.forward(matrix(X_4x2))))
    assert bits(values(out), any_nan=True) == bits(values(by_hand), any_nan=True)


def test_same_layer_twice_in_one_network_runs_twice():
    lin = cv.Linear(2, 2)
    lin.b[0, 0] = 0.125
    net = cv.NeuralNetwork([lin, lin])
    out = net.forward(matrix(X_4x2))
    by_hand = lin.forward(lin.forward(matrix(X_4x2)))
    assert bits(values(out), any_nan=True) == bits(values(by_hand), any_nan=True)


# --- the layer list ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "read", [lambda net: net.layers, lambda net: net.getLayers()], ids=["property", "getLayers"]
)
def test_layer_list_holds_the_same_objects_in_a_new_list(three_layers, read):
    net = cv.NeuralNetwork(list(three_layers))
    first = read(net)
    second = read(net)
    assert isinstance(first, list)
    assert first is not second
    assert len(first) == 3
    assert all(a is b for a, b in zip(first, three_layers))
    assert all(a is b for a, b in zip(second, three_layers))


def test_layer_list_gives_concrete_classes_for_layers_created_inline():
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.LeakyReLU(0.3), cv.Softmax()])
    gc.collect()
    first, second = net.layers, net.layers
    assert [type(layer) for layer in first] == [cv.Linear, cv.LeakyReLU, cv.Softmax]
    assert all(a is b for a, b in zip(first, second))
    assert first[0].name == "Linear(2, 3)"
    assert (first[0].W.rows, first[0].W.cols) == (2, 3)


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda ls: ls.append(cv.ReLU()), id="append"),
        pytest.param(lambda ls: ls.clear(), id="clear"),
        pytest.param(lambda ls: ls.reverse(), id="reverse"),
        pytest.param(lambda ls: ls.__setitem__(0, cv.Tanh()), id="replace"),
    ],
)
def test_changing_the_returned_list_changes_nothing(three_layers, change):
    net = cv.NeuralNetwork(list(three_layers))
    returned = net.layers
    change(returned)
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nReLU()\nLinear(3, 1)\n"
    assert all(a is b for a, b in zip(net.layers, three_layers))
    assert len(net.layers) == 3


def test_changing_a_layer_through_the_list_changes_the_network(three_layers):
    net = cv.NeuralNetwork(list(three_layers))
    before = values(net.forward(matrix(X_4x2)))
    net.layers[2].b[0, 0] = 100.0
    after = values(net.forward(matrix(X_4x2)))
    assert [a for (a,) in after] == pytest.approx([b + 100.5 for (b,) in before], rel=1e-12)


def test_layers_property_has_no_setter(three_layers):
    net = cv.NeuralNetwork(list(three_layers))
    with pytest.raises(AttributeError):
        net.layers = []
    assert len(net.layers) == 3


def test_shared_layer_is_one_set_of_parameters():
    shared = cv.Linear(2, 1)
    net_a = cv.NeuralNetwork([shared])
    net_b = cv.NeuralNetwork([shared, cv.Tanh()])
    before_b = values(net_b.forward(matrix(X_4x2, requires_grad=False)))

    opt = cv.GradientDescentOptimizer(0.1, net_a)
    backward_from(
        cv.MSELoss(
            matrix([[1.0]] * 4, requires_grad=False),
            net_a.forward(matrix(X_4x2, requires_grad=False)),
        )
    )
    opt.optimize()

    after_b = values(net_b.forward(matrix(X_4x2, requires_grad=False)))
    assert after_b != before_b
    expected = shared.forward(matrix(X_4x2, requires_grad=False)).tanh()
    assert bits(after_b, any_nan=True) == bits(values(expected), any_nan=True)
    assert net_b.layers[0] is shared and net_a.layers[0] is shared


# --- argument checks -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make_args",
    [
        pytest.param(lambda: [None], id="none-alone"),
        pytest.param(lambda: [cv.Linear(2, 3), None, cv.ReLU()], id="none-in-the-middle"),
        pytest.param(lambda: [cv.ReLU(), "ReLU()"], id="text-item"),
        pytest.param(lambda: [cv.ReLU(), cv.Matrix(1, 1)], id="matrix-item"),
        pytest.param(lambda: None, id="none-for-list"),
        pytest.param(lambda: cv.ReLU(), id="bare-layer"),
    ],
)
def test_constructor_refuses_non_layers(make_args):
    with pytest.raises(TypeError):
        cv.NeuralNetwork(make_args())


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(None, id="none"),
        pytest.param("ReLU()", id="text"),
        pytest.param(cv.NeuralNetwork([cv.ReLU()]), id="network"),
        pytest.param([cv.ReLU()], id="list"),
    ],
)
def test_add_layer_refuses_non_layers_and_keeps_the_network(three_layers, bad):
    net = cv.NeuralNetwork(list(three_layers))
    with pytest.raises(TypeError):
        net.addLayer(bad)
    with pytest.raises(TypeError):
        net.addLayer(layer=bad)
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nReLU()\nLinear(3, 1)\n"
    assert len(net.layers) == 3
    assert (net.forward(matrix(X_4x2)).rows, net.forward(matrix(X_4x2)).cols) == (4, 1)


def test_constructor_accepts_keyword():
    net = cv.NeuralNetwork(layers=[cv.ReLU()])
    assert net.getNetworkArchitecture() == "ReLU()\n"


# --- docstrings ------------------------------------------------------------------------------------


def test_class_and_property_docstrings():
    assert (
        cv.NeuralNetwork.__doc__
        == "\nA simple feed-forward neural network built from Matrix layers.\n"
    )
    assert cv.NeuralNetwork.layers.__doc__ == (
        "Neural network layers to use in the forward pass and to optimize."
    )


@pytest.mark.parametrize(
    "method, signature, text",
    [
        pytest.param(
            cv.NeuralNetwork.__init__,
            "__init__(self: _corvalith.NeuralNetwork, "
            "layers: collections.abc.Sequence[_corvalith.Layer]) -> None",
            "Initialize the Neural Network with a list of Layers.",
            id="init",
        ),
        pytest.param(
            cv.NeuralNetwork.getLayers,
            "getLayers(self: _corvalith.NeuralNetwork) -> list[_corvalith.Layer]",
            None,
            id="getLayers",
        ),
        pytest.param(
            cv.NeuralNetwork.addLayer,
            "addLayer(self: _corvalith.NeuralNetwork, layer: _corvalith.Layer) -> None",
            "Add a layer to the end of the Neural Network.",
            id="addLayer",
        ),
        pytest.param(
            cv.NeuralNetwork.forward,
            "forward(self: _corvalith.NeuralNetwork, input: _corvalith.Matrix) -> _corvalith.Matrix",
            "Perform a forward pass through the entire Neural Network, through each Layer.",
            id="forward",
        ),
        pytest.param(
            cv.NeuralNetwork.getNetworkArchitecture,
            "getNetworkArchitecture(self: _corvalith.NeuralNetwork) -> str",
            "Get the full architecture of the Neural Network with each Layer specified.",
            id="getNetworkArchitecture",
        ),
        pytest.param(
            cv.NeuralNetwork.saveWeights,
            "saveWeights(self: _corvalith.NeuralNetwork, path: str) -> None",
            "Save the weight matrices and bias vectors of every Linear layer in the Neural "
            "Network to a .bin file.",
            id="saveWeights",
        ),
        pytest.param(
            cv.NeuralNetwork.loadWeights,
            "loadWeights(self: _corvalith.NeuralNetwork, path: str) -> None",
            "Load the weight matrices and bias vectors of every Linear layer into the Neural "
            "Network from a .bin file.",
            id="loadWeights",
        ),
    ],
)
def test_method_signatures_and_docstrings(method, signature, text):
    expected = signature + "\n" if text is None else f"{signature}\n\n{text}\n"
    assert method.__doc__ == expected
