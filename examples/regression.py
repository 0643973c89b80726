"""Fit a smooth 1-D function with a small network and plot the fit.

The target is sin(2x) + 0.3 x on [-3, 3], sampled at 200 noisy points. A
1-32-32-1 tanh network trained with Adam on mean squared error learns it; the
script prints the error on a clean grid and writes a PNG of data, target and
fit.

    python examples/regression.py [--epochs N] [--out DIR]
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import corvalith as cv  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402


def target(x: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.sin(2 * x) + 0.3 * x


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__ and __doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=300)
    parser.add_argument("--out", default=os.path.join("build", "examples"))
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    rng = np.random.default_rng(0)
    x = rng.uniform(-3, 3, size=(200, 1))
    y = target(x) + rng.normal(0, 0.05, size=x.shape)

    net = cv.NeuralNetwork(
        [cv.Linear(1, 32), cv.Tanh(), cv.Linear(32, 32), cv.Tanh(), cv.Linear(32, 1)]
    )
    cv.init_weights(net, 0)  # fit's seed orders the samples; this fixes the starting weights
    history = cv.fit(
        net,
        x,
        y,
        loss="mse",
        optimizer="adam",
        lr=0.01,
        epochs=args.epochs,
        batch_size=32,
        seed=0,
        progress=not args.no_progress,
    )
    print(f"training loss: first epoch {history['loss'][0]:.4f}, last {history['loss'][-1]:.5f}")

    grid = np.linspace(-3, 3, 400).reshape(-1, 1)
    fit = cv.predict(net, grid)
    error = float(np.mean((fit - target(grid)) ** 2))
    print(f"mean squared error against the clean target on [-3, 3]: {error:.5f}")

    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.scatter(x[:, 0], y[:, 0], s=8, alpha=0.5, label="noisy samples")
    ax.plot(grid[:, 0], target(grid)[:, 0], "k--", label="sin(2x) + 0.3x")
    ax.plot(grid[:, 0], fit[:, 0], "r", label="network")
    ax.legend()
    ax.set_title(f"1-32-32-1 tanh network, test MSE {error:.4f}")
    path = os.path.join(args.out, "regression.png")
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")
    if error > 0.01:
        raise SystemExit(f"the fit is poor (MSE {error:.4f})")


if __name__ == "__main__":
    main()
