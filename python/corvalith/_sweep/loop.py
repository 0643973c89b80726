"""The loop backend: one task after another in this process."""

from __future__ import annotations

import copy
from collections.abc import Generator

from .backends import Settings, Task
from .configs import Config, Data
from .task import Keep, Outcome, train_config


def pack(config: Config) -> Config:
    # Each task gets its own callbacks, as a worker process would.
    return copy.deepcopy(config)


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    for index, config in tasks:
        yield train_config(index, config, data, keep)
