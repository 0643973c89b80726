"""A gallery of layers and losses of your own, each trained with fit, saved and resumed.

- a Huber loss and a weighted MSE, a few lines each with the matrix helpers;
- Dropout and LayerNorm written as Python layers (corvalith.Module);
- a residual block that holds a Linear layer of its own;
- a tiny character-level model: an embedding table, and an output layer that scores against
  the same table (tied weights).

Run: .venv/bin/python examples/custom_layers.py   (a few seconds)
"""

from __future__ import annotations

import tempfile
import zlib
from collections.abc import Callable
from pathlib import Path

import corvalith as cv
import numpy as np
from corvalith import Matrix, NeuralNetwork, Var

Loss = Callable[[Matrix, Matrix], Var]
NetworkFunction = Callable[[int, int], NeuralNetwork]


# --- Losses: (labels, predictions) -> Var --------------------------------------------------
def huber(labels: Matrix, preds: Matrix, delta: float = 1.0) -> Var:
    """0.5 d^2 where |d| <= delta, delta (|d| - delta / 2) elsewhere, averaged."""
    d = preds - labels
    a = d.abs()
    quad = cv.multiply(cv.multiply(d, d), 0.5)
    lin = cv.multiply(a - 0.5 * delta, delta)
    return cv.mean(cv.where(cv.to_numpy(a) <= delta, quad, lin))


def weighted_mse(weights: np.ndarray) -> Loss:
    """The squared error of each output column scaled by its weight, averaged."""
    w = np.asarray(weights, dtype=float).reshape(1, -1)  # constants: no node of their own

    def loss(labels: Matrix, preds: Matrix) -> Var:
        d = preds - labels
        return cv.mean(cv.multiply(cv.multiply(d, d), w))

    return loss


# --- Layers --------------------------------------------------------------------------------
class Dropout(cv.Module):
    """Zeroes each value with probability p while training, scaling the rest by 1 / (1 - p);
    passes values through unchanged once `training` is False. The mask is drawn from a
    generator seeded by the seed and the batch's own values, so that a run resumed from a
    checkpoint draws the masks the first run drew."""

    def __init__(self, p: float, seed: int = 0) -> None:
        super().__init__(f"Dropout(p={p})")
        self.p = p
        self.seed = seed
        self.training = True

    def forward(self, input: Matrix) -> Matrix:
        if not self.training or self.p == 0.0:
            return input
        rng = np.random.default_rng([self.seed, zlib.crc32(cv.to_numpy(input).tobytes())])
        keep = rng.random((input.rows, input.cols)) >= self.p
        return cv.multiply(input, keep / (1.0 - self.p))


class LayerNorm(cv.Module):
    """Each row normalised to mean 0 and variance 1, then scaled and shifted by a learned gain
    and bias: two parameters of the layer's own."""

    def __init__(self, width: int, eps: float = 1e-5) -> None:
        super().__init__(f"LayerNorm({width})")
        self.eps = eps
        self.gain = cv.from_numpy(np.ones((1, width)), requires_grad=True)
        self.bias = cv.from_numpy(np.zeros((1, width)), requires_grad=True)

    def forward(self, input: Matrix) -> Matrix:
        d = input - cv.mean(input, axis=1)
        var = cv.mean(cv.multiply(d, d), axis=1)
        std = ((var + self.eps).log() * 0.5).exp()
        normed = cv.divide(d, std)
        return cv.multiply(normed, self.gain) + self.bias


class Residual(cv.Module):
    """x + tanh(x W + b): the Linear it holds is part of its parameters ("<i>.inner.weight")."""

    def __init__(self, width: int) -> None:
        super().__init__(f"Residual({width})")
        self.inner = cv.Linear(width, width)

    def forward(self, input: Matrix) -> Matrix:
        return input + self.inner.forward(input).tanh()


class Embedding(cv.Module):
    """One row of the table per token; inputs are one-hot rows."""

    def __init__(self, tokens: int, width: int, seed: int = 0) -> None:
        super().__init__(f"Embedding({tokens}, {width})")
        rng = np.random.default_rng(seed)
        self.table = cv.from_numpy(rng.normal(0.0, 0.5, (tokens, width)), requires_grad=True)

    def forward(self, input: Matrix) -> Matrix:
        return cv.matmul(input, self.table)


