"""What the benchmarks run: graph builds, products, chains, training epochs and the peers.

Each measured series runs in a fresh interpreter (`bench.py --worker NAME PARAMS`), so the first
graph of a series is the first graph of a process. A worker reports raw seconds, byte counts
and graph sizes as one JSON line; turning them into figures is figures.py's job. The `run_*`
functions start the workers for one section and return what they reported.
"""

import gc
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENTRY = os.path.join(HERE, "bench.py")


def checkout_relative(path):
    """`path` relative to the checkout when it lies inside, else only its last part: results
    name no folder of one machine."""
    inside = os.path.abspath(path).startswith(ROOT + os.sep)
    return os.path.relpath(path, ROOT) if inside else os.path.basename(path)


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
    # Training steps: networks at batch 64, and the batch sweep of 784-128-10.
    "step_networks": [[784, 32, 10], [784, 128, 10], [784, 512, 10], [784, 256, 256, 10]],
    "step_batches": [1, 4, 16, 64, 256],
    # Training steps (both libraries): the first ones warm up (memory, caches) and are left out.
    # The steps section measures both libraries in turn, `step_rounds` times.
    "step_warmup": 5,
    "step_repeat": 40,
    "step_rounds": 3,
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
    "step_networks": [[784, 32, 10], [784, 128, 10]],
    "step_batches": [1, 16],
    "step_warmup": 1,
    "step_repeat": 2,
    "step_rounds": 1,
}
BATCH_SIZE = 32
HIDDEN = 32
CLASSES = 10
LEARNING_RATE = 0.001


def rss_bytes():
    """Resident set size of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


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
    return [(xs[k : k + size], ys[k : k + size]) for k in range(0, len(xs), size)]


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


def product_inputs(cv, n):
    """Two n x n matrices of tracked Vars filled by randomInit()."""
    A = cv.Matrix(n, n)
    A.randomInit()
    B = cv.Matrix(n, n)
    B.randomInit()
    return A, B


def build_product(cv, A, B, clock=time.perf_counter):
    """C = A @ B, then every element of C summed into one Var with s = s + C[i, j] from a
    tracked Var(0.0). Returns C, s and the clock before the product, after it and at the end."""
    rows, cols = range(A.rows), range(B.cols)
    t0 = clock()
    C = A @ B
    t1 = clock()
    s = cv.Var(0.0)
    for i in rows:
        for j in cols:
            s = s + C[i, j]
    t2 = clock()
    return C, s, (t0, t1, t2)


def build_chain(cv, x, length, clock=time.perf_counter):
    """y = y + x `length` times from an untracked y = Var(0.0, False). Returns y and the clock
    before and after."""
    t0 = clock()
    y = cv.Var(0.0, False)
    for _ in range(length):
        y = y + x
    t1 = clock()
    return y, (t0, t1)


def worker_graph(p):
    """One series of graphs in this (fresh) process: graph 0 is the process's first graph."""
    import _corvalith as cv

    out = []
    if p["kind"] == "product":
        A, B = product_inputs(cv, p["size"])
        for _ in range(p["graphs"]):
            gc.collect()
            r0 = rss_bytes()
            C, s, (t0, t1, t2) = build_product(cv, A, B)
            s.grad = 1.0
            s.backward()
            t3 = time.perf_counter()
            r1 = rss_bytes()
            reachable_s = reachable_backward(s)
            t3b = time.perf_counter()
            del C, s
            t4 = time.perf_counter()
            out.append(
                {
                    "matmul_s": t1 - t0,
                    "sum_s": t2 - t1,
                    "build_s": t2 - t0,
                    "backward_s": t3 - t2,
                    "reachable_s": reachable_s,
                    "release_s": t4 - t3b,
                    "rss_growth": r1 - r0,
                }
            )
    else:
        x = cv.Var(1.0)
        for _ in range(p["graphs"]):
            gc.collect()
            r0 = rss_bytes()
            y, (t0, t1) = build_chain(cv, x, p["length"])
            y.grad = 1.0
            y.backward()
            t2 = time.perf_counter()
            r1 = rss_bytes()
            reachable_s = reachable_backward(y)
            t2b = time.perf_counter()
            del y
            t3 = time.perf_counter()
            out.append(
                {
                    "build_s": t1 - t0,
                    "backward_s": t2 - t1,
                    "reachable_s": reachable_s,
                    "release_s": t3 - t2b,
                    "rss_growth": r1 - r0,
                }
            )
    return {"graphs": out}


