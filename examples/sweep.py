"""Many trainings at once: optimizers x learning rates x 3 seeds on the digits, on every core.

Trains a 64-32-10 classifier of scikit-learn's 8x8 digits for every combination, each as its own
task (one worker process per core by default), prints the table of the last epoch's metrics,
the best configuration by validation accuracy, and writes a PNG with the validation curves of
every run and a grid of the mean validation accuracy over optimizer and learning rate.

    python examples/sweep.py [--backend processes|loop|ray|dask] [--address ADDR] [--epochs N]
                             [--out DIR]
"""

import argparse
import os
import time

import corvalith as cv
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split


def main() -> None:
    parser = argparse.ArgumentParser(
        description="Optimizers x learning rates x seeds on the digits"
    )
    parser.add_argument(
        "--backend", default="processes", choices=["processes", "loop", "ray", "dask"]
    )
    parser.add_argument(
        "--address",
        help="a running cluster: Ray's address (host:port) or Dask's scheduler (tcp://host:port); "
        "without it Ray starts a local one for the run",
    )
    parser.add_argument("--epochs", type=int, default=8)
    parser.add_argument("--out", default=os.path.join("build", "examples"))
    args = parser.parse_args()

    pixels, y = load_digits(return_X_y=True)
    X = pixels / 16.0  # pixels in [0, 1]
    X_train, X_val, y_train, y_val = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y
    )
    configs = cv.grid(
        optimizer=["sgd", "rmsprop", "adam"],
        lr=[0.003, 0.01, 0.03],
        seed=[0, 1, 2],
        layers=(32,),
        loss="cross_entropy_logits",
        epochs=args.epochs,
        batch_size=32,
    )
    start = time.perf_counter()
    result = cv.sweep(
        configs,
        X_train,
        y_train,
        validation=(X_val, y_val),
        backend=args.backend,
        address=args.address if args.backend == "ray" else None,
        client=args.address if args.backend == "dask" else None,
    )
    elapsed = time.perf_counter() - start

    table = result.table()
    print(table if not isinstance(table, list) else "\n".join(map(str, table)))
    best = result.best("val_accuracy")
    print(
        f"\n{len(result)} trainings in {elapsed:.1f} s; best by validation accuracy: "
        f"optimizer={best.config['optimizer']}, lr={best.config['lr']}, "
        f"seed={best.config['seed']}: {best.metrics['val_accuracy']:.4f}"
    )
    os.makedirs(args.out, exist_ok=True)
    path = result.plot(os.path.join(args.out, "sweep.png"), metric="val_accuracy")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
