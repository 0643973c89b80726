"""Corvalith benchmarks: the engine through the Python API, a training epoch, and peers.

    python bench/bench.py [--repeat N] [--quick] [--only SECTIONS] [--output PATH]

Prints one table and writes the same figures, with the machine and the git commit, to
bench/results/latest.json. Every figure is a median over several runs, and every peer runs in
the same invocation, so the ratios hold up on a noisy machine. Each measured series runs in a
fresh subprocess of this script (`--worker NAME PARAMS`), so the first graph of a series is the
first graph of a process.
"""

import argparse
import datetime
import gc
import json
import math
import os
import platform
import statistics
import shutil
import subprocess
import tempfile
import sys
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_OUTPUT = os.path.join(HERE, "results", "latest.json")
SECTIONS = ("product", "chain", "calls", "convert", "training", "mlp", "peers")

# Sizes for a full run and for a quick smoke run.
FULL = {
    "repeat": 5,
    "product_size": 128,
    "chain_length": 1_000_000,
    "later_graphs": 2,  # graphs after the first in each fresh process
    "call_number": 200_000,
    "fault_warmup_steps": 10,
    "fault_steps": 20,
    "micrograd_size": 32,
    "micrograd_batches": 8,
    "numpy_number": 200,
    "mlp_steps": 8,
}
QUICK = {
    "repeat": 2,
    "product_size": 48,
    "chain_length": 100_000,
    "later_graphs": 1,
    "call_number": 20_000,
    "fault_warmup_steps": 10,
    "fault_steps": 20,
    "micrograd_size": 12,
    "micrograd_batches": 1,
    "numpy_number": 50,
    "mlp_steps": 3,
}
BATCH_SIZE = 32
HIDDEN = 32
CLASSES = 10
LEARNING_RATE = 0.001


# --------------------------------------------------------------------------- measurement helpers

def rss_bytes():
    """Resident set size of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def median(xs):
    return statistics.median(xs) if xs else None


def product_counts(n):
    """Nodes and parent links of an n x n @ n x n product with every element summed into one Var.

    Each element of A @ B is the chain ((0 + a0*b0) + a1*b1) + ... from a constant zero: n product
    nodes with 2 links each, n partial sums with 2 links each except the first (the constant zero
    records no link), and the constant itself: 2n + 1 nodes and 4n - 1 links per element. The
    summing chain s = s + C[i, j] from a tracked Var(0.0) adds n*n nodes with 2 links each, plus
    the starting Var.
    """
    elements = n * n
    nodes = elements * (2 * n + 1) + elements + 1
    links = elements * (4 * n - 1) + 2 * elements
    return nodes, links


def chain_counts(length):
    """y = y + x repeated `length` times from an untracked y = Var(0.0, False): every addition
    links y and x except the first, which links x only. The starting constant is a node too."""
    return length + 1, 2 * length - 1


def load_data():
    """scikit-learn's digits, pixels scaled to [0, 1]; random data of the same shape without it."""
    try:
        from sklearn.datasets import load_digits
    except ImportError:
        import random

        rng = random.Random(0)
        xs = [[rng.random() for _ in range(64)] for _ in range(1797)]
        ys = [rng.randrange(CLASSES) for _ in range(1797)]
        return xs, ys, "random 1797x64 (scikit-learn not installed)"
    X, y = load_digits(return_X_y=True)
    return (X / 16.0).tolist(), [int(c) for c in y], "digits 1797x64"


def batches_of(xs, ys, size):
    return [(xs[k:k + size], ys[k:k + size]) for k in range(0, len(xs), size)]


# --------------------------------------------------------------------------- workers (subprocesses)

def reachable_backward(output):
    """Seconds for corvalith.backward over a graph Var.backward() has just walked.

    It counts the reachable children itself, so the spent pending counts do not matter; the
    same graph is walked once more, right after the first pass.
    """
    import corvalith

    t0 = time.perf_counter()
    corvalith.backward(output)
    return time.perf_counter() - t0


def worker_graph(p):
    """One series of graphs in this (fresh) process: graph 0 is the process's first graph."""
    import _corvalith as cv

    out = []
    if p["kind"] == "product":
        n = p["size"]
        nodes, links = product_counts(n)
        A = cv.Matrix(n, n)
        A.randomInit()
        B = cv.Matrix(n, n)
        B.randomInit()
        rows = range(n)
        for _ in range(p["graphs"]):
            gc.collect()
            r0 = rss_bytes()
            t0 = time.perf_counter()
            C = A @ B
            t1 = time.perf_counter()
            s = cv.Var(0.0)
            for i in rows:
                for j in rows:
                    s = s + C[i, j]
            t2 = time.perf_counter()
            s.grad = 1.0
            s.backward()
            t3 = time.perf_counter()
            r1 = rss_bytes()
            reachable_s = reachable_backward(s)
            t3b = time.perf_counter()
            del C, s
            t4 = time.perf_counter()
            out.append({"matmul_s": t1 - t0, "sum_s": t2 - t1, "build_s": t2 - t0,
                        "backward_s": t3 - t2, "reachable_s": reachable_s,
                        "release_s": t4 - t3b, "rss_growth": r1 - r0})
    else:
        length = p["length"]
        nodes, links = chain_counts(length)
        x = cv.Var(1.0)
        for _ in range(p["graphs"]):
            gc.collect()
            r0 = rss_bytes()
            t0 = time.perf_counter()
            y = cv.Var(0.0, False)
            for _ in range(length):
                y = y + x
            t1 = time.perf_counter()
            y.grad = 1.0
            y.backward()
            t2 = time.perf_counter()
            r1 = rss_bytes()
            reachable_s = reachable_backward(y)
            t2b = time.perf_counter()
            del y
            t3 = time.perf_counter()
            out.append({"build_s": t1 - t0, "backward_s": t2 - t1, "reachable_s": reachable_s,
                        "release_s": t3 - t2b, "rss_growth": r1 - r0})
    return {"nodes": nodes, "links": links, "graphs": out}