def recorded(roots, inputs):
    """Nodes and links the graph of `roots` holds beyond the graph of `inputs` (what existed
    before the build), as the graph inspection lists them; a link counts with the node that
    recorded it."""
    from corvalith import _graph

    everything = sys.maxsize
    before = {node[0] for node in _graph.inspect(inputs, everything)[0]}
    nodes, links = _graph.inspect(roots, everything)
    fresh = {k for k, node in enumerate(nodes) if node[0] not in before}
    return len(fresh), sum(1 for child, _, _ in links if child in fresh)


def worker_graph_size(p):
    """What one graph of worker_graph's holds, built the same way and counted by the graph
    inspection, in a process of its own (the inspection's lists are large)."""
    import _corvalith as cv

    if p["kind"] == "product":
        A, B = product_inputs(cv, p["size"])
        C, s, _ = build_product(cv, A, B)
        matmul_nodes, matmul_links = recorded([C], [A, B])
        nodes, links = recorded([s], [A, B])
        return {
            "nodes": nodes,
            "links": links,
            "matmul_nodes": matmul_nodes,
            "matmul_links": matmul_links,
        }
    x = cv.Var(1.0)
    y, _ = build_chain(cv, x, p["length"])
    nodes, links = recorded([y], [x])
    return {"nodes": nodes, "links": links}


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
    return {
        "data": data,
        "samples": samples,
        "batches": len(batches),
        "epochs": epochs,
        "fault_warmup_steps": p["warmup_steps"],
        "fault_steps": p["steps"],
        "minor_faults": flt1 - flt0,
        "rss_before": rss_before,
        "rss_after": rss_after,
    }


def micrograd_recorded(output, inputs):
    """Nodes micrograd's graph of `output` holds beyond the `inputs`, walking its `_prev` sets."""
    known = {id(v) for v in inputs}
    seen = set()
    todo = [output]
    while todo:
        v = todo.pop()
        if id(v) not in seen:
            seen.add(id(v))
            todo.extend(v._prev)
    return len(seen - known)


def worker_micrograd_product(p):
    import random

    from micrograd.engine import Value

    sys.setrecursionlimit(100_000)  # Value.backward recurses once per node along the chains
    n = p["size"]
    rng = random.Random(0)
    A = [[Value(rng.uniform(-0.01, 0.01)) for _ in range(n)] for _ in range(n)]
    B = [[Value(rng.uniform(-0.01, 0.01)) for _ in range(n)] for _ in range(n)]
    rows = range(n)
    out = []
    nodes = None
    inputs = [v for matrix in (A, B) for line in matrix for v in line]
    for graph in range(1 + p["repeat"]):  # the first one warms up and is dropped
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
        if graph == 0:  # counted on the warm-up graph, outside every figure
            nodes = micrograd_recorded(s, inputs)
        t2b = time.perf_counter()
        # The nodes hold their backward closures, which hold the nodes: only the cycle
        # collector frees them.
        del C, s, acc, row
        gc.collect()
        t3 = time.perf_counter()
        out.append({"build_s": t1 - t0, "backward_s": t2 - t1, "release_s": t3 - t2b})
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
            shift = max(z.data for z in logits)
            s = Value(0.0)
            for z in logits:
                s = s + vexp(z - shift)
            acc = acc - (logits[c] - (vlog(s) + shift))
        return acc / len(labels)

    t = 0

    def step(bx, by):
        nonlocal t
        loss = cross_entropy_with_logits([net(x) for x in bx], by)
        loss.backward()
        t += 1
        c1 = 1 - beta1**t
        c2 = 1 - beta2**t
        for k, q in enumerate(params):
            g = q.grad
            m[k] = beta1 * m[k] + (1 - beta1) * g
            v[k] = beta2 * v[k] + (1 - beta2) * g * g
            q.data -= LEARNING_RATE * (m[k] / c1) / (math.sqrt(v[k] / c2) + eps)
        for q in params:
            q.grad = 0
        return loss.data

    seconds = []
    for bx, by in batches[: p["batches"]]:
        t0 = time.perf_counter()
        step(bx, by)
        seconds.append(time.perf_counter() - t0)
    return {
        "data": data,
        "samples": len(xs),
        "batches": len(batches),
        "measured_batches": len(seconds),
        "batch_size": BATCH_SIZE,
        "batch_seconds": seconds,
    }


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
            self.layers.append(
                [
                    VarNeuron(cv, [next(it) for _ in range(nin)], next(it), k != last)
                    for _ in range(nout)
                ]
            )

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
    import corvalith as cv
    import numpy as np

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
    return worker_network_step(dict(p, widths=[784, 128, 10], batch=64, backward="designed"))


