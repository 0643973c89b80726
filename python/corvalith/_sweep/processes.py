"""The processes backend: a pool of worker processes on this machine."""

from __future__ import annotations

import multiprocessing
import os
import signal
from collections.abc import Generator
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, failed, train_config

# What a worker process of the process pool keeps: the data and where the weights go, sent once
# when it starts, and the queue it tells the sweep on which task it starts.
_WORKER: tuple[Data, Keep, Any] | None = None


def _start_worker(data: Data, keep: Keep, started: Any) -> None:
    global _WORKER
    _WORKER = (data, keep, started)
    # Ctrl-C reaches the whole process group: the sweep's own process stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _train_in_worker(index: int, config: Config) -> Outcome:
    assert _WORKER is not None, "the worker was started without its data"
    data, keep, started = _WORKER
    started.put(index)
    return train_config(index, config, data, keep)


def _stop_pool(pool: ProcessPoolExecutor) -> None:
    """Stop a pool now: no task waits, and every worker process is ended and reaped."""
    # The executor keeps its processes to itself; shutdown alone would wait for running tasks.
    workers = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in workers:
        if process.is_alive():
            process.terminate()
    for process in workers:
        process.join(5)
        if process.is_alive():
            process.kill()
            process.join()


def _pool_context() -> Any:
    """Where the workers come from: forked by a fork server (a fresh, single-threaded
    interpreter that imported the package once, so a worker starts in milliseconds) where the
    platform has one; spawned otherwise. Neither forks this process, whose threads and native
    state a plain fork would copy half-way."""
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["corvalith"])
        return context
    return multiprocessing.get_context("spawn")


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    """A pool of worker processes (see _pool_context).

    A worker that dies breaks the whole pool: what finished is kept, and the unfinished tasks
    go to a new pool. The tasks that had started and not finished when it broke are charged an
    attempt; one that has had `retries` + 1 is given up and recorded as failed."""
    workers = settings.workers or os.cpu_count() or 1
    retries, attempts = settings.retries, settings.attempts
    pending = dict(tasks)
    context = _pool_context()
    while pending:
        started = context.SimpleQueue()
        pool = ProcessPoolExecutor(
            max_workers=min(workers, len(pending)),
            mp_context=context,
            initializer=_start_worker,
            initargs=(data, keep, started),
        )
        clean = False
        try:
            futures: dict[Future[Outcome], int] = {
                pool.submit(_train_in_worker, index, config): index
                for index, config in pending.items()
            }
            broken = False
            waiting = set(futures)
            while waiting and not broken:
                done, waiting = wait(waiting, return_when=FIRST_COMPLETED)
                for future in done:
                    if isinstance(future.exception(), BrokenProcessPool):
                        broken = True
                        continue
                    del pending[futures[future]]
                    yield future.result()
            if not broken:
                pool.shutdown(wait=True)
                clean = True
                continue
            _stop_pool(pool)
            clean = True
            # Tasks that finished before the break still count.
            for future in waiting:
                if future.done() and future.exception() is None:
                    if futures[future] in pending:
                        del pending[futures[future]]
                        yield future.result()
            begun = set()
            while not started.empty():
                begun.add(started.get())
            # A worker that died before any task began charges every task left.
            for index in sorted(begun & set(pending) or pending):
                if attempts[index] > retries:
                    del pending[index]
                    yield failed(
                        index,
                        f"WorkerDied: the worker process training this configuration died "
                        f"{attempts[index]} time(s) ({retries} retries)",
                    )
                else:
                    attempts[index] += 1
        finally:
            if not clean:
                _stop_pool(pool)
            started.close()