CALLS = [
    ("a.getVal()", "floor"),
    ("a + b", ""),
    ("a * 2.0", ""),
    ("a.sin()", ""),
    ("M[i, j]", ""),
    ("pass", "empty timeit loop"),
]


def worker_calls(p):
    import _corvalith as cv

    ns = {"a": cv.Var(1.5), "b": cv.Var(2.5), "M": cv.Matrix(4, 4), "i": 1, "j": 2}
    timers = {stmt: timeit.Timer(stmt, globals=ns) for stmt, _ in CALLS}
    number = p["number"]
    samples = {stmt: [] for stmt, _ in CALLS}
    for t in timers.values():  # warm-up
        t.timeit(number // 10 or 1)
    # Interleaved, so drift on the machine hits every statement alike.
    for _ in range(p["repeat"]):
        for stmt, t in timers.items():
            samples[stmt].append(t.timeit(number) / number)
    return {"number": number, "samples_s": samples}


def corvalith_training_setup():
    import _corvalith as cv

    xs, ys, data = load_data()
    batches = []
    for bx, by in batches_of(xs, ys, BATCH_SIZE):
        X = cv.Matrix(len(bx), 64, False)
        Y = cv.Matrix(len(by), 1, False)
        for i, (row, c) in enumerate(zip(bx, by)):
            X[i] = row
            Y[i] = [float(c)]
        batches.append((X, Y))
    net = cv.NeuralNetwork([cv.Linear(64, HIDDEN), cv.ReLU(), cv.Linear(HIDDEN, CLASSES)])
    opt = cv.AdamOptimizer(LEARNING_RATE, net)
    return cv, batches, net, opt, data, len(xs)


def worker_training(p):
    import resource

    cv, batches, net, opt, data, samples = corvalith_training_setup()

    def step(X, Y):
        loss = cv.CrossEntropyLossWithLogits(Y, net.forward(X))
        loss.grad = 1.0
        loss.backward()
        opt.optimize()
        opt.resetGrad()
        return loss

    # Page faults per step once the loop has warmed up.
    k = 0
    for _ in range(p["warmup_steps"]):
        step(*batches[k % len(batches)])
        k += 1
    gc.collect()
    rss_before = rss_bytes()
    flt0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(p["steps"]):
        step(*batches[k % len(batches)])
        k += 1
    flt1 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    rss_after = rss_bytes()

    epochs = []
    for _ in range(p["epochs"]):
        total = 0.0
        t0 = time.perf_counter()
        for X, Y in batches:
            total += step(X, Y).val * X.rows
        epochs.append({"seconds": time.perf_counter() - t0, "mean_loss": total / samples})
    return {"data": data, "samples": samples, "batches": len(batches), "epochs": epochs,
            "fault_warmup_steps": p["warmup_steps"], "fault_steps": p["steps"],
            "minor_faults": flt1 - flt0, "rss_before": rss_before, "rss_after": rss_after}


def worker_micrograd_product(p):
    import random

    from micrograd.engine import Value

    sys.setrecursionlimit(100_000)  # Value.backward recurses once per node along the chains
    n = p["size"]
    nodes, _ = product_counts(n)
    rng = random.Random(0)
    A = [[Value(rng.uniform(-0.01, 0.01)) for _ in range(n)] for _ in range(n)]
    B = [[Value(rng.uniform(-0.01, 0.01)) for _ in range(n)] for _ in range(n)]
    rows = range(n)
    out = []
    for _ in range(1 + p["repeat"]):  # the first one warms up and is dropped
        gc.collect()
        t0 = time.perf_counter()
        C = []
        for i in rows:
            Ai = A[i]
            row = []
            for j in rows:
                acc = Value(0.0)
                for k in rows:
                    acc = acc + Ai[k] * B[k][j]
                row.append(acc)
            C.append(row)
        s = Value(0.0)
        for i in rows:
            for j in rows:
                s = s + C[i][j]
        t1 = time.perf_counter()
        s.backward()
        t2 = time.perf_counter()
        # The nodes hold their backward closures, which hold the nodes: only the cycle
        # collector frees them.
        del C, s, acc, row
        gc.collect()
        t3 = time.perf_counter()
        out.append({"build_s": t1 - t0, "backward_s": t2 - t1, "release_s": t3 - t2})
    return {"nodes": nodes, "graphs": out[1:]}


def worker_micrograd_training(p):
    import random

    from micrograd.engine import Value
    from micrograd.nn import MLP

    sys.setrecursionlimit(100_000)
    random.seed(0)
    xs, ys, data = load_data()
    batches = batches_of(xs, ys, BATCH_SIZE)
    net = MLP(64, [HIDDEN, CLASSES])  # ReLU after the hidden layer, linear output
    params = net.parameters()
    m = [0.0] * len(params)
    v = [0.0] * len(params)
    beta1, beta2, eps = 0.9, 0.999, 1e-8

    def vexp(a):
        out = Value(math.exp(a.data), (a,), "exp")

        def _backward():
            a.grad += out.data * out.grad
        out._backward = _backward
        return out

    def vlog(a):
        out = Value(math.log(a.data), (a,), "log")

        def _backward():
            a.grad += out.grad / a.data
        out._backward = _backward
        return out

    def cross_entropy_with_logits(logits_rows, labels):
        acc = Value(0.0)
        for logits, c in zip(logits_rows, labels):
            shift = max(l.data for l in logits)
            s = Value(0.0)
            for l in logits:
                s = s + vexp(l - shift)
            acc = acc - (logits[c] - (vlog(s) + shift))
        return acc / len(labels)

    t = 0

    def step(bx, by):
        nonlocal t
        loss = cross_entropy_with_logits([net(x) for x in bx], by)
        loss.backward()
        t += 1
        c1 = 1 - beta1 ** t
        c2 = 1 - beta2 ** t
        for k, q in enumerate(params):
            g = q.grad
            m[k] = beta1 * m[k] + (1 - beta1) * g
            v[k] = beta2 * v[k] + (1 - beta2) * g * g
            q.data -= LEARNING_RATE * (m[k] / c1) / (math.sqrt(v[k] / c2) + eps)
        for q in params:
            q.grad = 0
        return loss.data

    seconds = []
    for bx, by in batches[:p["batches"]]:
        t0 = time.perf_counter()
        step(bx, by)
        seconds.append(time.perf_counter() - t0)
    return {"data": data, "samples": len(xs), "batches": len(batches),
            "measured_batches": len(seconds), "batch_size": BATCH_SIZE, "batch_seconds": seconds}


MLP_SIZES = [2, 16, 16, 1]
MLP_POINTS = 50


def mlp_data():
    """Two interleaved half-moons with labels -1 and 1 (scikit-learn's make_moons when present)."""
    try:
        from sklearn.datasets import make_moons
    except ImportError:
        import random

        rng = random.Random(1)
        xs, ys = [], []
        for k in range(MLP_POINTS):
            t = math.pi * rng.random()
            upper = k % 2 == 0
            x = (math.cos(t), math.sin(t)) if upper else (1 - math.cos(t), 0.5 - math.sin(t))
            xs.append([x[0] + rng.gauss(0, 0.1), x[1] + rng.gauss(0, 0.1)])
            ys.append(1.0 if upper else -1.0)
        return xs, ys, "random half-moons (scikit-learn not installed)"
    X, y = make_moons(n_samples=MLP_POINTS, noise=0.1, random_state=1)
    return X.tolist(), [float(2 * c - 1) for c in y], "make_moons"


def mlp_initial_weights():
    """One value per parameter, in micrograd's parameter order (per neuron: weights, then bias)."""
    import random

    rng = random.Random(0)
    out = []
    for nin, nout in zip(MLP_SIZES, MLP_SIZES[1:]):
        for _ in range(nout):
            out.extend(rng.uniform(-1, 1) for _ in range(nin))
            out.append(0.0)
    return out


# The network a micrograd user writes, over corvalith's Var: Python loops, one Var per scalar.
class VarNeuron:
    def __init__(self, cv, weights, bias, nonlin):
        self.w = [cv.Var(w) for w in weights]
        self.b = cv.Var(bias)
        self.nonlin = nonlin

    def __call__(self, x):
        act = sum((wi * xi for wi, xi in zip(self.w, x)), self.b)
        return act.relu() if self.nonlin else act

    def parameters(self):
        return self.w + [self.b]


class VarMLP:
    def __init__(self, cv, values):
        it = iter(values)
        self.layers = []
        last = len(MLP_SIZES) - 2
        for k, (nin, nout) in enumerate(zip(MLP_SIZES, MLP_SIZES[1:])):
            self.layers.append([VarNeuron(cv, [next(it) for _ in range(nin)], next(it), k != last)
                                for _ in range(nout)])

    def __call__(self, x):
        for layer in self.layers:
            out = [n(x) for n in layer]
            x = out[0] if len(out) == 1 else out
        return x

    def parameters(self):
        return [p for layer in self.layers for n in layer for p in n.parameters()]


def worker_mlp(p):
    """micrograd's demo training step (max-margin loss, L2 term, decaying rate) on either library:
    the same network, data, initial weights, loss and steps."""
    xs, ys, data = mlp_data()
    weights = mlp_initial_weights()
    if p["library"] == "micrograd":
        from micrograd.engine import Value as Scalar
        from micrograd.nn import MLP

        sys.setrecursionlimit(100_000)  # Value.backward recurses along the graph
        model = MLP(MLP_SIZES[0], MLP_SIZES[1:])
        params = model.parameters()
        for q, w in zip(params, weights):
            q.data = w

        def backward(loss):
            loss.backward()

        def update(rate):
            for q in params:
                q.data -= rate * q.grad

        def value(v):
            return v.data
    else:
        import _corvalith as cv

        Scalar = cv.Var
        model = VarMLP(cv, weights)
        params = model.parameters()

        def backward(loss):
            loss.grad = 1.0
            loss.backward()

        def update(rate):
            for q in params:
                q.val -= rate * q.grad

        def value(v):
            return v.val

    def step(k):
        inputs = [list(map(Scalar, row)) for row in xs]
        scores = list(map(model, inputs))
        losses = [(1 + -yi * si).relu() for yi, si in zip(ys, scores)]
        data_loss = sum(losses) * (1.0 / len(losses))
        reg_loss = 1e-4 * sum(q * q for q in params)
        total = data_loss + reg_loss
        for q in params:
            q.grad = 0.0
        backward(total)
        update(1.0 - 0.9 * k / 100)
        return value(total)

    seconds, losses = [], []
    for k in range(p["steps"]):
        t0 = time.perf_counter()
        losses.append(step(k))
        seconds.append(time.perf_counter() - t0)
    return {"data": data, "parameters": len(params), "step_seconds": seconds, "losses": losses}


def worker_numpy(p):
    import numpy as np

    n = p["size"]
    rng = np.random.default_rng(0)
    A = rng.random((n, n))
    B = rng.random((n, n))
    t = timeit.Timer("A @ B", globals={"A": A, "B": B})
    t.timeit(p["number"])
    samples = [x / p["number"] for x in t.repeat(p["repeat"], p["number"])]
    return {"size": n, "samples_s": samples, "numpy": np.__version__}


def worker_convert(p):
    import numpy as np

    import corvalith as cv

    array = np.random.default_rng(0).random((p["rows"], p["cols"]))
    to_matrix, to_array = [], []
    for _ in range(p["repeat"]):
        start = time.perf_counter()
        m = cv.from_numpy(array)
        to_matrix.append(time.perf_counter() - start)
        start = time.perf_counter()
        back = cv.to_numpy(m)
        to_array.append(time.perf_counter() - start)
        assert np.array_equal(back, array)
        del m
    return {"from_numpy_s": to_matrix, "to_numpy_s": to_array}


def worker_mnist_step(p):
    """A 784-128-10 step on a batch of 64 (MNIST-sized, random pixels): time and peak memory."""
    import random
    import resource

    import _corvalith as cv

    rng = random.Random(0)
    X = cv.Matrix(64, 784, False)
    for i in range(64):
        X[i] = [rng.random() for _ in range(784)]
    Y = cv.Matrix(64, 1, False)
    for i in range(64):
        Y[i] = [float(rng.randrange(10))]
    net = cv.NeuralNetwork([cv.Linear(784, 128), cv.ReLU(), cv.Linear(128, 10)])
    opt = cv.AdamOptimizer(0.001, net)
    gc.collect()
    peak0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    secs = []
    for _ in range(p["steps"]):
        t0 = time.perf_counter()
        loss = cv.CrossEntropyLossWithLogits(Y, net.forward(X))
        loss.grad = 1.0
        loss.backward()
        opt.optimize()
        opt.resetGrad()
        del loss
        secs.append(time.perf_counter() - t0)
    peak1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"step_seconds": secs, "peak_growth": peak1 - peak0}


