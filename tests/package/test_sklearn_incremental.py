"""The estimators trained in steps, as scikit-learn's MLP is: partial_fit, warm_start and
loss_curve_, and its L2 penalty alpha, added in the loss so that every optimizer sees it."""

import pickle

import corvalith as cv
import numpy as np
import pytest
from corvalith._catalog import L2Penalty
from corvalith.sklearn import NeuralNetworkClassifier, NeuralNetworkRegressor
from sklearn.datasets import make_blobs, make_regression

X_CLS, Y_CLS = make_blobs(n_samples=60, centers=3, cluster_std=0.8, random_state=0)
X_REG, Y_REG = make_regression(n_samples=50, n_features=3, noise=0.1, random_state=0)
Y_REG = Y_REG / Y_REG.std()
SMALL = dict(hidden_layer_sizes=(8,), epochs=4, random_state=0)

ESTIMATORS = [
    pytest.param(NeuralNetworkClassifier, X_CLS, Y_CLS, {"classes": [0, 1, 2]}, id="classifier"),
    pytest.param(NeuralNetworkRegressor, X_REG, Y_REG, {}, id="regressor"),
]


def weights(est):
    return {k: v.copy() for k, v in cv.state_dict(est.network_).items()}


@pytest.mark.parametrize("cls, X, y, first", ESTIMATORS)
def test_partial_fit_trains_one_epoch_a_call_on_the_same_network(cls, X, y, first):
    est = cls(**SMALL)
    est.partial_fit(X, y, **first)
    net, before = est.network_, weights(est)
    est.partial_fit(X[:20], y[:20])
    est.partial_fit(X, y)
    assert est.network_ is net and est.n_iter_ == 3 and len(est.loss_curve_) == 3
    assert not all(np.array_equal(before[k], v) for k, v in weights(est).items())
    assert est.loss_curve_[-1] < est.loss_curve_[0]


@pytest.mark.parametrize("cls, X, y, first", ESTIMATORS)
def test_partial_fit_is_fixed_by_random_state(cls, X, y, first):
    runs = []
    for _ in range(2):
        est = cls(**SMALL).partial_fit(X, y, **first).partial_fit(X, y)
        runs.append((est.loss_curve_, weights(est)))
    assert runs[0][0] == runs[1][0]
    assert all(np.array_equal(runs[0][1][k], runs[1][1][k]) for k in runs[0][1])


@pytest.mark.parametrize("cls, X, y, first", ESTIMATORS)
def test_warm_start_continues_and_a_cold_fit_starts_again(cls, X, y, first):
    est = cls(**SMALL, warm_start=True).fit(X, y)
    net, optimizer, curve = est.network_, est._optimizer, list(est.loss_curve_)
    est.fit(X, y)
    assert est.network_ is net and est._optimizer is optimizer
    assert est.loss_curve_[:4] == curve and len(est.loss_curve_) == 8 and est.n_iter_ == 8
    assert est.loss_curve_[4] < curve[0]  # it went on from the trained weights
    est.set_params(warm_start=False).fit(X, y)
    assert est.network_ is not net and est.loss_curve_ == curve


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda: NeuralNetworkClassifier(**SMALL).partial_fit(X_CLS, Y_CLS), "classes must be"),
        (
            lambda: NeuralNetworkClassifier(**SMALL).partial_fit(X_CLS, Y_CLS, classes=[0, 1]),
            "does not list",
        ),
        (
            lambda: (
                NeuralNetworkClassifier(**SMALL)
                .partial_fit(X_CLS, Y_CLS, classes=[0, 1, 2])
                .partial_fit(X_CLS, Y_CLS, classes=[0, 1, 2, 3])
            ),
            "not those of the fitted",
        ),
        (
            lambda: (
                NeuralNetworkClassifier(**SMALL, warm_start=True)
                .fit(X_CLS, Y_CLS)
                .fit(X_CLS[Y_CLS < 2], Y_CLS[Y_CLS < 2])
            ),
            "not those of the fitted",
        ),
        (
            lambda: (
                NeuralNetworkRegressor(**SMALL)
                .partial_fit(X_REG, Y_REG)
                .partial_fit(X_REG[:, :2], Y_REG)
            ),
            "features",
        ),
        (
            lambda: (
                NeuralNetworkRegressor(**SMALL, warm_start=True)
                .fit(X_REG, Y_REG)
                .set_params(hidden_layer_sizes=(4,))
                .fit(X_REG, Y_REG)
            ),
            "architecture changed",
        ),
        (lambda: NeuralNetworkRegressor(**SMALL, alpha=-1.0).fit(X_REG, Y_REG), "alpha must"),
        (lambda: NeuralNetworkRegressor(**SMALL, alpha="1").fit(X_REG, Y_REG), "alpha must"),
        (lambda: NeuralNetworkRegressor(**SMALL, alpha=np.inf).fit(X_REG, Y_REG), "alpha must"),
    ],
    ids=[
        "no-classes",
        "unlisted-class",
        "other-classes",
        "warm-other-classes",
        "features",
        "architecture",
        "negative-alpha",
        "alpha-string",
        "infinite-alpha",
    ],
)
def test_steps_refuse(call, words):
    with pytest.raises(ValueError, match=words):
        call()


