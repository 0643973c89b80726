"""Memory check: leaks under valgrind, and resident memory of long runs.

1. A short training run under valgrind's memcheck (PYTHONMALLOC=malloc so that every Python
   object is a heap block valgrind follows). Any block definitely or indirectly lost whose
   allocation stack passes through the extension fails the check.
2. A training loop of 2,000 steps: resident memory after warm-up must stay flat.
3. A graph of 10 million nodes, dropped, then built again: the second must reuse the memory of
   the first.
4. A chain of 10 million nodes run backward, dropped, then built again: neither the second chain
   nor the peak may take more than 10% over the first.
5. One detached value kept from each of 3,000 released graphs costs at most 256 bytes, and a
   graph of 16 million nodes (over 900 MiB) leaves at most 64 MiB behind when dropped.
6. Products whose records keep 96 KB to 3.2 MB per buffer, 84 of them alive at once (over
   150 MiB), dropped, built again and dropped again: each time at most 64 MiB stays behind.

    .venv/bin/python fuzz/memcheck.py            (make memcheck)
"""

import json
import re
import subprocess
import sys
import textwrap

TRAIN = """
import gc
import _corvalith as cv
net = cv.NeuralNetwork([cv.Linear(2, 8), cv.Tanh(), cv.Linear(8, 8), cv.ReLU(), cv.Linear(8, 2),
                        cv.Softmax()])
opt = cv.AdamWOptimizer(0.01, net, weight_decay=0.01)
X = cv.Matrix(8, 2, False)
Y = cv.Matrix(8, 1, False)
for i in range(8):
    X[i] = [i / 8.0, (i % 3) / 3.0]
    Y[i] = [i % 2]
for step in range({steps}):
    loss = cv.CrossEntropyLoss(Y, net.forward(X))
    loss.grad = 1.0
    loss.backward()
    opt.optimize()
    opt.resetGrad()
    {probe}
del loss, opt, net, X, Y
gc.collect()
"""

RSS = """
import json, resource
def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20
def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
def chain(x, length):
    y = x
    for _ in range(length):
        y = y * 1.0
    return y
samples = []
"""


def run(args, code, env=None):
    return subprocess.run(
        args + ["-c", textwrap.dedent(code)], capture_output=True, text=True, env=env
    )


