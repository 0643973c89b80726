"""The engines a sweep runs its tasks on, behind one interface: a module of this package whose
`pack` makes a configuration into what its task carries (raising when it cannot be sent) and
whose `run` yields each task's outcome as it finishes. A new engine is a module and a line
here."""

from __future__ import annotations

import importlib
from collections.abc import Generator, Mapping
from dataclasses import dataclass, field
from typing import Any, Protocol, TypeAlias, cast

from .configs import Config, Data
from .task import Keep, Outcome, Parcel

__all__ = ["BACKENDS", "Settings", "Task", "load", "pack", "run"]

# A task: (index, config as packed); the driver passes the data and the checkpoint directory
# once.
Task: TypeAlias = tuple[int, Config | Parcel]

# Every backend: its name in sweep(), and its module in this package.
BACKENDS: dict[str, str] = {
    "processes": "processes",
    "loop": "loop",
    "ray": "ray_tasks",
    "dask": "dask_tasks",
}


@dataclass
class Settings:
    """What sweep() was told about where to run, for whichever backend needs it."""

    workers: int | None = None
    retries: int = 3
    address: str | None = None
    client: Any = None
    runtime_env: Mapping[str, Any] | None = None
    # index -> times started; a backend that runs a task again counts it here
    attempts: dict[int, int] = field(default_factory=dict)


class Backend(Protocol):
    def pack(self, config: Config) -> Config | Parcel: ...

    def run(
        self, tasks: list[Task], data: Data, keep: Keep, settings: Settings
    ) -> Generator[Outcome]: ...


def load(name: str) -> Backend:
    """The module of the backend called `name`."""
    return cast(Backend, importlib.import_module(f".{BACKENDS[name]}", __package__))


def pack(name: str, config: Config) -> Config | Parcel:
    """The configuration as a task of the backend called `name` carries it; raises what sending
    it would."""
    return load(name).pack(config)


def run(
    name: str, tasks: list[Task], data: Data, keep: Keep, settings: Settings
) -> Generator[Outcome]:
    """The outcomes of the tasks on the backend called `name`, as they finish."""
    return load(name).run(tasks, data, keep, settings)
