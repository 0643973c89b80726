"""fit and predict on NumPy arrays: the training step, the history, shuffling, progress output,
validation metrics and argument checking."""

import sys

import corvalith as cv
import numpy as np
import pytest
from corvalith._catalog import LOSS_ENTRIES

RNG = np.random.default_rng(1234)
X_REG = RNG.uniform(-1, 1, size=(24, 2))
Y_REG = X_REG @ np.array([1.5, -2.0]) + 0.5  # a linear target, shape (24,)

# One feature, two separable classes.
X_CLS = np.array([[-2.0], [-1.5], [-1.0], [-0.5], [0.5], [1.0], [1.5], [2.0]])
Y_CLS = np.array([0, 0, 0, 0, 1, 1, 1, 1])


def regression_net():
    return cv.NeuralNetwork([cv.Linear(2, 4), cv.Tanh(), cv.Linear(4, 1)])


def twin(net, make):
    """A second network from `make` holding exactly the weights of `net`."""
    other = make()
    cv.load_state_dict(other, cv.state_dict(net))
    return other


def same_weights(a, b):
    sa, sb = cv.state_dict(a), cv.state_dict(b)
    return sa.keys() == sb.keys() and all(np.array_equal(sa[k], sb[k]) for k in sa)


# ---------------------------------------------------------------------------
# training
# ---------------------------------------------------------------------------


def test_fit_reduces_the_loss_and_returns_one_entry_per_epoch():
    net = regression_net()
    history = cv.fit(
        net,
        X_REG,
        Y_REG,
        optimizer="adam",
        lr=0.05,
        epochs=60,
        batch_size=8,
        seed=0,
        progress=False,
    )
    assert set(history) == {"loss"}
    assert len(history["loss"]) == 60
    assert history["loss"][-1] < 0.1 * history["loss"][0]
    final = np.mean((cv.predict(net, X_REG)[:, 0] - Y_REG) ** 2)
    assert final < 0.1 * history["loss"][0]


# Every loss of the catalogue by its short name (a test below holds the table to it), then
# a native function and a callable of the user's own.
LOSS_CASES = [
    ("mse", [cv.Linear(1, 1)], X_CLS[:, 0] * 2.0, {"val_loss"}),
    ("mae", [cv.Linear(1, 1)], X_CLS[:, 0] * 2.0, {"val_loss"}),
    ("bce", [cv.Linear(1, 1), cv.Sigmoid()], Y_CLS, {"val_loss", "val_accuracy"}),
    ("cross_entropy", [cv.Linear(1, 2), cv.Sigmoid()], Y_CLS, {"val_loss", "val_accuracy"}),
    ("cross_entropy_logits", [cv.Linear(1, 2)], Y_CLS, {"val_loss", "val_accuracy"}),
    (cv.CrossEntropyLossWithLogits, [cv.Linear(1, 2)], Y_CLS, {"val_loss", "val_accuracy"}),
    (
        lambda labels, preds: cv.MSELoss(labels, preds) * 3.0,
        [cv.Linear(1, 1)],
        X_CLS[:, 0] * 2.0,
        {"val_loss"},
    ),
]
LOSS_IDS = [
    "mse",
    "mae",
    "bce",
    "cross_entropy",
    "cross_entropy_logits",
    "native-function",
    "custom-callable",
]


@pytest.mark.parametrize("loss, layers, y, metrics", LOSS_CASES, ids=LOSS_IDS)
def test_every_loss_trains_and_reports_its_validation_metrics(loss, layers, y, metrics):
    net = cv.NeuralNetwork(layers)
    cv.init_weights(net, 0)  # the layers draw from the system's entropy: one start, every run
    history = cv.fit(
        net,
        X_CLS,
        y,
        loss=loss,
        optimizer="adam",
        lr=0.1,
        epochs=80,
        batch_size=4,
        seed=0,
        progress=False,
        validation=(X_CLS, y),
    )
    assert set(history) == {"loss"} | metrics
    assert all(len(v) == 80 for v in history.values())
    assert history["loss"][-1] < 0.5 * history["loss"][0]
    if "val_accuracy" in metrics:
        assert history["val_accuracy"][-1] == 1.0


