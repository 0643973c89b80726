"""Mini-batch training and batched inference on NumPy arrays."""

from __future__ import annotations

import math
import numbers
import warnings
import weakref
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
from _corvalith import Matrix, NeuralNetwork, Optimizer, Sigmoid, Softmax, Var
from numpy.typing import ArrayLike, NDArray

from . import _graph
from ._callbacks import Callback, TrainingRun, _CallbackList
from ._catalog import (
    PROBABILITY_LOSSES,
    LossFunction,
    activation_layer,
    keeps_state,
    loss_entry,
    resolve_loss,
    resolve_optimizer,
)
from ._checks import (
    check_finite,
    check_input_width,
    check_int,
    check_network,
    features,
    linear_layers,
)
from ._memory import nodes_of, warn_if_batch_too_large
from ._numpy import _float64, _matrix_from_2d, to_numpy
from ._progress import Progress, open_progress

__all__ = ["fit", "predict"]

# A metric of the validation data: (labels, network outputs) -> number.
Metric: TypeAlias = Callable[[NDArray[Any], NDArray[np.float64]], float]


def _output_width(net: NeuralNetwork, X: NDArray[np.float64]) -> tuple[int, int]:
    """The network's output width and the graph nodes one sample's forward pass builds, found
    by a forward pass over one sample.

    X of the wrong width is refused first; a network whose own layers do not fit together
    raises the native RuntimeError here. Both before any weight changes.
    """
    check_input_width(net, X)
    widths: list[int] = []

    def forward() -> tuple[Matrix, Matrix]:
        inputs = _matrix_from_2d(X[:1], False)  # held by a step as long as its outputs
        out = net.forward(inputs)
        widths.append(out.cols)
        return inputs, out

    nodes = nodes_of(forward)
    return widths[0], nodes


def _labels(
    y: ArrayLike, n: int, loss_fn: LossFunction, out_width: int, name: str = "y"
) -> NDArray[np.float64]:
    """y as a float64 (n, k) array the loss function accepts, checked against the network."""
    arr = _float64(y, name)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    entry = loss_entry(loss_fn)
    class_indices = entry is not None and entry.class_indices
    if not class_indices:
        check_finite(arr, name)
    if arr.ndim != 2:
        raise ValueError(f"{name} must be 1-D or 2-D, got shape {arr.shape}")
    if arr.shape[0] != n:
        raise ValueError(f"X and {name} have different numbers of samples: {n} and {arr.shape[0]}")
    if entry is not None and entry.label_range is not None:
        low, high = entry.label_range
        outside = (arr < low) | (arr > high)
        if outside.any():
            found = np.unique(arr)
            shown = ", ".join(repr(float(v)) for v in found[:10])
            raise ValueError(
                f'{name} must hold labels in [{low:g}, {high:g}] for loss="{entry.key}" (the '
                f"probability of class 1); it holds {shown}{', ...' if len(found) > 10 else ''}: "
                "map the two classes to 0 and 1 (for -1 and 1: (y + 1) / 2)"
            )
    if class_indices:
        if arr.shape[1] != 1:
            raise ValueError(
                f"{name} must hold one class index per sample, shape (n,) or (n, 1), "
                f"got shape {arr.shape}"
            )
        bad = ~(np.isfinite(arr) & (arr == np.floor(arr)) & (arr >= 0) & (arr < out_width))
        if bad.any():
            first = int(np.argmax(bad[:, 0]))
            raise ValueError(
                f"{name} must hold class indices 0 to {out_width - 1} (the network has "
                f"{out_width} outputs); sample {first} is {float(arr[first, 0])!r}"
            )
    elif arr.shape[1] != out_width:
        raise ValueError(
            f"{name} has {arr.shape[1]} column(s) per sample but the network has "
            f"{out_width} output(s)"
        )
    return arr


def _check_probabilities(loss_fn: LossFunction, preds: Matrix) -> None:
    """Refuse network outputs outside [0, 1] for the losses that take probabilities."""
    if loss_fn not in PROBABILITY_LOSSES:
        return
    values = to_numpy(preds)
    bad = ~((values >= 0.0) & (values <= 1.0))
    if bad.any():
        name, advice = PROBABILITY_LOSSES[loss_fn]
        i, j = (int(k) for k in np.argwhere(bad)[0])
        raise ValueError(
            f'loss="{name}" takes probabilities in [0, 1], but the network output '
            f"{float(values[i, j])!r} (row {i} of the batch, column {j}); the loss would be "
            f"NaN or meaningless: {advice}"
        )


