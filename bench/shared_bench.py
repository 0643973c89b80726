"""Products that share a side (`--only shared`): the backward pass of each expression against the
same products with a distinct matrix in place of the shared one, at several sizes, and a tied
recurrence against one with a weight per step. Nothing here is a test: figures only.

Each expression is built from N x N matrices of uniform numbers in [-1, 1), every element of its
outputs summed into one Var with `s = s + C[i, j]`, then `s.grad = 1.0; s.backward()` is timed
(the summing loop's backward included, the same for both). One fresh process per expression,
size and kind; its first graph (which faults its memory in) is left out.
"""

import random
import statistics
import time

import workloads

# name: (the expression with a shared side, the same with distinct sides); each takes the
# matrices A, B, C, D and gives the matrices whose elements are summed.
EXPRESSIONS = {
    "(A@B)+(A@C)": ("two_heads", "two_heads_distinct"),
    "(A@B)@B": ("own_product", "own_product_distinct"),
    "(B@A)+(C@A)": ("two_inputs", "two_inputs_distinct"),
    "(A@B)+(C@A)": ("left_and_right", "left_and_right_distinct"),
}
BUILDS = {
    "two_heads": lambda A, B, C, D: [(A @ B) + (A @ C)],
    "two_heads_distinct": lambda A, B, C, D: [(A @ B) + (D @ C)],
    "own_product": lambda A, B, C, D: [(A @ B) @ B],
    "own_product_distinct": lambda A, B, C, D: [(A @ B) @ C],
    "two_inputs": lambda A, B, C, D: [(B @ A) + (C @ A)],
    "two_inputs_distinct": lambda A, B, C, D: [(B @ A) + (C @ D)],
    "left_and_right": lambda A, B, C, D: [(A @ B) + (C @ A)],
    "left_and_right_distinct": lambda A, B, C, D: [(A @ B) + (C @ D)],
}
SIZES = {"full": [20, 50, 100, 200], "quick": [20, 50]}
# h = (h @ W).tanh() four times, batch 8, width 64: one W for every step, or one per step.
RECURRENCE = {"width": 64, "batch": 8, "steps": 4}


def worker_shared(p):
    import _corvalith as cv

    rng = random.Random(0)

    def filled(rows, cols):
        m = cv.Matrix(rows, cols, True)
        for i in range(rows):
            m[i] = [rng.uniform(-1.0, 1.0) for _ in range(cols)]
        return m

    def summed(outs):
        s = cv.Var(0.0)
        for m in outs:
            for i in range(m.rows):
                for j in range(m.cols):
                    s = s + m[i, j]
        return s

    def build():
        if p["build"] in ("tied", "untied"):
            r = RECURRENCE
            h = filled(r["batch"], r["width"])
            W = filled(r["width"], r["width"])
            weights = [W if p["build"] == "tied" else filled(r["width"], r["width"])]
            outs = []
            for t in range(r["steps"]):
                if p["build"] == "untied" and t > 0:
                    weights.append(filled(r["width"], r["width"]))
                h = (h @ weights[-1]).tanh()
                outs.append(h)
            return [h]
        n = p["n"]
        return BUILDS[p["build"]](*(filled(n, n) for _ in range(4)))

    secs = []
    for _ in range(1 + p["rounds"]):
        s = summed(build())
        t0 = time.perf_counter()
        s.grad = 1.0
        s.backward()
        secs.append(time.perf_counter() - t0)
        del s
    return {"backward_seconds": secs[1:]}


workloads.WORKERS["shared"] = worker_shared


def run_shared(cfg):
    rounds = 3 if cfg["quick"] else 5
    runs = []
    for n in SIZES["quick" if cfg["quick"] else "full"]:
        for name, (shared, distinct) in EXPRESSIONS.items():
            row = {"expression": name, "n": n}
            for kind, build in (("shared", shared), ("distinct", distinct)):
                row[kind] = [
                    t
                    for _ in range(cfg["repeat"])
                    for t in workloads.run_worker(
                        "shared", {"build": build, "n": n, "rounds": rounds}
                    )["backward_seconds"]
                ]
            runs.append(row)
    row = {"expression": "tied recurrence", "n": RECURRENCE["width"]}
    for kind, build in (("shared", "tied"), ("distinct", "untied")):
        row[kind] = [
            t
            for _ in range(cfg["repeat"])
            for t in workloads.run_worker("shared", {"build": build, "rounds": rounds})[
                "backward_seconds"
            ]
        ]
    runs.append(row)
    return runs


def shared_figures(r, cfg, earlier):
    out = []
    for row in r:
        shared, distinct = statistics.median(row["shared"]), statistics.median(row["distinct"])
        out.append(
            {
                "expression": row["expression"],
                "n": row["n"],
                "shared_backward_ms": shared * 1e3,
                "distinct_backward_ms": distinct * 1e3,
                "ratio": shared / distinct,
            }
        )
    return out


def shared_rows(t, r):
    t.title(
        "Products sharing a side: backward, ms (median), against the same products with "
        "distinct sides (ratio = shared / distinct)"
    )
    t.head("shared", "distinct", "ratio")
    for row in r:
        label = f"{row['expression']}, N = {row['n']}"
        if row["expression"] == "tied recurrence":
            rec = RECURRENCE
            label = (
                f"h = (h @ W).tanh() x{rec['steps']}, width {rec['width']}, batch {rec['batch']}"
            )
        t.row(
            label,
            "ms",
            row["shared_backward_ms"],
            row["distinct_backward_ms"],
            f"{row['ratio']:.2f}",
        )
