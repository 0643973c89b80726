"""The Dask backend: futures on a distributed cluster."""

from __future__ import annotations

import contextlib
import importlib
import uuid
import warnings
from collections.abc import Generator
from typing import Any

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, describe, failed, train_config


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


def _train_on_worker(topic: str, index: int, config: Config, data: Data, keep: Keep) -> Outcome:
    """train_config, the scheduler told when it begins and ends on which worker (the worker's
    client waits for each answer: a note in the worker's own batches is lost when the task
    kills it)."""
    distributed = importlib.import_module("distributed")
    noted: list[Any] = []  # the worker's address and client, once both are known
    with contextlib.suppress(Exception):  # without the notes, the task is only run again
        noted = [distributed.get_worker().address, distributed.get_client()]
        noted[1].log_event(topic, [index, noted[0], "begin"])
    outcome = train_config(index, config, data, keep)
    if noted:
        with contextlib.suppress(Exception):
            noted[1].log_event(topic, [index, noted[0], "end"])
    return outcome


def _died_running(client: Any, topic: str, index: int) -> bool:
    """Whether the task began on a worker and never ended there: its worker died under it."""
    try:
        events = client.get_events(topic)
    except Exception:
        return False
    open_on: dict[str, int] = {}
    for _, (task, where, event) in events:
        if int(task) == index:
            open_on[where] = open_on.get(where, 0) + (1 if event == "begin" else -1)
    return any(count > 0 for count in open_on.values())


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    """Dask futures on a distributed cluster. The scheduler runs a task again elsewhere when
    its worker dies, and gives up on it (KilledWorker) after its ``allowed-failures``.

    A worker's death also counts against the tasks queued on it and those whose results it
    held (each task tells the scheduler where it begins and ends, so only one that a dead
    worker was running is to blame), and once no worker holds the data the tasks waiting for
    it are cancelled: none of these is the task's fault. The data is the result of a task of its own, which
    the scheduler makes again, and such tasks run again in a new round, charged an attempt
    each; one that has had `retries` + 1 is given up and recorded as failed."""
    distributed = _distributed()
    opened = None
    client = settings.client
    if client is None:
        client = distributed.get_client()
    elif isinstance(client, str):
        client = opened = distributed.Client(client)
    retries, attempts = settings.retries, settings.attempts
    topic = f"corvalith-sweep-{uuid.uuid4().hex}"
    pending = dict(tasks)
    futures: dict[Any, int] = {}
    try:
        while pending:
            with warnings.catch_warnings():
                # the graph holds the data so that the scheduler can make it again
                warnings.filterwarnings("ignore", "Large object", UserWarning)
                shared = client.submit(_the_data, data, pure=False)
            futures = {
                client.submit(_train_on_worker, topic, index, config, shared, keep, pure=False): (
                    index
                )
                for index, config in pending.items()
            }
            again: dict[int, str] = {}
            for future in distributed.as_completed(list(futures)):
                index = futures.pop(future)
                if future.cancelled():
                    again[index] = "CancelledError: the cluster cancelled its task"
                    continue
                try:
                    outcome = future.result()
                except Exception as error:  # the engine's own fault, e.g. KilledWorker
                    outcome = failed(index, describe(error))
                    if isinstance(error, distributed.KilledWorker):
                        if not _died_running(client, topic, index):
                            again[index] = outcome.error or ""
                            continue
                del pending[index]
                yield outcome
            del shared
            for index, message in sorted(again.items()):
                if attempts[index] > retries:
                    del pending[index]
                    yield failed(index, f"{message} ({attempts[index]} attempts)")
                else:
                    attempts[index] += 1
    finally:
        if futures:
            with contextlib.suppress(Exception):
                client.cancel(list(futures), force=True)
        if opened is not None:
            opened.close()
