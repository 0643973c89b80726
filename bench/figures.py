"""Figures from what the workers measured: medians, per-node, per-link and per-multiply-add
times, and ratios between peers that ran in the same invocation.

Nothing here runs a benchmark. Each `<section>_figures(measured, cfg, earlier)` takes what
workloads.py's `run_<section>` returned, the run's settings and the figures of the sections
before it (the peers compare with those).
"""

import statistics

from workloads import BATCH_SIZE, CALLS, CLASSES, HIDDEN, LEARNING_RATE, MLP_POINTS, MLP_SIZES


def median(xs):
    return statistics.median(xs) if xs else None


def total_seconds(graph):
    return graph["build_s"] + graph["backward_s"] + graph["release_s"]


def graph_figures(graph, nodes, links):
    """Per-node and per-link figures for one measured graph."""
    f = {
        "build_ns_per_node": graph["build_s"] / nodes * 1e9,
        "backward_ns_per_link": graph["backward_s"] / links * 1e9,
        "release_ns_per_node": graph["release_s"] / nodes * 1e9,
        "rss_bytes_per_node": graph["rss_growth"] / nodes,
        "total_ns_per_node": total_seconds(graph) / nodes * 1e9,
    }
    if "reachable_s" in graph:  # corvalith.backward over the same graph
        f["reachable_ns_per_link"] = graph["reachable_s"] / links * 1e9
        f["reachable_to_backward"] = graph["reachable_s"] / graph["backward_s"]
    return f


def product_graph_figures(graph, recorded, n):
    """graph_figures, then the matrix product and the summing loop apart."""
    f = graph_figures(graph, recorded["nodes"], recorded["links"])
    f["matmul_ns_per_node"] = graph["matmul_s"] / recorded["matmul_nodes"] * 1e9
    f["sum_ns_per_add"] = graph["sum_s"] / (n * n) * 1e9  # one addition per element of C
    # The product alone, per multiply-add: n * n * n of them, whatever the product records
    # (backward and release include the n * n additions of the sum, a small share).
    madds = n**3
    f["product_build_ns_per_madd"] = graph["matmul_s"] / madds * 1e9
    f["product_backward_ns_per_madd"] = graph["backward_s"] / madds * 1e9
    f["product_release_ns_per_madd"] = graph["release_s"] / madds * 1e9
    f["product_total_ns_per_madd"] = (
        (graph["matmul_s"] + graph["backward_s"] + graph["release_s"]) / madds * 1e9
    )
    return f


def summarize(per_graph):
    keys = per_graph[0].keys() if per_graph else ()
    return {k: median([g[k] for g in per_graph]) for k in keys}


def graph_series_figures(kind, measured, extra):
    """The first graph of each process apart from the later ones, each summarized by medians.
    Per-node and per-link figures divide by the counts the graph inspection found."""
    recorded = measured["recorded"]
    nodes, links = recorded["nodes"], recorded["links"]
    firsts, laters, raw = [], [], []
    for r in measured["processes"]:
        if kind == "product":
            per = [product_graph_figures(g, recorded, extra["size"]) for g in r["graphs"]]
        else:
            per = [graph_figures(g, nodes, links) for g in r["graphs"]]
        firsts.append(per[0])
        laters.extend(per[1:])
        raw.append(r["graphs"])
    sizes = {"nodes": nodes, "links": links}
    if kind == "product":
        sizes["matmul_nodes"] = recorded["matmul_nodes"]
    return {
        **extra,
        **sizes,
        "processes": len(measured["processes"]),
        "later_graphs": len(laters),
        "first": summarize(firsts),
        "later": summarize(laters),
        "raw_seconds": raw,
    }


def product_figures(measured, cfg, earlier):
    return graph_series_figures("product", measured, {"size": cfg["product_size"]})


def chain_figures(measured, cfg, earlier):
    return graph_series_figures("chain", measured, {"length": cfg["chain_length"]})


def calls_figures(r, cfg, earlier):
    per_call = {stmt: median(s) * 1e9 for stmt, s in r["samples_s"].items()}
    floor = per_call["a.getVal()"]
    return {
        "floor": "a.getVal()",
        "number": r["number"],
        "repeat": cfg["repeat"],
        "calls": {
            stmt: {
                "ns_per_call": per_call[stmt],
                "ratio_to_floor": per_call[stmt] / floor,
                "best_ns_per_call": min(r["samples_s"][stmt]) * 1e9,
            }
            for stmt, _ in CALLS
        },
    }


