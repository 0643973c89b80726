"""Layers written in Python: a subclass of any layer class, or of corvalith.Module, runs its own
forward inside a network, keeps its class and attributes there, and owns the matrices its
attributes hold as parameters (updated, reset, named, saved and pickled)."""

import copy
import gc
import pickle

import _corvalith
import corvalith as cv
import numpy as np
import pytest
from helpers import SIX

LAYER_CLASSES = [
    pytest.param(cv.Linear, (3, 3), id="Linear"),
    pytest.param(cv.ReLU, (), id="ReLU"),
    pytest.param(cv.LeakyReLU, (0.1,), id="LeakyReLU"),
    pytest.param(cv.Sigmoid, (), id="Sigmoid"),
    pytest.param(cv.Tanh, (), id="Tanh"),
    pytest.param(cv.SiLU, (), id="SiLU"),
    pytest.param(cv.ELU, (1.0,), id="ELU"),
    pytest.param(cv.Softmax, (), id="Softmax"),
    pytest.param(cv.Module, (), id="Module"),
]


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def subclass_of(base, args):
    """A subclass whose forward doubles its input and counts its calls, with an attribute of
    its own set after the native constructor ran."""

    class Doubled(base):
        def __init__(self):
            super().__init__(*args)
            self.calls = 0
            self.tag = "mine"

        def forward(self, input):
            self.calls += 1
            return input + input

    return Doubled


def batch(rows=4, cols=3, seed=0):
    return cv.from_numpy(np.random.default_rng(seed).normal(size=(rows, cols)))


@pytest.mark.parametrize(("base", "args"), LAYER_CLASSES)
def test_an_override_runs_in_a_network_made_inline_and_keeps_its_attributes(base, args):
    cls = subclass_of(base, args)
    net = cv.NeuralNetwork([cls()])  # the only reference is the network's
    gc.collect()
    X = batch()
    out = net.forward(X)
    assert np.array_equal(cv.to_numpy(out), 2 * cv.to_numpy(X))
    (layer,) = net.layers
    assert type(layer) is cls
    assert (layer.calls, layer.tag) == (1, "mine")
    assert net.layers[0] is layer  # the same Python object every time


def test_a_layer_added_later_runs_its_override_too():
    net = cv.NeuralNetwork([])
    net.addLayer(subclass_of(cv.Tanh, ())())
    gc.collect()
    assert net.layers[0].tag == "mine"
    assert np.array_equal(cv.to_numpy(net.forward(batch())), 2 * cv.to_numpy(batch()))


class Scaled(cv.Linear):
    """The README's example: a Linear whose output is scaled."""

    def __init__(self, in_dim, out_dim, scale):
        super().__init__(in_dim, out_dim)
        self.scale = scale

    def forward(self, input):
        return super().forward(input) * self.scale


class Half(cv.Tanh):
    def forward(self, input):
        return input * 0.5


def test_super_forward_reaches_the_native_layer():
    layer = Scaled(2, 3, 10.0)
    X = batch(cols=2)
    plain = cv.to_numpy(cv.matmul(X, layer.W) + layer.b)
    net = cv.NeuralNetwork([layer, Half()])
    assert np.array_equal(cv.to_numpy(net.forward(X)), plain * 10.0 * 0.5)


class Gain(cv.Module):
    """A layer with parameters of its own: a row of gains, and a Linear it holds."""

    def __init__(self, width, seed=0):
        super().__init__(f"Gain({width})")
        rng = np.random.default_rng(seed)
        self.gain = cv.from_numpy(rng.normal(size=(1, width)), requires_grad=True)
        self.constant = cv.from_numpy(np.ones((1, width)), requires_grad=False)
        self.inner = cv.Linear(width, width)
        self.note = "kept"

    def forward(self, input):
        scaled = cv.NeuralNetwork([]).forward(input)  # a copy sharing the nodes
        rows = []
        for i in range(scaled.rows):
            rows.append([scaled[i, j] * self.gain[0, j] for j in range(scaled.cols)])
        gained = cv.Matrix(scaled.rows, scaled.cols, True)
        for i, row in enumerate(rows):
            for j, v in enumerate(row):
                gained[i, j] = v
        return self.inner.forward(gained) + self.constant


