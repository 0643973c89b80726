"""The sweep section: 12 digits trainings in a row against the process pool, Ray and Dask
(speed-up over the loop), and each engine's overhead per task.

    python bench/bench.py --only sweep

Every engine runs the same configurations on this machine's cores; a cluster is started once
per run and its start-up is reported apart from the sweep. The overhead per task is the wall
time of many trainings that do almost nothing (one sample, one epoch), divided by their
number: what an engine adds to every task whatever the task does.
"""

import os
import statistics
import sys
import time
from pathlib import Path

import workloads

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import loopback  # noqa: E402  (the tests' helper that gives a process a network of its own)

# optimizers x learning rates x seeds
SWEEP_GRID = {"optimizer": ["sgd", "adam"], "lr": [0.01, 0.03], "seed": [0, 1, 2]}
ENGINES = ("loop", "processes", "ray", "dask")


def _digits():
    from sklearn.datasets import load_digits

    pixels, y = load_digits(return_X_y=True)
    return pixels / 16.0, y


def worker_sweep(params):
    """In a fresh interpreter: each engine's wall time for the digits sweep (`repeat` times)
    and for `tiny_tasks` trainings of one sample, and the start-up of the clusters."""
    # Ray's servers listen on every interface there is: it runs here only in a network of this
    # process's own, with loopback alone, entered before anything starts a thread.
    isolated = loopback.enter()
    import corvalith as cv
    import numpy as np

    X, y = _digits()
    configs = cv.grid(
        **SWEEP_GRID,
        layers=(32,),
        loss="cross_entropy_logits",
        epochs=params["epochs"],
        batch_size=32,
    )
    tiny = cv.grid(seed=list(range(params["tiny_tasks"])), layers=(2,), epochs=1)
    X_tiny, y_tiny = np.zeros((1, 2)), np.zeros(1)
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    out = {"configs": len(configs), "tiny_tasks": len(tiny), "workers": workers}

    def timed(**options):
        start = time.perf_counter()
        result = cv.sweep(configs, X, y, progress=False, keep="none", **options)
        sweep_s = time.perf_counter() - start
        assert not result.failed, result.failed[0].error
        start = time.perf_counter()
        cv.sweep(tiny, X_tiny, y_tiny, progress=False, keep="none", **options)
        return sweep_s, time.perf_counter() - start, [run.history["loss"] for run in result]

    def series(name, **options):
        runs = [timed(**options) for _ in range(params["repeat"])]
        out[name] = {"sweep_s": [r[0] for r in runs], "tiny_s": [r[1] for r in runs]}
        return runs[0][2]

    reference = series("loop", backend="loop")
    same = {}
    same["processes"] = series("processes", backend="processes", workers=workers) == reference
    try:
        import ray

        if isolated is not None:
            raise ImportError(f"Ray is started only in a network of its own: {isolated}")
        start = time.perf_counter()
        ray.init(
            address="local", num_cpus=workers, include_dashboard=False, _node_ip_address="127.0.0.1"
        )
        out["ray_start_s"] = time.perf_counter() - start
        try:
            same["ray"] = series("ray", backend="ray") == reference
        finally:
            ray.shutdown()
    except ImportError as error:
        out["ray_missing"] = str(error)
    try:
        from distributed import Client, LocalCluster

        start = time.perf_counter()
        with (
            LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                silence_logs=50,
            ) as cluster,
            Client(cluster) as client,
        ):
            client.wait_for_workers(workers, timeout=120)
            out["dask_start_s"] = time.perf_counter() - start
            same["dask"] = series("dask", backend="dask", client=client) == reference
    except ImportError as error:
        out["dask_missing"] = str(error)
    out["same_bits_as_loop"] = same
    return out


def run_sweep(cfg):
    params = {
        "repeat": min(cfg["repeat"], 3),
        "epochs": 2 if cfg["quick"] else 6,
        "tiny_tasks": 12 if cfg["quick"] else 48,
    }
    return workloads.run_worker("sweep", params, spread=True)


def sweep_figures(r, cfg, earlier):
    """Medians, the speed-up of each engine over the loop, and the overhead per task."""
    loop = statistics.median(r["loop"]["sweep_s"])
    loop_tiny = statistics.median(r["loop"]["tiny_s"]) / r["tiny_tasks"]
    engines = {}
    for name in ENGINES:
        if name not in r:
            continue
        sweep_s = statistics.median(r[name]["sweep_s"])
        per_task = statistics.median(r[name]["tiny_s"]) / r["tiny_tasks"]
        engines[name] = {
            "sweep_s": sweep_s,
            "speedup_over_loop": loop / sweep_s,
            "tiny_task_s": per_task,
            # what the engine adds to a task beyond the training itself, per task finished
            "overhead_per_task_s": per_task - loop_tiny,
        }
    return {
        "configs": r["configs"],
        "workers": r["workers"],
        "tiny_tasks": r["tiny_tasks"],
        "engines": engines,
        "ray_start_s": r.get("ray_start_s"),
        "dask_start_s": r.get("dask_start_s"),
        "same_bits_as_loop": r["same_bits_as_loop"],
        "missing": {k: r[k] for k in ("ray_missing", "dask_missing") if k in r},
    }


def sweep_rows(t, r):
    t.title(
        f"Sweep: {r['configs']} digits trainings (64-32-10, optimizers x rates x 3 seeds) on "
        f"{r['workers']} cores; overhead from {r['tiny_tasks']} one-sample tasks"
    )
    t.head("value", "ratio")
    for name, e in r["engines"].items():
        same = r["same_bits_as_loop"].get(name)
        note = "" if name == "loop" else ("same bits as the loop" if same else "BITS DIFFER")
        t.row(f"{name}: the sweep", "s", e["sweep_s"], f"x{e['speedup_over_loop']:.2f}", note=note)
    for name, e in r["engines"].items():
        if name != "loop":
            t.row(f"{name}: overhead per task", "ms", e["overhead_per_task_s"] * 1e3)
    for name in ("ray", "dask"):
        if r.get(f"{name}_start_s") is not None:
            t.row(f"{name}: cluster start-up (once, not in the sweep)", "s", r[f"{name}_start_s"])
    for name, why in r["missing"].items():
        t.lines.append(f"  {name.split('_')[0]}: not installed ({why})")


workloads.WORKERS["sweep"] = worker_sweep
