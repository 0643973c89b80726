"""What one element-wise node costs, phase by phase: build, backward, release.

    .venv/bin/python bench/nodes_bench.py [--rows N] [--number N] [--repeat R] [--cpu C]

Each workload builds a graph of element-wise matrix operations over 64 x 128 matrices (the
hidden layer of an MNIST-sized step), sums it with cv.sum, runs cv.backward and drops the
graph, timing the three phases apart. Figures are nanoseconds per node the workload creates
(one per result element, the sum's chain included), best of R rounds of N graphs, so that a
change to one phase shows where it landed. NumPy, doing the same arithmetic and its
hand-written gradients on whole arrays, runs in the same process as the peer: its time per
element is printed beside each workload, and the ratio of the whole pass to it.
Nothing here asserts on time.
"""

import argparse
import os
import time

import corvalith as cv
import numpy as np


def chain3(cv, A, B, row, col):
    return cv.multiply(cv.multiply(cv.multiply(A, B), B), B)


def mixed(cv, A, B, row, col):
    return cv.divide((A + row).relu(), col) - B


def layernorm_like(cv, A, B, row, col):
    d = A - cv.mean(A, axis=1)
    return cv.multiply(cv.divide(d, col), row) + row


# nodes per element of each workload, the final cv.sum's chain included
WORKLOADS = {
    "multiply x3": (chain3, 4),
    "add row, relu, divide col, subtract": (mixed, 5),
    "mean, subtract, divide, multiply, add": (layernorm_like, 6),
}


def numpy_pass(name, A, B, row, col):
    """The same values and gradients (of the sum) with whole-array NumPy."""
    if name == "multiply x3":
        out = A * B * B * B
        return out.sum(), (B * B * B, 3 * A * B * B)
    if name == "add row, relu, divide col, subtract":
        h = A + row
        r = np.maximum(h, 0.0)
        out = r / col - B
        gr = (h > 0) / col
        return out.sum(), (gr, -np.ones_like(B), gr.sum(0), (-(r / (col * col))).sum(1))
    d = A - A.mean(axis=1, keepdims=True)
    out = d / col * row + row
    gd = row / col
    return out.sum(), (gd - gd.mean(axis=1, keepdims=True), (d / col).sum(0) + A.shape[0])


def best(fn, number, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def phases(fn, mats, number, repeat):
    """Best build, backward and release seconds of one graph."""
    build = backward = release = float("inf")
    for _ in range(repeat):
        tb = tw = tr = 0.0
        for _ in range(number):
            t0 = time.perf_counter()
            loss = cv.sum(fn(cv, *mats))
            t1 = time.perf_counter()
            cv.backward(loss)
            t2 = time.perf_counter()
            del loss
            t3 = time.perf_counter()
            tb, tw, tr = tb + t1 - t0, tw + t2 - t1, tr + t3 - t2
        build, backward, release = (
            min(build, tb / number),
            min(backward, tw / number),
            min(release, tr / number),
        )
    return build, backward, release


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=64)
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cpu", default="last", help="a CPU number, 'last' or 'any'")
    args = parser.parse_args()
    usable = sorted(os.sched_getaffinity(0))
    if args.cpu != "any":
        os.sched_setaffinity(0, {usable[-1] if args.cpu == "last" else int(args.cpu)})
    rng = np.random.default_rng(0)
    shapes = [(args.rows, 128), (args.rows, 128), (1, 128), (args.rows, 1)]
    arrays = [rng.uniform(0.5, 1.5, size=s) for s in shapes]
    mats = [cv.from_numpy(a, requires_grad=True) for a in arrays]
    elements = args.rows * 128
    print(
        f"element-wise graphs over {args.rows} x 128 ({os.cpu_count()}-core machine, "
        f"{len(usable)} usable, one used); ns per node"
    )
    print(
        f"  {'workload':40s} {'build':>7s} {'backward':>9s} {'release':>8s} {'all':>7s}"
        f"   numpy/elem  ÷ numpy"
    )
    for name, (fn, per_element) in WORKLOADS.items():
        nodes = per_element * elements
        b, w, r = phases(fn, mats, args.number, args.repeat)
        peer = best(lambda name=name: numpy_pass(name, *arrays), args.number, args.repeat)
        total = b + w + r
        print(
            f"  {name:40s} {b * 1e9 / nodes:7.2f} {w * 1e9 / nodes:9.2f} {r * 1e9 / nodes:8.2f}"
            f" {total * 1e9 / nodes:7.2f}   {peer * 1e9 / elements:8.2f}  {total / peer:7.1f}x"
        )


if __name__ == "__main__":
    main()