def gain_net():
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), Gain(3), cv.Linear(3, 1)])
    cv.init_weights(net, seed=3)
    return net


def test_the_parameters_of_a_python_layer_are_named_by_place_and_attribute():
    net = gain_net()
    assert [(p.name, p.kind, p.matrix.rows, p.matrix.cols) for p in cv.named_parameters(net)] == [
        ("0.weight", "weight", 2, 3),
        ("0.bias", "bias", 1, 3),
        ("2.gain", "matrix", 1, 3),
        ("2.inner.weight", "weight", 3, 3),
        ("2.inner.bias", "bias", 1, 3),
        ("3.weight", "weight", 3, 1),
        ("3.bias", "bias", 1, 1),
    ]
    sd = cv.state_dict(net)
    assert list(sd) == [p.name for p in cv.named_parameters(net)]
    assert sd["2.gain"].shape == (1, 3)
    assert sd["2.inner.weight"].shape == (3, 3)


def one_step(net, X, Y):
    loss = cv.MSELoss(Y, net.forward(X))
    cv.backward(loss)


@pytest.mark.parametrize(("cls", "ref_cls", "hp"), SIX)
def test_each_optimizer_updates_python_parameters_as_a_hand_written_loop(cls, ref_cls, hp):
    net = gain_net()
    opt = cls(model=net, **hp)
    ref = ref_cls(**hp)
    X, Y = batch(cols=2), batch(cols=1, seed=1)
    for _ in range(3):
        one_step(net, X, Y)
        expected = []
        ref.begin()
        # layer by layer, matrix by matrix, row by row; a Python layer's matrices decay
        for p in cv.named_parameters(net):
            vals, grads = cv.to_numpy(p.matrix), cv.to_numpy(p.matrix, grad=True)
            new = [
                ref.update(float(v), float(g), p.kind != "bias", (p.name, k))
                for k, (v, g) in enumerate(zip(vals.ravel(), grads.ravel()))
            ]
            expected.append(np.array(new).reshape(vals.shape))
        opt.optimize()
        for p, want in zip(cv.named_parameters(net), expected):
            assert same_bits(cv.to_numpy(p.matrix), want), p.name
        opt.resetGrad()
        for p in cv.named_parameters(net):
            assert not cv.to_numpy(p.matrix, grad=True).any(), p.name


def test_reset_clears_python_parameters_even_when_resetgrad_is_overridden():
    class Forgetful(Gain):
        def resetGrad(self):
            pass  # forgets its parameters: the optimizer resets them anyway

    net = cv.NeuralNetwork([cv.Linear(2, 3), Forgetful(3)])
    opt = cv.SGDOptimizer(0.1, net)
    one_step(net, batch(cols=2), batch(cols=3, seed=1))
    assert cv.to_numpy(net.layers[1].gain, grad=True).any()
    opt.resetGrad()
    for p in cv.named_parameters(net):
        assert not cv.to_numpy(p.matrix, grad=True).any(), p.name


class Embedding(cv.Module):
    """A lookup table: row k of the table for token k (inputs are one-hot rows)."""

    def __init__(self, tokens, width):
        super().__init__()
        rng = np.random.default_rng(5)
        self.table = cv.from_numpy(rng.normal(size=(tokens, width)), requires_grad=True)

    def forward(self, input):
        return cv.matmul(input, self.table)


