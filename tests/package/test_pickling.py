"""pickle, copy.copy, copy.deepcopy and cloudpickle of networks, layers, optimizers, matrices and
scalars: every value, gradient and flag comes back to the bit, optimizers stay bound to their
networks, and a copy trains on exactly as the original."""

import copy
import math
import pickle

import cloudpickle
import corvalith as cv
import numpy as np
import pytest
from corvalith import _graph
from corvalith._catalog import OPTIMIZER_ENTRIES
from helpers import bits, values

# How an object leaves and comes back: each gives an independent object.
WAYS = {
    "pickle-2": lambda obj: pickle.loads(pickle.dumps(obj, protocol=2)),
    "pickle-5": lambda obj: pickle.loads(pickle.dumps(obj, protocol=5)),
    "deepcopy": copy.deepcopy,
    "cloudpickle": lambda obj: cloudpickle.loads(cloudpickle.dumps(obj)),
}
ways = pytest.mark.parametrize("way", list(WAYS))

OPTIMIZERS = {
    "gd": lambda net: cv.GradientDescentOptimizer(0.05, net),
    "sgd": lambda net: cv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01),
    "adagrad": lambda net: cv.AdagradOptimizer(0.05, net, epsilon=1e-7),
    "rmsprop": lambda net: cv.RMSPropOptimizer(0.01, net, decay_rate=0.8, epsilon=1e-7),
    "adam": lambda net: cv.AdamOptimizer(0.01, net, beta1=0.85, beta2=0.99, epsilon=1e-7),
    "adamw": lambda net: cv.AdamWOptimizer(0.01, net, 0.85, 0.99, 1e-7, weight_decay=0.05),
}
optimizers = pytest.mark.parametrize("make_opt", list(OPTIMIZERS.values()), ids=list(OPTIMIZERS))

RNG = np.random.default_rng(20)
X = RNG.normal(size=(6, 3))
Y = RNG.normal(size=(6, 2))


def every_layer_net():
    """One layer of every kind, with alphas that six decimals would not keep."""
    return cv.NeuralNetwork(
        [
            cv.Linear(3, 4),
            cv.LeakyReLU(0.123456789012345),
            cv.Linear(4, 4, "xavier"),
            cv.ELU(0.987654321098765),
            cv.Tanh(),
            cv.Sigmoid(),
            cv.SiLU(),
            cv.ReLU(),
            cv.Linear(4, 2),
        ]
    )


def step(net, opt):
    """One training step on the fixed batch; the loss's value."""
    opt.resetGrad()
    loss = cv.MSELoss(cv.from_numpy(Y), net.forward(cv.from_numpy(X)))
    cv.backward(loss)
    opt.optimize()
    return loss.val


def params(net):
    """Values and gradients of every parameter, as bit patterns."""
    out = {}
    for i, layer in _graph.parameter_layers(net):
        for name, m in (("W", layer.W), ("b", layer.b)):
            out[f"{i}.{name}"] = bits(cv.to_numpy(m)).tolist()
            out[f"{i}.{name}.grad"] = bits(cv.to_numpy(m, grad=True)).tolist()
    return out


def opt_bits(opt):
    sd = cv.optimizer_state_dict(opt)
    state = {(n, s): bits(a).tolist() for n, slots in sd["state"].items() for s, a in slots.items()}
    return sd["type"], sd["hyperparameters"], sd.get("step"), state


@ways
def test_a_network_comes_back_with_every_layer_value_gradient_and_alpha(way):
    net = every_layer_net()
    opt = cv.SGDOptimizer(0.1, net)
    step(net, opt)  # leaves gradients behind
    net.layers[0].b[0, 1].grad = -0.0
    out = WAYS[way](net)
    assert [type(layer) for layer in out.layers] == [type(layer) for layer in net.layers]
    assert [layer.name for layer in out.layers] == [layer.name for layer in net.layers]
    assert params(out) == params(net)
    x = cv.from_numpy(X)
    assert bits(cv.to_numpy(out.forward(x))).tolist() == bits(cv.to_numpy(net.forward(x))).tolist()
    # independent: a change to the copy leaves the original alone
    out.layers[0].W[0, 0].val = 1e6
    assert net.layers[0].W[0, 0].val != 1e6


