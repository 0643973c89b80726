"""The scikit-learn estimators: scikit-learn's own estimator checks, one test case each, then
cloning, pipelines, cross-validation and grid search in parallel, determinism, pickling, the
losses of the classifier and the checks of the parameters.

Checks that scikit-learn itself skips say why in pytest's skip reason (`pytest -rs`): array API
input (the estimators take NumPy arrays; scikit-learn runs it only with SCIPY_ARRAY_API set) and
pandas input (only when pandas is installed). No check is expected to fail.
"""

import copy
import pickle

import corvalith as cv
import numpy as np
import pytest
from corvalith._catalog import ACTIVATIONS, LOSS_ENTRIES
from corvalith.sklearn import NeuralNetworkClassifier, NeuralNetworkRegressor
from helpers import run_python
from sklearn.base import clone
from sklearn.datasets import load_iris, make_blobs, make_regression
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

# Small networks and few epochs: the checks fit hundreds of times.
SMALL = dict(hidden_layer_sizes=(16,), epochs=20)

X_IRIS, Y_IRIS = load_iris(return_X_y=True)
X_BLOBS, Y_BLOBS = make_blobs(
    n_samples=90, centers=[[-2, -2], [2, 2], [-2, 2]], cluster_std=0.7, random_state=0
)
X_REG, Y_REG = make_regression(n_samples=60, n_features=3, noise=0.1, random_state=0)
Y_REG = Y_REG / Y_REG.std()


@parametrize_with_checks(
    [NeuralNetworkClassifier(**SMALL), NeuralNetworkRegressor(**SMALL)],
    expected_failed_checks=lambda estimator: {},
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def same_weights(a, b):
    sa, sb = cv.state_dict(a), cv.state_dict(b)
    return sa.keys() == sb.keys() and all(np.array_equal(sa[k], sb[k]) for k in sa)


ESTIMATORS = [
    pytest.param(NeuralNetworkClassifier, X_BLOBS, Y_BLOBS, id="classifier"),
    pytest.param(NeuralNetworkRegressor, X_REG, Y_REG, id="regressor"),
]


@pytest.mark.parametrize(("cls", "X", "y"), ESTIMATORS)
def test_random_state_fixes_the_model_bit_for_bit(cls, X, y):
    a = cls(**SMALL, random_state=3).fit(X, y)
    b = cls(**SMALL, random_state=3).fit(X, y)
    c = cls(**SMALL, random_state=4).fit(X, y)
    assert same_weights(a.network_, b.network_)
    assert a.history_ == b.history_
    assert not same_weights(a.network_, c.network_)
    # Refitting the same estimator starts again from the same weights and order.
    assert same_weights(a.fit(X, y).network_, b.network_)


@pytest.mark.parametrize(("cls", "X", "y"), ESTIMATORS)
def test_clone_takes_the_parameters_and_no_network(cls, X, y):
    fitted = cls(**SMALL, activation="tanh", random_state=0).fit(X, y)
    copy_ = clone(fitted)
    assert copy_.get_params() == fitted.get_params()
    assert not hasattr(copy_, "network_")
    assert np.array_equal(copy_.fit(X, y).predict(X), fitted.predict(X))


@pytest.mark.parametrize(("cls", "X", "y"), ESTIMATORS)
@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_a_fitted_estimator_survives_pickle_and_deepcopy(cls, X, y, how):
    fitted = cls(**SMALL, random_state=0).fit(X, y)
    back = pickle.loads(pickle.dumps(fitted)) if how == "pickle" else copy.deepcopy(fitted)
    assert back.network_ is not fitted.network_
    assert same_weights(back.network_, fitted.network_)
    assert np.array_equal(back.predict(X), fitted.predict(X))
    assert back.history_ == fitted.history_


def test_pipeline_with_a_scaler_learns_iris():
    model = make_pipeline(
        StandardScaler(), NeuralNetworkClassifier(**SMALL, learning_rate=0.02, random_state=0)
    )
    assert model.fit(X_IRIS, Y_IRIS).score(X_IRIS, Y_IRIS) > 0.95


def test_cross_val_score_gives_one_score_per_fold():
    model = make_pipeline(StandardScaler(), NeuralNetworkClassifier(**SMALL, random_state=0))
    scores = cross_val_score(model, X_IRIS, Y_IRIS, cv=KFold(3, shuffle=True, random_state=0))
    assert scores.shape == (3,)
    assert scores.min() > 0.85


@pytest.mark.slow
def test_grid_search_in_two_processes_matches_one():
    grid = {"hidden_layer_sizes": [(4,), (16,)], "learning_rate": [0.003, 0.03]}
    searches = [
        GridSearchCV(
            NeuralNetworkRegressor(epochs=10, random_state=0), grid, cv=3, n_jobs=n_jobs
        ).fit(X_REG, Y_REG)
        for n_jobs in (1, 2)
    ]
    one, two = (s.cv_results_ for s in searches)
    for key in ("mean_test_score", "split0_test_score", "split2_test_score"):
        assert np.array_equal(one[key], two[key]), key
    assert searches[0].best_params_ == searches[1].best_params_
    assert np.array_equal(searches[0].predict(X_REG), searches[1].predict(X_REG))


# Every loss the classifier takes, and the layer that ends its network.
CLASSIFIER_LOSSES = [
    ("cross_entropy_logits", cv.Linear),
    ("cross_entropy", cv.Softmax),
    ("bce", cv.Sigmoid),
]


def test_the_classifier_table_has_every_classification_loss_of_the_catalogue():
    classifying = {key for key, entry in LOSS_ENTRIES.items() if entry.accuracy is not None}
    assert {loss for loss, _ in CLASSIFIER_LOSSES} == classifying
    assert set(NeuralNetworkClassifier._losses) == classifying
    assert set(NeuralNetworkRegressor._losses) == set(LOSS_ENTRIES) - classifying


@pytest.mark.parametrize(("loss", "last_layer"), CLASSIFIER_LOSSES)
@pytest.mark.parametrize("n_classes", [2, 3])
def test_every_classifier_loss_learns_and_gives_probabilities(loss, last_layer, n_classes):
    keep = Y_BLOBS < n_classes
    X, y = X_BLOBS[keep], np.array(["ant", "bee", "cat"])[Y_BLOBS[keep]]
    model = NeuralNetworkClassifier(**SMALL, loss=loss, random_state=0).fit(X, y)
    assert isinstance(model.network_.layers[-1], last_layer)
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), n_classes)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.array_equal(model.predict(X), model.classes_[proba.argmax(axis=1)])
    assert model.score(X, y) > 0.9


