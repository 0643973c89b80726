"""What a sweep gives back: a run per configuration, and the table, best run and picture of
them all."""

from __future__ import annotations

import importlib
import math
import numbers
import os
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

import _corvalith as _native
import numpy as np
from numpy.typing import NDArray

from .._network import Architecture, build, build_with
from .._state import load_npz
from .configs import Config

__all__ = ["Run", "SweepResult", "label_of", "short"]


@dataclass
class Run:
    """One configuration of a sweep and what its training gave.

    Attributes
    ----------
    index : int
        The configuration's place in the sweep, from 0.
    config : dict
        Every setting of the training, defaults filled in.
    history : dict of str to list of float
        What :func:`fit` returned: one value per epoch for ``"loss"``,
        ``"val_loss"``, ``"val_accuracy"`` and each custom metric.
    metrics : dict of str to float
        The last epoch's value of every history entry.
    network : NeuralNetwork or None
        The trained network (when the sweep keeps networks in memory).
    checkpoint : str or None
        The ``.npz`` file of the trained weights (when the sweep writes them to
        a directory); :meth:`load_network` reads it back.
    error : str or None
        ``"ExceptionType: message"`` when the training raised; the run then
        has no network and its history is empty.
    seconds : float
        Wall time of the training on its worker.
    worker : str
        ``host:pid`` of the process that trained it.
    attempts : int
        1, or more when a worker died under it and the task was run again.
    layers : list of tuple
        The network's layers: ``("Linear", in, out)`` or ``(activation, its arguments...)``;
        empty when the configuration's ``network`` function built it.
    widths : tuple of int
        The network's input and output widths, what a ``network`` function
        is called with.
    """

    index: int
    config: Config
    history: dict[str, list[float]] = field(default_factory=dict)
    metrics: dict[str, float] = field(default_factory=dict)
    network: _native.NeuralNetwork | None = None
    checkpoint: str | None = None
    error: str | None = None
    seconds: float = 0.0
    worker: str = ""
    attempts: int = 1
    layers: Architecture = field(default_factory=list)
    widths: tuple[int, int] = (0, 0)

    @property
    def ok(self) -> bool:
        """True when the training finished without an error."""
        return self.error is None

    def load_network(self) -> _native.NeuralNetwork:
        """The trained network: the one kept in memory, or a new one (of the run's layers, or
        from its configuration's network function) with the weights of its checkpoint file."""
        if self.network is not None:
            return self.network
        if self.checkpoint is None:
            raise ValueError(
                f"run {self.index} kept no network"
                + (f" (it failed: {self.error})" if self.error else ' (the sweep had keep="none")')
            )
        function = self.config.get("network")
        net = build(self.layers) if function is None else build_with(function, *self.widths)
        load_npz(net, self.checkpoint)
        return net


def label_of(config: Mapping[str, Any], names: Iterable[str]) -> str:
    return ", ".join(f"{name}={short(config[name])}" for name in names)


def short(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, (str, int, tuple)) or value is None:
        return str(value)
    return type(value).__name__ if not isinstance(value, list) else str(value)