def test_the_penalty_is_the_documented_chain_and_its_gradient_reaches_every_weight():
    net = cv.NeuralNetwork([cv.Linear(3, 4), cv.Tanh(), cv.Linear(4, 2)])
    cv.init_weights(net, 1)
    X, y = cv.from_numpy(X_REG[:5]), cv.from_numpy(np.ones((5, 2)))
    alpha = 0.3

    plain = cv.MSELoss(y, net.forward(X))
    penalized = L2Penalty(cv.MSELoss, net, alpha)(y, net.forward(X))
    squares = [cv.sum(layer.W.pow(2)) for layer in (net.layers[0], net.layers[2])]
    chain = plain + (squares[0] + squares[1]) * (0.5 * alpha / 5)
    assert penalized.val == chain.val  # the same chain, the same bits
    for layer in (net.layers[0], net.layers[2]):
        layer.resetGrad()
    cv.backward(L2Penalty(lambda labels, preds: cv.Var(0.0) * 0.0, net, alpha)(y, X))
    for layer in (net.layers[0], net.layers[2]):
        W = cv.to_numpy(layer.W)
        grad = np.array(
            [[layer.W[i, j].grad for j in range(W.shape[1])] for i in range(W.shape[0])]
        )
        assert grad == pytest.approx(alpha * W / 5, rel=1e-12)
        assert all(layer.b[0, j].grad == 0.0 for j in range(layer.b.cols))


@pytest.mark.parametrize("optimizer", ["sgd", "adam", "rmsprop"])
def test_alpha_shrinks_the_weights_under_every_optimizer(optimizer):
    def norm(alpha):
        est = NeuralNetworkRegressor(**SMALL | {"epochs": 30}, optimizer=optimizer, alpha=alpha)
        est.fit(X_REG, Y_REG)
        return sum(float((v**2).sum()) for k, v in weights(est).items() if k.endswith("weight"))

    assert norm(5.0) < 0.9 * norm(0.0)


def test_alpha_zero_trains_the_same_bits_as_before():
    a = NeuralNetworkRegressor(**SMALL).fit(X_REG, Y_REG)
    b = NeuralNetworkRegressor(**SMALL, alpha=0.0).fit(X_REG, Y_REG)
    assert a.loss_curve_ == b.loss_curve_


def test_a_pickled_estimator_warm_starts_with_a_fresh_optimizer():
    est = NeuralNetworkRegressor(**SMALL, warm_start=True).fit(X_REG, Y_REG)
    copy = pickle.loads(pickle.dumps(est))
    assert not hasattr(copy, "_optimizer")
    copy.fit(X_REG, Y_REG)
    assert len(copy.loss_curve_) == 8 and copy.loss_curve_[4] < copy.loss_curve_[0]
