"""The processes backend: a pool of worker processes on this machine."""

from __future__ import annotations

import importlib
import io
import multiprocessing
import multiprocessing.context as mp_context
import os
import pickle
import signal
import sys
from collections.abc import Generator
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, Parcel, describe, failed, train_config

# What a worker puts on the queue once it has started, before any task.
_READY = -1

# What a worker process of the process pool keeps: the data and where the weights go, sent once
# when it starts, and the queue it tells the sweep on which task it starts.
_WORKER: tuple[Data, Keep, Any] | None = None


def _cloudpickle() -> Any:
    try:
        return importlib.import_module("cloudpickle")
    except ImportError:
        return None


def pack(config: Config) -> Parcel:
    """The configuration as its worker receives it: pickled by value with cloudpickle where it
    is installed (by reference with pickle otherwise)."""
    cloudpickle = _cloudpickle()
    return Parcel(pickle.dumps(config) if cloudpickle is None else cloudpickle.dumps(config))


def _start_worker(data: Data, keep: Keep, started: Any) -> None:
    global _WORKER
    _WORKER = (data, keep, started)
    # Ctrl-C reaches the whole process group: the sweep's own process stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    started.put(_READY)


def _train_in_worker(index: int, config: Config | Parcel) -> Outcome:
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
    state a plain fork would copy half-way.

    When the configurations travel by value (cloudpickle), the workers do not run the sweep's
    `__main__` again, as multiprocessing has them do: a script without the
    ``if __name__ == "__main__":`` guard, stdin and a notebook all work."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["corvalith"])
    if _cloudpickle() is not None and _NoMainContext is not None:
        return _NoMainContext()
    return context


_NoMainContext: Any = None

if sys.platform != "win32":
    from multiprocessing import forkserver, popen_forkserver, reduction, spawn, util

    class _NoMainPopen(popen_forkserver.Popen):
        """The fork server's own launch, less the lines that would have the new process import
        the parent's `__main__`."""

        def _launch(self, process_obj: Any) -> None:
            prep_data = spawn.get_preparation_data(process_obj._name)
            prep_data.pop("init_main_from_name", None)
            prep_data.pop("init_main_from_path", None)
            buf = io.BytesIO()
            mp_context.set_spawning_popen(self)
            try:
                reduction.dump(prep_data, buf)
                reduction.dump(process_obj, buf)
            finally:
                mp_context.set_spawning_popen(None)
            self.sentinel, w = forkserver.connect_to_new_process(self._fds)  # type: ignore[attr-defined]
            # As the fork server's launch: the child watches a copy of the pipe's write end.
            parent_w = os.dup(w)
            self.finalizer = util.Finalize(self, util.close_fds, (parent_w, self.sentinel))  # type: ignore[attr-defined]
            with open(w, "wb", closefd=True) as f:
                f.write(buf.getbuffer())
            self.pid = forkserver.read_signed(self.sentinel)

    class _NoMainProcess(mp_context.ForkServerProcess):
        @staticmethod
        def _Popen(process_obj: Any) -> Any:
            return _NoMainPopen(process_obj)

    class _NoMainForkServer(mp_context.ForkServerContext):
        Process = _NoMainProcess

    _NoMainContext = _NoMainForkServer


def _startup_failure() -> str:
    """Why every worker of a pool died before it started, as far as this process can tell."""
    main = sys.modules.get("__main__")
    named = getattr(main, "__file__", None) or getattr(
        getattr(main, "__spec__", None), "name", None
    )
    cause = (
        'a script that calls sweep() must do so under `if __name__ == "__main__":`, since '
        "the workers import it (install cloudpickle and they need not)"
        if named and _cloudpickle() is None
        else "their stderr says why"
    )
    return f"WorkerDied: the worker processes died while starting, before any task began: {cause}"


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
                    error = future.exception()
                    if isinstance(error, BrokenProcessPool):
                        broken = True
                        continue
                    index = futures[future]
                    del pending[index]
                    # an engine's fault of this task alone (its outcome could not be sent back)
                    yield failed(index, describe(error)) if error else future.result()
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
            if _READY not in begun:  # no worker came up: running them again would not help
                message = _startup_failure()
                for index in sorted(pending):
                    yield failed(index, message)
                pending.clear()
                continue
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
