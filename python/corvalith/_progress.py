"""Training progress: a tqdm bar on a terminal, one line per epoch elsewhere (and on a terminal
without tqdm), and in a notebook a bar of its own with the loss curves at the end."""

from __future__ import annotations

import html
import importlib
import sys
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NoReturn, Protocol, TextIO

from . import _display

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


class _NotebookBar:
    """A bar drawn as HTML in a notebook's output and updated in place (no widget library
    needed, so it also shows in a notebook run headless), then the run's loss curves."""

    # Updates are display messages to the front end: a few a second at most.
    _INTERVAL = 0.2

    def __init__(self, total: int, history: Mapping[str, Sequence[float]]) -> None:
        # IPython's display helpers carry no type information: used as plain callables.
        shown: Any = importlib.import_module("IPython.display")
        self._html = shown.HTML
        self._svg = shown.SVG
        self._display = shown.display
        self._total = total
        self._done = 0
        self._epoch = ""
        self._postfix: dict[str, str] = {}
        self._history = history
        self._last = 0.0
        self._handle = self._display(self._html(self._render()), display_id=True)

    def _render(self) -> str:
        shown = ", ".join(f"{key}={value}" for key, value in self._postfix.items())
        text = html.escape(f"{self._epoch} {shown}".strip())
        return (
            f'<div class="corvalith-progress"><progress value="{self._done}" '
            f'max="{max(self._total, 1)}" style="width: 40ex"></progress> '
            f"{self._done}/{self._total} batches {text}</div>"
        )

    def _update(self, force: bool) -> None:
        now = time.monotonic()
        if self._handle is not None and (force or now - self._last >= self._INTERVAL):
            self._last = now
            self._handle.update(self._html(self._render()))

    def start_epoch(self, epoch: int, epochs: int) -> None:
        self._epoch = f"epoch {epoch + 1}/{epochs}"

    def batch_done(self, postfix: dict[str, str]) -> None:
        self._done += 1
        self._postfix = dict(postfix)
        self._update(False)

    def epoch_done(self, postfix: dict[str, str], validated: bool) -> None:
        self._postfix = dict(postfix)
        self._update(True)

    def close(self) -> None:
        self._update(True)
        svg = _display.loss_curves_svg(self._history)
        if svg is not None:
            self._display(self._svg(svg))


def is_terminal(stream: Any) -> bool:
    """Whether a stream is a terminal: False for a file, a pipe, a closed stream or a stand-in
    without isatty."""
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):  # a stand-in without isatty, or a closed stream
        return False


def open_progress(
    enabled: bool, total: int, history: Mapping[str, Sequence[float]] | None = None
) -> Progress | None:
    """Progress over `total` batches: in a notebook a bar of its own (and at the end the loss
    curves of `history`), on stderr a tqdm bar on a terminal and a line per epoch elsewhere;
    without tqdm, a line per epoch on a terminal. None when disabled, when there is no stderr,
    or without tqdm on a stream that is not a terminal."""
    stream = sys.stderr
    if not enabled or stream is None:
        return None
    if _display.in_kernel():
        return _NotebookBar(total, {} if history is None else history)
    try:
        from tqdm.auto import tqdm
    except ImportError:
        # A bare install: the lines still tell a person at a terminal how the run goes.
        return _EpochLines(stream) if is_terminal(stream) else None
    # tqdm.auto chose between a notebook widget and a text bar when it was imported.
    from tqdm import autonotebook, std

    if autonotebook.tqdm is std.tqdm and not is_terminal(stream):
        return _EpochLines(stream)
    return _Bar(tqdm(total=total, unit="batch", dynamic_ncols=True))
