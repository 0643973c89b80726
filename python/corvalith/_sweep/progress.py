"""A sweep's progress on stderr: a tqdm bar over finished trainings on a terminal, one line
per finished configuration elsewhere."""

from __future__ import annotations

import sys
from typing import Any

from .._progress import is_terminal
from .results import Run, label_of

__all__ = ["SweepProgress"]


class SweepProgress:
    """A tqdm bar over finished trainings on a terminal; one line per finished configuration
    when stderr is a file or a pipe; nothing when disabled."""

    def __init__(self, enabled: bool, total: int, swept: list[str]) -> None:
        self._total = total
        self._swept = swept
        self._done = 0
        self._bar: Any = None
        self._stream = sys.stderr if enabled else None
        if self._stream is None:
            return
        try:
            from tqdm import autonotebook, std
            from tqdm.auto import tqdm
        except ImportError:
            return
        if autonotebook.tqdm is not std.tqdm or is_terminal(self._stream):
            self._bar = tqdm(total=total, unit="run", dynamic_ncols=True, desc="sweep")
            self._stream = None

    def update(self, run: Run) -> None:
        self._done += 1
        if self._bar is not None:
            self._bar.update(1)
            return
        if self._stream is None:
            return
        label = label_of(run.config, self._swept) or f"configuration {run.index}"
        if run.error is not None:
            outcome = f"failed: {run.error}"
        else:
            outcome = ", ".join(f"{k}={v:.4g}" for k, v in run.metrics.items())
        print(
            f"run {self._done}/{self._total} ({label}): {outcome} [{run.seconds:.1f} s]",
            file=self._stream,
            flush=True,
        )

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