def _parameters_without_gradient(net: NeuralNetwork) -> bool:
    """True when the network has parameters and every one of their gradients is exactly 0."""
    seen = False
    for _, layer in linear_layers(net):
        if layer.trainable:
            for matrix in (layer.W, layer.b):
                if matrix.rows and matrix.cols:
                    seen = True
                    if np.any(to_numpy(matrix, grad=True) != 0.0):
                        return False
    return seen


_NO_GRADIENT = (
    "after the backward pass of the first batch every weight and bias gradient is exactly "
    "0.0, so training would change nothing. The loss does not reach the parameters through "
    "anything that has a slope: check that a custom loss uses the network's output itself "
    "(not detach()ed values or numbers read with .val), that the network's output is not "
    "saturated or cut off for every sample (a ReLU that never fires, a Sigmoid or Tanh far "
    "from 0; rescale the inputs), and that the inputs are not all zero."
)


def _metrics(
    loss_fn: LossFunction,
    preds: NDArray[np.float64],
    labels: NDArray[np.float64],
    custom: Mapping[str, Metric],
    with_loss: bool = True,
) -> dict[str, float]:
    """Metrics of predictions against checked labels, keys without prefix; the loss too
    unless `with_loss` is false."""
    metrics: dict[str, float] = {}
    if with_loss:
        loss = loss_fn(_matrix_from_2d(labels, False), _matrix_from_2d(preds, False)).val
        metrics["loss"] = float(loss)
    entry = loss_entry(loss_fn)
    rule = None if entry is None else entry.accuracy
    if rule == "argmax":
        metrics["accuracy"] = float(np.mean(np.argmax(preds, axis=1) == labels[:, 0]))
    elif rule == "threshold":
        metrics["accuracy"] = float(np.mean((preds >= 0.5) == (labels >= 0.5)))
    if custom:
        given = _user_labels(loss_fn, labels)
        for name, metric in custom.items():
            value = metric(given, preds)
            try:
                metrics[name] = float(value)
            except (TypeError, ValueError):
                raise TypeError(
                    f"metric {name!r} must return a number, got {type(value).__name__}"
                ) from None
    return metrics


def _user_labels(loss_fn: LossFunction, labels: NDArray[np.float64]) -> NDArray[Any]:
    """Checked labels as a metric takes them: class indices as a 1-D int array, one column
    as a 1-D array, several as they are."""
    entry = loss_entry(loss_fn)
    if entry is not None and entry.class_indices:
        return labels[:, 0].astype(np.int64)
    return labels[:, 0].copy() if labels.shape[1] == 1 else labels.copy()


def _check_metrics(
    metrics: Mapping[str, Metric] | None, validated: bool, recorded: Sequence[str]
) -> dict[str, Metric]:
    """The custom metrics, checked; `validated` when there is data to compute them on, and
    `recorded` the keys fit records itself."""
    if metrics is None:
        return {}
    if not isinstance(metrics, Mapping):
        raise TypeError(
            "metrics must be a mapping of names to functions (labels, outputs) -> number, "
            f"got {type(metrics).__name__}"
        )
    if metrics and not validated:
        raise ValueError(
            "metrics are computed on the validation data: pass validation or "
            "validation_split too, or train_metrics=True to compute them on the training data"
        )
    for name, metric in metrics.items():
        if not isinstance(name, str) or not name:
            raise TypeError(f"metric names must be non-empty strings, got {name!r}")
        for key in (f"val_{name}", name):
            if key in recorded:
                raise ValueError(f"metric name {name!r} is taken by fit's own {key}")
        if not callable(metric):
            raise TypeError(f"metric {name!r} must be callable, got {type(metric).__name__}")
    return dict(metrics)


def _check_clip(clip_grad_norm: float | None) -> float | None:
    if clip_grad_norm is None:
        return None
    if isinstance(clip_grad_norm, bool) or not isinstance(clip_grad_norm, numbers.Real):
        raise TypeError(f"clip_grad_norm must be a number, got {type(clip_grad_norm).__name__}")
    if not (math.isfinite(clip_grad_norm) and clip_grad_norm > 0):
        raise ValueError(f"clip_grad_norm must be a positive finite number, got {clip_grad_norm}")
    return float(clip_grad_norm)


