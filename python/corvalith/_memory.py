"""A word before a batch's graph would take more than its share of the machine's memory: fit
and predict build one graph node per input element and per value computed, and a full batch of
a large data set quietly takes gigabytes."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable

from . import _graph

__all__ = ["BYTES_PER_NODE", "FAIR_SHARE", "available_memory", "warn_if_batch_too_large"]

# What a live node costs the process: 64 bytes of node with its links, plus the pool's and the
# product records' share; a fresh process grows by 88 bytes per node of a long chain and by 80
# to 93 per node of a product (bench/figures.py's rss_bytes_per_node).
BYTES_PER_NODE = 88

# The share of the available memory one batch's graph may take before fit and predict warn.
FAIR_SHARE = 0.5


def _cgroup_room() -> int | None:
    """What the process's cgroup (v2) still lets it take, when it sets a limit."""
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            used = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return None if limit == "max" else max(0, int(limit) - used)


def available_memory() -> int | None:
    """Bytes of memory available to this process now (the kernel's MemAvailable, or what a
    container's limit leaves if that is less); None where neither can be read."""
    found: int | None = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    found = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError):
        pass
    if found is None:
        try:
            found = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (ValueError, OSError, AttributeError):
            found = None
    room = _cgroup_room()
    if room is not None:
        found = room if found is None else min(found, room)
    return found


def nodes_of(step: Callable[[], object]) -> int:
    """How many nodes `step` leaves alive while its result is held (released afterwards)."""
    before = _graph.live_nodes()
    held = step()
    count = _graph.live_nodes() - before
    del held
    return max(count, 0)


def warn_if_batch_too_large(where: str, nodes_per_sample: int, batch: int) -> None:
    """Warn (from the caller of fit or predict) when a batch of `batch` samples, at
    `nodes_per_sample` graph nodes each, would take more than FAIR_SHARE of the available
    memory, saying the batch size that fits."""
    available = available_memory()
    per_sample = nodes_per_sample * BYTES_PER_NODE
    if available is None or per_sample == 0:
        return
    limit = FAIR_SHARE * available
    need = per_sample * batch
    if need <= limit:
        return
    fits = int(limit // per_sample)
    advice = (
        f"pass batch_size={fits} or less"
        if fits >= 1
        else "even one sample's graph does not fit: use a smaller network or more memory"
    )
    warnings.warn(
        f"{where}: a batch of {batch} samples builds a graph of about "
        f"{nodes_per_sample * batch:,} nodes ({nodes_per_sample:,} a sample, "
        f"{BYTES_PER_NODE} bytes a node): {_size(need)}, more than "
        f"{FAIR_SHARE:.0%} of the {_size(available)} of memory available; {advice}",
        stacklevel=3,
    )


def _size(n: float) -> str:
    return f"{n / 2**30:.1f} GiB" if n >= 2**30 else f"{n / 2**20:.0f} MiB"