def test_the_loss_table_has_a_case_for_every_loss_of_the_catalogue():
    assert set(LOSS_ENTRIES) <= set(LOSS_IDS)
    for (_, _, _, metrics), case in zip(LOSS_CASES, LOSS_IDS):
        if case in LOSS_ENTRIES:  # the history keys the catalogue names for the loss
            assert {"val_loss", *LOSS_ENTRIES[case].history_keys} == metrics


@pytest.mark.parametrize(
    "loss, layers, y_val, accuracy",
    [
        (
            "cross_entropy_logits",
            [cv.Linear(1, 2)],
            np.array([0, 1, 1]),
            lambda p, y: np.mean(p.argmax(axis=1) == y),
        ),
        (
            "bce",
            [cv.Linear(1, 1), cv.Sigmoid()],
            np.array([[0.0], [1.0], [1.0]]),
            lambda p, y: np.mean((p >= 0.5) == (y >= 0.5)),
        ),
        ("mse", [cv.Linear(1, 1)], np.array([0.3, -1.0, 2.0]), None),
    ],
    ids=["class-indices", "binary", "regression"],
)
def test_validation_metrics_describe_the_final_network(loss, layers, y_val, accuracy):
    net = cv.NeuralNetwork(layers)
    X_val = np.array([[-3.0], [0.2], [4.0]])
    history = cv.fit(
        net,
        X_CLS,
        Y_CLS if loss != "mse" else X_CLS[:, 0],
        loss=loss,
        lr=0.05,
        epochs=3,
        seed=0,
        progress=False,
        validation=(X_val, y_val),
    )
    preds = cv.predict(net, X_val)
    labels = cv.from_numpy(np.reshape(y_val, (3, -1)))
    native = {
        "mse": cv.MSELoss,
        "bce": cv.BCELoss,
        "cross_entropy_logits": cv.CrossEntropyLossWithLogits,
    }[loss]
    assert history["val_loss"][-1] == native(labels, cv.from_numpy(preds)).val
    if accuracy is not None:
        assert history["val_accuracy"][-1] == accuracy(preds, y_val)


def test_one_full_batch_epoch_is_exactly_one_manual_step():
    """fit seeds the loss gradient, steps once per batch, and resets stale gradients first."""
    a = regression_net()
    b = twin(a, regression_net)
    lr = 0.1

    out = cv.MSELoss(cv.from_numpy(Y_REG.reshape(-1, 1)), a.forward(cv.from_numpy(X_REG)))
    out.grad = 1.0
    out.backward()
    cv.GradientDescentOptimizer(lr, a).optimize()

    stale = cv.MSELoss(cv.from_numpy(Y_REG.reshape(-1, 1) + 5), b.forward(cv.from_numpy(X_REG)))
    stale.grad = 1.0
    stale.backward()  # gradients a correct fit must discard
    history = cv.fit(
        b,
        X_REG,
        Y_REG,
        optimizer=cv.GradientDescentOptimizer(lr, b),
        epochs=1,
        batch_size=len(X_REG),
        shuffle=False,
        progress=False,
    )

    assert history["loss"] == [out.val]
    assert same_weights(a, b)


@pytest.mark.parametrize(
    "name, cls",
    [
        ("gd", cv.GradientDescentOptimizer),
        ("sgd", cv.SGDOptimizer),
        ("adagrad", cv.AdagradOptimizer),
        ("rmsprop", cv.RMSPropOptimizer),
        ("adam", cv.AdamOptimizer),
        ("AdamW", cv.AdamWOptimizer),
    ],
)
@pytest.mark.parametrize("lr", [None, 0.2])
def test_optimizer_names_build_that_optimizer_with_lr(name, cls, lr):
    a = regression_net()
    b = twin(a, regression_net)
    common = dict(epochs=2, batch_size=10, shuffle=False, progress=False)
    cv.fit(a, X_REG, Y_REG, optimizer=name, lr=lr, **common)
    cv.fit(b, X_REG, Y_REG, optimizer=cls(0.01 if lr is None else lr, b), **common)
    assert same_weights(a, b)


