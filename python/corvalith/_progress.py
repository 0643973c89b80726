"""Training progress on stderr: a tqdm bar on a terminal, one line per epoch elsewhere."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, NoReturn, Protocol, TextIO

if TYPE_CHECKING:
    from tqdm import tqdm

__all__ = ["Progress", "is_terminal", "open_progress"]


class Progress(Protocol):
    """What the training loop reports as it goes."""

    def start_epoch(self, epoch: int, epochs: int) -> None: ...
    def batch_done(self, postfix: dict[str, str]) -> None: ...
    def epoch_done(self, postfix: dict[str, str], validated: bool) -> None: ...
    def close(self) -> None: ...


class _Bar:
    """A tqdm bar over every batch of the run: the epoch in front, the running loss of the
    epoch and the last validation metric behind."""

    def __init__(self, bar: tqdm[NoReturn]) -> None:
        self._bar = bar

    def start_epoch(self, epoch: int, epochs: int) -> None:
        self._bar.set_description(f"epoch {epoch + 1}/{epochs}", refresh=False)

    def batch_done(self, postfix: dict[str, str]) -> None:
        self._bar.set_postfix(postfix, refresh=False)
        self._bar.update(1)

    def epoch_done(self, postfix: dict[str, str], validated: bool) -> None:
        if validated:
            self._bar.set_postfix(postfix)

    def close(self) -> None:
        self._bar.close()


class _EpochLines:
    """One line per epoch with what the bar would show at its end, for a stream that is not a
    terminal (a log file, a CI job): there a bar redrawn with carriage returns would pile the
    whole run onto one line."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._epoch = ""

    def start_epoch(self, epoch: int, epochs: int) -> None:
        self._epoch = f"epoch {epoch + 1}/{epochs}"

    def batch_done(self, postfix: dict[str, str]) -> None:
        pass

    def epoch_done(self, postfix: dict[str, str], validated: bool) -> None:
        shown = ", ".join(f"{key}={value}" for key, value in postfix.items())
        print(f"{self._epoch}: {shown}", file=self._stream, flush=True)

    def close(self) -> None:
        pass


def is_terminal(stream: Any) -> bool:
    """Whether a stream is a terminal: False for a file, a pipe, a closed stream or a stand-in
    without isatty."""
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):  # a stand-in without isatty, or a closed stream
        return False


def open_progress(enabled: bool, total: int) -> Progress | None:
    """Progress on stderr over `total` batches: a tqdm bar on a terminal or in a notebook, a
    line per epoch elsewhere; None when disabled, when tqdm is not installed or when there is
    no stderr."""
    stream = sys.stderr
    if not enabled or stream is None:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    # tqdm.auto chose between a notebook widget and a text bar when it was imported.
    from tqdm import autonotebook, std

    if autonotebook.tqdm is std.tqdm and not is_terminal(stream):
        return _EpochLines(stream)
    return _Bar(tqdm(total=total, unit="batch", dynamic_ncols=True))
