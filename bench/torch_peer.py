"""PyTorch float64 on one thread, as a peer of bench.py: run by whatever interpreter has torch.

    python bench/torch_peer.py DATA.json

DATA.json (written by bench.py) holds the training data and what to measure (or
{"task": "pickle", ...} for the copy figures); the figures go
to stdout as one JSON line. This file imports neither corvalith nor anything but torch and the
standard library, so it runs under another Python version too.
"""

import json
import sys
import time


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    import torch

    torch.set_num_threads(1)
    torch.set_default_dtype(torch.float64)
    p = json.load(open(sys.argv[1]))
    out = {"torch": torch.__version__, "python": sys.version.split()[0]}
    if p.get("task") == "pickle":
        out.update(pickle_figures(torch, p))
        print(json.dumps(out))
        return
    if not p.get("only_steps"):
        out.update(digits_and_product(torch, p))
    out["steps"] = [network_step(torch, c) for c in p.get("steps", [])]
    print(json.dumps(out))


def digits_and_product(torch, p):
    """The digits epoch and A @ B forward and backward per multiply-add."""
    out = {}

    X = torch.tensor(p["xs"])
    y = torch.tensor(p["ys"])
    bs = p["batch_size"]
    batches = [(X[k : k + bs], y[k : k + bs]) for k in range(0, len(X), bs)]
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Linear(X.shape[1], p["hidden"]),
        torch.nn.ReLU(),
        torch.nn.Linear(p["hidden"], p["classes"]),
    )
    opt = torch.optim.Adam(net.parameters(), lr=p["lr"])
    loss_fn = torch.nn.CrossEntropyLoss()

    def epoch():
        for bx, by in batches:
            loss = loss_fn(net(bx), by)
            opt.zero_grad()
            loss.backward()
            opt.step()

    epoch()  # warm-up
    secs = []
    for _ in range(p["repeat"]):
        t0 = time.perf_counter()
        epoch()
        secs.append(time.perf_counter() - t0)
    out["digits_epoch_s"] = median(secs)

    n = p["product_size"]
    A = torch.randn(n, n, requires_grad=True)
    B = torch.randn(n, n, requires_grad=True)
    fwd, bwd = [], []
    for _ in range(p["repeat"] + 1):
        t0 = time.perf_counter()
        s = (A @ B).sum()
        t1 = time.perf_counter()
        s.backward()
        t2 = time.perf_counter()
        fwd.append(t1 - t0)
        bwd.append(t2 - t1)
    out["product_forward_ns_per_madd"] = median(fwd[1:]) / n**3 * 1e9
    out["product_backward_ns_per_madd"] = median(bwd[1:]) / n**3 * 1e9
    return out


def network_step(torch, c):
    """One training step of a ReLU network of widths c["widths"] on a random batch: forward,
    cross-entropy, backward, Adam; the median over c["steps"] steps after c["warmup"] more."""
    torch.manual_seed(0)
    widths = c["widths"]
    layers = []
    for k in range(len(widths) - 1):
        layers.append(torch.nn.Linear(widths[k], widths[k + 1]))
        if k < len(widths) - 2:
            layers.append(torch.nn.ReLU())
    net = torch.nn.Sequential(*layers)
    opt = torch.optim.Adam(net.parameters(), lr=0.001)
    loss_fn = torch.nn.CrossEntropyLoss()
    X = torch.rand(c["batch"], widths[0])
    y = torch.randint(0, widths[-1], (c["batch"],))
    secs, cpu = [], []
    warmup = c.get("warmup", 1)
    for _ in range(warmup + c["steps"]):
        t0, c0 = time.perf_counter(), time.process_time()
        loss = loss_fn(net(X), y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        secs.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return {
        "widths": widths,
        "batch": c["batch"],
        "step_s": median(secs[warmup:]),
        "step_cpu_s": median(cpu[warmup:]),
        "step_seconds": secs[warmup:],
        "step_cpu_seconds": cpu[warmup:],
    }


def pickle_figures(torch, p):
    """A float64 784-128-10 ReLU model and its Adam after one step on a batch of 64: the usual
    checkpoint (torch.save of both state dicts to memory), torch.load of it, and
    copy.deepcopy((model, opt))."""
    import copy
    import io

    torch.manual_seed(0)
    n_in, hidden, n_out = p["sizes"]
    model = torch.nn.Sequential(
        torch.nn.Linear(n_in, hidden), torch.nn.ReLU(), torch.nn.Linear(hidden, n_out)
    )
    opt = torch.optim.Adam(model.parameters(), lr=0.001)
    X = torch.rand(64, n_in)
    y = torch.randint(0, n_out, (64,))
    opt.zero_grad()
    torch.nn.functional.cross_entropy(model(X), y).backward()
    opt.step()
    opt.zero_grad()
    out = {"save_s": [], "load_s": [], "deepcopy_s": []}
    for k in range(p["repeat"] + 1):  # the first round warms up
        buffer = io.BytesIO()
        t0 = time.perf_counter()
        torch.save({"model": model.state_dict(), "optimizer": opt.state_dict()}, buffer)
        t1 = time.perf_counter()
        buffer.seek(0)
        torch.load(buffer)
        t2 = time.perf_counter()
        copy.deepcopy((model, opt))
        t3 = time.perf_counter()
        if k:
            out["save_s"].append(t1 - t0)
            out["load_s"].append(t2 - t1)
            out["deepcopy_s"].append(t3 - t2)
    out["save_bytes"] = len(buffer.getvalue())
    numbers = sum(t.numel() for t in model.parameters())
    out["raw_bytes"] = 8 * 3 * numbers  # values, exp_avg, exp_avg_sq
    return out


if __name__ == "__main__":
    main()