def _clip_gradients(net: NeuralNetwork, max_norm: float) -> float:
    """Scale every trainable parameter's gradient by max_norm / (norm + 1e-6) when their
    overall L2 norm exceeds max_norm (as torch.nn.utils.clip_grad_norm_ does); the norm
    before clipping is returned. A norm that is not finite is left alone."""
    matrices = [m for _, layer in linear_layers(net) if layer.trainable for m in (layer.W, layer.b)]
    grads = [to_numpy(m, grad=True) for m in matrices]
    norm = math.sqrt(math.fsum(float(np.dot(g.ravel(), g.ravel())) for g in grads))
    if math.isfinite(norm) and norm > max_norm:
        scale = max_norm / (norm + 1e-6)
        for matrix, grad in zip(matrices, grads):
            # Values written back as read: only the gradients change.
            _graph.set_matrix_state(matrix, to_numpy(matrix), grad * scale)
    return norm


# Networks that fit has trained with an optimizer it built from a name, to warn when a
# later call builds a fresh one (and so drops the moments and step count of the last).
_TRAINED_BY_NAME: weakref.WeakSet[NeuralNetwork] = weakref.WeakSet()


def _warn_fresh_optimizer(
    net: NeuralNetwork, optimizer: str | Optimizer, opt: Optimizer, initial_epoch: int
) -> None:
    if not isinstance(optimizer, str) or not keeps_state(opt):
        return  # an object carries its state on; plain gradient descent has none
    built = type(opt).__name__
    advice = (
        f"pass an optimizer object instead, e.g. opt = cv.{built}(lr, net) and "
        "fit(..., optimizer=opt) on every call (or the optimizer restored with "
        "load_checkpoint)"
    )
    if initial_epoch > 0:
        warnings.warn(
            f"fit resumes at epoch {initial_epoch} with optimizer={optimizer!r}, which builds "
            f"a fresh {built}: its per-parameter state and step count start again from zero; "
            + advice,
            UserWarning,
            stacklevel=3,
        )
    elif net in _TRAINED_BY_NAME:
        warnings.warn(
            f"optimizer={optimizer!r} builds a fresh {built} on every call of fit, so this "
            "call does not continue the state of the last one on this network; " + advice,
            UserWarning,
            stacklevel=3,
        )
    _TRAINED_BY_NAME.add(net)


def _warn_output_layer(net: NeuralNetwork, loss_fn: LossFunction) -> None:
    """Warn when the network's last layer and the loss do not go together, though training
    would run: logits losses after a Softmax, probability losses after no output layer."""
    entry = loss_entry(loss_fn)
    layers = net.layers
    if entry is None or not layers or type(layers[-1]).__module__ != "_corvalith":
        return  # a loss or a last layer of the user's own: what it puts out is theirs to say
    place, last = len(layers) - 1, layers[-1]
    if entry.key == "cross_entropy_logits" and isinstance(last, Softmax):
        warnings.warn(
            f"the network ends in a Softmax layer (net.layers[{place}]) but "
            'loss="cross_entropy_logits" applies softmax itself: it would train on the softmax '
            "of probabilities, learning slowly and towards the wrong outputs. Drop the Softmax "
            f'layer (net.layers[{place}]), or keep it and use loss="cross_entropy"',
            stacklevel=3,
        )
        return
    wanted = activation_layer(entry.output)
    # Either squashing layer gives values in [0, 1]: a choice, not a slip.
    if wanted is not None and not isinstance(last, (Sigmoid, Softmax)):
        warnings.warn(
            f'loss="{entry.key}" takes probabilities, but the network ends in '
            f"{last.name} (net.layers[{place}]), not {wanted[0]}: its outputs are not "
            "probabilities and training stops at the first one outside [0, 1]: " + entry.advice,
            stacklevel=3,
        )


