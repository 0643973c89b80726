"""The Dask backend: futures on a distributed cluster."""

from __future__ import annotations

import contextlib
import importlib
import warnings
from collections.abc import Generator
from typing import Any

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, failed, train_config


def _distributed() -> Any:
    try:
        return importlib.import_module("distributed")
    except ImportError:
        raise ImportError(
            'backend="dask" needs Dask distributed: pip install distributed (or corvalith[cluster])'
        ) from None


def pack(config: Config) -> Config:
    """The configuration itself, once cloudpickle (Dask's pickler) has shown that it takes it."""
    _distributed()
    importlib.import_module("cloudpickle").dumps(config)
    return config


def _the_data(data: Data) -> Data:
    return data


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    """Dask futures on a distributed cluster. The scheduler runs a task again elsewhere when
    its worker dies, and gives up on it (KilledWorker) after its ``allowed-failures``.

    The data is the result of a task of its own, not scattered: when the workers holding it
    die, the scheduler makes it again instead of cancelling every task that waits for it. A
    task cancelled all the same runs again in a new round; a round in which no task finished
    charges each an attempt, and one that has had `retries` + 1 is given up and recorded as
    failed."""
    distributed = _distributed()
    opened = None
    client = settings.client
    if client is None:
        client = distributed.get_client()
    elif isinstance(client, str):
        client = opened = distributed.Client(client)
    retries, attempts = settings.retries, settings.attempts
    pending = dict(tasks)
    futures: dict[Any, int] = {}
    try:
        while pending:
            with warnings.catch_warnings():
                # the graph holds the data so that the scheduler can make it again
                warnings.filterwarnings("ignore", "Large object", UserWarning)
                shared = client.submit(_the_data, data, pure=False)
            futures = {
                client.submit(train_config, index, config, shared, keep, pure=False): index
                for index, config in pending.items()
            }
            finished = False
            cancelled = []
            for future in distributed.as_completed(list(futures)):
                index = futures.pop(future)
                if future.cancelled():
                    cancelled.append(index)
                    continue
                finished = True
                del pending[index]
                try:
                    yield future.result()
                except Exception as error:  # the engine's own fault, e.g. KilledWorker
                    yield failed(index, f"{type(error).__name__}: {error}")
            del shared
            for index in sorted(cancelled):
                if finished:
                    continue  # the round went on without them: they are not charged
                if attempts[index] > retries:
                    del pending[index]
                    yield failed(
                        index,
                        f"WorkerDied: the cluster cancelled this configuration's task "
                        f"{attempts[index]} time(s) ({retries} retries)",
                    )
                else:
                    attempts[index] += 1
    finally:
        if futures:
            with contextlib.suppress(Exception):
                client.cancel(list(futures), force=True)
        if opened is not None:
            opened.close()