class TiedOutput(cv.Module):
    """Scores against every token's embedding: the table, transposed, shared with the input."""

    def __init__(self, embedding):
        super().__init__()
        self.embedding = embedding

    def forward(self, input):
        table = self.embedding.table
        out = cv.Matrix(input.rows, table.rows, True)
        for i in range(input.rows):
            for k in range(table.rows):
                s = input[i, 0] * table[k, 0]
                for j in range(1, table.cols):
                    s = s + input[i, j] * table[k, j]
                out[i, k] = s
        return out


def tied_net():
    emb = Embedding(4, 2)
    return cv.NeuralNetwork([emb, TiedOutput(emb)])


def test_a_tied_table_is_one_parameter_updated_once_per_step():
    net = tied_net()
    assert [p.name for p in cv.named_parameters(net)] == ["0.table"]
    opt = cv.GradientDescentOptimizer(0.5, net)
    X = cv.from_numpy(np.eye(4)[[0, 2, 3]])
    Y = cv.from_numpy(np.eye(4)[[1, 2, 0]])
    table = net.layers[0].table
    one_step(net, X, Y)
    before, grads = cv.to_numpy(table), cv.to_numpy(table, grad=True)
    opt.optimize()
    assert same_bits(cv.to_numpy(table), before + grads * -0.5)


def test_a_layer_that_refers_to_itself_is_walked_once():
    layer = Gain(3)
    layer.me = layer
    layer.many = [layer, layer.inner]
    net = cv.NeuralNetwork([layer])
    assert [p.name for p in cv.named_parameters(net)] == [
        "0.gain",
        "0.inner.weight",
        "0.inner.bias",
    ]


def trained_parts(net):
    opt = cv.AdamOptimizer(0.01, net)
    X, Y = batch(cols=2), batch(cols=1, seed=1)
    for _ in range(2):
        one_step(net, X, Y)
        opt.optimize()
        opt.resetGrad()
    return opt, X


class ReducedGain(Gain):
    __reduce__ = cv.native_reduce


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: [Scaled(2, 3, 2.0), Half(), Gain(3), cv.Linear(3, 1)], id="plain"),
        pytest.param(
            lambda: [Scaled(2, 3, 2.0), cv.Tanh(), ReducedGain(3), cv.Linear(3, 1)],
            id="native-reduce",
        ),
    ],
)
@pytest.mark.parametrize(
    "clone",
    [
        pytest.param(lambda obj: pickle.loads(pickle.dumps(obj)), id="pickle"),
        pytest.param(copy.deepcopy, id="deepcopy"),
    ],
)
def test_networks_of_python_layers_pickle_with_their_classes_and_parameters(make, clone):
    net = cv.NeuralNetwork(make())
    opt, X = trained_parts(net)
    twin_net, twin_opt = clone((net, opt))
    assert [type(a) for a in twin_net.layers] == [type(a) for a in net.layers]
    assert twin_net.layers[0].scale == 2.0
    assert twin_net.layers[2].note == "kept"
    for (name, a), (_, b) in zip(cv.state_dict(net).items(), cv.state_dict(twin_net).items()):
        assert same_bits(a, b), name
    assert same_bits(cv.to_numpy(twin_net.forward(X)), cv.to_numpy(net.forward(X)))
    assert (
        cv.optimizer_state_dict(twin_opt)["state"].keys()
        == cv.optimizer_state_dict(opt)["state"].keys()
    )
    # the copy trains on as the original does
    for a, b in ((net, opt), (twin_net, twin_opt)):
        one_step(a, X, batch(cols=1, seed=1))
        b.optimize()
    for (name, a), (_, b) in zip(cv.state_dict(net).items(), cv.state_dict(twin_net).items()):
        assert same_bits(a, b), name


def test_a_pickled_tied_network_stays_tied():
    twin = pickle.loads(pickle.dumps(tied_net()))
    assert twin.layers[1].embedding is twin.layers[0]
    assert [p.name for p in cv.named_parameters(twin)] == ["0.table"]