def test_a_layer_listed_twice_comes_back_listed_twice_as_one_object():
    shared = cv.Linear(2, 2)
    net = cv.NeuralNetwork([shared, cv.Tanh(), shared])
    for way in WAYS.values():
        out = way(net)
        assert out.layers[0] is out.layers[2]
        assert out.layers[0] is not shared


def test_a_shallow_copy_shares_the_layers_and_copies_the_values():
    net = every_layer_net()
    shallow = copy.copy(net)
    assert shallow is not net
    assert all(a is b for a, b in zip(shallow.layers, net.layers))
    v = cv.Var(2.0)
    w = copy.copy(v)
    w.val = 3.0
    assert v.val == 2.0


@ways
@optimizers
def test_network_and_optimizer_together_come_back_bound_to_each_other(way, make_opt):
    net = every_layer_net()
    opt = make_opt(net)
    step(net, opt)
    net2, opt2 = WAYS[way]((net, opt))
    assert _graph.optimizer_network(opt2) is net2
    assert type(opt2) is type(opt)
    assert opt_bits(opt2) == opt_bits(opt)
    before = params(net)
    step(net2, opt2)
    assert params(net2) != before
    assert params(net) == before


@ways
def test_an_optimizer_alone_brings_its_network(way):
    net = every_layer_net()
    opt = cv.AdamOptimizer(0.01, net)
    step(net, opt)
    opt2 = WAYS[way](opt)
    net2 = _graph.optimizer_network(opt2)
    assert net2 is not net
    assert params(net2) == params(net)
    assert opt_bits(opt2) == opt_bits(opt)


@ways
@optimizers
def test_a_copy_trains_on_to_the_same_bits(way, make_opt):
    net = every_layer_net()
    opt = make_opt(net)
    for _ in range(3):
        step(net, opt)
    net2, opt2 = WAYS[way]((net, opt))
    losses = [step(net, opt) for _ in range(4)]
    losses2 = [step(net2, opt2) for _ in range(4)]
    assert bits(losses2) == bits(losses)
    assert params(net2) == params(net)
    assert opt_bits(opt2) == opt_bits(opt)


def test_an_optimizer_keeps_updating_only_the_layers_it_collected():
    net = cv.NeuralNetwork([cv.Linear(3, 2)])
    opt = cv.AdamOptimizer(0.01, net)
    net.addLayer(cv.Tanh())
    net.addLayer(cv.Linear(2, 2))  # added later: reset by the optimizer, never updated
    net2, opt2 = pickle.loads(pickle.dumps((net, opt)))
    assert list(cv.optimizer_state_dict(opt2)["state"]) == ["0.weight", "0.bias"]
    step(net, opt)
    step(net2, opt2)
    assert params(net2) == params(net)


@ways
def test_a_leaf_var_keeps_value_gradient_and_flag(way):
    for val, grad, flag in [
        (1.5, -0.25, True),
        (-0.0, 0.0, False),
        (math.inf, math.nan, True),
        (5e-324, -math.inf, False),
    ]:
        v = cv.Var(val, flag)
        v.grad = grad
        out = WAYS[way](v)
        assert type(out) is cv.Var
        assert bits([out.val, out.grad]) == bits([v.val, v.grad])
        assert _graph.var_state(out)[2] is flag


@ways
def test_a_matrix_keeps_values_gradients_and_every_elements_flag(way):
    m = cv.Matrix(2, 3, False)
    m[0, 1] = cv.Var(-0.0, True)  # one tracking element in an untracked matrix
    m[1, 2] = 7.25
    m[1, 0].grad = math.nan
    out = WAYS[way](m)
    assert (out.rows, out.cols) == (2, 3)
    a, b = _graph.matrix_state(out), _graph.matrix_state(m)
    assert a[0] is b[0] is False
    for x, y in zip(a[1:4], b[1:4]):
        np.testing.assert_array_equal(x.view(np.uint8), y.view(np.uint8))
    out[0, 0] = 9.0
    assert values(m)[0][0] == 0.0


def _computed():
    a = cv.Var(2.0)
    return a * 3.0


