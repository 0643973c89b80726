"""Memory check: leaks under valgrind, and resident memory of long runs.

1. A short training run under valgrind's memcheck (PYTHONMALLOC=malloc so that every Python
   object is a heap block valgrind follows). Any block definitely or indirectly lost whose
   allocation stack passes through the extension fails the check.
2. A training loop of 2,000 steps: resident memory after warm-up must stay flat.
3. A graph of 10 million nodes, dropped, then built again: the second must reuse the memory of
   the first.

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
samples = []
"""


def run(args, code, env=None):
    return subprocess.run(args + ["-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env)


def valgrind_leaks():
    code = TRAIN.format(steps=20, probe="pass")
    result = run(["valgrind", "--tool=memcheck", "--leak-check=full",
                  "--show-leak-kinds=definite,indirect", "--num-callers=40", sys.executable],
                 code, env={"PYTHONMALLOC": "malloc", "PATH": "/usr/bin:/bin"})
    if result.returncode != 0:
        sys.exit(f"training under valgrind failed:\n{result.stderr[-4000:]}")
    records = re.split(r"\n==\d+== \n", result.stderr)
    # A block is the extension's when the extension itself called the allocator (the frame
    # right after malloc or operator new); strings the interpreter makes on its behalf, such as
    # the names interned at import, are the interpreter's.
    def allocated_by_extension(record):
        frames = re.findall(r"(?:at|by) 0x[0-9A-F]+: (.*)", record)
        return len(frames) > 1 and re.search(r"_corvalith|corvalith::", frames[1])
    ours = [r for r in records if re.search(r"(definitely|indirectly) lost", r)
            and allocated_by_extension(r)]
    summary = re.findall(r"(definitely lost|indirectly lost): ([\d,]+) bytes", result.stderr)
    return ours, summary


def rss_training_loop():
    probe = "if step % 100 == 99: samples.append(rss_mib())"
    result = run([sys.executable], RSS + TRAIN.format(steps=2000, probe=probe)
                 + "print(json.dumps(samples))")
    if result.returncode != 0:
        sys.exit(result.stderr)
    return json.loads(result.stdout)


def rss_ten_million_graph():
    result = run([sys.executable], RSS + """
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
    if result.returncode != 0:
        sys.exit(result.stderr)
    return json.loads(result.stdout)


def main():
    failed = False
    ours, summary = valgrind_leaks()
    print("valgrind, 20 training steps:", ", ".join(f"{k} {v} bytes" for k, v in summary) or
          "no leak summary")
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
    print(f"2,000 training steps, RSS every 100 steps (MiB): "
          f"{' '.join(f'{s:.1f}' for s in samples)}")
    print(f"  growth after warm-up: {growth:+.2f} MiB")
    if growth > 2.0:
        failed = True
        print("  resident memory grows during training")

    g = rss_ten_million_graph()
    print("10M-node graph, RSS (MiB): start {start:.0f}, built {first:.0f}, dropped {dropped:.0f}, "
          "built again {second:.0f}".format(**g))
    if g["second"] > g["first"] * 1.05:
        failed = True
        print("  the second graph did not reuse the first one's memory")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
