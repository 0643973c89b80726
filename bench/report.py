"""What a run reports: the machine, the git commit, the installed module, the table printed
and the JSON written.
"""

import datetime
import json
import os
import platform
import subprocess

from shared_bench import shared_rows
from sweep_bench import sweep_rows
from workloads import CALLS, ROOT, checkout_relative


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
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "memory_bytes": mem,
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
    }


def git_info():
    def git(*args):
        try:
            return subprocess.run(
                ["git", *args], cwd=ROOT, capture_output=True, text=True, check=True
            ).stdout.strip()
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
    built = datetime.datetime.fromtimestamp(st.st_mtime, datetime.UTC)
    try:
        from corvalith._graph import kernel_path

        vectors = kernel_path()  # the CPU path every process of the run takes (same environment)
    except ImportError:
        vectors = None
    return {
        "file": checkout_relative(path),
        "built": built.isoformat(timespec="seconds"),
        "size": st.st_size,
        "mtime_ns": st.st_mtime_ns,
        "kernel_path": vectors,
    }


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
    first, later = r["first"], r["later"]

    def row(label, unit, key):
        t.row(label, unit, first[key], later[key])

    row("build", "ns/node", "build_ns_per_node")
    if product:
        row("  of which A @ B", "ns/node", "matmul_ns_per_node")
        row("  of which s = s + C[i, j]", "ns/add", "sum_ns_per_add")
    row("backward()", "ns/link", "backward_ns_per_link")
    row("corvalith.backward (reachable only)", "ns/link", "reachable_ns_per_link")
    t.row(
        "  x backward()",
        "ratio",
        f"{first['reachable_to_backward']:.2f}",
        f"{later['reachable_to_backward']:.2f}",
    )
    row(release_label, "ns/node", "release_ns_per_node")
    row("RSS growth while the graph is alive", "B/node", "rss_bytes_per_node")
    row("build + backward + release", "ns/node", "total_ns_per_node")
    if product:
        for part in ("build", "backward", "release", "total"):
            label = "A @ B build + backward + release" if part == "total" else f"A @ B {part}"
            row(label, "ns/madd", f"product_{part}_ns_per_madd")


def pickle_rows(t, r):
    """Copies of the 784-128-10 network with its Adam, beside each PyTorch (ratio = corvalith /
    the faster PyTorch); bytes also against the raw float64 numbers (values and the two moments)."""
    c, peers = r["corvalith"], r["torch"]
    raw = r["raw_bytes"]
    t.title(
        f"Copies of a {r['network']} network with its {r['optimizer']}: {raw:,} bytes of "
        "float64 numbers (values and Adam's two moments); PyTorch float64, 1 thread"
    )
    t.head("corvalith", *[f"torch {p['torch'].split('+')[0][:8]}" for p in peers], "ratio")
    ratios = r.get("ratios", {})

    def ratio(key):
        return f"{ratios[key]:.3g}" if key in ratios else "-"

    rows = [
        ("pickle.dumps((net, opt)) | torch.save(state dicts)", "pickle_dumps_s", "save_s", "dumps"),
        ("pickle.loads | torch.load", "pickle_loads_s", "load_s", "loads"),
        ("copy.deepcopy((net, opt))", "deepcopy_s", "deepcopy_s", "deepcopy"),
    ]
    for label, mine, theirs, key in rows:
        t.row(label, "ms", c[mine] * 1e3, *[p[theirs] * 1e3 for p in peers], ratio(key))
    t.row(
        "bytes: pickle (protocol 5) | torch.save",
        "bytes",
        c["pickle_bytes"],
        *[p["save_bytes"] for p in peers],
        ratio("bytes"),
    )
    t.row(
        "  over the raw float64 bytes",
        "x",
        f"{c['pickle_bytes_over_raw']:.4f}",
        *[f"{p['save_bytes_over_raw']:.4f}" for p in peers],
    )
    t.row("cv.save_checkpoint (file, synced)", "ms", c["save_checkpoint_s"] * 1e3)
    t.row("cv.load_checkpoint (checked, into the objects)", "ms", c["load_checkpoint_s"] * 1e3)
    t.row("  file bytes over the raw float64 bytes", "x", f"{c['checkpoint_bytes_over_raw']:.4f}")
    if not peers:
        t.lines.append("  PyTorch: not available (no interpreter imports torch)")