def test_state_dict_checkpoint_and_optimizer_state_carry_python_parameters(tmp_path):
    net = gain_net()
    opt, X = trained_parts(net)
    fresh = gain_net()
    fresh_opt = cv.AdamOptimizer(0.01, fresh)
    cv.save_checkpoint(tmp_path / "run.ckpt", net, opt, epoch=2)
    cv.load_checkpoint(tmp_path / "run.ckpt", fresh, fresh_opt)
    assert same_bits(cv.to_numpy(fresh.forward(X)), cv.to_numpy(net.forward(X)))
    state = cv.optimizer_state_dict(fresh_opt)
    assert list(state["state"]) == [p.name for p in cv.named_parameters(net)]
    assert state["state"]["2.gain"]["exp_avg"].shape == (1, 3)
    again = gain_net()
    cv.save_npz(net, tmp_path / "w.npz")
    cv.load_npz(again, tmp_path / "w.npz")
    assert same_bits(cv.to_numpy(again.forward(X)), cv.to_numpy(net.forward(X)))
    with pytest.raises(ValueError, match=r"'2.gain'.*\(rows, cols\)"):
        cv.load_state_dict(again, {**cv.state_dict(net), "2.gain": np.zeros((3, 1))})


def test_fit_and_predict_run_python_layers():
    net = cv.NeuralNetwork([cv.Linear(2, 3), Gain(3), cv.Linear(3, 1)])
    cv.init_weights(net, 0)  # a layer's own draw could make three epochs too few
    rng = np.random.default_rng(0)
    X = rng.normal(size=(16, 2))
    y = X[:, :1] * 0.5
    before = cv.state_dict(net)["1.gain"].copy()
    history = cv.fit(net, X, y, epochs=3, batch_size=8, lr=0.05, seed=0, progress=False)
    assert history["loss"][-1] < history["loss"][0]
    assert not np.array_equal(cv.state_dict(net)["1.gain"], before)
    layer = net.layers[1]
    assert type(layer) is Gain and layer.note == "kept"
    expected = cv.to_numpy(net.forward(cv.from_numpy(X)))
    assert same_bits(cv.predict(net, X), expected)


@pytest.mark.parametrize(
    ("forward", "error", "message"),
    [
        pytest.param(
            lambda self, X: 3, TypeError, r"Bad\.forward must return a Matrix, got int", id="int"
        ),
        pytest.param(
            lambda self, X: cv.from_numpy(np.ones((1, 2))),
            ValueError,
            r"Bad\.forward must return one row per input row: given 4 x 3, it returned 1 x 2",
            id="height",
        ),
    ],
)
def test_a_forward_returning_the_wrong_thing_names_the_layer(forward, error, message):
    Bad = type("Bad", (cv.Module,), {"forward": forward})
    with pytest.raises(error, match=message):
        cv.NeuralNetwork([cv.ReLU(), Bad()]).forward(batch())


def test_a_module_without_forward_says_so():
    class Empty(cv.Module):
        pass

    with pytest.raises(NotImplementedError, match="Empty must define forward"):
        cv.NeuralNetwork([Empty()]).forward(batch())


def test_deriving_from_layer_names_the_base_to_use():
    class Direct(cv.Layer):
        def forward(self, input):
            return input

    with pytest.raises(TypeError, match=r"No constructor defined!.*corvalith\.Module"):
        Direct()
    with pytest.raises(TypeError, match=r"^_corvalith\.Layer: No constructor defined!$"):
        _corvalith.Layer()


def test_a_subclass_that_skips_super_init_is_refused_with_a_hint():
    class Forgot(cv.Module):
        def __init__(self):
            self.x = 1

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Forgot()
    bare = Forgot.__new__(Forgot)
    with pytest.raises(TypeError, match=r"never called \(a subclass's __init__ must call super"):
        cv.NeuralNetwork([bare])


