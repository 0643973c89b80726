"""Handwritten digits: train a 64-32-10 classifier, keep its best epoch, check it end to end.

Uses scikit-learn's 8x8 digits (1,797 images that ship inside scikit-learn, no
download). Trains with Adam (or another optimizer of your choice) and cross-entropy on logits,
watching the loss on a validation split of the training images: early stopping ends the run
once it stops improving and puts back the weights of the best epoch. Prints the test
accuracy on a held-out fifth, saves the weights (and a checkpoint of the best epoch), reloads
them into a fresh network, checks that it predicts exactly the same, and writes a PNG with the loss curves and the confusion
matrix.

    python examples/digits.py [--optimizer NAME] [--epochs N] [--patience N] [--lr LR] [--out DIR]
"""

import argparse
import os
import time
from collections.abc import Callable

import matplotlib

matplotlib.use("Agg")  # files only, no screen needed
import corvalith as cv  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.metrics import confusion_matrix  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

# A learning rate that suits each optimizer on this problem (override with --lr).
OPTIMIZERS: dict[str, tuple[Callable[[float, cv.NeuralNetwork], cv.Optimizer], float]] = {
    "adam": (cv.AdamOptimizer, 0.005),
    "adamw": (cv.AdamWOptimizer, 0.005),
    "sgd": (lambda lr, net: cv.SGDOptimizer(lr, net, momentum=0.9), 0.05),
    "rmsprop": (cv.RMSPropOptimizer, 0.002),
    "adagrad": (cv.AdagradOptimizer, 0.05),
    "gd": (cv.GradientDescentOptimizer, 0.2),
}


def build_network() -> cv.NeuralNetwork:
    return cv.NeuralNetwork([cv.Linear(64, 32), cv.ReLU(), cv.Linear(32, 10)])


def plot(
    history: dict[str, list[float]], best: int | None, cm: NDArray[np.int64], path: str
) -> None:
    fig, (curve, matrix) = plt.subplots(1, 2, figsize=(11, 4.5))
    epochs = np.arange(1, len(history["loss"]) + 1)
    curve.plot(epochs, history["loss"], label="training loss")
    curve.plot(epochs, history["val_loss"], label="validation loss")
    if best is not None:
        curve.axvline(best + 1, color="grey", linestyle=":", label="best epoch (kept)")
    curve.set_xlabel("epoch")
    curve.set_ylabel("cross-entropy")
    curve.set_yscale("log")
    curve.legend()
    curve.set_title("Loss")
    image = matrix.imshow(cm, cmap="Blues")
    matrix.set_xticks(range(10))
    matrix.set_yticks(range(10))
    matrix.set_xlabel("predicted digit")
    matrix.set_ylabel("true digit")
    matrix.set_title("Confusion matrix (test set)")
    for i in range(10):
        for j in range(10):
            if cm[i, j]:
                colour = "white" if cm[i, j] > cm.max() / 2 else "black"
                matrix.text(j, i, cm[i, j], ha="center", va="center", color=colour, fontsize=8)
    fig.colorbar(image, ax=matrix)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__ and __doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=60, help="at most this many epochs")
    parser.add_argument(
        "--patience", type=int, default=5, help="stop after this many epochs without gain"
    )
    parser.add_argument("--optimizer", choices=sorted(OPTIMIZERS), default="adam")
    parser.add_argument(
        "--lr", type=float, help="learning rate (default: one suited to the optimizer)"
    )
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--out", default=os.path.join("build", "examples"))
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    pixels, y = load_digits(return_X_y=True)
    X = pixels / 16.0  # pixels in [0, 1]
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.2, stratify=y, random_state=0
    )
    # Early stopping watches a validation split of the training images; the test images stay
    # unseen until the end.
    X_fit, X_val, y_fit, y_val = train_test_split(
        X_train, y_train, test_size=0.15, stratify=y_train, random_state=0
    )

    net = build_network()
    cv.init_weights(net, 0)
    make_optimizer, default_lr = OPTIMIZERS[args.optimizer]
    optimizer = make_optimizer(args.lr or default_lr, net)
    print(net)
    print(f"optimizer: {type(optimizer).__name__}, learning rate {args.lr or default_lr}")
    stop = cv.EarlyStopping(monitor="val_loss", patience=args.patience, restore_best=True)
    best_file = os.path.join(args.out, "digits-best.ckpt")
    keep_best = cv.ModelCheckpoint(best_file, monitor="val_loss")
    start = time.perf_counter()
    history = cv.fit(
        net,
        X_fit,
        y_fit,
        loss="cross_entropy_logits",
        optimizer=optimizer,
        epochs=args.epochs,
        batch_size=args.batch_size,
        seed=0,
        progress=not args.no_progress,
        validation=(X_val, y_val),
        callbacks=[stop, keep_best],
    )
    seconds = time.perf_counter() - start
    trained = len(history["loss"])
    for epoch in sorted({0, trained // 2, trained - 1}):
        print(
            f"epoch {epoch + 1:3d}  loss {history['loss'][epoch]:.4f}  "
            f"validation loss {history['val_loss'][epoch]:.4f}  "
            f"accuracy {history['val_accuracy'][epoch]:.1%}"
        )
    if stop.stopped_epoch is not None:
        print(f"early stopping after epoch {trained}: no gain for {args.patience} epochs")
    if stop.best_epoch is not None:
        kept = "put back" if stop.restored else "kept (the last one)"
        print(
            f"weights of the best epoch, {stop.best_epoch + 1} "
            f"(validation loss {stop.best:.4f}), {kept}"
        )

    predicted = cv.predict(net, X_test).argmax(axis=1)
    accuracy = float(np.mean(predicted == y_test))
    print(
        f"trained {trained} epochs in {seconds:.1f} s; test accuracy {accuracy:.2%} "
        f"on {len(y_test)} held-out images"
    )

    weights = os.path.join(args.out, "digits.bin")
    net.saveWeights(weights)
    fresh = build_network()
    fresh.loadWeights(weights)
    same = np.array_equal(cv.predict(fresh, X_test), cv.predict(net, X_test))
    print(
        f"saved {os.path.getsize(weights)} bytes to {weights}; "
        f"a fresh network loaded from it gives identical outputs: {same}"
    )

    # The checkpoint of the best epoch holds the same weights that early stopping put back.
    resumed = build_network()
    checkpoint = cv.load_checkpoint(best_file, resumed)
    same_best = np.array_equal(cv.predict(resumed, X_test), cv.predict(net, X_test))
    print(
        f"checkpoint of epoch {checkpoint.epoch} in {best_file}; "
        f"it predicts as the trained network does: {same_best}"
    )

    figure = os.path.join(args.out, "digits.png")
    plot(history, stop.best_epoch, confusion_matrix(y_test, predicted), figure)
    print(f"loss curves and confusion matrix written to {figure}")

    if not same or not same_best:
        raise SystemExit("the reloaded network disagrees with the trained one")
    if accuracy < 0.95:
        raise SystemExit(f"test accuracy {accuracy:.2%} is below 95%")


if __name__ == "__main__":
    main()
