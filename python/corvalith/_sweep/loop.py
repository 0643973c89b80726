"""The loop backend: one task after another in this process."""

from __future__ import annotations

import copy
from collections.abc import Generator

from .backends import Settings, Task
from .configs import Data
from .task import Keep, Outcome, train_config


def run(tasks: list[Task], data: Data, keep: Keep, settings: Settings) -> Generator[Outcome]:
    for index, config in tasks:
        # Each task gets its own callbacks, as a worker process would.
        yield train_config(index, copy.deepcopy(config), data, keep)
