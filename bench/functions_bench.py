"""The matrix helpers against the design's MSELoss on the same 64 x 10 matrices.

    .venv/bin/python bench/functions_bench.py [--number N] [--repeat R]

Each workload is one forward pass and one backward pass (cv.backward, seeded with 1.0) from
the same predictions, whose gradients and links are reset after every pass: cv.sum, cv.mean,
a Huber loss written with the helpers (where over both branches), the same Huber loss as a
Python double loop over the elements, and MSELoss (with cv.backward and with Var.backward).
Prints seconds per pass (best of R rounds of N passes) and each one's ratio to MSELoss.
Nothing here asserts on time.
"""

import argparse
import os
import timeit

import corvalith as cv
import numpy as np

ROWS, COLS = 64, 10
DELTA = 1.0


def huber_helpers(Y, P):
    D = P - Y
    A = D.abs()
    quad = cv.multiply(cv.multiply(D, D), 0.5)
    lin = cv.multiply(A - 0.5 * DELTA, DELTA)
    return cv.mean(cv.where(cv.to_numpy(A) <= DELTA, quad, lin))


def huber_loop(Y, P):
    acc = cv.Var(0.0, False)
    for i in range(Y.rows):
        for j in range(Y.cols):
            d = P[i, j] - Y[i, j]
            a = d.abs()
            acc = acc + (d * d * 0.5 if a.val <= DELTA else (a - 0.5 * DELTA) * DELTA)
    return acc / float(Y.rows * Y.cols)


def designed_backward(loss):
    loss.grad = 1.0
    loss.backward()


WORKLOADS = {
    "MSELoss": (lambda Y, P: cv.MSELoss(Y, P), cv.backward),
    "MSELoss, Var.backward": (lambda Y, P: cv.MSELoss(Y, P), designed_backward),
    "cv.sum": (lambda Y, P: cv.sum(P), cv.backward),
    "cv.mean": (lambda Y, P: cv.mean(P), cv.backward),
    "Huber, helpers": (huber_helpers, cv.backward),
    "Huber, double loop": (huber_loop, cv.backward),
}


def measure(loss_fn, backward, number, repeat):
    rng = np.random.default_rng(0)
    Y = cv.from_numpy(rng.normal(size=(ROWS, COLS)))
    P = cv.from_numpy(rng.normal(size=(ROWS, COLS)) * 2.0, requires_grad=True)

    def step():
        loss = loss_fn(Y, P)
        backward(loss)
        del loss  # the graph goes before the reset, as in a training step
        P.resetGradAndParents()

    step()  # warm up
    return min(timeit.repeat(step, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    cores, usable = os.cpu_count(), len(os.sched_getaffinity(0))
    print(
        f"{ROWS} x {COLS} matrices, forward + backward; "
        f"a {cores}-core machine, {usable} usable, one used"
    )
    seconds = {name: measure(*w, args.number, args.repeat) for name, w in WORKLOADS.items()}
    base = seconds["MSELoss"]
    print(f"{'workload':<24}{'us per pass':>12}{'x MSELoss':>11}")
    for name, s in seconds.items():
        print(f"{name:<24}{s * 1e6:>12.1f}{s / base:>11.2f}")


if __name__ == "__main__":
    main()