@pytest.mark.parametrize(
    "first, second, same",
    [
        (dict(seed=7), dict(seed=7), True),
        (dict(seed=7), dict(seed=np.random.default_rng(7)), True),
        (dict(seed=7), dict(seed=8), False),
        (dict(seed=7), dict(shuffle=False), False),
        (dict(shuffle=False, seed=1), dict(shuffle=False, seed=2), True),
    ],
    ids=["same-seed", "seed-or-generator", "other-seed", "unshuffled", "seed-unused"],
)
def test_shuffling_is_reproducible_with_a_seed(first, second, same):
    a = regression_net()
    b = twin(a, regression_net)
    common = dict(optimizer="sgd", lr=0.1, epochs=3, batch_size=5, progress=False)
    ha = cv.fit(a, X_REG, Y_REG, **common, **first)
    hb = cv.fit(b, X_REG, Y_REG, **common, **second)
    assert same_weights(a, b) is same
    assert (ha == hb) is same


@pytest.mark.parametrize("batch_size", [1, 2, 5, 100])
def test_epoch_loss_is_the_mean_over_samples_for_any_batching(batch_size):
    """With a zero learning rate every batch sees the same weights; uneven last batches
    must be weighted by their size."""
    net = regression_net()
    X, y = X_REG[:5], Y_REG[:5]
    full = cv.MSELoss(cv.from_numpy(y.reshape(-1, 1)), net.forward(cv.from_numpy(X))).val
    history = cv.fit(
        net,
        X,
        y,
        optimizer=cv.GradientDescentOptimizer(0.0, net),
        epochs=2,
        batch_size=batch_size,
        progress=False,
    )
    assert history["loss"] == pytest.approx([full, full], rel=1e-12)


def test_zero_epochs_trains_nothing():
    net = regression_net()
    before = cv.state_dict(net)
    assert cv.fit(net, X_REG, Y_REG, epochs=0, progress=False, validation=(X_REG, Y_REG)) == {
        "loss": [],
        "val_loss": [],
    }
    assert all(np.array_equal(before[k], v) for k, v in cv.state_dict(net).items())


def test_class_labels_as_column_or_vector_train_the_same():
    a = cv.NeuralNetwork([cv.Linear(1, 2)])
    b = twin(a, lambda: cv.NeuralNetwork([cv.Linear(1, 2)]))
    common = dict(loss="cross_entropy_logits", epochs=3, batch_size=3, seed=0, progress=False)
    cv.fit(a, X_CLS, Y_CLS, **common)
    cv.fit(b, X_CLS, Y_CLS.reshape(-1, 1).astype(np.float32), **common)
    assert same_weights(a, b)


# ---------------------------------------------------------------------------
# progress output
# ---------------------------------------------------------------------------


def test_progress_false_prints_nothing(capsys):
    cv.fit(regression_net(), X_REG, Y_REG, epochs=2, progress=False, validation=(X_REG, Y_REG))
    assert capsys.readouterr() == ("", "")