class SweepResult:
    """The runs of a sweep, in the order of the configurations.

    Attributes
    ----------
    runs : list of Run
        Every configuration that finished (trained or failed); after Ctrl-C
        only the ones that finished before it.
    swept : list of str
        The settings that differ between configurations.
    interrupted : bool
        True when the sweep was stopped with Ctrl-C before every
        configuration finished.
    checkpoint_dir : str or None
        The folder of this sweep's own that ``keep="checkpoint"`` wrote to.
    """

    def __init__(
        self,
        runs: list[Run],
        swept: list[str],
        total: int,
        interrupted: bool = False,
        checkpoint_dir: str | None = None,
    ) -> None:
        self.runs = sorted(runs, key=lambda run: run.index)
        self.swept = swept
        self.total = total
        self.interrupted = interrupted
        self.checkpoint_dir = checkpoint_dir

    def __len__(self) -> int:
        return len(self.runs)

    def __iter__(self) -> Iterator[Run]:
        return iter(self.runs)

    def __getitem__(self, i: int) -> Run:
        return self.runs[i]

    def __repr__(self) -> str:
        failed = sum(1 for run in self.runs if run.error is not None)
        state = ", interrupted" if self.interrupted else ""
        return (
            f"<SweepResult: {len(self.runs)}/{self.total} runs, {failed} failed, "
            f"swept {', '.join(self.swept) or 'nothing'}{state}>"
        )

    @property
    def failed(self) -> list[Run]:
        """The runs whose training raised."""
        return [run for run in self.runs if run.error is not None]

    def records(self) -> list[dict[str, Any]]:
        """One flat dict per run: ``index``, the swept settings, the last epoch's metrics,
        ``error`` and ``seconds``."""
        rows = []
        for run in self.runs:
            row: dict[str, Any] = {"index": run.index}
            row.update({name: _cell(run.config[name]) for name in self.swept})
            row.update(run.metrics)
            row["error"] = run.error
            row["seconds"] = run.seconds
            rows.append(row)
        return rows

    def table(self) -> Any:
        """:meth:`records` as a pandas DataFrame indexed by ``index`` when pandas is
        installed, as the list of records otherwise."""
        rows = self.records()
        try:
            pd: Any = importlib.import_module("pandas")
        except ImportError:
            return rows
        return pd.DataFrame.from_records(rows).set_index("index")

    def best(self, metric: str | None = None, mode: Literal["auto", "min", "max"] = "auto") -> Run:
        """The run with the best last-epoch value of `metric` (``"val_loss"`` when the sweep
        was validated, ``"loss"`` otherwise). ``mode="auto"`` minimises a name with ``loss``
        or ``error`` in it and maximises any other. Failed runs and NaN are passed over."""
        metric = metric or self._default_metric()
        if mode == "auto":
            mode = "min" if ("loss" in metric or "error" in metric) else "max"
        if mode not in ("min", "max"):
            raise ValueError(f'mode must be "auto", "min" or "max", got {mode!r}')
        scored = [
            run
            for run in self.runs
            if run.error is None and metric in run.metrics and not math.isnan(run.metrics[metric])
        ]
        if not scored:
            known = sorted({k for run in self.runs for k in run.metrics})
            raise ValueError(
                f"no run has a value of {metric!r}; the runs recorded "
                f"{', '.join(map(repr, known)) or 'nothing (every run failed)'}"
            )
        sign = 1.0 if mode == "min" else -1.0
        return min(scored, key=lambda run: (sign * run.metrics[metric], run.index))

    def _default_metric(self) -> str:
        keys = {k for run in self.runs for k in run.metrics}
        return "val_loss" if "val_loss" in keys else "loss"

    def plot(
        self,
        path: str | os.PathLike[str],
        metric: str | None = None,
        axes: tuple[str, str] | None = None,
    ) -> Path:
        """Write a PNG: `metric` per epoch for every run (one curve per configuration) and, when
        two settings are swept, a grid of its last-epoch value over them.

        `axes` names the two settings of the grid; by default the two swept settings, or the
        two besides ``"seed"`` when three are swept (the grid then shows the mean over seeds).
        Needs matplotlib. Returns the path written."""
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError(
                "SweepResult.plot needs matplotlib: pip install matplotlib (or corvalith[examples])"
            ) from None
        metric = metric or self._default_metric()
        pair = axes or self._grid_axes()
        fig, panels = plt.subplots(
            1, 2 if pair else 1, figsize=(12 if pair else 7, 4.5), squeeze=False
        )
        curves = panels[0][0]
        # The runs that differ only in their seed share a colour and one legend entry.
        grouped = [name for name in self.swept if name != "seed"]
        colours: dict[str, Any] = {}
        for run in self.runs:
            values = run.history.get(metric)
            if values:
                label = label_of(run.config, grouped) or f"run {run.index}"
                first = label not in colours
                if first:
                    colours[label] = f"C{len(colours) % 10}"
                curves.plot(
                    range(1, len(values) + 1),
                    values,
                    color=colours[label],
                    label=label if first else None,
                    linewidth=1.2,
                )
        curves.set_xlabel("epoch")
        curves.set_ylabel(metric)
        curves.set_title(f"{metric} per epoch")
        if len(colours) <= 16:
            curves.legend(fontsize="x-small")
        if pair:
            self._draw_grid(fig, panels[0][1], metric, pair)
        fig.tight_layout()
        out = Path(path)
        fig.savefig(out, dpi=100)
        plt.close(fig)
        return out

    def _grid_axes(self) -> tuple[str, str] | None:
        names = [n for n in self.swept if n != "seed"] if len(self.swept) == 3 else self.swept
        return (names[0], names[1]) if len(names) == 2 else None

    def score_grid(
        self, metric: str | None = None, axes: tuple[str, str] | None = None
    ) -> tuple[list[Any], list[Any], NDArray[np.float64]]:
        """The mean last-epoch `metric` over the runs of each pair of values of the two `axes`
        settings (see :meth:`plot`): (row values, column values, array; NaN where no run
        finished)."""
        metric = metric or self._default_metric()
        pair = axes or self._grid_axes()
        if pair is None:
            raise ValueError(
                f"a score grid needs two swept settings; this sweep swept {self.swept}: "
                "name them with axes=(row, column)"
            )
        rows: list[Any] = []
        cols: list[Any] = []
        for run in self.runs:
            r, c = _cell(run.config[pair[0]]), _cell(run.config[pair[1]])
            if r not in rows:
                rows.append(r)
            if c not in cols:
                cols.append(c)
        sums = np.zeros((len(rows), len(cols)))
        counts = np.zeros((len(rows), len(cols)))
        for run in self.runs:
            value = run.metrics.get(metric, math.nan)
            if run.error is None and not math.isnan(value):
                i = rows.index(_cell(run.config[pair[0]]))
                j = cols.index(_cell(run.config[pair[1]]))
                sums[i, j] += value
                counts[i, j] += 1
        with np.errstate(invalid="ignore", divide="ignore"):
            return rows, cols, np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)

    def _draw_grid(self, fig: Any, ax: Any, metric: str, pair: tuple[str, str]) -> None:
        rows, cols, scores = self.score_grid(metric, pair)
        image = ax.imshow(scores, cmap="viridis", aspect="auto")
        ax.set_xticks(range(len(cols)), [short(c) for c in cols])
        ax.set_yticks(range(len(rows)), [short(r) for r in rows])
        ax.set_xlabel(pair[1])
        ax.set_ylabel(pair[0])
        ax.set_title(f"last-epoch {metric}")
        middle = (
            float(np.nanmin(scores) + np.nanmax(scores)) / 2 if np.isfinite(scores).any() else 0
        )
        for (i, j), value in np.ndenumerate(scores):
            if not math.isnan(value):
                shade = "k" if value > middle else "w"  # dark text on the bright end of viridis
                ax.text(j, i, f"{value:.3g}", ha="center", va="center", color=shade, fontsize=9)
        fig.colorbar(image, ax=ax)


def _cell(value: Any) -> Any:
    """A setting as a table cell: lists become tuples (hashable, sortable), objects their
    class name."""
    if isinstance(value, list):
        return tuple(value)
    if value is None or isinstance(value, (str, numbers.Number, tuple)):
        return value
    return type(value).__name__
