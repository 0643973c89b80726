"""The engines a sweep runs its tasks on, behind one interface: a module of this package whose
`run` yields each task's outcome as it finishes. A new engine is a module and a line here."""

from __future__ import annotations

import importlib
from collections.abc import Generator, Mapping
from dataclasses import dataclass, field
from typing import Any, Protocol, TypeAlias, cast

from .configs import Config, Data
from .task import Keep, Outcome

__all__ = ["BACKENDS", "Settings", "Task", "run"]

# A task: (index, config); the driver passes the data and the checkpoint directory once.
Task: TypeAlias = tuple[int, Config]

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
    def run(
        self, tasks: list[Task], data: Data, keep: Keep, settings: Settings
    ) -> Generator[Outcome]: ...


def run(
    name: str, tasks: list[Task], data: Data, keep: Keep, settings: Settings
) -> Generator[Outcome]:
    """The outcomes of the tasks on the backend called `name`, as they finish."""
    module = cast(Backend, importlib.import_module(f".{BACKENDS[name]}", __package__))
    return module.run(tasks, data, keep, settings)