def test_missing_tqdm_means_no_bar_and_no_error(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    history = cv.fit(regression_net(), X_REG, Y_REG, epochs=2, progress=True)
    assert len(history["loss"]) == 2
    assert capsys.readouterr() == ("", "")


def test_progress_bar_shows_loss_and_validation_metric(capsys):
    pytest.importorskip("tqdm")
    cv.fit(
        cv.NeuralNetwork([cv.Linear(1, 2)]),
        X_CLS,
        Y_CLS,
        loss="cross_entropy_logits",
        epochs=2,
        batch_size=4,
        progress=True,
        validation=(X_CLS, Y_CLS),
    )
    out, err = capsys.readouterr()
    assert out == ""
    assert "epoch 2/2" in err and "loss=" in err and "val_accuracy=" in err


# ---------------------------------------------------------------------------
# argument checking: every error comes before any weight changes
# ---------------------------------------------------------------------------

X2 = np.zeros((6, 2))
Y1 = np.zeros(6)
CLS = np.array([0, 1, 0, 1, 0, 1])


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        ((X2[:, 0], Y1), {}, ValueError, "2-D"),
        ((np.zeros((6, 2, 1)), Y1), {}, ValueError, "2-D"),
        ((np.zeros((0, 2)), np.zeros(0)), {}, ValueError, "empty"),
        ((X2, Y1[:5]), {}, ValueError, "numbers of samples: 6 and 5"),
        ((X2, np.zeros((6, 3))), {}, ValueError, "3 column.*1 output"),
        ((X2, np.zeros((6, 1, 1))), {}, ValueError, "1-D or 2-D"),
        ((X2.astype(str), Y1), {}, TypeError, "real numbers"),
        ((X2 + 0j, Y1), {}, TypeError, "complex"),
        (
            (np.zeros((6, 3)), Y1),
            {},
            ValueError,
            "^the network expects 2 input features; X has 3$",
        ),
        ((X2, Y1), dict(batch_size=0), ValueError, "batch_size"),
        ((X2, Y1), dict(batch_size=2.0), TypeError, "batch_size"),
        ((X2, Y1), dict(epochs=-1), ValueError, "epochs"),
        ((X2, Y1), dict(epochs=True), TypeError, "epochs"),
        ((X2, Y1), dict(loss="hinge"), ValueError, "unknown loss"),
        ((X2, Y1), dict(loss=3), TypeError, "loss"),
        ((X2, Y1), dict(optimizer="lbfgs"), ValueError, "unknown optimizer"),
        ((X2, Y1), dict(optimizer=None), TypeError, "optimizer"),
        ((X2, Y1), dict(lr=0.0), ValueError, "lr"),
        ((X2, Y1), dict(lr=float("nan")), ValueError, "lr"),
        ((X2, Y1), dict(lr="fast"), TypeError, "lr"),
        ((X2, Y1), dict(validation=(X2,)), TypeError, "pair"),
        ((X2, Y1), dict(validation=(X2, Y1[:4])), ValueError, "y_val"),
        ((X2, Y1), dict(validation=(np.zeros((6, 3)), Y1)), ValueError, "X_val has 3"),
        ((X2, Y1), dict(validation=(np.zeros((0, 2)), Y1)), ValueError, "X_val is empty"),
        (
            (np.vstack([[np.nan, 0.0], X2[1:]]), Y1),
            {},
            ValueError,
            "X holds 1 NaN.*index \\(0, 0\\)",
        ),
        ((X2, np.full_like(Y1, np.inf)), {}, ValueError, "y holds 6 NaN or infinite"),
        ((X2, Y1), dict(validation=(X2, np.full_like(Y1, np.nan))), ValueError, "y_val holds"),
    ],
    ids=[
        "X-1-D",
        "X-3-D",
        "X-empty",
        "length-mismatch",
        "y-too-wide",
        "y-3-D",
        "X-strings",
        "X-complex",
        "input-width",
        "batch-0",
        "batch-float",
        "epochs-negative",
        "epochs-bool",
        "loss-name",
        "loss-type",
        "optimizer-name",
        "optimizer-type",
        "lr-zero",
        "lr-nan",
        "lr-string",
        "validation-not-pair",
        "validation-lengths",
        "validation-width",
        "validation-empty",
        "X-nan",
        "y-inf",
        "validation-nan",
    ],
)
def test_fit_refuses_bad_arguments_before_training(args, kwargs, error, match):
    net = cv.NeuralNetwork([cv.Linear(2, 1)])
    before = cv.state_dict(net)
    with pytest.raises(error, match=match):
        cv.fit(net, *args, progress=False, **kwargs)
    after = cv.state_dict(net)
    assert all(np.array_equal(before[k], after[k]) for k in before)


@pytest.mark.parametrize(
    "y, match",
    [
        (CLS + 0.5, "sample 0 is 0.5"),
        (np.where(CLS == 1, 2, 0), "sample 1 is 2.0"),
        (-CLS, "sample 1 is -1.0"),
        (np.where(CLS == 1, np.nan, 0), "sample 1 is nan"),
        (np.stack([CLS, CLS], axis=1), "one class index per sample"),
    ],
    ids=["fractional", "out-of-range", "negative", "nan", "one-hot-like"],
)
@pytest.mark.parametrize("loss", ["cross_entropy", "cross_entropy_logits"])
def test_class_labels_are_checked_against_the_outputs(y, match, loss):
    net = cv.NeuralNetwork([cv.Linear(2, 2)])
    with pytest.raises(ValueError, match=match):
        cv.fit(net, X2, y, loss=loss, progress=False)