def test_architecture_and_summary_show_python_layers():
    net = gain_net()
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nTanh()\nGain(3)\nLinear(3, 1)\n"
    table = cv.summary(net)
    assert " 2  Gain" in table and "Total params: 28" in table


def own_network(n_in, n_out):
    """Python layers in a network a sweep or an estimator builds through the user's function."""
    return cv.NeuralNetwork([Scaled(n_in, 5, 0.5), Half(), Gain(5), cv.Linear(5, n_out)])


SWEEP_X = np.random.default_rng(2).normal(size=(24, 3))
SWEEP_Y = SWEEP_X[:, :1] - SWEEP_X[:, 1:2]


@pytest.mark.parametrize("backend", ["loop", "processes"])
def test_a_sweep_trains_python_layers_as_fit_does(backend):
    config = {"network": own_network, "epochs": 2, "batch_size": 8, "seed": 4, "lr": 0.02}
    run = cv.sweep([config], SWEEP_X, SWEEP_Y, backend=backend, workers=1, progress=False)[0]
    assert run.error is None, run.error
    net = own_network(3, 1)
    cv.init_weights(net, 4)
    history = cv.fit(net, SWEEP_X, SWEEP_Y, epochs=2, batch_size=8, seed=4, lr=0.02, progress=False)
    assert same_bits(run.history["loss"], history["loss"])
    trained = run.load_network()
    assert [type(layer) for layer in trained.layers] == [Scaled, Half, Gain, cv.Linear]
    assert trained.layers[0].scale == 0.5
    for (name, a), (_, b) in zip(cv.state_dict(trained).items(), cv.state_dict(net).items()):
        assert same_bits(a, b), name


def test_an_estimator_trains_and_pickles_python_layers():
    from corvalith.sklearn import NeuralNetworkRegressor

    model = NeuralNetworkRegressor(network=own_network, epochs=3, random_state=0)
    model.fit(SWEEP_X, SWEEP_Y.ravel())
    assert type(model.network_.layers[2]) is Gain
    back = pickle.loads(pickle.dumps(model))
    assert type(back.network_.layers[0]) is Scaled
    assert same_bits(back.predict(SWEEP_X), model.predict(SWEEP_X))


def test_a_layer_may_keep_what_it_was_given_and_what_it_returned():
    class Keeper(cv.Module):
        def forward(self, input):
            self.given = input
            self.returned = input * 2.0
            return self.returned

    net = cv.NeuralNetwork([cv.Linear(3, 3), Keeper(), cv.Tanh()])
    X = batch()
    out = cv.to_numpy(net.forward(X))
    gc.collect()
    keeper = net.layers[1]
    assert np.allclose(np.tanh(cv.to_numpy(keeper.given) * 2.0), out, rtol=0, atol=1e-15)
    assert same_bits(cv.to_numpy(keeper.returned), cv.to_numpy(keeper.given) * 2.0)


def test_parameters_held_in_networks_lists_and_dicts_are_named_by_their_path():
    class Block(cv.Module):
        def __init__(self):
            super().__init__()
            self.body = cv.NeuralNetwork([cv.Linear(3, 3), cv.Tanh(), cv.Linear(3, 3)])
            self.heads = {"a": cv.Linear(3, 1), "skip": 7}
            self.scales = [cv.from_numpy(np.ones((1, 3)), requires_grad=True), "x"]

        def forward(self, input):
            return input

    net = cv.NeuralNetwork([Block()])
    assert [p.name for p in cv.named_parameters(net)] == [
        "0.body.0.weight",
        "0.body.0.bias",
        "0.body.2.weight",
        "0.body.2.bias",
        "0.heads.a.weight",
        "0.heads.a.bias",
        "0.scales.0",
    ]
    opt = cv.SGDOptimizer(0.1, net)
    block = net.layers[0]
    block.body = None  # the optimizer keeps what it collected alive
    gc.collect()
    assert len(cv.optimizer_state_dict(opt)["state"]) == 7
    opt.optimize()