def _split(
    X: NDArray[np.float64], y: NDArray[np.float64], fraction: float
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """(X, y) for training and (X_val, y_val) for validation: the last `fraction` of the
    samples as they are given, before any shuffling (as Keras takes them)."""
    if isinstance(fraction, bool) or not isinstance(fraction, numbers.Real):
        raise TypeError(f"validation_split must be a number, got {type(fraction).__name__}")
    if not 0.0 < fraction < 1.0:
        raise ValueError(f"validation_split must be in [0, 1), got {fraction}")
    n = X.shape[0]
    at = int(math.floor(n * (1.0 - float(fraction))))
    if at == 0 or at == n:
        raise ValueError(
            f"validation_split={fraction} of {n} samples leaves "
            f"{'no training' if at == 0 else 'no validation'} samples"
        )
    return X[:at], y[:at], X[at:], y[at:]


def _order_rng(
    seed: int | np.random.Generator | None, initial_epoch: int, shuffle: bool, n: int
) -> np.random.Generator:
    """The sample-order generator: a Generator as it stands (it is advanced in place); from
    an int, the stream of a run started at epoch 0, moved past the first initial_epoch
    epochs' orders so that a resumed run does not repeat them."""
    if isinstance(seed, np.random.Generator):
        return seed
    rng = np.random.default_rng(seed)
    if shuffle and seed is not None:
        for _ in range(initial_epoch):
            rng.permutation(n)
    return rng


def fit(
    net: NeuralNetwork,
    X: ArrayLike,
    y: ArrayLike,
    loss: str | LossFunction = "mse",
    optimizer: str | Optimizer = "adam",
    lr: float | None = None,
    epochs: int = 10,
    batch_size: int = 32,
    shuffle: bool = True,
    seed: int | np.random.Generator | None = None,
    progress: bool = True,
    validation: tuple[ArrayLike, ArrayLike] | None = None,
    *,
    callbacks: Sequence[Callback] | None = None,
    metrics: Mapping[str, Metric] | None = None,
    clip_grad_norm: float | None = None,
    initial_epoch: int = 0,
    validation_split: float = 0.0,
    train_metrics: bool = False,
) -> dict[str, list[float]]:
    """Train a network on NumPy arrays with mini-batch gradient descent.

    Each mini-batch runs one step: forward pass, loss,
    :func:`corvalith.backward` of the loss (seeded with 1.0; it reaches every
    weight the loss depends on, also when some value in between was used
    elsewhere), ``optimizer.optimize()``, ``optimizer.resetGrad()``. Gradients
    are reset once before the first step, so gradients left over from earlier
    work never leak into the first update. The network is changed in place.

    Parameters
    ----------
    net : NeuralNetwork
        The network to train.
    X : array_like, shape (n_samples, n_features)
        Training inputs, one sample per row. Must be 2-D; reshape a single
        feature with ``X.reshape(-1, 1)``. NaN and infinity are refused.
    y : array_like, shape (n_samples,) or (n_samples, n_outputs)
        Training targets. For ``"mse"``, ``"mae"``, ``"bce"`` and custom
        losses: one row per sample with as many columns as the network has
        outputs (1-D means one output). For ``"cross_entropy"`` and
        ``"cross_entropy_logits"``: integer class indices ``0 .. n_outputs-1``,
        shape ``(n,)`` or ``(n, 1)`` (like ``torch.nn.CrossEntropyLoss``, not
        one-hot).
    loss : str or callable, default "mse"
        One of ``"mse"`` (:func:`MSELoss`), ``"mae"`` (:func:`MAELoss`),
        ``"bce"`` (:func:`BCELoss`, expects probabilities: end the network with
        ``Sigmoid``), ``"cross_entropy"`` (:func:`CrossEntropyLoss`, expects
        probabilities: end the network with ``Softmax``) or
        ``"cross_entropy_logits"`` (:func:`CrossEntropyLossWithLogits`,
        expects raw scores; numerically the safest for classifiers). For
        ``"bce"`` and ``"cross_entropy"`` every batch's predictions are checked
        to lie in [0, 1]. Any of these native functions may be passed
        directly, as may any callable ``loss(labels, preds) -> Var`` taking
        two Matrix arguments.
    optimizer : str or Optimizer, default "adam"
        An optimizer already built on `net` (e.g.
        ``cv.SGDOptimizer(0.1, net, momentum=0.9)``), or a name: ``"gd"``,
        ``"sgd"``, ``"adagrad"``, ``"rmsprop"``, ``"adam"`` or ``"adamw"``,
        built with learning rate `lr` and the optimizer's other defaults. An
        optimizer built on a different network is refused (it would update
        that network instead). An object keeps its state (momenta,
        moments, step count) from one call of ``fit`` to the next, so calling
        ``fit`` again with the same object continues training where it
        stopped. A name builds a fresh optimizer on every call: a second call
        on the same network with a stateful optimizer's name (all but
        ``"gd"``), or a name with `initial_epoch` > 0, warns that the state
        of the earlier run is not carried on.
    lr : float, optional
        Learning rate for an optimizer given by name; 0.01 when omitted. Not
        allowed together with an optimizer instance.
    epochs : int, default 10
        Number of passes over the data, counted from the start of training:
        the run trains epochs `initial_epoch` to ``epochs - 1`` (as in Keras).
        Equal to `initial_epoch` (0 by default) trains nothing and returns an
        empty history.
    batch_size : int, default 32
        Samples per step; the last batch of an epoch may be smaller. Larger
        than n_samples means full-batch training.
    shuffle : bool, default True
        Visit the samples in a new random order every epoch.
    seed : int, numpy.random.Generator or None, default None
        Seed for the order of the samples, and only for that. An int starts
        ``numpy.random.default_rng(seed)`` afresh on every call, moved past the
        orders of the first `initial_epoch` epochs, so that a run resumed with
        the same int seed and `initial_epoch` visits the samples as the
        uninterrupted run would. A Generator is used as it stands and advanced
        in place: pass the same one to every call, or the one restored by
        :func:`load_checkpoint`, to continue its sequence (an int seed with
        ``initial_epoch=0`` on every call repeats the first epoch's order).
        The weights start wherever they are: ``Linear`` draws them from a
        fresh operating-system seed. For a run that repeats bit for bit, also
        seed the weights with :func:`init_weights` first: the same weight
        seed, `seed` and data give exactly the same history and weights.
    progress : bool, default True
        Show a tqdm progress bar on stderr with the running loss of the epoch
        and the last validation metric. When stderr is not a terminal (a log
        file, a CI job), or on a terminal without tqdm, print one line per
        epoch there instead, such as ``epoch 3/30: loss=0.1191,
        val_accuracy=0.9611``. In a Jupyter notebook, a bar in the cell's
        output (tqdm not needed) and, at the end, the loss curves. Without
        tqdm, a stream that is not a terminal gets nothing; ``progress=False``
        never prints anything.
    validation : tuple (X_val, y_val), optional
        Data evaluated after every epoch with :func:`predict`, labels in the
        same form as `y`. Records ``"val_loss"`` for every loss, and
        ``"val_accuracy"`` for the classification losses (argmax against the
        class index for the cross-entropy losses; a 0.5 threshold on both
        prediction and label, element by element, for ``"bce"``).
    validation_split : float, default 0.0
        Keep the last fraction of the samples, taken as X and y are given and
        before any shuffling (as Keras does), for validation instead of
        training: ``validation_split=0.2`` trains on the first 80% and
        validates on the rest. Not together with `validation`.
    train_metrics : bool, default False
        Also record, for every epoch, ``"accuracy"`` (classification losses)
        and every entry of `metrics` on the training data, under the bare
        name. They are computed on the outputs each batch gave as it trained
        (before its step), over the whole epoch, as Keras reports training
        metrics. With it, `metrics` does not need validation data.
    callbacks : list of Callback, optional
        Objects whose hooks run at the start and end of the run, of every
        epoch and after every batch, in the order listed: :class:`EarlyStopping`,
        :class:`ModelCheckpoint`, :class:`LearningRateScheduler`,
        :class:`TerminateOnNaN`, or a subclass of :class:`Callback` of your
        own. A ``TerminateOnNaN()`` is added when none is listed: a batch loss
        that is NaN or infinite, or an epoch loss more than 1e10 times the
        first epoch's, stops the run with ``FloatingPointError``.
    metrics : dict of str to callable, optional
        More values to compute on the validation data after every epoch:
        ``name -> metric(labels, outputs)`` returning a number, recorded as
        ``"val_<name>"`` (and so a value ``EarlyStopping`` can monitor).
        ``labels`` are the validation labels (class indices as a 1-D int
        array, one column as a 1-D array), ``outputs`` the network's outputs,
        shape ``(n_val, n_outputs)``. Needs `validation` (or
        `validation_split`), or `train_metrics`.
    clip_grad_norm : float, optional
        After every backward pass, scale all parameter gradients together so
        that their overall L2 norm is at most this value (as
        ``torch.nn.utils.clip_grad_norm_``: a factor ``max / (norm + 1e-6)``
        when the norm is larger).
    initial_epoch : int, default 0
        The epoch to start at when resuming (the number of epochs trained
        before, e.g. the ``epoch`` of a checkpoint). Epoch numbers, the
        progress display, the callbacks and an int `seed` count from it.

    Returns
    -------
    dict
        The history, one entry per epoch in each list:

        - ``"loss"``: mean training loss of the epoch (batch losses weighted
          by batch size);
        - ``"val_loss"``: only with `validation`;
        - ``"val_accuracy"``: only with `validation` and a classification loss;
        - ``"val_<name>"``: for every entry of `metrics`, with validation;
        - ``"accuracy"`` and ``"<name>"``: the same on the training data, with
          `train_metrics`.

        When a callback stops the run early, the lists end with the last
        finished epoch.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork, `optimizer` or `loss` has the wrong
        type, `epochs`/`batch_size` are not integers, or the data is not
        real-valued.
    ValueError
        If X is not 2-D or empty; X or y hold NaN or infinity; X and y (or
        X_val and y_val) differ in their number of samples; X's number of
        features is not the network's input width ("the network expects 2
        input features; X has 3"), or X_val's is not X's; y does not match
        the network's output width; class labels are not integers in range;
        ``"bce"`` labels are outside [0, 1] (the message lists the labels
        found); `batch_size` < 1; `epochs` < 0; the loss or optimizer name is
        unknown; `lr` is not positive or is given with an optimizer instance;
        ``"bce"`` or ``"cross_entropy"`` meets a prediction outside [0, 1]
        (the message says which layer to add); or the first batch's backward
        pass leaves every parameter gradient at exactly 0.0 (nothing would
        train; the message lists the usual causes). The last two are found
        during training, before the step that would use them. Also:
        `initial_epoch` > `epochs`, `clip_grad_norm` not positive, `metrics`
        without `validation`.
    FloatingPointError
        When a batch's loss is NaN or infinite, or an epoch's loss is more
        than 1e10 times the first epoch's (the run diverged), from the
        ``TerminateOnNaN`` callback that is on by default; the message says
        where and what usually helps.
    RuntimeError
        From the native core (a "Dimension mismatch" message) when the
        network's own layers do not fit together (one Linear's output width
        is not the next one's input width). This is found with a forward pass
        over a single sample before any weight changes.

    Warns
    -----
    UserWarning
        Before training, when one batch's graph would take more than half the
        memory available: the graph holds a node for every input element and
        every value computed (about 88 bytes each), counted by a forward pass
        over one sample. The message says the batch size that fits.

    See Also
    --------
    predict : Batched inference.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=float)
    >>> y = np.array([0, 1, 1, 0])
    >>> net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 2)])
    >>> history = cv.fit(net, X, y, loss="cross_entropy_logits",
    ...                  optimizer="adam", lr=0.05, epochs=200, batch_size=4,
    ...                  seed=0, progress=False, validation=(X, y))
    >>> sorted(history)
    ['loss', 'val_accuracy', 'val_loss']
    >>> len(history["loss"])
    200

    With an optimizer instance:

    >>> opt = cv.SGDOptimizer(0.1, net, momentum=0.9)
    >>> history = cv.fit(net, X, y, loss="cross_entropy_logits",
    ...                  optimizer=opt, epochs=5, progress=False)

    Stopping early, with a metric of your own and the best weights kept:

    >>> net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 2)])
    >>> stop = cv.EarlyStopping(monitor="val_error", patience=10)
    >>> error = lambda labels, outputs: float(
    ...     (outputs.argmax(axis=1) != labels).mean())
    >>> history = cv.fit(net, X, y, loss="cross_entropy_logits", epochs=500,
    ...                  batch_size=4, seed=0, progress=False, validation=(X, y),
    ...                  metrics={"error": error}, callbacks=[stop])
    >>> len(history["val_error"]) < 500
    True
    """
    check_network(net)
    epochs = check_int(epochs, "epochs", 0)
    initial_epoch = check_int(initial_epoch, "initial_epoch", 0)
    if initial_epoch > epochs:
        raise ValueError(
            f"initial_epoch ({initial_epoch}) is past epochs ({epochs}): epochs is the epoch "
            "the run ends before, counted from the start of training"
        )
    batch_size = check_int(batch_size, "batch_size", 1)
    clip = _check_clip(clip_grad_norm)
    hooks = _CallbackList(callbacks)
    loss_fn = resolve_loss(loss)
    X = features(X)
    n = X.shape[0]
    out_width, nodes_per_sample = _output_width(net, X)
    y = _labels(y, n, loss_fn, out_width)

    val: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None
    if validation_split and validation is not None:
        raise ValueError("pass validation or validation_split, not both")
    if validation_split:
        X, y, X_val, y_val = _split(X, y, validation_split)
        n = X.shape[0]
        val = (X_val, y_val)
    elif validation is not None:
        if not isinstance(validation, (tuple, list)) or len(validation) != 2:
            raise TypeError("validation must be a pair (X_val, y_val)")
        X_val = features(validation[0], "X_val")
        if X_val.shape[1] != X.shape[1]:
            raise ValueError(
                f"X_val has {X_val.shape[1]} features per sample but X has {X.shape[1]}"
            )
        y_val = _labels(validation[1], X_val.shape[0], loss_fn, out_width, "y_val")
        val = (X_val, y_val)

    # The loss adds a few nodes per output (an MSE's difference, square and sum: 3).
    warn_if_batch_too_large("fit", nodes_per_sample + 4 * out_width, min(batch_size, n))

    history: dict[str, list[float]] = {"loss": []}
    if val is not None:
        entry = loss_entry(loss_fn)
        for key in ("val_loss",) if entry is None else entry.history_keys:
            history[key] = []
    train_metrics = bool(train_metrics)
    entry = loss_entry(loss_fn)
    own = list(history)
    if train_metrics:
        own += ["accuracy"] if entry is not None and entry.accuracy is not None else []
    else:
        own.remove("loss")  # a metric "loss" on the validation data alone is val_loss
    custom = _check_metrics(metrics, val is not None or train_metrics, own)
    if val is not None:
        for name in custom:
            history["val_" + name] = []
    if train_metrics:
        if entry is not None and entry.accuracy is not None:
            history["accuracy"] = []
        for name in custom:
            history[name] = []

    opt = resolve_optimizer(optimizer, lr, net)
    if _graph.optimizer_network(opt) is not net:
        raise ValueError(
            "the optimizer updates another network than net (build it on the network fit "
            "trains: cv.AdamOptimizer(lr, net))"
        )
    _warn_fresh_optimizer(net, optimizer, opt, initial_epoch)
    _warn_output_layer(net, loss_fn)
    rng = _order_rng(seed, initial_epoch, shuffle, n)
    run = TrainingRun(
        net, opt, initial_epoch=initial_epoch, epochs=epochs, rng=rng, history=history
    )

    bar = open_progress(progress, (epochs - initial_epoch) * -(-n // batch_size), history)
    try:
        hooks.train_begin(run)
        _run_epochs(
            run, hooks, loss_fn, X, y, val, custom, batch_size, shuffle, clip, bar, train_metrics
        )
        hooks.train_end(run)
    finally:
        if bar is not None:
            bar.close()
    if run.error is not None:
        raise run.error
    return history


def _run_epochs(
    run: TrainingRun,
    hooks: _CallbackList,
    loss_fn: LossFunction,
    X: NDArray[np.float64],
    y: NDArray[np.float64],
    val: tuple[NDArray[np.float64], NDArray[np.float64]] | None,
    custom: Mapping[str, Metric],
    batch_size: int,
    shuffle: bool,
    clip: float | None,
    bar: Progress | None,
    train_metrics: bool = False,
) -> None:
    """fit's loop over checked data: every epoch's steps, then its entries in the history;
    the callbacks are called as it goes and may end it."""
    net, opt, rng, history = run.net, run.optimizer, run.rng, run.history
    n = X.shape[0]
    postfix: dict[str, str] = {}
    first_step = True
    opt.resetGrad()
    for epoch in range(run.initial_epoch, run.epochs):
        run.epoch = epoch
        hooks.epoch_begin(run, epoch)
        if run.stop_training:
            break
        if bar is not None:
            bar.start_epoch(epoch, run.epochs)
        order = rng.permutation(n) if shuffle else np.arange(n)
        total = 0.0
        outputs: list[NDArray[np.float64]] = []
        for batch, start in enumerate(range(0, n, batch_size)):
            idx = order[start : start + batch_size]
            inputs = _matrix_from_2d(X[idx], False)
            labels = _matrix_from_2d(y[idx], False)
            preds = net.forward(inputs)
            _check_probabilities(loss_fn, preds)
            batch_loss = loss_fn(labels, preds)
            if train_metrics:
                outputs.append(to_numpy(preds))
            del preds
            if not isinstance(batch_loss, Var):
                raise TypeError(
                    f"the loss function must return a Var, got {type(batch_loss).__name__}"
                )
            _graph.backward(batch_loss, 1.0)
            if first_step:
                first_step = False
                if _parameters_without_gradient(net):
                    raise ValueError(_NO_GRADIENT)
            if clip is not None:
                _clip_gradients(net, clip)
            opt.optimize()
            opt.resetGrad()
            value = batch_loss.val
            total += value * len(idx)
            del batch_loss
            if bar is not None:
                postfix["loss"] = f"{total / min(start + batch_size, n):.4g}"
                bar.batch_done(postfix)
            hooks.batch_end(run, batch, value)
            if run.stop_training:
                return  # mid-epoch: the epoch is not recorded
        logs = {"loss": total / n}
        if train_metrics:
            logs.update(_metrics(loss_fn, np.vstack(outputs), y[order], custom, with_loss=False))
        if val is not None:
            metrics = _metrics(loss_fn, _forward_rows(net, val[0], 256), val[1], custom)
            for key, value in metrics.items():
                logs["val_" + key] = value
            if bar is not None:
                shown = "accuracy" if "accuracy" in metrics else "loss"
                postfix["val_" + shown] = f"{metrics[shown]:.4g}"
        for key, value in logs.items():
            history[key].append(value)
        if bar is not None:
            bar.epoch_done(postfix, val is not None)
        hooks.epoch_end(run, epoch, logs)
        if run.stop_training:
            return


def predict(net: NeuralNetwork, X: ArrayLike, batch_size: int = 256) -> NDArray[np.float64]:
    """Run a network forward over the rows of X, batch by batch.

    Only values are kept: the graph of each batch is released before the next
    one is built, so memory stays bounded by one batch. Gradients are not
    touched. A batch whose graph would take more than half the memory
    available (estimated from a forward pass over one sample, at 88 bytes a
    node) gets a ``UserWarning`` first that says the batch size that fits.

    Parameters
    ----------
    net : NeuralNetwork
        The network to evaluate.
    X : array_like, shape (n_samples, n_features)
        Inputs, one sample per row. Must be 2-D; reshape a single sample with
        ``x.reshape(1, -1)``.
    batch_size : int, default 256
        Samples per forward pass.

    Returns
    -------
    numpy.ndarray, shape (n_samples, n_outputs)
        The network's outputs as float64, row k for sample k.

    Raises
    ------
    TypeError
        If `net` is not a NeuralNetwork, `batch_size` is not an integer or X
        is not real-valued.
    ValueError
        If X is not 2-D or has no samples, its number of columns is not the
        network's input width, or `batch_size` < 1.
    RuntimeError
        From the native core when the network's own layers do not fit
        together.

    Examples
    --------
    >>> import numpy as np
    >>> import corvalith as cv
    >>> net = cv.NeuralNetwork([cv.Linear(3, 2), cv.Softmax()])
    >>> probs = cv.predict(net, np.random.rand(10, 3))
    >>> probs.shape
    (10, 2)
    >>> labels = probs.argmax(axis=1)
    """
    check_network(net)
    batch_size = check_int(batch_size, "batch_size", 1)
    X = features(X)
    check_input_width(net, X)
    nodes = nodes_of(lambda: _forward_held(net, X[:1]))
    warn_if_batch_too_large("predict", nodes, min(batch_size, X.shape[0]))
    return _forward_rows(net, X, batch_size)


def _forward_held(net: NeuralNetwork, rows: NDArray[np.float64]) -> tuple[Matrix, Matrix]:
    """The inputs and the outputs of a forward pass over rows: a batch's graph at its
    largest."""
    inputs = _matrix_from_2d(rows, False)
    return inputs, net.forward(inputs)


def _forward_rows(
    net: NeuralNetwork, X: NDArray[np.float64], batch_size: int
) -> NDArray[np.float64]:
    """predict on checked input."""
    n = X.shape[0]
    out = np.empty((n, 0), dtype=np.float64)  # widened by the first batch: X is not empty
    for start in range(0, n, batch_size):
        batch = X[start : start + batch_size]
        result = net.forward(_matrix_from_2d(batch, False))
        if start == 0:
            out = np.empty((n, result.cols), dtype=np.float64)
        rows = to_numpy(result)
        del result  # drops the batch's graph
        out[start : start + len(batch)] = rows
    return out