@pytest.mark.parametrize(
    "y, found",
    [
        pytest.param(np.where(CLS == 1, 1, -1), "-1.0, 1.0", id="minus-one-and-one"),
        pytest.param(np.where(CLS == 1, 2, 0), "0.0, 2.0", id="zero-and-two"),
        pytest.param(np.where(CLS == 1, 1.5, 0.25), "0.25, 1.5", id="soft-above-one"),
    ],
)
@pytest.mark.parametrize("where", ["y", "y_val"])
def test_bce_refuses_labels_outside_0_1_and_names_them(y, found, where):
    net = cv.NeuralNetwork([cv.Linear(2, 1), cv.Sigmoid()])
    before = cv.state_dict(net)
    labels, validation = (y, None) if where == "y" else (Y1, (X2, y))
    with pytest.raises(
        ValueError, match=rf"^{where} must hold labels in \[0, 1\] .*holds {found}:"
    ):
        cv.fit(net, X2, labels, loss="bce", validation=validation, progress=False)
    after = cv.state_dict(net)
    assert all(np.array_equal(before[k], after[k]) for k in before)


def test_bce_takes_soft_labels_inside_0_1():
    net = cv.NeuralNetwork([cv.Linear(1, 1), cv.Sigmoid()])
    soft = np.where(Y_CLS == 1, 0.9, 0.1)
    history = cv.fit(net, X_CLS, soft, loss="bce", epochs=2, progress=False)
    assert len(history["loss"]) == 2


@pytest.mark.parametrize(
    "layers, width, error",
    [
        pytest.param(
            lambda: [cv.Tanh(), cv.Linear(2, 1)],
            3,
            "expects 2 input features; X has 3",
            id="activation-first",
        ),
        pytest.param(
            lambda: [cv.Linear(1, 1)], 2, "expects 1 input feature; X has 2", id="one-feature"
        ),
        pytest.param(lambda: [cv.Tanh()], 5, None, id="no-linear-takes-any-width"),
    ],
)
def test_the_input_width_is_the_first_linear_layers(layers, width, error):
    net = cv.NeuralNetwork(layers())
    X = np.zeros((4, width))
    if error is None:
        assert cv.predict(net, X).shape == (4, width)
        return
    for call in (lambda: cv.predict(net, X), lambda: cv.fit(net, X, np.zeros(4), progress=False)):
        with pytest.raises(ValueError, match=f"^the network {error}$"):
            call()


def test_lr_is_refused_with_an_optimizer_instance():
    net = cv.NeuralNetwork([cv.Linear(2, 1)])
    with pytest.raises(ValueError, match="lr applies only"):
        cv.fit(net, X2, Y1, optimizer=cv.AdamOptimizer(0.1, net), lr=0.1, progress=False)


@pytest.mark.parametrize("net", [None, cv.Linear(2, 1), [cv.Linear(2, 1)]], ids=repr)
@pytest.mark.parametrize("helper", [cv.fit, cv.predict], ids=lambda f: f.__name__)
def test_helpers_need_a_network(helper, net):
    with pytest.raises(TypeError, match="NeuralNetwork"):
        helper(net, X2, Y1) if helper is cv.fit else helper(net, X2)


# ---------------------------------------------------------------------------
# predict
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("batch_size", [1, 3, 24, 1000])
def test_predict_matches_one_forward_pass(batch_size):
    net = cv.NeuralNetwork([cv.Linear(2, 5), cv.SiLU(), cv.Linear(5, 3), cv.Softmax()])
    expected = cv.to_numpy(net.forward(cv.from_numpy(X_REG)))
    got = cv.predict(net, X_REG, batch_size=batch_size)
    assert got.dtype == np.float64 and got.shape == (24, 3)
    np.testing.assert_array_equal(got, expected)