def convert_figures(r, cfg, earlier):
    return {
        "rows": r["rows"],
        "cols": r["cols"],
        "from_numpy_s": median(r["from_numpy_s"]),
        "to_numpy_s": median(r["to_numpy_s"]),
    }


def training_figures(r, cfg, earlier):
    d, ms = r["digits"], r["mnist_step"]
    secs = [e["seconds"] for e in d["epochs"]]
    return {
        "data": d["data"],
        "network": f"64-{HIDDEN}-{CLASSES} ReLU",
        "batch_size": BATCH_SIZE,
        "optimizer": f"Adam({LEARNING_RATE})",
        "loss": "CrossEntropyLossWithLogits",
        "samples": d["samples"],
        "batches": d["batches"],
        "seconds_per_epoch": median(secs),
        "epochs": d["epochs"],
        "fault_warmup_steps": d["fault_warmup_steps"],
        "fault_steps": d["fault_steps"],
        "minor_faults_per_step": d["minor_faults"] / d["fault_steps"],
        "rss_before_steps": d["rss_before"],
        "rss_after_steps": d["rss_after"],
        "mnist_step": {
            "network": "784-128-10 ReLU",
            "batch_size": 64,
            "optimizer": "Adam(0.001)",
            "seconds_per_step": median(ms["step_seconds"][ms["warmup"] :]),
            "first_step_seconds": ms["step_seconds"][0],
            "peak_growth_bytes": ms["peak_growth"],
        },
    }


def mlp_figures(r, cfg, earlier):
    """The first step of each process is a warm-up and is left out of the median."""
    out = {}
    for library, processes in r.items():
        per_step = [s for p in processes for s in p["step_seconds"][1:]]
        losses = processes[-1]["losses"]
        out[library] = {
            "step_seconds": median(per_step),
            "final_loss": losses[-1],
            "first_loss": losses[0],
        }
    last = r["micrograd"][-1]
    return {
        "data": last["data"],
        "points": MLP_POINTS,
        "network": "-".join(map(str, MLP_SIZES)),
        "parameters": last["parameters"],
        "steps": 1 + cfg["mlp_steps"],
        **out,
        "ratio": out["micrograd"]["step_seconds"] / out["corvalith"]["step_seconds"],
    }