@pytest.mark.parametrize(
    ("activation", "layer"),
    [("relu", cv.ReLU), ("logistic", cv.Sigmoid), ("silu", cv.SiLU), ("identity", None)],
)
def test_the_network_has_the_layers_asked_for(activation, layer):
    model = NeuralNetworkRegressor(
        hidden_layer_sizes=(5, 4), activation=activation, epochs=1, random_state=0
    ).fit(X_REG, Y_REG)
    shapes = [(lay.W.rows, lay.W.cols) for lay in model.network_.layers if hasattr(lay, "W")]
    assert shapes == [(3, 5), (5, 4), (4, 1)]
    others = [type(lay) for lay in model.network_.layers if not hasattr(lay, "W")]
    assert others == ([layer, layer] if layer else [])


def test_an_optimizer_builder_is_called_with_the_learning_rate_and_network():
    seen = []

    def sgd(lr, net):
        seen.append(lr)
        return cv.SGDOptimizer(lr, net, momentum=0.9)

    model = NeuralNetworkRegressor(**SMALL, optimizer=sgd, learning_rate=0.05, random_state=0)
    assert model.fit(X_REG, Y_REG).score(X_REG, Y_REG) > 0.9
    assert seen == [0.05]


@pytest.mark.parametrize(
    ("cls", "params", "match"),
    [
        (NeuralNetworkClassifier, dict(loss="mse"), "loss must be one of"),
        (NeuralNetworkRegressor, dict(loss="cross_entropy"), "loss must be one of"),
        (NeuralNetworkRegressor, dict(activation="softplus"), "activation must be one of"),
        (NeuralNetworkRegressor, dict(hidden_layer_sizes=(4, 0)), "positive integers"),
        (NeuralNetworkRegressor, dict(hidden_layer_sizes="4"), "sequence of positive"),
        (NeuralNetworkRegressor, dict(validation_fraction=1.0), r"in \[0, 1\)"),
        (NeuralNetworkRegressor, dict(optimizer=3), "optimizer must be a name or a callable"),
        (NeuralNetworkRegressor, dict(optimizer="lbfgs"), "unknown optimizer"),
    ],
)
def test_bad_parameters_are_refused_at_fit(cls, params, match):
    model = cls(**params)  # scikit-learn checks parameters in fit, never in __init__
    with pytest.raises(ValueError, match=match):
        model.fit(X_REG, Y_REG > 0 if cls is NeuralNetworkClassifier else Y_REG)


