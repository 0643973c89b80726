"""Graphs at the sizes the engine promises: deep chains, wide fan-out, and memory reuse.

Each case runs in a fresh interpreter (a stack overflow in release or backward would end the
process) and reports its results as JSON on stdout. How much resident memory these graphs take
and give back is measured by `make memcheck` (fuzz/memcheck.py), not here.
"""

import json
import os

import pytest
from helpers import run_python

# The runs that cap their address space just above what they hold read that from Linux's /proc.
needs_proc = pytest.mark.skipif(
    not os.path.exists("/proc/self/statm"), reason="the process's size is read from /proc"
)

PRELUDE = """
import json, resource
import _corvalith as cv

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

def chain(x, length):
    y = x
    for _ in range(length):
        y = y * 1.0
    return y
"""


def run_measured(code):
    result = run_python(PRELUDE + code, timeout=1800)
    assert (result.returncode, result.stderr) == (0, "")
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def ten_million_chain():
    """Backward through and release of a chain of 10 million nodes, twice in one process."""
    return run_measured("""
x = cv.Var(1.0)
y = chain(x, 10_000_000)
y.grad = 1.0
y.backward()
grad = x.grad
del y                          # release: one node after another, no nesting
x.grad = 0.0
y = chain(x, 10_000_000)       # the second chain is built in the first one's memory
y.grad = 1.0
y.backward()
again = [y.val, x.grad]
del y
print(json.dumps({"grad": grad, "again": again}))
""")


@pytest.mark.slow
def test_backward_reaches_the_leaf_of_a_ten_million_node_chain(ten_million_chain):
    assert ten_million_chain["grad"] == 1.0


@pytest.mark.slow
def test_a_chain_built_in_a_dropped_chains_memory_computes_the_same(ten_million_chain):
    # Reused nodes start as fresh ones: no value, gradient or pending count left over.
    assert ten_million_chain["again"] == [1.0, 1.0]


@pytest.mark.slow
def test_reachable_backward_runs_through_a_ten_million_node_chain():
    # With a side branch at the very start, so that only the reachable-only pass gets through.
    figures = run_measured("""
import corvalith
x = cv.Var(1.0)
h = x * 2.0
side = h * 5.0
y = chain(h, 10_000_000)
corvalith.backward(y)
print(json.dumps({"grad": x.grad, "h": h.val, "peak": peak_mib()}))
""")
    assert (figures["grad"], figures["h"]) == (2.0, 2.0)


@pytest.mark.slow
@needs_proc
def test_reachable_backward_that_runs_out_of_memory_can_be_run_again():
    # The count needs room for a list of every inner node; under a tight address-space limit it
    # fails, and must leave no count behind, or the retry would wait for children forever.
    result = run_python(
        PRELUDE
        + """
import os, resource
import corvalith
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    print("skip"); raise SystemExit
x = cv.Var(1.0)
y = chain(x, 3_000_000)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 8 * 2**20, resource.RLIM_INFINITY))
try:
    corvalith.backward(y)
    print("no error")
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    corvalith.backward(y)
    print(x.grad, x.val)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() in (["1.0", "1.0"], ["skip"])


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer needs its address space uncapped")
@needs_proc
def test_backward_that_runs_out_of_memory_can_be_run_again():
    # y = (x_n * 1) * (... * ((x_1 * 1) * x_0)): every expansion leaves one factor waiting on
    # the work list, which grows to a million entries. Out of memory half-way, the pass must not
    # have spent any pending count, or the retry would stop where the first attempt did.
    result = run_python(
        PRELUDE
        + """
import resource
leaves = [cv.Var(1.0) for _ in range(1_000_000)]
y = leaves[0]
for x in leaves[1:]:
    y = (x * 1.0) * y
y.grad = 1.0
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 4 * 2**20, resource.RLIM_INFINITY))
try:
    y.backward()
    print("no error")
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    y.backward()
    print(sum(1 for x in leaves if x.grad == 1.0))
"""
    )
    assert (result.returncode, result.stderr, result.stdout.split()) == (0, "", ["1000000"])


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="nodes come from the sanitizer's allocator there")
def test_kept_values_survive_their_graphs_and_a_huge_graph_after_them():
    figures = run_measured("""
x = cv.Var(1.0)
kept = []
def step():
    y = x * 2.0 + 1.0
    for _ in range(800):
        y = y * 1.0
    kept.append(y.detach())     # one value kept from every step
for _ in range(3100):
    step()
y = chain(x, 12_000_000)        # takes whatever the released graphs left free
survived = sorted({v.val for v in kept})
del y                           # and a graph of a gigabyte goes at once
print(json.dumps({"survived": survived}))
""")
    # A kept value whose slot was handed out again would read a chain node's 1.0 (or a later
    # step's 2.0).
    assert figures["survived"] == [3.0]


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer needs its address space uncapped")
@needs_proc
@pytest.mark.parametrize(
    "op",
    ["m * 1.0", "m.tanh()", "m + m", "corvalith.multiply(m, m)", "corvalith.sum(m, axis=1)"],
)
def test_running_out_of_memory_while_filling_a_matrix_leaves_nothing_behind(op):
    # Results of a million nodes each until the memory runs out, part-way through one: the
    # nodes it had made are counted, and go back with it; every other node goes back too.
    result = run_python(
        PRELUDE
        + f"""
