"""Seeded weights: init_weights."""

import math

import corvalith as cv
import numpy as np
import pytest


def net_of(*layers):
    return cv.NeuralNetwork(list(layers))


def weights(net):
    return cv.state_dict(net)


def test_one_seed_gives_the_same_bits_on_two_networks_and_other_seeds_differ():
    make = lambda: net_of(cv.Linear(5, 7), cv.ReLU(), cv.Linear(7, 2))
    a, b, c = make(), make(), make()
    cv.init_weights(a, 42)
    cv.init_weights(b, 42)
    cv.init_weights(c, 43)
    wa, wb, wc = weights(a), weights(b), weights(c)
    assert all(wa[k].tobytes() == wb[k].tobytes() for k in wa)
    assert not np.array_equal(wa["0.weight"], wc["0.weight"])
    assert not np.array_equal(wa["2.weight"], wc["2.weight"])


def test_biases_go_back_to_zero_and_gradients_stay():
    net = net_of(cv.Linear(2, 3))
    net.layers[0].b[0, 1].val = 4.0
    net.layers[0].W[1, 2].grad = 0.25
    cv.init_weights(net, 0)
    assert cv.to_numpy(net.layers[0].b).tolist() == [[0.0, 0.0, 0.0]]
    assert net.layers[0].W[1, 2].grad == 0.25


@pytest.mark.parametrize(
    "scheme, native, fan",
    [
        pytest.param(None, "kaiming", lambda i, o: i, id="default"),
        pytest.param("kaiming", "kaiming", lambda i, o: i, id="kaiming"),
        pytest.param("xavier", "xavier", lambda i, o: i + o, id="xavier"),
        pytest.param("glorot", "glorot", lambda i, o: i + o, id="glorot"),
        pytest.param("kaiming", "Xavier", lambda i, o: i, id="other-text-is-fan-in"),
    ],
)
def test_the_spread_matches_the_layers_own_initialisation(scheme, native, fan):
    n_in, n_out = 200, 300
    seeded = net_of(cv.Linear(n_in, n_out))
    cv.init_weights(seeded, 1, scheme)
    own = cv.to_numpy(cv.Linear(n_in, n_out, native).W)
    drawn = cv.to_numpy(seeded.layers[0].W)
    sigma = math.sqrt(2.0 / fan(n_in, n_out))
    # 60,000 draws: the sample standard deviation is within 1% of sigma with high probability
    for values in (own, drawn):
        assert abs(values.mean()) < 0.02 * sigma
        assert values.std() == pytest.approx(sigma, rel=0.02)


def test_nodes_keep_their_identity_so_optimizers_still_update_them():
    net = net_of(cv.Linear(1, 1))
    opt = cv.GradientDescentOptimizer(0.5, net)
    cv.init_weights(net, 9)
    w = net.layers[0].W[0, 0].val
    loss = cv.MSELoss(cv.from_numpy([[0.0]]), net.forward(cv.from_numpy([[1.0]])))
    cv.backward(loss)
    opt.optimize()
    assert net.layers[0].W[0, 0].val == w - 0.5 * (2 * w)


@pytest.mark.parametrize(
    "args, error, match",
    [
        pytest.param((None, 0), TypeError, "NeuralNetwork", id="not-a-network"),
        pytest.param((net_of(), 1.5), TypeError, "seed must be an integer", id="float-seed"),
        pytest.param((net_of(), True), TypeError, "seed must be an integer", id="bool-seed"),
        pytest.param((net_of(), -1), ValueError, "non-negative", id="negative-seed"),
        pytest.param((net_of(), 0, 3), TypeError, "scheme", id="scheme-type"),
        pytest.param(
            (net_of(), 0, "xavir"),
            ValueError,
            "unknown scheme 'xavir': use one of 'kaiming', 'xavier', 'glorot'",
            id="scheme-misspelt",
        ),
        pytest.param((net_of(), 0, "Xavier"), ValueError, "'xavier'", id="scheme-capitalised"),
    ],
)
def test_bad_arguments_are_refused(args, error, match):
    with pytest.raises(error, match=match):
        cv.init_weights(*args)


@pytest.mark.parametrize("args", [(-1,), (0, "xavir"), (0, 3)], ids=["seed", "scheme", "type"])
def test_a_refused_call_changes_no_weight(args):
    net = net_of(cv.Linear(2, 2), cv.Tanh(), cv.Linear(2, 3))
    before = weights(net)
    with pytest.raises((TypeError, ValueError)):
        cv.init_weights(net, *args)
    after = weights(net)
    assert all(before[k].tobytes() == after[k].tobytes() for k in before)


@pytest.mark.parametrize(
    "empty, scheme",
    [
        pytest.param(lambda: cv.Linear(0, 3), None, id="no-inputs"),
        pytest.param(lambda: cv.Linear(2, 0), None, id="no-outputs"),
        pytest.param(lambda: cv.Linear(0, 0), "xavier", id="nothing-xavier"),
    ],
)
def test_a_layer_without_weights_draws_nothing_and_stops_nothing(empty, scheme):
    # The layers around it get the draws they get without it.
    with_empty = net_of(cv.Linear(2, 2), cv.Tanh(), empty(), cv.Linear(2, 1))
    without = net_of(cv.Linear(2, 2), cv.Tanh(), cv.Linear(2, 1))
    layer = with_empty.layers[2]
    for j in range(layer.b.cols):
        layer.b[0, j].val = 4.0
    cv.init_weights(with_empty, 5, scheme)
    cv.init_weights(without, 5, scheme)
    a, b = weights(with_empty), weights(without)
    assert a["0.weight"].tobytes() == b["0.weight"].tobytes()
    assert a["3.weight"].tobytes() == b["2.weight"].tobytes()
    assert not a["2.bias"].any()
