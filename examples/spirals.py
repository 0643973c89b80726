"""Train a small classifier end to end with the native module alone.

Two interleaved spirals of points in the plane, one class each, learned by a
2-16-16-2 network. The script prints the loss as it falls and the final
accuracy, saves the weights, loads them into a fresh network and checks that it
predicts exactly the same.

    python examples/spirals.py [--optimizer adam|adamw|sgd|rmsprop|adagrad|gd] [--epochs N]
"""

import argparse
import math
import os
import random
import tempfile
from collections.abc import Callable

import _corvalith as cv

# A labelled point: (x, y) and its class.
Point = tuple[tuple[float, float], int]

OPTIMIZERS: dict[str, Callable[[cv.NeuralNetwork], cv.Optimizer]] = {
    "adam": lambda net: cv.AdamOptimizer(0.01, net),
    "adamw": lambda net: cv.AdamWOptimizer(0.01, net, weight_decay=0.01),
    "sgd": lambda net: cv.SGDOptimizer(0.05, net, momentum=0.9),
    "rmsprop": lambda net: cv.RMSPropOptimizer(0.005, net),
    "adagrad": lambda net: cv.AdagradOptimizer(0.1, net),
    "gd": lambda net: cv.GradientDescentOptimizer(0.1, net),
}


def spirals(n_per_class: int, rng: random.Random) -> list[Point]:
    """Points on two spirals with a little noise; label 0 or 1."""
    points = []
    for label in (0, 1):
        for k in range(n_per_class):
            r = k / n_per_class * 2.5 + 0.2
            angle = r * 2.2 + label * math.pi
            x = r * math.cos(angle) + rng.gauss(0, 0.05)
            y = r * math.sin(angle) + rng.gauss(0, 0.05)
            points.append(((x, y), label))
    rng.shuffle(points)
    return points


def to_matrices(batch: list[Point]) -> tuple[cv.Matrix, cv.Matrix]:
    """Inputs as an n x 2 matrix and labels as an n x 1 matrix of class indices."""
    X = cv.Matrix(len(batch), 2, False)
    Y = cv.Matrix(len(batch), 1, False)
    for i, (features, label) in enumerate(batch):
        X[i] = features
        Y[i] = [label]
    return X, Y


def outputs(net: cv.NeuralNetwork, X: cv.Matrix) -> list[list[float]]:
    logits = net.forward(X)
    return [[logits[i, j].val for j in range(logits.cols)] for i in range(logits.rows)]


def predict(net: cv.NeuralNetwork, X: cv.Matrix) -> list[int]:
    return [max(range(len(row)), key=row.__getitem__) for row in outputs(net, X)]


def build_network() -> cv.NeuralNetwork:
    return cv.NeuralNetwork(
        [cv.Linear(2, 16), cv.Tanh(), cv.Linear(16, 16), cv.Tanh(), cv.Linear(16, 2)]
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__ and __doc__.splitlines()[0])
    parser.add_argument("--optimizer", choices=sorted(OPTIMIZERS), default="adam")
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument("--batch-size", type=int, default=32)
    args = parser.parse_args()

    rng = random.Random(0)
    data = spirals(150, rng)
    split = int(len(data) * 0.8)
    train, test = data[:split], data[split:]

    net = build_network()
    opt = OPTIMIZERS[args.optimizer](net)
    print(net)
    print(f"optimizer: {type(opt).__name__}, {len(train)} training and {len(test)} test points")

    for epoch in range(1, args.epochs + 1):
        rng.shuffle(train)
        total = 0.0
        for start in range(0, len(train), args.batch_size):
            X, Y = to_matrices(train[start : start + args.batch_size])
            loss = cv.CrossEntropyLossWithLogits(Y, net.forward(X))
            loss.grad = 1.0
            loss.backward()
            opt.optimize()
            opt.resetGrad()
            total += loss.val * X.rows
        if epoch == 1 or epoch % 10 == 0:
            print(f"epoch {epoch:3d}  loss {total / len(train):.4f}")

    X_test, _ = to_matrices(test)
    predictions = predict(net, X_test)
    accuracy = sum(p == label for p, (_, label) in zip(predictions, test)) / len(test)
    print(f"test accuracy: {accuracy:.1%}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "spirals.bin")
        net.saveWeights(path)
        fresh = build_network()
        fresh.loadWeights(path)
        print(
            f"saved {os.path.getsize(path)} bytes of weights and loaded them into a fresh network"
        )
    same = outputs(fresh, X_test) == outputs(net, X_test)
    print("reloaded network gives bit-identical outputs:", same)
    if not same:
        raise SystemExit("reloaded network disagrees with the trained one")


if __name__ == "__main__":
    main()
