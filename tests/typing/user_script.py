"""A user's script, annotated: a classifier trained, saved, reloaded and checked, one trained
with callbacks and resumed from a checkpoint, the scikit-learn estimator, then the autodiff
helpers on a few scalars. `make test` type-checks it (mypy --strict, pyright) and
tests/package/test_typing.py runs it.

    python tests/typing/user_script.py [DIR]    # DIR receives the weights file
"""

import sys
import tempfile
from pathlib import Path

import corvalith as cv
import numpy as np
from numpy.typing import NDArray


def two_blobs(n: int, seed: int) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """Two clouds of points in the plane, class 0 around (-1, -1) and class 1 around (1, 1)."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, size=n)
    points = rng.normal(0.0, 0.4, size=(n, 2)) + (2.0 * labels - 1.0)[:, None]
    return points, labels


def build() -> cv.NeuralNetwork:
    return cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 2)])


def smooth_l1(labels: cv.Matrix, preds: cv.Matrix) -> cv.Var:
    """A custom loss: any callable from (labels, predictions) to one Var."""
    return cv.MAELoss(labels, preds) * 0.5 + cv.MSELoss(labels, preds) * 0.5


def train_and_reload(folder: Path) -> float:
    X, y = two_blobs(200, seed=0)
    net = build()
    cv.init_weights(net, seed=1)
    print(cv.summary(net))
    history: dict[str, list[float]] = cv.fit(
        net,
        X,
        y,
        loss="cross_entropy_logits",
        optimizer="adam",
        lr=0.05,
        epochs=20,
        batch_size=16,
        seed=0,
        progress=False,
        validation=(X[:50], y[:50]),
    )
    accuracy = float(np.mean(cv.predict(net, X).argmax(axis=1) == y))
    print(f"loss {history['loss'][0]:.3f} -> {history['loss'][-1]:.3f}, accuracy {accuracy:.1%}")

    weights = cv.state_dict(net)
    print({name: array.shape for name, array in weights.items()})
    path = folder / "blobs.npz"
    cv.save_npz(net, path)
    fresh = build()
    result: cv.LoadResult = cv.load_npz(fresh, path)
    assert not result.missing_keys and not result.unexpected_keys
    if not np.array_equal(cv.predict(fresh, X), cv.predict(net, X)):
        raise SystemExit("the reloaded network predicts differently")

    # A regression head on the same data, an optimizer instance and a custom loss.
    head = cv.NeuralNetwork([cv.Linear(2, 1)])
    cv.fit(
        head,
        X,
        y.astype(float),
        loss=smooth_l1,
        optimizer=cv.SGDOptimizer(0.05, head, momentum=0.9),
        epochs=5,
        progress=False,
    )
    return accuracy


class LossLog(cv.Callback):
    """A callback of the user's own: the loss of every epoch, and a stop on a target."""

    def __init__(self, target: float) -> None:
        self.target = target
        self.seen: list[float] = []

    def on_epoch_end(self, run: cv.TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        self.seen.append(logs["loss"])
        if logs["loss"] < self.target:
            run.stop(f"loss below {self.target} at epoch {epoch}")


def error_rate(labels: NDArray[np.int64], outputs: NDArray[np.float64]) -> float:
    return float(np.mean(outputs.argmax(axis=1) != labels))


def train_with_callbacks(folder: Path) -> None:
    X, y = two_blobs(120, seed=2)
    net = build()
    cv.init_weights(net, seed=3)
    opt = cv.AdamOptimizer(0.05, net)
    log = LossLog(target=1e-9)
    stop = cv.EarlyStopping(monitor="val_error", patience=5, restore_best=True)
    history = cv.fit(
        net,
        X,
        y,
        loss="cross_entropy_logits",
        optimizer=opt,
        epochs=6,
        seed=np.random.default_rng(4),
        progress=False,
        validation=(X[:30], y[:30]),
        metrics={"error": error_rate},
        clip_grad_norm=5.0,
        callbacks=[
            log,
            stop,
            cv.ModelCheckpoint(folder / "blobs.ckpt", every=3),
            cv.LearningRateScheduler(cv.StepDecay(0.05, step_size=3)),
            cv.TerminateOnNaN(action="stop"),
        ],
    )
    assert log.seen == history["loss"]
    ckpt: cv.Checkpoint = cv.load_checkpoint(folder / "blobs.ckpt", net, opt)
    more = cv.fit(
        net,
        X,
        y,
        loss="cross_entropy_logits",
        optimizer=opt,
        epochs=8,
        initial_epoch=ckpt.epoch,
        seed=ckpt.rng,
        progress=False,
    )
    print(f"resumed at epoch {ckpt.epoch}: {len(more['loss'])} more, lr {cv.get_lr(opt)}")


def scikit_learn() -> None:
    from corvalith.sklearn import NeuralNetworkClassifier

    X, y = two_blobs(80, seed=5)
    model = NeuralNetworkClassifier(hidden_layer_sizes=(8,), epochs=10, random_state=0)
    proba: NDArray[np.float64] = model.fit(X, y).predict_proba(X)
    print(f"estimator: {model.n_iter_} epochs, mean top probability {proba.max(axis=1).mean():.2f}")


def autodiff() -> None:
    x = cv.Var(2.0)
    h = x * 2.0
    out = h * 3.0
    side = h * 5.0  # kept for logging: out.backward() would stop at h
    print(cv.explain(out, names={"x": x, "h": h, "side": side}))
    cv.backward(out)
    assert x.grad == 6.0

    assert cv.gradcheck(lambda a, b: (a * b).sin() + a.exp(), [cv.Var(0.3), cv.Var(-1.2)])
    W = cv.from_numpy(np.linspace(-1.0, 1.0, 6).reshape(3, 2), requires_grad=True)
    inputs = cv.from_numpy(np.ones((4, 3)))
    assert cv.gradcheck(lambda w: (inputs @ w).tanh(), W)
    grads: NDArray[np.float64] = cv.to_numpy(W, grad=True)
    assert not grads.any()  # gradcheck leaves the gradients as it found them
    try:
        cv.gradcheck(lambda a: a.relu() * 0.0 + a.val, cv.Var(1.0))
    except cv.GradcheckError as error:
        print(
            f"caught: input {error.input_index}, analytic {error.analytic}, "
            f"numeric {error.numeric:.3f}"
        )
    else:
        raise SystemExit("gradcheck passed a gradient that is wrong")


def main(argv: list[str]) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(argv[0]) if argv else Path(scratch)
        accuracy = train_and_reload(folder)
        train_with_callbacks(folder)
    scikit_learn()
    autodiff()
    if accuracy < 0.9:
        raise SystemExit(f"accuracy {accuracy:.1%} is below 90%")


if __name__ == "__main__":
    main(sys.argv[1:])
