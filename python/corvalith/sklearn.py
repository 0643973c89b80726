"""scikit-learn estimators on corvalith networks: :class:`NeuralNetworkClassifier` and
:class:`NeuralNetworkRegressor`.

A fully connected network (hidden layers of the sizes given, one activation between them)
trained with :func:`corvalith.fit`. They work wherever scikit-learn estimators do: ``clone``,
``Pipeline``, ``cross_val_score``, ``GridSearchCV`` (also with ``n_jobs``). This module needs
scikit-learn (``pip install corvalith[sklearn]``); ``import corvalith`` alone does not.

>>> from sklearn.datasets import load_iris
>>> from sklearn.pipeline import make_pipeline
>>> from sklearn.preprocessing import StandardScaler
>>> from corvalith.sklearn import NeuralNetworkClassifier
>>> X, y = load_iris(return_X_y=True)
>>> model = make_pipeline(StandardScaler(),
...                       NeuralNetworkClassifier(hidden_layer_sizes=(16,), epochs=30,
...                                               random_state=0))
>>> model.fit(X, y).score(X, y) > 0.9
True
"""

from __future__ import annotations

import copy
import math
import numbers
from collections.abc import Callable, Sequence
from typing import Any, Self

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "corvalith.sklearn needs scikit-learn: pip install 'corvalith[sklearn]' "
        "(or pip install scikit-learn)"
    ) from error

import _corvalith as _native
import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _graph
from ._callbacks import Callback
from ._catalog import (
    LOSS_ENTRIES,
    L2Penalty,
    LossEntry,
    loss_entry,
    resolve_loss,
    resolve_optimizer,
)
from ._init import init_weights
from ._network import (
    Architecture,
    NetworkFunction,
    architecture,
    build,
    build_with,
    check_network_function,
)
from ._quoting import quoted
from ._state import load_state_dict, state_dict
from ._training import fit, predict

__all__ = ["NeuralNetworkClassifier", "NeuralNetworkRegressor"]

# An optimizer by name, or a builder (learning_rate, network) -> Optimizer.
OptimizerEntry = str | Callable[[float, _native.NeuralNetwork], _native.Optimizer]

_SEED_BOUND = np.iinfo(np.int32).max

# scikit-learn ships no type information, and what a type checker infers from its source is
# narrower than what the helpers take and return: they are used as untyped calls.
_validate_data: Callable[..., Any] = validate_data
_train_test_split: Callable[..., Any] = train_test_split


def _losses_of(classifier: bool, first: str) -> tuple[str, ...]:
    """The catalogue's losses for a classifier (those that count an accuracy) or a regressor
    (the others), the default first."""
    keys = [s.key for s in LOSS_ENTRIES.values() if (s.accuracy is not None) == classifier]
    return (first, *(key for key in keys if key != first))


def _spec(loss: str) -> LossEntry:
    entry = loss_entry(loss)
    assert entry is not None, "a checked loss is one of the catalogue's"
    return entry