def measure(code):
    result = run([sys.executable], RSS + code)
    if result.returncode != 0:
        sys.exit(result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


def valgrind_leaks():
    code = TRAIN.format(steps=20, probe="pass")
    result = run(
        [
            "valgrind",
            "--tool=memcheck",
            "--leak-check=full",
            "--show-leak-kinds=definite,indirect",
            "--num-callers=40",
            sys.executable,
        ],
        code,
        env={"PYTHONMALLOC": "malloc", "PATH": "/usr/bin:/bin"},
    )
    if result.returncode != 0:
        sys.exit(f"training under valgrind failed:\n{result.stderr[-4000:]}")
    records = re.split(r"\n==\d+== \n", result.stderr)

    # A block is the extension's when the extension itself called the allocator (the frame
    # right after malloc or operator new); strings the interpreter makes on its behalf, such as
    # the names interned at import, are the interpreter's.
    def allocated_by_extension(record):
        frames = re.findall(r"(?:at|by) 0x[0-9A-F]+: (.*)", record)
        return len(frames) > 1 and re.search(r"_corvalith|corvalith::", frames[1])

    ours = [
        r
        for r in records
        if re.search(r"(definitely|indirectly) lost", r) and allocated_by_extension(r)
    ]
    summary = re.findall(r"(definitely lost|indirectly lost): ([\d,]+) bytes", result.stderr)
    return ours, summary


def rss_training_loop():
    probe = "if step % 100 == 99: samples.append(rss_mib())"
    return measure(TRAIN.format(steps=2000, probe=probe) + "print(json.dumps(samples))")


def rss_ten_million_graph():
    return measure("""
import _corvalith as cv
def build():
    y = cv.Var(1.0)
    for _ in range(10_000_000):
        y = y * 1.0
    return y
start = rss_mib()
g = build(); first = rss_mib()
del g; dropped = rss_mib()
g = build(); second = rss_mib()
print(json.dumps({"start": start, "first": first, "dropped": dropped, "second": second}))
""")


def rss_chain_backward_and_again():
    return measure("""
import _corvalith as cv
x = cv.Var(1.0)
y = chain(x, 10_000_000)
y.grad = 1.0
y.backward()
first = rss_mib()
del y                          # release: one node after another, no nesting
dropped = rss_mib()
y = chain(x, 10_000_000)       # the second chain reuses the first one's memory
second = rss_mib()
del y
print(json.dumps({"first": first, "dropped": dropped, "second": second, "peak": peak_mib()}))
""")


def rss_kept_values_and_dropped_graph():
    return measure("""
import _corvalith as cv
x = cv.Var(1.0)
kept = []
def step():
    y = x * 2.0 + 1.0
    for _ in range(800):
        y = y * 1.0
    kept.append(y.detach())     # one value kept from every step
for _ in range(100):
    step()
before = rss_mib()
for _ in range(3000):
    step()
per_kept = (rss_mib() - before) * 2**20 / 3000
start = rss_mib()
y = chain(x, 16_000_000)
built = rss_mib()
del y
print(json.dumps({"per_kept": per_kept, "start": start, "built": built, "dropped": rss_mib()}))
""")


def rss_products_dropped_twice():
    return measure("""
import gc
import _corvalith as cv
operands = []
for rows in (12, 20, 40, 70, 140, 250, 400):   # A's operands and values: 96 KB to 3.2 MB each
    a = cv.Matrix(rows, 1000)
    a.randomInit()
    b = cv.Matrix(1000, 2)
    b.randomInit()
    operands.append((a, b))
def build():
    return [a @ b for _ in range(12) for a, b in operands]
start = rss_mib()
products = build(); built = rss_mib()
del products; gc.collect(); dropped = rss_mib()
products = build(); again = rss_mib()
del products; gc.collect()
print(json.dumps({"start": start, "built": built, "dropped": dropped, "again": again,
                  "dropped_again": rss_mib()}))
""")


def main():
    failed = False
    ours, summary = valgrind_leaks()
    print(
        "valgrind, 20 training steps:",
        ", ".join(f"{k} {v} bytes" for k, v in summary) or "no leak summary",
    )
    if ours:
        failed = True
        print(f"{len(ours)} lost block(s) allocated through the extension:")
        for record in ours[:5]:
            print(record)
    else:
        print("  no block lost by the extension")

    samples = rss_training_loop()
    warm = samples[2:]  # after 300 steps
    growth = warm[-1] - warm[0]
    print(
        f"2,000 training steps, RSS every 100 steps (MiB): {' '.join(f'{s:.1f}' for s in samples)}"
    )
    print(f"  growth after warm-up: {growth:+.2f} MiB")
    if growth > 2.0:
        failed = True
        print("  resident memory grows during training")

    g = rss_ten_million_graph()
    print(
        "10M-node graph, RSS (MiB): start {start:.0f}, built {first:.0f}, dropped {dropped:.0f}, "
        "built again {second:.0f}".format(**g)
    )
    if g["second"] > g["first"] * 1.05:
        failed = True
        print("  the second graph did not reuse the first one's memory")

    c = rss_chain_backward_and_again()
    print(
        "10M-node chain after backward, RSS (MiB): built {first:.0f}, dropped {dropped:.0f}, "
        "built again {second:.0f}, peak {peak:.0f}".format(**c)
    )
    # Built again after the first was released, the chain must not take fresh memory.
    if c["second"] > c["first"] * 1.1 or c["peak"] > c["first"] * 1.1:
        failed = True
        print("  the chain built again (or the peak) took more than 10% over the first chain")

    k = rss_kept_values_and_dropped_graph()
    print(
        "3,000 kept values: {per_kept:.0f} B each; 16M-node graph, RSS (MiB): start {start:.0f}, "
        "built {built:.0f}, dropped {dropped:.0f}".format(**k)
    )
    # A kept value costs about a node, not the block it was born in.
    if k["per_kept"] > 256:
        failed = True
        print("  a kept value holds on to more than 256 bytes")
    # A dropped graph of a gigabyte leaves no more than a small reserve behind.
    if k["built"] - k["start"] <= 900:
        failed = True
        print("  the 16M-node graph took 900 MiB or less: these figures measure nothing")
    if k["dropped"] - k["start"] > 64:
        failed = True
        print("  the dropped graph left more than 64 MiB behind")

    p = rss_products_dropped_twice()
    print(
        "84 products alive at once, RSS (MiB): start {start:.0f}, built {built:.0f}, dropped "
        "{dropped:.0f}, built again {again:.0f}, dropped again {dropped_again:.0f}".format(**p)
    )
    if p["built"] - p["start"] <= 150:
        failed = True
        print("  the products took 150 MiB or less: these figures measure nothing")
    if max(p["dropped"], p["dropped_again"]) - p["start"] > 64:
        failed = True
        print("  dropped products left more than 64 MiB behind")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