class TiedOutput(cv.Module):
    """Scores against every token's embedding, with the embedding's own table transposed: the
    two layers share one parameter, updated once per step."""

    def __init__(self, embedding: Embedding) -> None:
        super().__init__("TiedOutput()")
        self.embedding = embedding

    def forward(self, input: Matrix) -> Matrix:
        return cv.matmul(input, cv.transpose(self.embedding.table))


# --- Training, saving and resuming ---------------------------------------------------------
def train_and_resume(
    name: str, make: NetworkFunction, X: np.ndarray, y: np.ndarray, loss: object, folder: Path
) -> None:
    """Train for 3 epochs, checkpoint, train 3 more; then resume a fresh network from the
    checkpoint and check that its 3 more epochs give the same weights, bit for bit."""
    n_in = X.shape[1]
    n_out = int(y.max()) + 1 if loss == "cross_entropy_logits" else y.shape[1]
    net = make(n_in, n_out)
    cv.init_weights(net, 0)
    opt = cv.AdamOptimizer(0.02, net)
    settings = dict(loss=loss, optimizer=opt, batch_size=16, progress=False)
    first = cv.fit(net, X, y, epochs=3, seed=1, **settings)  # type: ignore[arg-type]
    path = folder / f"{name}.ckpt"
    cv.save_checkpoint(path, net, opt, epoch=3)
    later = cv.fit(net, X, y, epochs=3, seed=2, **settings)  # type: ignore[arg-type]

    resumed = make(n_in, n_out)
    resumed_opt = cv.AdamOptimizer(0.02, resumed)
    cv.load_checkpoint(path, resumed, resumed_opt)
    again = cv.fit(
        resumed,
        X,
        y,
        epochs=3,
        seed=2,
        **{**settings, "optimizer": resumed_opt},  # type: ignore[arg-type]
    )
    same = all(
        a.tobytes() == b.tobytes()
        for a, b in zip(cv.state_dict(net).values(), cv.state_dict(resumed).values())
    )
    print(
        f"{name:<14} loss {first['loss'][0]:.4f} -> {later['loss'][-1]:.4f}; "
        f"resumed run agrees: {same and again['loss'] == later['loss']}"
    )


def main() -> None:
    rng = np.random.default_rng(0)
    X = rng.normal(size=(96, 4))
    y = np.column_stack([X[:, 0] - 2 * X[:, 1], np.tanh(X[:, 2] * X[:, 3])])
    y[::17] += 6.0  # a few outliers, which the Huber loss weighs less

    def mlp(n_in: int, n_out: int) -> cv.NeuralNetwork:
        return cv.NeuralNetwork([cv.Linear(n_in, 16), cv.Tanh(), cv.Linear(16, n_out)])

    def normed(n_in: int, n_out: int) -> cv.NeuralNetwork:
        return cv.NeuralNetwork(
            [cv.Linear(n_in, 16), LayerNorm(16), cv.ReLU(), Dropout(0.1), cv.Linear(16, n_out)]
        )

    def residual(n_in: int, n_out: int) -> cv.NeuralNetwork:
        return cv.NeuralNetwork([cv.Linear(n_in, 8), Residual(8), Residual(8), cv.Linear(8, n_out)])

    text = "hello world, hello corvalith. " * 4
    chars = sorted(set(text))
    codes = np.array([chars.index(c) for c in text])
    one_hot = np.eye(len(chars))
    X_chars, y_chars = one_hot[codes[:-1]], codes[1:].reshape(-1, 1)

    def char_model(n_in: int, n_out: int) -> cv.NeuralNetwork:
        emb = Embedding(n_in, 8)
        return cv.NeuralNetwork([emb, cv.Tanh(), cv.Linear(8, 8), TiedOutput(emb)])

    with tempfile.TemporaryDirectory() as folder:
        where = Path(folder)
        train_and_resume("huber", mlp, X, y, huber, where)
        train_and_resume("weighted mse", mlp, X, y, weighted_mse(np.array([1.0, 4.0])), where)
        train_and_resume("layernorm", normed, X, y, "mse", where)
        train_and_resume("residual", residual, X, y, "mse", where)
        train_and_resume("characters", char_model, X_chars, y_chars, "cross_entropy_logits", where)
    net = char_model(len(chars), len(chars))
    print(cv.summary(net))
    print("parameters:", [p.name for p in cv.named_parameters(net)])


if __name__ == "__main__":
    main()