# scikit-learn ships no type information: its base classes are Any to the type checkers.
class _NetworkEstimator(BaseEstimator):  # type: ignore[misc]
    """Parameters, checks, training and pickling shared by the classifier and the regressor."""

    _default_loss: str
    _losses: tuple[str, ...]
    # The fitted state (set by _train).
    network_: _native.NeuralNetwork
    loss_curve_: list[float]
    n_iter_: int
    _optimizer: _native.Optimizer
    _rng: np.random.RandomState
    _layers: Architecture
    _widths: tuple[int, int]

    def __init__(
        self,
        hidden_layer_sizes: Sequence[int] = (32,),
        activation: str = "relu",
        loss: str | None = None,
        optimizer: OptimizerEntry = "adam",
        learning_rate: float = 0.01,
        epochs: int = 50,
        batch_size: int = 32,
        random_state: int | np.random.RandomState | None = None,
        callbacks: Sequence[Callback] | None = None,
        validation_fraction: float = 0.0,
        verbose: bool = False,
        network: NetworkFunction | None = None,
        alpha: float = 0.0,
        warm_start: bool = False,
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.loss = loss
        self.optimizer = optimizer
        self.learning_rate = learning_rate
        self.epochs = epochs
        self.batch_size = batch_size
        self.random_state = random_state
        self.callbacks = callbacks
        self.validation_fraction = validation_fraction
        self.verbose = verbose
        self.network = network
        self.alpha = alpha
        self.warm_start = warm_start

    # --- checks of the parameters (scikit-learn checks them in fit, not in __init__) -------

    def _checked_loss(self) -> str:
        loss = self._default_loss if self.loss is None else self.loss
        if not isinstance(loss, str) or loss not in self._losses:
            raise ValueError(
                f"loss must be one of {', '.join(map(repr, self._losses))}, got {quoted(loss)}"
            )
        return loss

    def _architecture(self, n_in: int, n_out: int, head: str | None) -> Architecture:
        """The layers of the network for these widths; empty when a network function builds
        it."""
        if self.network is not None:
            check_network_function(self.network)
            return []
        return architecture(
            self.hidden_layer_sizes,
            self.activation,
            head,
            n_in,
            n_out,
            what=("hidden_layer_sizes", "activation"),
        )

    def _network_for(
        self, architecture: Architecture, widths: tuple[int, int]
    ) -> _native.NeuralNetwork:
        if self.network is not None:
            return build_with(self.network, *widths)
        return build(architecture)

    def _validation_split(self) -> float:
        fraction = self.validation_fraction
        if isinstance(fraction, bool) or not isinstance(fraction, numbers.Real):
            raise ValueError(f"validation_fraction must be a number, got {fraction!r}")
        if not 0.0 <= fraction < 1.0:
            raise ValueError(f"validation_fraction must be in [0, 1), got {fraction!r}")
        return float(fraction)

    def _alpha(self) -> float:
        alpha = self.alpha
        if isinstance(alpha, bool) or not isinstance(alpha, numbers.Real):
            raise ValueError(f"alpha must be a number, got {quoted(alpha)}")
        if not (math.isfinite(alpha) and alpha >= 0):
            raise ValueError(f"alpha must be a finite number >= 0, got {alpha!r}")
        return float(alpha)

    def _optimizer_for(self, net: _native.NeuralNetwork) -> _native.Optimizer:
        """The optimizer of a new network: by name, or from the builder."""
        if isinstance(self.optimizer, str):
            return resolve_optimizer(self.optimizer, self.learning_rate, net)
        if callable(self.optimizer):
            optimizer = self.optimizer(self.learning_rate, net)
            if isinstance(optimizer, _native.Optimizer) and (
                _graph.optimizer_network(optimizer) is not net
            ):
                raise ValueError(
                    f"optimizer={quoted(self.optimizer)} returned an optimizer of another "
                    "network; build it on the network it is given: lambda lr, net: "
                    "cv.AdamOptimizer(lr, net)"
                )
            return optimizer  # fit refuses anything else, saying what it got
        raise ValueError(
            "optimizer must be a name or a callable (learning_rate, network) -> "
            f"Optimizer, got {quoted(self.optimizer)}"
        )

    # --- training ------------------------------------------------------------------------

    def _train(
        self,
        X: NDArray[np.float64],
        targets: NDArray[Any],
        architecture: Architecture,
        loss: str,
        stratify: NDArray[Any] | None,
        n_out: int,
        incremental: bool = False,
    ) -> None:
        """Train on (X, targets): a new network, seeded, or with `warm_start` (and always when
        `incremental`, for one epoch) the fitted one with its optimizer; sets the fitted
        attributes."""
        alpha = self._alpha()
        widths = (int(X.shape[1]), n_out)
        reuse = (incremental or bool(self.warm_start)) and hasattr(self, "network_")
        if reuse:
            if widths != self._widths or architecture != self._layers:
                raise ValueError(
                    f"the fitted network has {self._widths[0]} inputs and {self._widths[1]} "
                    f"outputs; these data need {widths[0]} and {widths[1]} (or the "
                    "architecture changed): fit without warm_start to build a new one"
                )
            net = self.network_
            order_seed, split_seed = (int(s) for s in self._rng.randint(_SEED_BOUND, size=2))
            optimizer = getattr(self, "_optimizer", None) or self._optimizer_for(net)
        else:
            rng = check_random_state(self.random_state)
            weight_seed, order_seed, split_seed = (int(s) for s in rng.randint(_SEED_BOUND, size=3))
            net = self._network_for(architecture, widths)
            init_weights(net, weight_seed)
            optimizer = self._optimizer_for(net)
            self._rng = rng
            self.loss_curve_ = []
            self.n_iter_ = 0

        validation = None
        fraction = 0.0 if incremental else self._validation_split()
        if fraction > 0.0:
            X, X_val, targets, y_val = _train_test_split(
                X, targets, test_size=fraction, random_state=split_seed, stratify=stratify
            )
            validation = (X_val, y_val)

        # Copies: the estimator's own parameters stay as they were given.
        callbacks = [] if incremental or self.callbacks is None else list(self.callbacks)
        callbacks = copy.deepcopy(callbacks)
        extra: dict[str, Any] = {"callbacks": callbacks} if callbacks else {}
        loss_fn = L2Penalty(resolve_loss(loss), net, alpha) if alpha > 0 else loss
        self.history_ = fit(
            net,
            X,
            targets,
            loss=loss_fn,
            optimizer=optimizer,
            epochs=1 if incremental else self.epochs,
            batch_size=self.batch_size,
            seed=order_seed,
            progress=bool(self.verbose),
            validation=validation,
            **extra,
        )
        self.callbacks_ = callbacks
        self.network_ = net
        self._optimizer = optimizer
        self.loss_curve_ += self.history_["loss"]
        self.n_iter_ += len(self.history_["loss"])
        self._layers = architecture
        self._widths = widths

    def _outputs(self, X: ArrayLike) -> NDArray[np.float64]:
        check_is_fitted(self, "network_")
        checked = _validate_data(self, X, reset=False, dtype=np.float64)
        return predict(self.network_, checked)

    # --- pickling: the network as its architecture and named weight arrays ----------------

    def __getstate__(self) -> dict[str, Any]:
        # A copy: the base class may hand back the instance's own __dict__.
        base: Any = super().__getstate__()
        state: dict[str, Any] = dict(base)
        net = state.pop("network_", None)
        state.pop("_optimizer", None)  # a warm start after unpickling builds a fresh one
        if net is not None:
            state["_weights"] = state_dict(net)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        weights = state.pop("_weights", None)
        super().__setstate__(state)
        if weights is not None:
            net = self._network_for(self._layers, getattr(self, "_widths", (0, 0)))
            load_state_dict(net, weights)
            self.network_ = net


class NeuralNetworkClassifier(ClassifierMixin, _NetworkEstimator):  # type: ignore[misc]
    """A fully connected network classifier trained with :func:`corvalith.fit`.

    The network is ``Linear`` layers of `hidden_layer_sizes` with `activation`
    between them and a last ``Linear`` with one output per class, trained on
    cross-entropy. Labels may be any values ``numpy.unique`` sorts (ints,
    strings); ``classes_`` lists them.

    Parameters
    ----------
    hidden_layer_sizes : sequence of int, default (32,)
        The width of each hidden layer; ``()`` gives a linear model.
    activation : str, default "relu"
        ``"relu"``, ``"tanh"``, ``"logistic"`` (or ``"sigmoid"``),
        ``"leaky_relu"``, ``"silu"``, ``"elu"``, ``"softmax"`` or
        ``"identity"`` (or ``"none"``).
    loss : str, optional
        ``"cross_entropy_logits"`` (the default: raw scores, softmax in the
        loss), ``"cross_entropy"`` (a ``Softmax`` layer ends the network) or
        ``"bce"`` (a ``Sigmoid`` ends the network: one output for two classes,
        else one per class on one-hot targets).
    optimizer : str or callable, default "adam"
        A name :func:`corvalith.fit` knows (``"adam"``, ``"sgd"``, ...) or a
        callable ``(learning_rate, network) -> Optimizer``, e.g.
        ``lambda lr, net: cv.SGDOptimizer(lr, net, momentum=0.9)``.
    learning_rate : float, default 0.01
    epochs : int, default 50
    batch_size : int, default 32
    random_state : int, RandomState or None, default None
        Fixes the initial weights (:func:`corvalith.init_weights`), the order of
        the samples and the validation split: the same value gives the same
        model bit for bit.
    callbacks : list of Callback, optional
        Passed to :func:`corvalith.fit` as copies made at each ``fit`` (the ones
        used are in ``callbacks_``), e.g.
        ``[cv.EarlyStopping(patience=5)]`` with a `validation_fraction`.
    validation_fraction : float, default 0.0
        The share of the training data held out (stratified) as validation
        data, recorded as ``"val_loss"`` and ``"val_accuracy"``.
    verbose : bool, default False
        Show :func:`corvalith.fit`'s progress.
    network : callable, optional
        A function ``(n_in, n_out) -> NeuralNetwork`` that builds the network
        instead of `hidden_layer_sizes` and `activation`, called with the
        number of features and of outputs (one per class; one for two classes
        with ``"bce"``). It must end the network as the loss needs
        (``Softmax`` for ``"cross_entropy"``, ``Sigmoid`` for ``"bce"``).
        Pickling the estimator pickles the function: define it at module
        level.
    alpha : float, default 0.0
        Strength of the L2 penalty on the weights, as scikit-learn's MLP has
        it (its default is 1e-4): every batch of n samples adds
        ``alpha / (2 n)`` times the sum of every Linear weight squared to the
        loss (:class:`corvalith._catalog.L2Penalty` gives the chain), so that
        every optimizer sees it in the gradients; the biases are not
        penalised. The recorded losses include it.
    warm_start : bool, default False
        Let ``fit`` continue from the fitted network and its optimizer (for
        the same features, classes and architecture) instead of building a
        new one; ``loss_curve_`` and ``n_iter_`` then run on across calls.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted.
    network_ : NeuralNetwork
        The trained network.
    history_ : dict of str to list of float
        What :func:`corvalith.fit` returned.
    n_iter_ : int
        Epochs trained since the network was built (fewer than `epochs` when a
        callback stopped early), across warm-started fits and ``partial_fit``.
    loss_curve_ : list of float
        The training loss of every one of those epochs.
    callbacks_ : list of Callback
        The callbacks used by the last ``fit``.
    n_features_in_ : int
    """

    _default_loss = "cross_entropy_logits"
    _losses = _losses_of(classifier=True, first=_default_loss)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = True
        return tags

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Build a network for the data and train it; returns self."""
        loss = self._checked_loss()
        X_checked, y_checked = _validate_data(self, X, y, dtype=np.float64)
        check_classification_targets(y_checked)
        classes, indices = np.unique(y_checked, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes, but y holds "
                f"1 class: {classes[0]!r}"
            )
        if self.warm_start and hasattr(self, "network_"):
            self._check_classes(classes)
        self.classes_ = classes
        self._train_on_classes(X_checked, indices, loss, incremental=False)
        return self

    def partial_fit(self, X: ArrayLike, y: ArrayLike, classes: ArrayLike | None = None) -> Self:
        """Train one epoch on (X, y), continuing from the fitted network and its optimizer
        (building one on the first call, when `classes` must list every class the calls
        will see); no validation split and no callbacks. Returns self."""
        first = not hasattr(self, "network_")
        loss = self._checked_loss()
        X_checked, y_checked = _validate_data(self, X, y, dtype=np.float64, reset=first)
        check_classification_targets(y_checked)
        if first:
            if classes is None:
                raise ValueError(
                    "classes must be given on the first call of partial_fit: every class "
                    "the calls will see, e.g. classes=np.unique(y_all)"
                )
            listed = np.unique(np.asarray(classes))
            if len(listed) < 2:
                raise ValueError(f"classes must hold at least 2 classes, got {quoted(listed)}")
            self.classes_ = listed
        elif classes is not None:
            self._check_classes(np.unique(np.asarray(classes)))
        unknown = np.setdiff1d(y_checked, self.classes_)
        if len(unknown):
            raise ValueError(
                f"y holds classes that classes_ does not list: {quoted(unknown.tolist())}"
            )
        indices = np.searchsorted(self.classes_, y_checked)
        self._train_on_classes(X_checked, indices, loss, incremental=True)
        return self

    def _check_classes(self, classes: NDArray[Any]) -> None:
        if not np.array_equal(classes, self.classes_):
            raise ValueError(
                f"the classes {quoted(classes.tolist())} are not those of the fitted "
                f"network, {quoted(self.classes_.tolist())}; fit without warm_start to start "
                "anew"
            )

    def _train_on_classes(
        self, X: NDArray[np.float64], indices: NDArray[Any], loss: str, incremental: bool
    ) -> None:
        entry = _spec(loss)
        n_classes = len(self.classes_)
        if entry.class_indices:
            width = n_classes
            targets = indices
        else:  # one probability per class, or of the second class alone for two
            width = 1 if n_classes == 2 else n_classes
            targets = indices.reshape(-1, 1) if width == 1 else np.eye(width)[indices]
        architecture = self._architecture(X.shape[1], width, entry.output)
        self._train(X, targets, architecture, loss, indices, width, incremental)

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Class probabilities, one row per sample, columns in the order of ``classes_``."""
        out = self._outputs(X)
        if not _spec(self._checked_loss()).probabilities:  # raw scores
            shifted = out - out.max(axis=1, keepdims=True)
            exp = np.exp(shifted)
            return exp / exp.sum(axis=1, keepdims=True)
        if out.shape[1] == 1:
            return np.hstack([1.0 - out, out])
        total = out.sum(axis=1, keepdims=True)
        return np.divide(out, total, out=np.full_like(out, 1.0 / out.shape[1]), where=total > 0)

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The most probable class of each sample."""
        proba = self.predict_proba(X)
        picked: NDArray[Any] = self.classes_[np.argmax(proba, axis=1)]
        return picked


class NeuralNetworkRegressor(RegressorMixin, _NetworkEstimator):  # type: ignore[misc]
    """A fully connected network regressor trained with :func:`corvalith.fit`.

    The network is ``Linear`` layers of `hidden_layer_sizes` with `activation`
    between them and a last ``Linear`` with one output per target (``y`` may
    be 1-D or hold several targets per sample). Standardise the targets (a
    ``TransformedTargetRegressor`` with a ``StandardScaler``) when they are
    far from 1 in size.

    The other parameters and the attributes are those of
    :class:`NeuralNetworkClassifier`, without ``classes_``; the validation
    split is not stratified.

    Parameters
    ----------
    loss : str, optional
        ``"mse"`` (the default) or ``"mae"``.
    """

    _default_loss = "mse"
    _losses = _losses_of(classifier=False, first=_default_loss)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Build a network for the data and train it; returns self."""
        loss = self._checked_loss()
        X_checked, y_checked = _validate_data(
            self, X, y, dtype=np.float64, multi_output=True, y_numeric=True
        )
        self._train_on_targets(X_checked, y_checked, loss, incremental=False)
        return self

    def partial_fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Train one epoch on (X, y), continuing from the fitted network and its optimizer
        (building one on the first call); no validation split and no callbacks. Returns
        self."""
        first = not hasattr(self, "network_")
        loss = self._checked_loss()
        X_checked, y_checked = _validate_data(
            self, X, y, dtype=np.float64, multi_output=True, y_numeric=True, reset=first
        )
        self._train_on_targets(X_checked, y_checked, loss, incremental=True)
        return self

    def _train_on_targets(
        self, X: NDArray[np.float64], y: NDArray[np.float64], loss: str, incremental: bool
    ) -> None:
        targets = y.reshape(-1, 1) if y.ndim == 1 else y
        width = int(targets.shape[1])
        architecture = self._architecture(X.shape[1], width, None)
        self._train(X, targets, architecture, loss, None, width, incremental)
        self._single_target = y.ndim == 1

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """The network's outputs: shape (n_samples,) for a 1-D y, else (n_samples, n_targets)."""
        out = self._outputs(X)
        return out[:, 0] if self._single_target else out