def peers_figures(r, cfg, earlier):
    """Ratios against the sections measured earlier in the same run."""
    peers = {}
    n = cfg["micrograd_size"]

    # Both libraries build the same graph from the same n x n matrices, but record different
    # numbers of nodes for it: each per-node figure divides by its own library's count, and
    # the ratios compare the time for the same work (per multiply-add across sizes).
    mp = r["micrograd_product"]
    nodes = mp["nodes"]
    micrograd_s = median([total_seconds(g) for g in mp["graphs"]])
    micrograd_ns = micrograd_s / nodes * 1e9
    same = r["corvalith_same_size"]
    same_s = median([total_seconds(g) for g in same["graphs"][1:]])
    product = earlier.get("product")
    big_ns = big_madd_ns = None
    if product:
        big_ns = product["later"]["total_ns_per_node"]
        later = [total_seconds(g) for series in product["raw_seconds"] for g in series[1:]]
        big_madd_ns = median(later) / product["size"] ** 3 * 1e9
    micrograd_madd_ns = micrograd_s / n**3 * 1e9
    peers["micrograd_product"] = {
        "size": n,
        "nodes": nodes,
        "micrograd_ns_per_node": micrograd_ns,
        "micrograd_build_ns_per_node": median([g["build_s"] / nodes * 1e9 for g in mp["graphs"]]),
        "micrograd_backward_ns_per_node": median(
            [g["backward_s"] / nodes * 1e9 for g in mp["graphs"]]
        ),
        "micrograd_release_ns_per_node": median(
            [g["release_s"] / nodes * 1e9 for g in mp["graphs"]]
        ),
        "corvalith_same_size_nodes": same["recorded"]["nodes"],
        "corvalith_same_size_ns_per_node": same_s / same["recorded"]["nodes"] * 1e9,
        "ratio_same_size": same_s / micrograd_s,
        "corvalith_product_size": product["size"] if product else None,
        "corvalith_product_ns_per_node": big_ns,
        "micrograd_ns_per_madd": micrograd_madd_ns,
        "corvalith_product_ns_per_madd": big_madd_ns,
        "ratio": big_madd_ns / micrograd_madd_ns if big_madd_ns else None,
    }

    mt = r["micrograd_training"]
    batch_s = median(mt["batch_seconds"])
    epoch_s = batch_s * mt["samples"] / mt["batch_size"]
    full = mt["measured_batches"] == mt["batches"]
    if full:
        epoch_s = sum(mt["batch_seconds"])
    training = earlier.get("training")
    peers["micrograd_training"] = {
        "data": mt["data"],
        "batches": mt["batches"],
        "measured_batches": mt["measured_batches"],
        "scaled": not full,
        "seconds_per_epoch": epoch_s,
        "median_batch_seconds": batch_s,
        "batch_seconds": mt["batch_seconds"],
        "ratio": training["seconds_per_epoch"] / epoch_s if training else None,
    }

    npr = r["numpy_matmul"]
    size = npr["size"]
    madds = size**3
    numpy_ns = median(npr["samples_s"]) / madds * 1e9
    corv_matmul = None
    if product:
        later = [x["matmul_s"] for series in product["raw_seconds"] for x in series[1:]]
        corv_matmul = median(later) / madds * 1e9
    peers["numpy_matmul"] = {
        "size": size,
        "threads": 1,
        "numpy": npr["numpy"],
        "multiply_adds": madds,
        "ns_per_multiply_add": numpy_ns,
        "corvalith_matmul_ns_per_multiply_add": corv_matmul,
        "ratio": corv_matmul / numpy_ns if corv_matmul else None,
    }
    peers["torch"] = torch_figures(r["torch"], earlier)
    return peers


def torch_figures(r, earlier):
    """PyTorch's figures as measured under each interpreter, with corvalith's epoch and product
    beside them; each ratio against the faster PyTorch."""
    if not r["available"]:
        return r
    runs = [dict(x) for x in r["interpreters"] if x["available"]]
    out = {"available": True, "interpreters": runs}
    fastest_epoch = min(x["digits_epoch_s"] for x in runs)
    fastest_fwd = min(x["product_forward_ns_per_madd"] for x in runs)
    fastest_bwd = min(x["product_backward_ns_per_madd"] for x in runs)
    out.update(
        digits_epoch_s=fastest_epoch,
        product_forward_ns_per_madd=fastest_fwd,
        product_backward_ns_per_madd=fastest_bwd,
    )
    training = earlier.get("training")
    if training:
        out["digits_ratio"] = training["seconds_per_epoch"] / fastest_epoch
    product = earlier.get("product")
    if product:
        later = product["later"]
        out["product_forward_ratio"] = later["product_build_ns_per_madd"] / fastest_fwd
        out["product_backward_ratio"] = later["product_backward_ns_per_madd"] / fastest_bwd
    return out


def network_name(widths):
    return "-".join(str(w) for w in widths)