def worker_network_step(p):
    """Training steps of a ReLU network of widths p["widths"] on a random batch of p["batch"]
    (Adam, cross-entropy on logits): each step's time and the growth of peak memory. The
    backward pass is Var.backward() ("designed") or the package's cv.backward ("package")."""
    import random
    import resource

    import _corvalith as cv

    widths, batch = p["widths"], p["batch"]
    rng = random.Random(0)
    X = cv.Matrix(batch, widths[0], False)
    for i in range(batch):
        X[i] = [rng.random() for _ in range(widths[0])]
    Y = cv.Matrix(batch, 1, False)
    for i in range(batch):
        Y[i] = [float(rng.randrange(widths[-1]))]
    layers = []
    for k in range(len(widths) - 1):
        layers.append(cv.Linear(widths[k], widths[k + 1]))
        if k < len(widths) - 2:
            layers.append(cv.ReLU())
    net = cv.NeuralNetwork(layers)
    opt = cv.AdamOptimizer(0.001, net)
    if p["backward"] == "package":
        import corvalith

        backward = corvalith.backward
    else:

        def backward(loss):
            loss.grad = 1.0
            loss.backward()

    gc.collect()
    peak0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    secs, cpu = [], []
    for _ in range(p["steps"]):
        t0, c0 = time.perf_counter(), time.process_time()
        loss = cv.CrossEntropyLossWithLogits(Y, net.forward(X))
        backward(loss)
        opt.optimize()
        opt.resetGrad()
        del loss
        secs.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    peak1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {
        "step_seconds": secs,
        "step_cpu_seconds": cpu,
        "warmup": p["warmup"],
        "peak_growth": peak1 - peak0,
    }


# The network of the MNIST-sized step: its parameters, and the float64 numbers a copy of it with
# its Adam must carry (the values and Adam's two moments; gradients are zero after resetGrad).
PICKLE_SIZES = (784, 128, 10)
PICKLE_PARAMETERS = 784 * 128 + 128 + 128 * 10 + 10
PICKLE_RAW_BYTES = 8 * 3 * PICKLE_PARAMETERS


