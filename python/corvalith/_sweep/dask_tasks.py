"""The Dask backend: futures on a distributed cluster."""

from __future__ import annotations

import contextlib
import importlib
from collections.abc import Generator
from typing import Any

from .backends import Settings, Task
from .configs import Data
from .task import Keep, Outcome, failed, train_config


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    """Dask futures on a distributed cluster: the data is scattered to every worker once, and
    the scheduler runs a task again elsewhere when its worker dies."""
    try:
        distributed: Any = importlib.import_module("distributed")
    except ImportError:
        raise ImportError(
            'backend="dask" needs Dask distributed: pip install distributed (or corvalith[cluster])'
        ) from None
    opened = None
    client = settings.client
    if client is None:
        client = distributed.get_client()
    elif isinstance(client, str):
        client = opened = distributed.Client(client)
    futures: dict[Any, int] = {}
    try:
        [shared] = client.scatter([data], broadcast=True, hash=False)
        futures = {
            client.submit(train_config, index, config, shared, keep, pure=False): index
            for index, config in tasks
        }
        for future in distributed.as_completed(list(futures)):
            index = futures.pop(future)
            try:
                yield future.result()
            except Exception as error:  # the engine's own fault, e.g. KilledWorker
                yield failed(index, f"{type(error).__name__}: {error}")
    finally:
        if futures:
            with contextlib.suppress(Exception):
                client.cancel(list(futures), force=True)
        if opened is not None:
            opened.close()