def test_predict_leaves_gradients_alone():
    net = regression_net()
    cv.predict(net, X_REG)
    for layer in (net.layers[0], net.layers[2]):
        assert not cv.to_numpy(layer.W, grad=True).any()


@pytest.mark.parametrize(
    "X, kwargs, error, match",
    [
        (np.zeros(2), {}, ValueError, "reshape"),
        (np.zeros((0, 2)), {}, ValueError, "empty"),
        (np.zeros((3, 5)), {}, ValueError, "^the network expects 2 input features; X has 5$"),
        (np.array([["x", "y"]]), {}, TypeError, "real numbers"),
        (X2, dict(batch_size=0), ValueError, "batch_size"),
        (X2, dict(batch_size=None), TypeError, "batch_size"),
    ],
    ids=["1-D", "empty", "width", "strings", "batch-0", "batch-None"],
)
def test_predict_refuses_bad_arguments(X, kwargs, error, match):
    with pytest.raises(error, match=match):
        cv.predict(cv.NeuralNetwork([cv.Linear(2, 1)]), X, **kwargs)


@pytest.mark.parametrize(
    "loss, layers, advice",
    [
        pytest.param("bce", lambda: [cv.Linear(1, 1)], "Sigmoid", id="bce-without-sigmoid"),
        pytest.param(
            "cross_entropy", lambda: [cv.Linear(1, 2)], "Softmax", id="ce-without-softmax"
        ),
    ],
)
def test_probability_losses_refuse_outputs_outside_0_1(loss, layers, advice):
    net = cv.NeuralNetwork(layers())
    net.layers[0].W[0, 0].val = 5.0  # far outside [0, 1] for the samples at +-2
    with pytest.raises(ValueError, match=f'loss="{loss}" takes probabilities.*{advice}'):
        cv.fit(net, X_CLS, Y_CLS, loss=loss, progress=False)


def test_a_first_batch_without_any_gradient_is_refused_before_the_step():
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    before = cv.state_dict(net)
    cut_off = lambda labels, preds: cv.MSELoss(labels, cv.from_numpy(cv.to_numpy(preds)))
    with pytest.raises(ValueError, match="every weight and bias gradient is exactly 0.0"):
        cv.fit(net, X_CLS, Y_CLS, loss=cut_off, progress=False)
    after = cv.state_dict(net)
    assert all(np.array_equal(before[k], after[k]) for k in before)


def test_softmax_with_cross_entropy_trains_through_the_softmax():
    net = cv.NeuralNetwork([cv.Linear(1, 4), cv.Tanh(), cv.Linear(4, 2), cv.Softmax()])
    cv.init_weights(net, 3)
    history = cv.fit(
        net,
        X_CLS,
        Y_CLS,
        loss="cross_entropy",
        lr=0.05,
        epochs=60,
        batch_size=4,
        seed=0,
        progress=False,
        validation=(X_CLS, Y_CLS),
    )
    assert history["loss"][-1] < history["loss"][0] / 4
    assert history["val_accuracy"][-1] == 1.0


def test_seeded_weights_and_shuffling_repeat_a_run_bit_for_bit():
    runs = []
    for _ in range(2):
        net = regression_net()
        cv.init_weights(net, 11)
        X = np.random.default_rng(5).normal(size=(10, 2))
        history = cv.fit(net, X, X.sum(axis=1), epochs=5, batch_size=3, seed=0, progress=False)
        runs.append((history["loss"], cv.state_dict(net)))
    assert runs[0][0] == runs[1][0]
    assert all(np.array_equal(runs[0][1][k], runs[1][1][k]) for k in runs[0][1])


def test_an_optimizer_of_another_network_is_refused_before_training():
    net, elsewhere = regression_net(), regression_net()
    opt = cv.AdamOptimizer(0.05, elsewhere)
    before = cv.state_dict(net), cv.state_dict(elsewhere)
    with pytest.raises(ValueError, match="another network"):
        cv.fit(net, X_REG, Y_REG, optimizer=opt, epochs=3, progress=False)
    after = cv.state_dict(net), cv.state_dict(elsewhere)
    assert all(np.array_equal(a[k], b[k]) for a, b in zip(before, after) for k in a)