def test_one_class_is_refused_with_the_class_named():
    with pytest.raises(ValueError, match="at least 2 classes.*1 class: np.str_\\('bee'\\)"):
        NeuralNetworkClassifier().fit(X_BLOBS, ["bee"] * len(X_BLOBS))


def test_importing_corvalith_does_not_import_scikit_learn():
    result = run_python(
        """
        import sys
        import corvalith
        assert "sklearn" not in sys.modules, "corvalith imported scikit-learn"
        sys.modules["sklearn"] = None  # as if it were not installed
        try:
            import corvalith.sklearn
        except ImportError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "pip install 'corvalith[sklearn]'" in result.stdout


def test_callbacks_are_copied_and_early_stopping_uses_the_held_out_data():
    stop = cv.EarlyStopping(monitor="val_loss", patience=10)
    model = NeuralNetworkRegressor(
        hidden_layer_sizes=(16,),
        epochs=500,
        learning_rate=0.01,
        validation_fraction=0.25,
        callbacks=[stop],
        random_state=0,
    ).fit(X_REG, Y_REG)
    used = model.callbacks_[0]
    assert used is not stop and stop.best_epoch is None  # the parameter is left as given
    assert used.stopped_epoch is not None and model.n_iter_ == used.stopped_epoch + 1 < 500
    assert sorted(model.history_) == ["loss", "val_loss"]
    assert model.score(X_REG, Y_REG) > 0.9


def test_the_module_docstring_example_runs():
    import doctest

    import corvalith.sklearn

    result = doctest.testmod(corvalith.sklearn)
    assert result.attempted and not result.failed


def designed(n_in, n_out):
    return cv.NeuralNetwork([cv.Linear(n_in, 5), cv.ReLU(), cv.Linear(5, n_out)])


@pytest.mark.parametrize(("cls", "X", "y"), ESTIMATORS)
def test_a_network_function_builds_the_network_and_survives_pickle_and_clone(cls, X, y):
    model = cls(network=designed, epochs=3, random_state=0).fit(X, y)
    kinds = [type(layer).__name__ for layer in model.network_.layers]
    assert kinds == ["Linear", "ReLU", "Linear"]
    assert model.network_.layers[-1].W.cols == (3 if cls is NeuralNetworkClassifier else 1)
    back = pickle.loads(pickle.dumps(model))
    assert np.array_equal(back.predict(X), model.predict(X))
    again = clone(model).fit(X, y)
    assert same_weights(again.network_, model.network_)


def test_a_network_function_must_be_callable():
    with pytest.raises(TypeError, match="network must be a function"):
        NeuralNetworkRegressor(network="mlp").fit(X_REG, Y_REG)


@pytest.mark.parametrize("name", ACTIVATIONS)
def test_every_activation_of_the_catalogue_builds_its_layer(name):
    model = NeuralNetworkRegressor(
        hidden_layer_sizes=(3,), activation=name, epochs=1, random_state=0
    ).fit(X_REG, Y_REG)
    kinds = [type(layer).__name__ for layer in model.network_.layers]
    assert kinds == [
        "Linear",
        *([] if ACTIVATIONS[name] is None else [ACTIVATIONS[name][0]]),
        "Linear",
    ]


def test_a_callable_optimizer_that_builds_on_another_network_is_refused():
    elsewhere = cv.NeuralNetwork([cv.Linear(3, 1)])
    model = NeuralNetworkRegressor(
        hidden_layer_sizes=(4,), optimizer=lambda lr, net: cv.AdamOptimizer(lr, elsewhere)
    )
    with pytest.raises(ValueError, match="another network"):
        model.fit(X_REG, Y_REG)
