"""Corvalith benchmarks: the engine through the Python API, a training epoch, and peers.

    python bench/bench.py [--repeat N] [--quick] [--only SECTIONS] [--output PATH] [--cpu CPU]

Prints one table and writes the same figures, with the machine and the git commit, to
build/bench/latest.json. Every figure is a median over several runs, and every peer runs in
the same invocation, so the ratios hold up on a noisy machine. Each measured series runs in a
fresh subprocess of this script (`--worker NAME PARAMS`), so the first graph of a series is the
first graph of a process. Every single-threaded measurement, of corvalith and of its peers, runs
on one CPU (`--cpu`), so that no side gains from a CPU that a shared host keeps less busy.

What is run lives in workloads.py, the figures made of it in figures.py, the table and the
JSON in report.py.
"""

import argparse
import json
import os
import sys
import time

import figures
import report
import shared_bench
import sweep_bench
import workloads

# Git ignores build/; bench/results/baseline.json is the committed reference.
DEFAULT_OUTPUT = os.path.join(workloads.ROOT, "build", "bench", "latest.json")

# Each section: what runs it, and what turns its measurements into figures (given the figures
# of the sections before it). Peers come last: their ratios need the others.
SECTIONS = {
    "product": (workloads.run_product, figures.product_figures),
    "chain": (workloads.run_chain, figures.chain_figures),
    "calls": (workloads.run_calls, figures.calls_figures),
    "convert": (workloads.run_convert, figures.convert_figures),
    "training": (workloads.run_training, figures.training_figures),
    "mlp": (workloads.run_mlp, figures.mlp_figures),
    "steps": (workloads.run_steps, figures.steps_figures),
    "pickle": (workloads.run_pickle, figures.pickle_figures),
    "shared": (shared_bench.run_shared, shared_bench.shared_figures),
    "sweep": (sweep_bench.run_sweep, sweep_bench.sweep_figures),
    "peers": (workloads.run_peers, figures.peers_figures),
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, help="runs per figure (default 5, quick 2)")
    parser.add_argument("--quick", action="store_true", help="fewer runs and smaller sizes")
    parser.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="where the JSON goes")
    parser.add_argument(
        "--cpu",
        default="last",
        help="the CPU of every single-threaded measurement, corvalith's and the peers': a number, "
        "'last' (the last one this process may use; the default) or 'any' (wherever the system "
        "puts them)",
    )
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "PARAMS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        name, params = args.worker
        print(json.dumps(workloads.WORKERS[name](json.loads(params))))
        return 0

    cfg = dict(workloads.QUICK if args.quick else workloads.FULL)
    if args.repeat:
        cfg["repeat"] = args.repeat
    cfg["quick"] = args.quick
    sections = tuple(SECTIONS) if not args.only else tuple(s.strip() for s in args.only.split(","))
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")

    if args.cpu == "any":
        workloads.MEASURE_CPU = None
    elif args.cpu == "last":
        workloads.MEASURE_CPU = workloads.default_measure_cpu()
    else:
        allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else set()
        if not args.cpu.isdigit() or int(args.cpu) not in allowed:
            parser.error(
                f"--cpu takes 'last', 'any' or one of CPUs {sorted(allowed)}, not {args.cpu}"
            )
        workloads.MEASURE_CPU = int(args.cpu)
    cfg["cpu"] = workloads.MEASURE_CPU

    module_before = report.module_info()
    started = time.perf_counter()
    results = {}
    for name, (run, make_figures) in SECTIONS.items():
        if name in sections:
            print(f"[bench] {name} ...", file=sys.stderr, flush=True)
            results[name] = make_figures(run(cfg), cfg, results)

    module = report.module_info()
    # Every section imports the module afresh; a rebuild in the meantime mixes two builds.
    module["changed_during_run"] = module != module_before

    out = report.make_report(cfg, results, module)
    out["wall_seconds"] = round(time.perf_counter() - started, 1)
    print(report.render(out))
    if module["changed_during_run"]:
        print("\nwarning: _corvalith was rebuilt during this run; the figures mix two builds")
    inside = os.path.abspath(args.output).startswith(workloads.ROOT + os.sep)
    shown = os.path.relpath(args.output, workloads.ROOT) if inside else args.output
    print(f"\n({out['wall_seconds']} s; figures in {shown})")
    report.write_json(out, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