import corvalith, numpy as np
from corvalith import _graph
def counts():
    return _graph.live_nodes(), _graph.pool_slots_in_use()
start = counts()
m = corvalith.from_numpy(np.ones((1000, 1000)), requires_grad=True)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 160 * 2**20, resource.RLIM_INFINITY))
kept = []
try:
    while True:
        kept.append({op})
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
live, slots = counts()
print(len(kept) > 0, live == slots or slots is None)
del kept, m
print(counts() == start)
"""
    )
    assert (result.returncode, result.stderr, result.stdout.split()) == (
        0,
        "",
        ["True", "True", "True"],
    )


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer needs its address space uncapped")
def test_after_running_out_of_memory_the_space_comes_back():
    result = run_python(
        PRELUDE
        + """
import resource
resource.setrlimit(resource.RLIMIT_AS, (2_000_000 * 1024, resource.RLIM_INFINITY))
x = cv.Var(1.0)
y = x
try:
    while True:
        y = y * 1.0
except MemoryError:
    pass
del y
block = bytearray(600 * 2**20)   # the graph's memory went back to the system
del block
y = chain(x, 1_000_000)          # and the engine can build again
y.grad = 1.0
y.backward()
print(x.grad)
"""
    )
    assert (result.returncode, result.stderr, result.stdout.split()) == (0, "", ["1.0"])


@pytest.mark.slow
def test_node_with_a_million_children_backward_and_release():
    figures = run_measured("""
n = 1_000_000
A = cv.Matrix(1, n)
b = cv.Matrix(1, 1)
b[0, 0] = 0.5
pred = A + b                  # b[0, 0] is a parent of every element
loss = cv.MSELoss(cv.Matrix(1, n, False), pred)
loss.grad = 1.0
loss.backward()
out = {"b": b[0, 0].grad, "a": A[0, 7].grad}
del loss, pred                # a million links to one node go at once
b[0, 0].grad = 0.0
again = cv.MSELoss(cv.Matrix(1, n, False), A + b)
again.grad = 1.0
again.backward()
out["b_again"] = b[0, 0].grad
out["peak"] = peak_mib()
print(json.dumps(out))
""")
    # d/db mean((a + b)^2) = 2 b with every a at 0; each a gets 2 b / n.
    assert figures["b"] == pytest.approx(1.0, rel=1e-9)
    assert figures["a"] == pytest.approx(1e-6, rel=1e-9)
    assert figures["b_again"] == pytest.approx(1.0, rel=1e-9)


@pytest.mark.slow
def test_long_chain_left_alive_at_exit_is_released_cleanly():
    result = run_python(
        PRELUDE
        + """
x = cv.Var(1.0)
y = chain(x, 3_000_000)
m = cv.Matrix(1, 1)
m[0, 0] = y                   # also held by a matrix slot
"""
    )
    assert (result.returncode, result.stderr) == (0, "")


# Sizes no machine of this kind could hold are refused before any memory is touched; without the
# check they were filled until the system killed the process. The subprocess caps its address
# space (except under AddressSanitizer, whose shadow memory needs it uncapped), so a regression
# fails with another message instead of exhausting the machine.
@pytest.mark.slow
@pytest.mark.parametrize(
    "make",
    [
        "cv.Matrix(100_000, 100_000)",
        "cv.Matrix(2**31 - 1, 2**31 - 1)",
        "cv.Matrix(1, 2**31 - 1, False)",
        "cv.Linear(100_000, 100_000)",
        "cv.Linear(0, 2**31 - 1)",  # an empty W, but b is 1 x 2^31 - 1
        # An element costs at least its slot and its node with the node's links (8 + 64 bytes).
        "cv.Matrix(*just_above_memory(8 + 64))",
    ],
)
def test_matrix_larger_than_memory_raises_memory_error(make):
    result = run_python(f"""
import os, resource
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, resource.RLIM_INFINITY))
import _corvalith as cv

def just_above_memory(element_bytes):
    # A grid of one element more than this machine's memory holds at that cost per element.
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // element_bytes + 1
    rows = -(-n // (2**31 - 1))
    return rows, -(-n // rows)

try:
    {make}
except MemoryError as e:
    print(e)
""")
    assert result.returncode == 0, result.stderr
    assert "needs more memory than this machine has" in result.stdout


@pytest.mark.parametrize("rows, cols", [(0, 2**31 - 1), (0, -5), (3, 0), (1, 1000)])
def test_sizes_that_fit_are_still_built(rows, cols):
    import _corvalith as cv

    m = cv.Matrix(rows, cols)
    assert (m.rows, m.cols) == (rows, cols)


def test_negative_dimension_still_fails_as_before():
    import _corvalith as cv

    with pytest.raises(ValueError, match="^vector$"):
        cv.Matrix(-1, 2**31 - 1)
