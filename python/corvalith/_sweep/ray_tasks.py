"""The Ray backend: Ray tasks on a cluster, or on a local Ray started for the sweep."""

from __future__ import annotations

import contextlib
import importlib
import os
from collections.abc import Generator
from typing import Any

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, failed, train_config


def _ray() -> Any:
    try:
        # Imported as a plain module: its type information differs from release to release.
        return importlib.import_module("ray")
    except ImportError:
        raise ImportError(
            'backend="ray" needs Ray: pip install "ray[default]" (or corvalith[cluster])'
        ) from None


def pack(config: Config) -> Config:
    """The configuration itself, once Ray's pickler has shown that it takes it."""
    _ray().cloudpickle.dumps(config)
    return config


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    """Ray tasks, retried by Ray when their worker dies. Joins the running Ray of this process,
    or the cluster at `address`, or starts a local one for the call on 127.0.0.1 (and shuts down
    what it started)."""
    workers, retries = settings.workers, settings.retries
    address, runtime_env = settings.address, settings.runtime_env
    ray = _ray()
    started = False
    if not ray.is_initialized():
        env = dict(runtime_env) if runtime_env is not None else None
        if address is None:
            ray.init(
                # a Ray of its own, even when a cluster of the machine could be found
                address="local",
                num_cpus=workers or os.cpu_count() or 1,
                include_dashboard=False,
                _node_ip_address="127.0.0.1",
                runtime_env=env,
                log_to_driver=False,
            )
        else:
            ray.init(address=address, runtime_env=env, log_to_driver=False)
        started = True
    refs: dict[Any, int] = {}
    try:
        remote = ray.remote(num_cpus=1, max_retries=retries)(train_config)
        shared = ray.put(data)
        refs = {remote.remote(index, config, shared, keep): index for index, config in tasks}
        while refs:
            done, _ = ray.wait(list(refs), num_returns=1)
            for ref in done:
                index = refs.pop(ref)
                try:
                    yield ray.get(ref)
                except ray.exceptions.RayError as error:
                    yield failed(index, f"{type(error).__name__}: {error}")
    finally:
        for ref in refs:
            with contextlib.suppress(Exception):
                ray.cancel(ref, force=True)
        if started:
            ray.shutdown()