WORKERS = {
    "mnist-step": worker_mnist_step,
    "graph": worker_graph,
    "convert": worker_convert,
    "calls": worker_calls,
    "training": worker_training,
    "micrograd-product": worker_micrograd_product,
    "micrograd-training": worker_micrograd_training,
    "mlp": worker_mlp,
    "numpy": worker_numpy,
}


def run_worker(name, params, env=None):
    """Runs one worker in a fresh interpreter and returns what it reports."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", name, json.dumps(params)],
        capture_output=True, text=True, env=full_env, cwd=ROOT)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise RuntimeError(f"benchmark worker {name} {params} failed ({proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- figures

def graph_figures(graph, nodes, links):
    """Per-node and per-link figures for one measured graph."""
    f = {
        "build_ns_per_node": graph["build_s"] / nodes * 1e9,
        "backward_ns_per_link": graph["backward_s"] / links * 1e9,
        "release_ns_per_node": graph["release_s"] / nodes * 1e9,
        "rss_bytes_per_node": graph["rss_growth"] / nodes,
        "total_ns_per_node": (graph["build_s"] + graph["backward_s"] + graph["release_s"])
        / nodes * 1e9,
    }
    if "reachable_s" in graph:  # corvalith.backward over the same graph
        f["reachable_ns_per_link"] = graph["reachable_s"] / links * 1e9
        f["reachable_to_backward"] = graph["reachable_s"] / graph["backward_s"]
    return f


def summarize(per_graph):
    keys = per_graph[0].keys() if per_graph else ()
    return {k: median([g[k] for g in per_graph]) for k in keys}


def measure_graph_series(kind, cfg, extra):
    """`repeat` fresh processes, each with a first graph and `later_graphs` more."""
    firsts, laters, raw = [], [], []
    nodes = links = None
    for _ in range(cfg["repeat"]):
        r = run_worker("graph", dict(kind=kind, graphs=1 + cfg["later_graphs"], **extra))
        nodes, links = r["nodes"], r["links"]
        per = []
        for g in r["graphs"]:
            f = graph_figures(g, nodes, links)
            if kind == "product":
                n = extra["size"]
                f["matmul_ns_per_node"] = g["matmul_s"] / (n * n * (2 * n + 1)) * 1e9
                f["sum_ns_per_add"] = g["sum_s"] / (n * n) * 1e9
                # The product alone, per multiply-add (backward and release include the n * n
                # additions of the sum, a small share).
                madds = n ** 3
                f["product_build_ns_per_madd"] = g["matmul_s"] / madds * 1e9
                f["product_backward_ns_per_madd"] = g["backward_s"] / madds * 1e9
                f["product_release_ns_per_madd"] = g["release_s"] / madds * 1e9
                f["product_total_ns_per_madd"] = (
                    g["matmul_s"] + g["backward_s"] + g["release_s"]) / madds * 1e9
            per.append(f)
        firsts.append(per[0])
        laters.extend(per[1:])
        raw.append(r["graphs"])
    return {
        **extra, "nodes": nodes, "links": links, "processes": cfg["repeat"],
        "later_graphs": len(laters),
        "first": summarize(firsts), "later": summarize(laters), "raw_seconds": raw,
    }


def bench_product(cfg):
    return measure_graph_series("product", cfg, {"size": cfg["product_size"]})


def bench_chain(cfg):
    return measure_graph_series("chain", cfg, {"length": cfg["chain_length"]})


def bench_calls(cfg):
    r = run_worker("calls", {"repeat": cfg["repeat"], "number": cfg["call_number"]})
    per_call = {stmt: median(s) * 1e9 for stmt, s in r["samples_s"].items()}
    floor = per_call["a.getVal()"]
    return {
        "floor": "a.getVal()", "number": r["number"], "repeat": cfg["repeat"],
        "calls": {stmt: {"ns_per_call": per_call[stmt], "ratio_to_floor": per_call[stmt] / floor,
                         "best_ns_per_call": min(r["samples_s"][stmt]) * 1e9}
                  for stmt, _ in CALLS},
    }


def bench_convert(cfg):
    rows, cols = 1000, 784
    r = run_worker("convert", {"repeat": cfg["repeat"], "rows": rows, "cols": cols})
    return {"rows": rows, "cols": cols, "from_numpy_s": median(r["from_numpy_s"]),
            "to_numpy_s": median(r["to_numpy_s"])}


def bench_training(cfg):
    r = run_worker("training", {"epochs": cfg["repeat"], "warmup_steps": cfg["fault_warmup_steps"],
                                "steps": cfg["fault_steps"]})
    secs = [e["seconds"] for e in r["epochs"]]
    return {
        "data": r["data"], "network": f"64-{HIDDEN}-{CLASSES} ReLU", "batch_size": BATCH_SIZE,
        "optimizer": f"Adam({LEARNING_RATE})", "loss": "CrossEntropyLossWithLogits",
        "samples": r["samples"], "batches": r["batches"],
        "seconds_per_epoch": median(secs), "epochs": r["epochs"],
        "fault_warmup_steps": r["fault_warmup_steps"], "fault_steps": r["fault_steps"],
        "minor_faults_per_step": r["minor_faults"] / r["fault_steps"],
        "rss_before_steps": r["rss_before"], "rss_after_steps": r["rss_after"],
        "mnist_step": mnist_step(cfg),
    }


def mnist_step(cfg):
    r = run_worker("mnist-step", {"steps": 1 + cfg["repeat"]})
    return {"network": "784-128-10 ReLU", "batch_size": 64, "optimizer": "Adam(0.001)",
            "seconds_per_step": median(r["step_seconds"][1:]),
            "first_step_seconds": r["step_seconds"][0], "peak_growth_bytes": r["peak_growth"]}


def bench_mlp(cfg):
    """Both libraries in turn, `repeat` fresh processes each; each process runs the same steps.
    The first step of a process is a warm-up and is left out of the median."""
    out = {}
    for library in ("corvalith", "micrograd"):
        per_step, losses = [], None
        for _ in range(cfg["repeat"]):
            r = run_worker("mlp", {"library": library, "steps": 1 + cfg["mlp_steps"]})
            per_step.extend(r["step_seconds"][1:])
            losses = r["losses"]
            data, params = r["data"], r["parameters"]
        out[library] = {"step_seconds": median(per_step), "final_loss": losses[-1],
                        "first_loss": losses[0]}
    return {"data": data, "points": MLP_POINTS, "network": "-".join(map(str, MLP_SIZES)),
            "parameters": params, "steps": 1 + cfg["mlp_steps"], **out,
            "ratio": out["micrograd"]["step_seconds"] / out["corvalith"]["step_seconds"]}


def bench_peers(cfg, results):
    peers = {}
    n = cfg["micrograd_size"]

    mp = run_worker("micrograd-product", {"size": n, "repeat": cfg["repeat"]})
    per = [graph_figures(dict(g, rss_growth=0), mp["nodes"], 1) for g in mp["graphs"]]
    micrograd_ns = median([f["total_ns_per_node"] for f in per])
    same = run_worker("graph", {"kind": "product", "graphs": 1 + cfg["repeat"], "size": n})
    same_ns = median([graph_figures(g, same["nodes"], same["links"])["total_ns_per_node"]
                      for g in same["graphs"][1:]])
    product = results.get("product")
    big_ns = product["later"]["total_ns_per_node"] if product else None
    peers["micrograd_product"] = {
        "size": n, "nodes": mp["nodes"],
        "micrograd_ns_per_node": micrograd_ns,
        "micrograd_build_ns_per_node": median([g["build_s"] / mp["nodes"] * 1e9
                                               for g in mp["graphs"]]),
        "micrograd_backward_ns_per_node": median([g["backward_s"] / mp["nodes"] * 1e9
                                                  for g in mp["graphs"]]),
        "micrograd_release_ns_per_node": median([g["release_s"] / mp["nodes"] * 1e9
                                                 for g in mp["graphs"]]),
        "corvalith_same_size_ns_per_node": same_ns,
        "ratio_same_size": same_ns / micrograd_ns,
        "corvalith_product_size": product["size"] if product else None,
        "corvalith_product_ns_per_node": big_ns,
        "ratio": big_ns / micrograd_ns if big_ns else None,
    }

    mt = run_worker("micrograd-training", {"batches": cfg["micrograd_batches"]})
    batch_s = median(mt["batch_seconds"])
    epoch_s = batch_s * mt["samples"] / mt["batch_size"]
    full = mt["measured_batches"] == mt["batches"]
    if full:
        epoch_s = sum(mt["batch_seconds"])
    training = results.get("training")
    peers["micrograd_training"] = {
        "data": mt["data"], "batches": mt["batches"], "measured_batches": mt["measured_batches"],
        "scaled": not full,
        "seconds_per_epoch": epoch_s, "median_batch_seconds": batch_s,
        "batch_seconds": mt["batch_seconds"],
        "ratio": training["seconds_per_epoch"] / epoch_s if training else None,
    }

    size = cfg["product_size"]
    npr = run_worker("numpy", {"size": size, "repeat": cfg["repeat"], "number": cfg["numpy_number"]},
                     env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
                          "MKL_NUM_THREADS": "1"})
    madds = size ** 3
    numpy_ns = median(npr["samples_s"]) / madds * 1e9
    corv_matmul = None
    if product:
        later = [x["matmul_s"] for series in product["raw_seconds"] for x in series[1:]]
        corv_matmul = median(later) / madds * 1e9
    peers["numpy_matmul"] = {
        "size": size, "threads": 1, "numpy": npr["numpy"], "multiply_adds": madds,
        "ns_per_multiply_add": numpy_ns,
        "corvalith_matmul_ns_per_multiply_add": corv_matmul,
        "ratio": corv_matmul / numpy_ns if corv_matmul else None,
    }
    peers["torch"] = torch_peer(cfg, results)
    return peers


def torch_interpreter():
    """An interpreter that imports torch: this one, the torch check's venv, or the system's."""
    for candidate in (sys.executable, os.path.join(ROOT, ".venv-torch", "bin", "python"),
                      shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            probe = subprocess.run([candidate, "-c", "import torch"], capture_output=True)
            if probe.returncode == 0:
                return candidate
    return None


def torch_peer(cfg, results):
    """PyTorch float64 on one thread: the digits epoch and the product, or why not."""
    python = torch_interpreter()
    if python is None:
        return {"available": False,
                "why": "no interpreter imports torch (see bench/README.md to install one)"}
    xs, ys, data = load_data()
    params = {"xs": xs, "ys": ys, "batch_size": BATCH_SIZE, "hidden": HIDDEN,
              "classes": CLASSES, "lr": LEARNING_RATE, "repeat": cfg["repeat"],
              "product_size": cfg["product_size"]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(params, f)
    try:
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        proc = subprocess.run([python, os.path.join(ROOT, "bench", "torch_peer.py"), f.name],
                              capture_output=True, text=True, env=env)
    finally:
        os.unlink(f.name)
    if proc.returncode != 0:
        return {"available": False, "why": proc.stderr.strip().splitlines()[-1:]}
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    r.update(available=True, interpreter=os.path.relpath(python, ROOT), data=data)
    training = results.get("training")
    if training:
        r["digits_ratio"] = training["seconds_per_epoch"] / r["digits_epoch_s"]
    product = results.get("product")
    if product:
        later = product["later"]
        r["product_forward_ratio"] = (later["product_build_ns_per_madd"]
                                      / r["product_forward_ns_per_madd"])
        r["product_backward_ratio"] = (later["product_backward_ns_per_madd"]
                                       / r["product_backward_ns_per_madd"])
    return r


# --------------------------------------------------------------------------- machine, git, table

def machine_info():
    cpu = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) * 1024
                    break
    except OSError:
        pass
    return {
        "cpu": cpu, "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "memory_bytes": mem,
        "python": platform.python_version(), "implementation": platform.python_implementation(),
        "platform": platform.platform(),
    }


def git_info():
    def git(*args):
        try:
            return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True,
                                  check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return None

    commit = git("rev-parse", "--short", "HEAD")
    # Result files do not make the tree dirty: a run writes one.
    status = git("status", "--porcelain", "--", ".", ":(exclude)bench/results")
    return {"commit": commit, "dirty": bool(status) if status is not None else None}


def module_info():
    """Where the extension module is installed and when it was built."""
    import importlib.util

    found = importlib.util.find_spec("_corvalith")
    path = found.origin if found else None
    if not path:
        return {"file": None, "built": None, "size": None}
    st = os.stat(path)
    built = datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
    # Relative to the checkout, so that the results name no folder of one machine.
    shown = os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else os.path.basename(path)
    return {"file": shown, "built": built.isoformat(timespec="seconds"), "size": st.st_size,
            "mtime_ns": st.st_mtime_ns}


def package_versions():
    from importlib import metadata

    out = {}
    for name in ("corvalith", "numpy", "micrograd", "scikit-learn"):
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            out[name] = None
    return out


def fmt(x, digits=3):
    if x is None:
        return "-"
    a = abs(x)
    if a >= 1000:
        return f"{x:,.0f}"
    if a >= 100:
        return f"{x:.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 1:
        return f"{x:.2f}"
    if a == 0:
        return "0"
    return f"{x:.{digits}g}"


LABEL, UNIT, CELL = 52, 9, 16  # column widths of the printed table


class Table:
    def __init__(self):
        self.lines = []

    def title(self, text):
        if self.lines:
            self.lines.append("")
        self.lines.append(text)

    def head(self, *cols):
        self.lines.append(f"  {'':<{LABEL}}{'':<{UNIT}}" + "".join(f"{c:>{CELL}}" for c in cols))

    def row(self, label, unit, *values, note=""):
        cells = "".join(f"{v if isinstance(v, str) else fmt(v):>{CELL}}" for v in values)
        line = f"  {label:<{LABEL}}{unit:<{UNIT}}{cells}"
        if note:
            line += f"   {note}"
        self.lines.append(line.rstrip())

    def text(self):
        return "\n".join(self.lines)


def graph_rows(t, r, release_label, product):
    t.head("first graph", "later graphs")
    f, l = r["first"], r["later"]
    t.row("build", "ns/node", f["build_ns_per_node"], l["build_ns_per_node"])
    if product:
        t.row("  of which A @ B", "ns/node", f["matmul_ns_per_node"], l["matmul_ns_per_node"])
        t.row("  of which s = s + C[i, j]", "ns/add", f["sum_ns_per_add"], l["sum_ns_per_add"])
    t.row("backward()", "ns/link", f["backward_ns_per_link"], l["backward_ns_per_link"])
    t.row("corvalith.backward (reachable only)", "ns/link", f["reachable_ns_per_link"],
          l["reachable_ns_per_link"])
    t.row("  x backward()", "ratio", f"{f['reachable_to_backward']:.2f}",
          f"{l['reachable_to_backward']:.2f}")
    t.row(release_label, "ns/node", f["release_ns_per_node"], l["release_ns_per_node"])
    t.row("RSS growth while the graph is alive", "B/node", f["rss_bytes_per_node"],
          l["rss_bytes_per_node"])
    t.row("build + backward + release", "ns/node", f["total_ns_per_node"], l["total_ns_per_node"])
    if product:
        for part in ("build", "backward", "release", "total"):
            key = f"product_{part}_ns_per_madd"
            label = "A @ B build + backward + release" if part == "total" else f"A @ B {part}"
            t.row(label, "ns/madd", f[key], l[key])


def render(report):
    m, g, cfg, fig = report["machine"], report["git"], report["config"], report["figures"]
    t = Table()
    dirty = " (dirty)" if g["dirty"] else ""
    t.lines.append(f"Corvalith benchmarks  commit {g['commit']}{dirty}  {m['cpu']}, {m['cores']} cores, "
                   f"Python {m['python']}")
    t.lines.append(f"median of {cfg['repeat']} runs{'  [quick]' if cfg['quick'] else ''}; "
                   f"graph series run in fresh processes, first graph reported apart")

    if "product" in fig:
        r = fig["product"]
        n = r["size"]
        t.title(f"Product graph: {n}x{n} @ {n}x{n}, elements summed into one Var   "
                f"{r['nodes']:,} nodes, {r['links']:,} links (of the chains the product "
                f"stands for; per-node figures count them)")
        graph_rows(t, r, "release (del C, s)", True)
    if "chain" in fig:
        r = fig["chain"]
        t.title(f"Chain: {r['length']:,} additions y = y + x   {r['nodes']:,} nodes, "
                f"{r['links']:,} links")
        graph_rows(t, r, "release (del y)", False)
    if "calls" in fig:
        r = fig["calls"]
        t.title(f"Python call overhead (timeit, {r['number']:,} calls x {r['repeat']})")
        t.head("per call", "x floor")
        for stmt, note in CALLS:
            c = r["calls"][stmt]
            t.row(stmt, "ns/call", c["ns_per_call"], f"{c['ratio_to_floor']:.2f}", note=note)
    if "convert" in fig:
        r = fig["convert"]
        t.title(f"NumPy interop: a {r['rows']} x {r['cols']} float64 array")
        t.row("cv.from_numpy", "s", r["from_numpy_s"])
        t.row("cv.to_numpy", "s", r["to_numpy_s"])
    if "mlp" in fig:
        r = fig["mlp"]
        t.title(f"micrograd-style MLP in Python loops: {r['network']} ({r['parameters']} Vars), "
                f"{r['points']} points ({r['data']}), max-margin loss + L2, full batch")
        t.head("ms/step", "final loss")
        for library in ("corvalith", "micrograd"):
            c = r[library]
            t.row(f"{library}: forward + backward + update", "", c["step_seconds"] * 1e3,
                  f"{c['final_loss']:.6f}")
        t.row("micrograd / corvalith", "x", r["ratio"], note="higher is better for corvalith")
    if "training" in fig:
        r = fig["training"]
        t.title(f"Training: {r['data']}, {r['network']}, batch {r['batch_size']}, "
                f"{r['optimizer']}, cross-entropy with logits")
        t.row(f"one epoch ({r['batches']} batches)", "s", r["seconds_per_epoch"])
        t.row(f"minor page faults per step ({r['fault_steps']} steps after "
              f"{r['fault_warmup_steps']})", "faults", r["minor_faults_per_step"])
        t.row("RSS before / after those steps", "MiB", r["rss_before_steps"] / 2**20,
              r["rss_after_steps"] / 2**20)
        ms = r.get("mnist_step")
        if ms:
            t.row(f"MNIST-sized step: {ms['network']}, batch {ms['batch_size']}", "s",
                  ms["seconds_per_step"], note=f"first step {ms['first_step_seconds']:.3f} s")
            t.row("  peak memory growth over those steps", "MiB", ms["peak_growth_bytes"] / 2**20)
    if "peers" in fig:
        p = fig["peers"]
        mp = p["micrograd_product"]
        n = mp["size"]
        t.title("Peers  (ratio = corvalith / peer, lower is better for corvalith)")
        t.head("value", "ratio")
        t.row(f"micrograd: {n}x{n} @ {n}x{n} summed, build+bwd+release", "ns/node",
              mp["micrograd_ns_per_node"])
        t.row(f"corvalith: same {n}x{n} graph", "ns/node", mp["corvalith_same_size_ns_per_node"],
              f"{mp['ratio_same_size']:.3g}", note=f"{1 / mp['ratio_same_size']:.0f}x faster")
        if mp["corvalith_product_ns_per_node"] is not None:
            s = mp["corvalith_product_size"]
            t.row(f"corvalith: {s}x{s} graph (later graphs)", "ns/node",
                  mp["corvalith_product_ns_per_node"], f"{mp['ratio']:.3g}",
                  note=f"{1 / mp['ratio']:.0f}x faster")
        mt = p["micrograd_training"]
        scaled = (f"scaled from {mt['measured_batches']} of {mt['batches']} batches"
                  if mt["scaled"] else "whole epoch")
        t.row("micrograd: training epoch, same network", "s", mt["seconds_per_epoch"],
              f"{mt['ratio']:.3g}" if mt["ratio"] is not None else "-", note=scaled)
        tp = p.get("torch", {"available": False, "why": "not measured"})
        if tp["available"]:
            t.row(f"PyTorch {tp['torch']} float64, 1 thread: digits epoch", "s",
                  tp["digits_epoch_s"],
                  f"{tp['digits_ratio']:.3g}" if tp.get("digits_ratio") else "-")
            t.row("PyTorch: A @ B forward", "ns/madd", tp["product_forward_ns_per_madd"],
                  f"{tp['product_forward_ratio']:.3g}" if tp.get("product_forward_ratio") else "-")
            t.row("PyTorch: A @ B backward", "ns/madd", tp["product_backward_ns_per_madd"],
                  f"{tp['product_backward_ratio']:.3g}" if tp.get("product_backward_ratio")
                  else "-")
        else:
            t.lines.append(f"  PyTorch: not available ({tp['why']})")
        nm = p["numpy_matmul"]
        s = nm["size"]
        t.row(f"NumPy float64 {s}x{s} @ {s}x{s}, 1 thread", "ns/madd", nm["ns_per_multiply_add"])
        if nm["corvalith_matmul_ns_per_multiply_add"] is not None:
            t.row(f"corvalith: A @ B graph build, {s}x{s}", "ns/madd",
                  nm["corvalith_matmul_ns_per_multiply_add"], f"{nm['ratio']:,.0f}")
    return t.text()


# --------------------------------------------------------------------------- main

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, help="runs per figure (default 5, quick 2)")
    parser.add_argument("--quick", action="store_true", help="fewer runs and smaller sizes")
    parser.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="where the JSON goes")
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "PARAMS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        name, params = args.worker
        print(json.dumps(WORKERS[name](json.loads(params))))
        return 0

    cfg = dict(QUICK if args.quick else FULL)
    if args.repeat:
        cfg["repeat"] = args.repeat
    cfg["quick"] = args.quick
    sections = SECTIONS if not args.only else tuple(s.strip() for s in args.only.split(","))
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")

    module_before = module_info()
    started = time.perf_counter()
    figures = {}
    for name, fn in (("product", bench_product), ("chain", bench_chain), ("calls", bench_calls),
                     ("convert", bench_convert), ("training", bench_training), ("mlp", bench_mlp)):
        if name in sections:
            print(f"[bench] {name} ...", file=sys.stderr, flush=True)
            figures[name] = fn(cfg)
    if "peers" in sections:
        print("[bench] peers ...", file=sys.stderr, flush=True)
        figures["peers"] = bench_peers(cfg, figures)

    module = module_info()
    # Every section imports the module afresh; a rebuild in the meantime mixes two builds.
    module["changed_during_run"] = module != module_before

    report = {
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "machine": machine_info(),
        "git": git_info(),
        "module": module,
        "packages": package_versions(),
        "config": cfg,
        "figures": figures,
        "wall_seconds": None,
    }
    report["wall_seconds"] = round(time.perf_counter() - started, 1)
    table = render(report)
    print(table)
    if module["changed_during_run"]:
        print("\nwarning: _corvalith was rebuilt during this run; the figures mix two builds")
    print(f"\n({report['wall_seconds']} s; figures in {os.path.relpath(args.output, ROOT)})")

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    tmp = args.output + ".tmp"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