def render(report):
    m, g, cfg, fig = report["machine"], report["git"], report["config"], report["figures"]
    t = Table()
    dirty = " (dirty)" if g["dirty"] else ""
    vectors = report.get("module", {}).get("kernel_path")
    t.lines.append(
        f"Corvalith benchmarks  commit {g['commit']}{dirty}  {m['cpu']}, "
        f"{m['cores']} cores, Python {m['python']}" + (f", {vectors} loops" if vectors else "")
    )
    t.lines.append(
        f"median of {cfg['repeat']} runs{'  [quick]' if cfg['quick'] else ''}; "
        f"graph series run in fresh processes, first graph reported apart; "
        + (
            f"single-threaded figures on CPU {cfg['cpu']}"
            if cfg.get("cpu") is not None
            else "single-threaded figures wherever the system ran them"
        )
    )

    if "product" in fig:
        r = fig["product"]
        n = r["size"]
        t.title(
            f"Product graph: {n}x{n} @ {n}x{n}, elements summed into one Var   "
            f"{r['nodes']:,} nodes ({r['matmul_nodes']:,} of them from A @ B), "
            f"{r['links']:,} links"
        )
        graph_rows(t, r, "release (del C, s)", True)
    if "chain" in fig:
        r = fig["chain"]
        t.title(
            f"Chain: {r['length']:,} additions y = y + x   {r['nodes']:,} nodes, "
            f"{r['links']:,} links"
        )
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
        elements = r["rows"] * r["cols"]
        t.head("total", "per element")
        t.row("cv.from_numpy", "s / ns", r["from_numpy_s"], r["from_numpy_s"] / elements * 1e9)
        t.row("cv.to_numpy", "s / ns", r["to_numpy_s"], r["to_numpy_s"] / elements * 1e9)
    if "mlp" in fig:
        r = fig["mlp"]
        t.title(
            f"micrograd-style MLP in Python loops: {r['network']} ({r['parameters']} Vars), "
            f"{r['points']} points ({r['data']}), max-margin loss + L2, full batch"
        )
        t.head("ms/step", "final loss")
        for library in ("corvalith", "micrograd"):
            c = r[library]
            t.row(
                f"{library}: forward + backward + update",
                "",
                c["step_seconds"] * 1e3,
                f"{c['final_loss']:.6f}",
            )
        t.row("micrograd / corvalith", "x", r["ratio"], note="higher is better for corvalith")
    if "training" in fig:
        r = fig["training"]
        t.title(
            f"Training: {r['data']}, {r['network']}, batch {r['batch_size']}, "
            f"{r['optimizer']}, cross-entropy with logits"
        )
        t.row(f"one epoch ({r['batches']} batches)", "s", r["seconds_per_epoch"])
        t.row(
            f"minor page faults per step ({r['fault_steps']} steps after "
            f"{r['fault_warmup_steps']})",
            "faults",
            r["minor_faults_per_step"],
        )
        t.row(
            "RSS before / after those steps",
            "MiB",
            r["rss_before_steps"] / 2**20,
            r["rss_after_steps"] / 2**20,
        )
        ms = r.get("mnist_step")
        if ms:
            t.row(
                f"MNIST-sized step: {ms['network']}, batch {ms['batch_size']}",
                "s",
                ms["seconds_per_step"],
                note=f"first step {ms['first_step_seconds']:.3f} s",
            )
            t.row("  peak memory growth over those steps", "MiB", ms["peak_growth_bytes"] / 2**20)
    if "steps" in fig:
        r = fig["steps"]
        t.title(
            "Training steps: ReLU networks, random batch, Adam(0.001), cross-entropy on logits "
            "(ms per step; ratio = corvalith / the faster PyTorch)"
        )
        versions = sorted({v for row in r["rows"] for v in row["torch_seconds_per_step"]})
        heads = [f"torch {v.split('+')[0][:8]}" for v in versions]
        t.head("Var.bwd", "cv.bwd", "cv/Var", "ns/madd", *heads)
        for row in r["rows"]:
            d, pk = row.get("designed", {}), row.get("package", {})
            peers = [row["torch_seconds_per_step"].get(v) for v in versions]
            t.row(
                f"{row['network']}, batch {row['batch']}",
                "ms",
                d.get("seconds_per_step", 0) * 1e3,
                pk.get("seconds_per_step", 0) * 1e3,
                row.get("package_over_designed", "-"),
                d.get("ns_per_multiply_add", "-"),
                *[x * 1e3 if x is not None else "-" for x in peers],
                note=(
                    f"x{d['ratio_to_torch']:.2f} / x{pk['ratio_to_torch']:.2f}, "
                    f"quickest x{d['quickest_ratio_to_torch']:.2f} / "
                    f"x{pk['quickest_ratio_to_torch']:.2f}, "
                    f"peak +{d['peak_growth_bytes'] / 2**20:.0f} MiB"
                    if "ratio_to_torch" in d and "ratio_to_torch" in pk
                    else ""
                ),
            )
        # Processor time: what each step cost the process, whatever else the machine ran.
        t.lines.append("  the same steps in processor time (time.process_time), ms per step:")
        for row in r["rows"]:
            d, pk = row.get("designed", {}), row.get("package", {})
            peers = [row["torch_cpu_seconds_per_step"].get(v) for v in versions]
            t.row(
                f"{row['network']}, batch {row['batch']}",
                "cpu ms",
                d.get("cpu_seconds_per_step", 0) * 1e3,
                pk.get("cpu_seconds_per_step", 0) * 1e3,
                "-",
                "-",
                *[x * 1e3 if x is not None else "-" for x in peers],
                note=(
                    f"x{d['cpu_ratio_to_torch']:.2f} / x{pk['cpu_ratio_to_torch']:.2f}"
                    if "cpu_ratio_to_torch" in d and "cpu_ratio_to_torch" in pk
                    else ""
                ),
            )
        if not r["torch_available"]:
            t.lines.append(f"  PyTorch: not available ({r.get('torch_why')})")
    if "pickle" in fig:
        pickle_rows(t, fig["pickle"])
    if "shared" in fig:
        shared_rows(t, fig["shared"])
    if "sweep" in fig:
        sweep_rows(t, fig["sweep"])
    if "peers" in fig:
        p = fig["peers"]
        mp = p["micrograd_product"]
        n = mp["size"]
        t.title("Peers  (ratio = corvalith / peer, lower is better for corvalith)")
        t.head("value", "ratio")
        t.row(
            f"micrograd: {n}x{n} @ {n}x{n} summed, build+bwd+release",
            "ns/node",
            mp["micrograd_ns_per_node"],
        )
        t.row(
            f"corvalith: same {n}x{n} graph",
            "ns/node",
            mp["corvalith_same_size_ns_per_node"],
            f"{mp['ratio_same_size']:.3g}",
            note=f"{1 / mp['ratio_same_size']:.0f}x faster on the same graph",
        )
        if mp["corvalith_product_ns_per_node"] is not None:
            s = mp["corvalith_product_size"]
            t.row(
                f"corvalith: {s}x{s} graph (later graphs)",
                "ns/node",
                mp["corvalith_product_ns_per_node"],
                f"{mp['ratio']:.3g}",
                note=f"{1 / mp['ratio']:.0f}x faster per multiply-add",
            )
        mt = p["micrograd_training"]
        scaled = (
            f"scaled from {mt['measured_batches']} of {mt['batches']} batches"
            if mt["scaled"]
            else "whole epoch"
        )
        t.row(
            "micrograd: training epoch, same network",
            "s",
            mt["seconds_per_epoch"],
            f"{mt['ratio']:.3g}" if mt["ratio"] is not None else "-",
            note=scaled,
        )
        tp = p.get("torch", {"available": False, "why": "not measured"})
        if tp["available"]:
            for run in tp["interpreters"]:
                t.row(
                    f"PyTorch {run['torch']} float64, 1 thread: digits epoch",
                    "s",
                    run["digits_epoch_s"],
                    note=f"Python {run['python']}",
                )
            t.row(
                "  corvalith's epoch / the faster PyTorch",
                "x",
                tp["digits_ratio"] if tp.get("digits_ratio") else "-",
            )
            for run in tp["interpreters"]:
                t.row(
                    f"PyTorch {run['torch']}: A @ B forward / backward",
                    "ns/madd",
                    run["product_forward_ns_per_madd"],
                    run["product_backward_ns_per_madd"],
                )
            t.row(
                "  corvalith A @ B build / backward, over the faster",
                "x",
                tp.get("product_forward_ratio", "-"),
                tp.get("product_backward_ratio", "-"),
            )
        else:
            t.lines.append(f"  PyTorch: not available ({tp['why']})")
        nm = p["numpy_matmul"]
        s = nm["size"]
        t.row(f"NumPy float64 {s}x{s} @ {s}x{s}, 1 thread", "ns/madd", nm["ns_per_multiply_add"])
        if nm["corvalith_matmul_ns_per_multiply_add"] is not None:
            t.row(
                f"corvalith: A @ B graph build, {s}x{s}",
                "ns/madd",
                nm["corvalith_matmul_ns_per_multiply_add"],
                f"{nm['ratio']:,.0f}",
            )
    return t.text()


def make_report(cfg, figures, module):
    """Everything a run writes: when, where, which build and versions, the settings, the
    figures; `wall_seconds` is for the caller to fill in."""
    return {
        "created": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "machine": machine_info(),
        "git": git_info(),
        "module": module,
        "packages": package_versions(),
        "config": cfg,
        "figures": figures,
        "wall_seconds": None,
    }


def write_json(report, path):
    """Through a .tmp file beside `path`, so that a reader never sees half a report."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)
