"""Mistakes that train without a word otherwise: a loss that does not go with the network's last
layer, and code ported from another scalar engine whose gradients all stay zero."""

import warnings

import corvalith as cv
import numpy as np
import pytest

X = np.random.default_rng(0).normal(size=(16, 2))
CLASSES = (X[:, 0] > 0).astype(int)


def fit_quietly_or_not(layers, y, loss):
    net = cv.NeuralNetwork(layers)
    cv.init_weights(net, 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            cv.fit(net, X, y, loss=loss, epochs=1, progress=False)
        except ValueError:
            pass  # outputs outside [0, 1] stop the run after the warning
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize(
    ("layers", "y", "loss", "says"),
    [
        pytest.param(
            [cv.Linear(2, 2), cv.Softmax()],
            CLASSES,
            "cross_entropy_logits",
            "ends in a Softmax layer (net.layers[1])",
            id="logits-after-softmax",
        ),
        pytest.param(
            [cv.Linear(2, 1)],
            CLASSES,
            "bce",
            "ends in Linear(2, 1) (net.layers[0]), not Sigmoid",
            id="bce-without-sigmoid",
        ),
        pytest.param(
            [cv.Linear(2, 2), cv.Tanh()],
            CLASSES,
            "cross_entropy",
            "ends in Tanh() (net.layers[1]), not Softmax",
            id="cross-entropy-without-softmax",
        ),
    ],
)
def test_fit_warns_naming_the_layer(layers, y, loss, says):
    (message,) = fit_quietly_or_not(layers, y, loss)
    assert says in message


@pytest.mark.parametrize(
    ("layers", "loss"),
    [
        pytest.param([cv.Linear(2, 2)], "cross_entropy_logits", id="logits"),
        pytest.param([cv.Linear(2, 1), cv.Sigmoid()], "bce", id="bce-sigmoid"),
        pytest.param([cv.Linear(2, 2), cv.Softmax()], "cross_entropy", id="ce-softmax"),
    ],
)
def test_fitting_pairs_train_without_a_warning(layers, loss):
    assert fit_quietly_or_not(layers, CLASSES, loss) == []


def test_a_python_last_layer_is_taken_at_its_word():
    class Probabilities(cv.Module):
        def forward(self, input):
            return input.sigmoid()

    assert fit_quietly_or_not([cv.Linear(2, 1), Probabilities()], CLASSES, "bce") == []


def test_explain_after_an_unseeded_backward_points_to_the_porting_guide():
    x, w = cv.Var(2.0), cv.Var(3.0)
    loss = (x * w).tanh() * 2.0
    loss.backward()  # as micrograd's code would: the output was never seeded
    assert (x.grad, w.grad) == (0.0, 0.0)
    text = cv.explain(loss)
    assert "Var.backward() does not seed the output" in text
    assert "docs/coming-from-micrograd.md" in text


def test_explain_of_a_healthy_graph_says_nothing_of_porting():
    x = cv.Var(2.0)
    assert "micrograd" not in cv.explain(x * 3.0)


def test_gradcheck_with_every_gradient_zero_points_to_the_porting_guide():
    def through_numbers(a):
        return cv.Var(a.val * a.val) + a * 0.0  # the value leaves the graph

    with pytest.raises(cv.GradcheckError, match="Every analytic gradient is 0.0") as caught:
        cv.gradcheck(through_numbers, [cv.Var(1.5)])
    assert "docs/coming-from-micrograd.md" in str(caught.value)
