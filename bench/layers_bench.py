"""Layers written in Python against the same networks without them, in one run.

    .venv/bin/python bench/layers_bench.py [--steps N] [--repeat R]

Each workload is one training step of an MNIST-sized network (784 inputs, 128 hidden, 10
classes, batch 64, cross-entropy on logits, Adam): forward, cv.backward, optimize, resetGrad.
- plain: Linear, ReLU, Linear;
- layernorm + dropout: the gallery's LayerNorm(128) and Dropout(0.1) (examples/custom_layers.py)
  after the ReLU;
- python relu: a ReLU subclass whose forward calls the native one (what a Python layer adds
  beyond its operations: one call per batch);
- python identity: a Module whose forward returns its input, after the ReLU.
Prints milliseconds per step (median of R rounds of N steps) and each one's ratio to plain.
Nothing here asserts on time.
"""

import argparse
import importlib.util
import os
import statistics
import time
from pathlib import Path

import corvalith as cv
import numpy as np

HERE = Path(__file__).resolve().parent
found = importlib.util.spec_from_file_location(
    "gallery", HERE.parent / "examples" / "custom_layers.py"
)
assert found is not None and found.loader is not None
gallery = importlib.util.module_from_spec(found)
found.loader.exec_module(gallery)


class PythonReLU(cv.ReLU):
    def forward(self, input):
        return super().forward(input)


class Identity(cv.Module):
    def forward(self, input):
        return input


NETWORKS = {
    "plain": lambda: [cv.Linear(784, 128), cv.ReLU(), cv.Linear(128, 10)],
    "layernorm + dropout": lambda: [
        cv.Linear(784, 128),
        cv.ReLU(),
        gallery.LayerNorm(128),
        gallery.Dropout(0.1),
        cv.Linear(128, 10),
    ],
    "layernorm": lambda: [
        cv.Linear(784, 128),
        cv.ReLU(),
        gallery.LayerNorm(128),
        cv.Linear(128, 10),
    ],
    "dropout": lambda: [cv.Linear(784, 128), cv.ReLU(), gallery.Dropout(0.1), cv.Linear(128, 10)],
    "python relu": lambda: [cv.Linear(784, 128), PythonReLU(), cv.Linear(128, 10)],
    "python identity": lambda: [cv.Linear(784, 128), cv.ReLU(), Identity(), cv.Linear(128, 10)],
}


def step_time(make, X, Y, steps):
    net = cv.NeuralNetwork(make())
    cv.init_weights(net, 0)
    opt = cv.AdamOptimizer(0.001, net)
    start = time.perf_counter()
    for _ in range(steps):
        loss = cv.CrossEntropyLossWithLogits(Y, net.forward(X))
        cv.backward(loss)
        opt.optimize()
        opt.resetGrad()
        del loss
    return (time.perf_counter() - start) / steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    X = cv.from_numpy(rng.random((64, 784)), requires_grad=False)
    Y = cv.from_numpy(rng.integers(0, 10, (64, 1)).astype(float), requires_grad=False)
    times = {name: [] for name in NETWORKS}
    for _ in range(args.repeat):  # alternating, so that the machine's drift hits all alike
        for name, make in NETWORKS.items():
            times[name].append(step_time(make, X, Y, args.steps))
    cores, usable = os.cpu_count(), len(os.sched_getaffinity(0))
    print(
        f"one training step, 784-128-10, batch 64, Adam "
        f"(a {cores}-core machine, {usable} usable, one used)"
    )
    plain = statistics.median(times["plain"])
    for name, t in times.items():
        m = statistics.median(t)
        print(f"  {name:<20} {m * 1e3:7.3f} ms   {m / plain:5.2f}x plain")


if __name__ == "__main__":
    main()