def worker_pickle(p):
    """A 784-128-10 ReLU network and its Adam after one step on a batch of 64 (random pixels):
    pickle.dumps / loads of (net, opt) at protocol 5, copy.deepcopy of it, and a checkpoint file
    written and read back. Every copy is checked to hold the same weights."""
    import copy
    import pickle

    import corvalith as cv
    import numpy as np

    rng = np.random.default_rng(0)
    X = cv.from_numpy(rng.random((64, 784)))
    y = cv.from_numpy(rng.integers(0, 10, (64, 1)).astype(float))
    net = cv.NeuralNetwork([cv.Linear(784, 128), cv.ReLU(), cv.Linear(128, 10)])
    opt = cv.AdamOptimizer(0.001, net)
    opt.resetGrad()
    cv.backward(cv.CrossEntropyLossWithLogits(y, net.forward(X)))
    opt.optimize()
    opt.resetGrad()
    weights = cv.state_dict(net)

    def same(other):
        return all(
            np.array_equal(a, b) for a, b in zip(cv.state_dict(other).values(), weights.values())
        )

    out = {"dumps_s": [], "loads_s": [], "deepcopy_s": [], "save_s": [], "load_s": []}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.ckpt")
        for k in range(p["repeat"] + 1):  # the first round warms up
            t0 = time.perf_counter()
            blob = pickle.dumps((net, opt), protocol=5)
            t1 = time.perf_counter()
            net2, opt2 = pickle.loads(blob)
            t2 = time.perf_counter()
            net3, opt3 = copy.deepcopy((net, opt))
            t3 = time.perf_counter()
            cv.save_checkpoint(path, net, opt, epoch=1)
            t4 = time.perf_counter()
            cv.load_checkpoint(path, net2, opt2)
            t5 = time.perf_counter()
            assert same(net2) and same(net3)
            if k:
                for key, secs in zip(out, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                    out[key].append(secs)
            del net2, opt2, net3, opt3
        out["checkpoint_bytes"] = os.path.getsize(path)
    out["pickle_bytes"] = len(blob)
    out["raw_bytes"] = PICKLE_RAW_BYTES
    return out


WORKERS = {
    "mnist-step": worker_mnist_step,
    "network-step": worker_network_step,
    "pickle": worker_pickle,
    "graph": worker_graph,
    "graph-size": worker_graph_size,
    "convert": worker_convert,
    "calls": worker_calls,
    "training": worker_training,
    "micrograd-product": worker_micrograd_product,
    "micrograd-training": worker_micrograd_training,
    "mlp": worker_mlp,
    "numpy": worker_numpy,
}


# NumPy's BLAS only loads data in the workers (corvalith's work runs on one thread); an idle pool
# of its threads, waiting for work that never comes, would only compete with the measured thread
# and count in its process time.
ONE_BLAS_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


# The CPU that every single-threaded measurement runs on, corvalith's and its peers' alike (None:
# wherever the system puts them). The CPUs of a shared host are not equally fast at any one time:
# another machine's work on the same core slows one of them by a sixth or more, so two processes
# that land on different CPUs would compare the CPUs as much as the libraries.
MEASURE_CPU = None


def on_measure_cpu():
    """For subprocess.run: puts the child on MEASURE_CPU (None when there is none)."""
    if MEASURE_CPU is None:
        return None
    cpu = MEASURE_CPU
    return lambda: os.sched_setaffinity(0, {cpu})


def default_measure_cpu():
    """The last CPU this process may run on; None where the set cannot be changed."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    return max(os.sched_getaffinity(0))


def run_worker(name, params, env=None, spread=False):
    """Runs one worker in a fresh interpreter and returns what it reports. It runs on
    MEASURE_CPU unless it is `spread` over the machine (one that starts processes of its own)."""
    full_env = dict(os.environ, **ONE_BLAS_THREAD)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, ENTRY, "--worker", name, json.dumps(params)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=ROOT,
        preexec_fn=None if spread else on_measure_cpu(),
    )
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise RuntimeError(f"benchmark worker {name} {params} failed ({proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- sections


def run_graph_series(kind, cfg, extra):
    """`repeat` fresh processes, each with a first graph and `later_graphs` more, then the
    graph's node and link counts from a process of their own."""
    processes = [
        run_worker("graph", dict(kind=kind, graphs=1 + cfg["later_graphs"], **extra))
        for _ in range(cfg["repeat"])
    ]
    return {"processes": processes, "recorded": run_worker("graph-size", dict(kind=kind, **extra))}


def run_product(cfg):
    return run_graph_series("product", cfg, {"size": cfg["product_size"]})


def run_chain(cfg):
    return run_graph_series("chain", cfg, {"length": cfg["chain_length"]})


def run_calls(cfg):
    return run_worker("calls", {"repeat": cfg["repeat"], "number": cfg["call_number"]})


CONVERT_SHAPE = (1000, 784)


def run_convert(cfg):
    rows, cols = CONVERT_SHAPE
    r = run_worker("convert", {"repeat": cfg["repeat"], "rows": rows, "cols": cols})
    return dict(r, rows=rows, cols=cols)


def run_training(cfg):
    """The digits epochs with the page-fault steps before them, then the MNIST-sized steps."""
    epochs = run_worker(
        "training",
        {
            "epochs": cfg["repeat"],
            "warmup_steps": cfg["fault_warmup_steps"],
            "steps": cfg["fault_steps"],
        },
    )
    warmup = cfg["step_warmup"]
    mnist = run_worker("mnist-step", {"steps": warmup + cfg["step_repeat"], "warmup": warmup})
    return {"digits": epochs, "mnist_step": mnist}


def run_mlp(cfg):
    """Both libraries in turn, `repeat` fresh processes each; each process runs the same steps."""
    return {
        library: [
            run_worker("mlp", {"library": library, "steps": 1 + cfg["mlp_steps"]})
            for _ in range(cfg["repeat"])
        ]
        for library in ("corvalith", "micrograd")
    }


def run_peers(cfg):
    """micrograd on the product graph and the digits epoch, corvalith on micrograd's graph size,
    NumPy's product on one BLAS thread, and PyTorch when an interpreter has it."""
    n = cfg["micrograd_size"]
    size = cfg["product_size"]
    return {
        "micrograd_product": run_worker("micrograd-product", {"size": n, "repeat": cfg["repeat"]}),
        "corvalith_same_size": {
            **run_worker("graph", {"kind": "product", "graphs": 1 + cfg["repeat"], "size": n}),
            "recorded": run_worker("graph-size", {"kind": "product", "size": n}),
        },
        "micrograd_training": run_worker(
            "micrograd-training", {"batches": cfg["micrograd_batches"]}
        ),
        "numpy_matmul": run_worker(
            "numpy",
            {"size": size, "repeat": cfg["repeat"], "number": cfg["numpy_number"]},
            env=ONE_BLAS_THREAD,
        ),
        "torch": run_torch(cfg),
    }


def torch_interpreters():
    """Every interpreter that imports torch, each torch once: this one, the venv that
    `make bench` installs PyPI's torch into, and the system's Python (Debian's python3-torch)."""
    found, versions = [], set()
    for candidate in (
        sys.executable,
        os.path.join(ROOT, ".venv-torch", "bin", "python"),
        "/usr/bin/python3.11",
        shutil.which("python3"),
    ):
        if not candidate or not os.path.exists(candidate):
            continue
        probe = subprocess.run(
            [candidate, "-c", "import torch; print(torch.__version__)"],
            capture_output=True,
            text=True,
        )
        if probe.returncode == 0 and probe.stdout.strip() not in versions:
            versions.add(probe.stdout.strip())
            found.append(candidate)
    return found


def run_torch(cfg, steps=None):
    """PyTorch float64 on one thread under every interpreter that has it: the digits epoch and
    the product, or the training steps `steps`; or why not."""
    pythons = torch_interpreters()
    if not pythons:
        return {
            "available": False,
            "why": "no interpreter imports torch (make bench installs one)",
            "interpreters": [],
        }
    xs, ys, data = load_data()
    params = {
        "xs": xs,
        "ys": ys,
        "batch_size": BATCH_SIZE,
        "hidden": HIDDEN,
        "classes": CLASSES,
        "lr": LEARNING_RATE,
        "repeat": cfg["repeat"],
        "product_size": cfg["product_size"],
        "only_steps": steps is not None,
        "steps": steps or [],
    }
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(params, f)
    runs = []
    try:
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        for python in pythons:
            proc = subprocess.run(
                [python, os.path.join(HERE, "torch_peer.py"), f.name],
                capture_output=True,
                text=True,
                env=env,
                preexec_fn=on_measure_cpu(),
            )
            if proc.returncode != 0:
                why = [line.replace(ROOT, ".") for line in proc.stderr.strip().splitlines()[-1:]]
                runs.append(
                    {"available": False, "why": why, "interpreter": checkout_relative(python)}
                )
                continue
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            r.update(available=True, interpreter=checkout_relative(python), data=data)
            runs.append(r)
    finally:
        os.unlink(f.name)
    ok = [r for r in runs if r["available"]]
    if not ok:
        return {"available": False, "why": runs[0]["why"], "interpreters": runs}
    return {"available": True, "interpreters": ok}


def step_configs(cfg):
    """(widths, batch) of every training step the steps section measures."""
    out = [(w, 64) for w in cfg["step_networks"]]
    out += [([784, 128, 10], b) for b in cfg["step_batches"] if b != 64]
    return out


def run_steps(cfg):
    """Each network and batch in fresh processes, through both backward passes, then PyTorch
    on the same steps; all of it `step_rounds` times, so that both libraries' samples come from
    the same stretch of time on a machine whose speed drifts."""
    steps = [
        {"widths": w, "batch": b, "warmup": cfg["step_warmup"], "steps": cfg["step_repeat"]}
        for w, b in step_configs(cfg)
    ]
    corvalith, torch_rounds = [], []
    for _ in range(cfg["step_rounds"]):
        for widths, batch in step_configs(cfg):
            for backward in ("designed", "package"):
                params = dict(widths=widths, batch=batch, backward=backward)
                count = cfg["step_warmup"] + cfg["step_repeat"]
                r = run_worker("network-step", dict(params, steps=count, warmup=cfg["step_warmup"]))
                corvalith.append(dict(params, **r))
        torch_rounds.append(run_torch(cfg, steps))
    return {"corvalith": corvalith, "torch": pooled_torch_rounds(torch_rounds)}


def pooled_torch_rounds(rounds):
    """One PyTorch result from several rounds: per interpreter and step, the samples of every
    round in which it ran, and their medians."""
    ok = [r for r in rounds if r["available"]]
    if not ok:
        return rounds[0]
    by_version = {}
    for r in ok:
        for run in r["interpreters"]:
            kept = by_version.setdefault(run["torch"], dict(run, steps=[]))
            for st in run["steps"]:
                key = (tuple(st["widths"]), st["batch"])
                pooled = next(
                    (p for p in kept["steps"] if (tuple(p["widths"]), p["batch"]) == key), None
                )
                if pooled is None:
                    kept["steps"].append(dict(st))
                    continue
                pooled["step_seconds"] = pooled["step_seconds"] + st["step_seconds"]
                pooled["step_cpu_seconds"] = pooled["step_cpu_seconds"] + st["step_cpu_seconds"]
    for run in by_version.values():
        for st in run["steps"]:
            st["step_s"] = statistics.median(st["step_seconds"])
            st["step_cpu_s"] = statistics.median(st["step_cpu_seconds"])
    return {"available": True, "interpreters": list(by_version.values())}


def run_pickle(cfg):
    """Pickling, deep copy and a checkpoint of the 784-128-10 network with its Adam, and PyTorch's
    torch.save / torch.load / copy.deepcopy of the same model under every interpreter that has
    torch."""
    params = {"task": "pickle", "repeat": cfg["repeat"], "sizes": PICKLE_SIZES}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(params, f)
    runs = []
    try:
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        for python in torch_interpreters():
            proc = subprocess.run(
                [python, os.path.join(HERE, "torch_peer.py"), f.name],
                capture_output=True,
                text=True,
                env=env,
                preexec_fn=on_measure_cpu(),
            )
            if proc.returncode == 0:
                r = json.loads(proc.stdout.strip().splitlines()[-1])
                runs.append(dict(r, interpreter=checkout_relative(python)))
    finally:
        os.unlink(f.name)
    return {"corvalith": run_worker("pickle", {"repeat": cfg["repeat"]}), "torch": runs}