@pytest.mark.parametrize(
    "build",
    [
        _computed,
        lambda: cv.from_numpy(np.ones((2, 2)), requires_grad=True) * 2.0,
        lambda: cv.NeuralNetwork([cv.Linear(2, 2)]).forward(cv.from_numpy(np.ones((1, 2)))),
    ],
    ids=["var", "matrix", "forward-output"],
)
@pytest.mark.parametrize("way", ["pickle-5", "deepcopy", "copy", "cloudpickle"])
def test_a_value_with_a_graph_behind_it_is_refused_naming_detach(build, way):
    obj = build()
    ways = {**WAYS, "copy": copy.copy}
    with pytest.raises(TypeError, match=r"graph behind it.*detach\(\)"):
        ways[way](obj)
    if isinstance(obj, cv.Var):
        assert ways[way](obj.detach()).val == obj.val
    else:
        assert values(ways[way](obj.detach())) == values(obj)


def test_weights_with_a_graph_behind_them_are_refused_naming_the_layer():
    layer = cv.Linear(2, 2)
    layer.W[0, 0] = cv.Var(1.0) * 2.0  # a computed value stored as a weight
    with pytest.raises(TypeError, match=r"weights of Linear\(2, 2\).*detach\(\)"):
        pickle.dumps(cv.NeuralNetwork([layer]))


class Scaled(cv.Linear):
    """A custom layer with a constructor of its own and an attribute, that says how to pickle."""

    def __init__(self, in_dim, out_dim, scale):
        super().__init__(in_dim, out_dim)
        self.scale = scale

    __reduce__ = cv.native_reduce


class Silent(cv.Linear):
    """A custom layer that does not say how."""


class OwnsItsOptimizer(cv.NeuralNetwork):
    """A network subclass holding its optimizer: a cycle through the instance's attributes."""

    def __init__(self):
        super().__init__([cv.Linear(3, 2)])
        self.opt = cv.AdamOptimizer(0.01, self)
        self.epochs = 3

    __reduce__ = cv.native_reduce


class ClippedAdam(cv.AdamOptimizer):
    """An optimizer subclass with an attribute of its own."""

    def __init__(self, net, clip):
        super().__init__(0.01, net, beta1=0.8)
        self.clip = clip

    __reduce__ = cv.native_reduce


@ways
def test_a_python_subclass_pickles_when_it_says_how(way):
    layer = Scaled(3, 2, scale=0.5)
    layer.W[1, 1].grad = 4.0
    out = WAYS[way](layer)
    assert type(out) is Scaled and out.scale == 0.5
    assert values(out.W) == values(layer.W) and values(out.b) == values(layer.b)
    assert out.W[1, 1].grad == 4.0

    net = OwnsItsOptimizer()
    step(net, net.opt)
    out = WAYS[way](net)
    assert type(out) is OwnsItsOptimizer and out.epochs == 3
    assert _graph.optimizer_network(out.opt) is out
    assert opt_bits(out.opt) == opt_bits(net.opt)

    net = every_layer_net()
    opt = ClippedAdam(net, clip=2.5)
    step(net, opt)
    net2, opt2 = WAYS[way]((net, opt))
    assert type(opt2) is ClippedAdam and opt2.clip == 2.5
    assert _graph.optimizer_network(opt2) is net2
    assert opt_bits(opt2) == opt_bits(opt)
    assert cv.optimizer_state_dict(opt2)["type"] == "AdamOptimizer"


@pytest.mark.parametrize("way", ["pickle-5", "deepcopy", "cloudpickle"])
def test_a_python_subclass_that_does_not_say_how_is_refused(way):
    with pytest.raises(TypeError, match="pickle"):
        WAYS[way](Silent(2, 2))


def test_native_reduce_refuses_other_objects():
    with pytest.raises(TypeError, match="got list"):
        cv.native_reduce([])


def test_pickle_is_about_the_size_of_the_raw_numbers():
    net = cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])
    opt = cv.AdamOptimizer(0.01, net)
    opt.resetGrad()  # all-zero gradients are not carried
    raw = 8 * 3 * (64 * 32 + 32 + 32 * 10 + 10)  # values and the two moments
    assert len(pickle.dumps((net, opt), protocol=5)) < 1.05 * raw


def test_the_optimizer_table_has_every_optimizer_of_the_catalogue():
    assert set(OPTIMIZERS) == set(OPTIMIZER_ENTRIES)