def steps_figures(r, cfg, earlier):
    """Per network and batch: corvalith's step through both passes, PyTorch's under each
    interpreter, the ratio to the faster PyTorch, and time per multiply-add of the forward
    products (batch x the sum of in x out over the layers)."""
    torch = r["torch"]
    torch_runs = [x for x in torch.get("interpreters", []) if x.get("available")]
    rows = []
    by_key = {}
    for c in r["corvalith"]:
        key = (network_name(c["widths"]), c["batch"])
        by_key.setdefault(key, {}).setdefault(c["backward"], []).append(c)
    for (name, batch), passes in by_key.items():
        widths = next(iter(passes.values()))[0]["widths"]
        madds = batch * sum(widths[k] * widths[k + 1] for k in range(len(widths) - 1))
        row = {"network": name, "batch": batch, "multiply_adds": madds}
        for backward, runs in passes.items():
            # Every process's steps after its warm-up, pooled over the rounds.
            samples = [s for c in runs for s in c["step_seconds"][c["warmup"] :]]
            step = median(samples)
            cpu = median([s for c in runs for s in c["step_cpu_seconds"][c["warmup"] :]])
            row[backward] = {
                "seconds_per_step": step,
                "quickest_seconds_per_step": min(samples),
                "cpu_seconds_per_step": cpu,
                "first_step_seconds": runs[0]["step_seconds"][0],
                "ns_per_multiply_add": step / madds * 1e9,
                "peak_growth_bytes": max(c["peak_growth"] for c in runs),
                "processes": len(runs),
            }
        peers, peers_cpu, peers_quickest = {}, {}, {}
        for t in torch_runs:
            for st in t["steps"]:
                if network_name(st["widths"]) == name and st["batch"] == batch:
                    peers[t["torch"]] = st["step_s"]
                    peers_cpu[t["torch"]] = st["step_cpu_s"]
                    peers_quickest[t["torch"]] = min(st.get("step_seconds") or [st["step_s"]])
        row["torch_seconds_per_step"] = peers
        row["torch_cpu_seconds_per_step"] = peers_cpu
        row["torch_quickest_seconds_per_step"] = peers_quickest
        if peers:
            fastest = min(peers.values())
            fastest_cpu = min(peers_cpu.values())
            row["torch_fastest_seconds"] = fastest
            row["torch_fastest_cpu_seconds"] = fastest_cpu
            # Each side's quickest step: what it takes when nothing else on the host gets in the
            # way, which a library that computes more than it waits feels more.
            quickest = min(peers_quickest.values())
            for backward in passes:
                row[backward]["ratio_to_torch"] = row[backward]["seconds_per_step"] / fastest
                row[backward]["quickest_ratio_to_torch"] = (
                    row[backward]["quickest_seconds_per_step"] / quickest
                )
                row[backward]["cpu_ratio_to_torch"] = (
                    row[backward]["cpu_seconds_per_step"] / fastest_cpu
                )
        if "designed" in passes and "package" in passes:
            row["package_over_designed"] = (
                row["package"]["seconds_per_step"] / row["designed"]["seconds_per_step"]
            )
        rows.append(row)
    out = {"rows": rows, "torch_available": bool(torch_runs)}
    if not torch_runs:
        out["torch_why"] = torch.get("why")
    return out


def pickle_figures(r, cfg, earlier):
    """Medians, the bytes against the raw float64 numbers, and each ratio against the faster
    PyTorch."""
    c = r["corvalith"]
    raw = c["raw_bytes"]
    mine = {
        "pickle_dumps_s": median(c["dumps_s"]),
        "pickle_loads_s": median(c["loads_s"]),
        "deepcopy_s": median(c["deepcopy_s"]),
        "save_checkpoint_s": median(c["save_s"]),
        "load_checkpoint_s": median(c["load_s"]),
        "pickle_bytes": c["pickle_bytes"],
        "pickle_bytes_over_raw": c["pickle_bytes"] / raw,
        "checkpoint_bytes": c["checkpoint_bytes"],
        "checkpoint_bytes_over_raw": c["checkpoint_bytes"] / raw,
    }
    peers = [
        {
            "torch": t["torch"],
            "interpreter": t["interpreter"],
            "save_s": median(t["save_s"]),
            "load_s": median(t["load_s"]),
            "deepcopy_s": median(t["deepcopy_s"]),
            "save_bytes": t["save_bytes"],
            "save_bytes_over_raw": t["save_bytes"] / t["raw_bytes"],
        }
        for t in r["torch"]
    ]
    out = {
        "network": "784-128-10 ReLU",
        "optimizer": "Adam(0.001), after one step",
        "raw_bytes": raw,
        "corvalith": mine,
        "torch": peers,
    }
    if peers:
        fastest = {k: min(t[k] for t in peers) for k in ("save_s", "load_s", "deepcopy_s")}
        out["torch_fastest"] = fastest
        out["ratios"] = {
            "dumps": mine["pickle_dumps_s"] / fastest["save_s"],
            "loads": mine["pickle_loads_s"] / fastest["load_s"],
            "deepcopy": mine["deepcopy_s"] / fastest["deepcopy_s"],
            "bytes": mine["pickle_bytes"] / min(t["save_bytes"] for t in peers),
        }
    return out
