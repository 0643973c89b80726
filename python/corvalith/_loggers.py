"""Callbacks that log every epoch of fit to a file: a CSV table, and TensorBoard's scalars
written without TensorBoard (its event files are short records of a few protobuf fields)."""

from __future__ import annotations

import csv
import itertools
import os
import socket
import struct
import time

from ._callbacks import Callback, TrainingRun
from ._optimizer_state import get_lr

__all__ = ["CSVLogger", "TensorBoard"]


class _EpochRate(Callback):
    """The learning rate each epoch trained with, read after its first batch (every callback's
    on_epoch_begin, a schedule's included, has run by then)."""

    def __init__(self) -> None:
        self._lr: float | None = None

    def on_epoch_begin(self, run: TrainingRun, epoch: int) -> None:
        self._lr = None

    def on_batch_end(self, run: TrainingRun, batch: int, loss: float) -> None:
        if self._lr is None:
            self._lr = get_lr(run.optimizer)

    def _rate(self, run: TrainingRun) -> float:
        return get_lr(run.optimizer) if self._lr is None else self._lr


def _folder_of(path: str | os.PathLike[str], owner: str) -> None:
    folder = os.path.dirname(os.path.abspath(os.fspath(path)))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{owner} writes into {folder!r}, which is not a folder")


class CSVLogger(_EpochRate):
    """Write one row per epoch to a CSV file: ``epoch``, everything fit records
    for the epoch (``loss``, ``val_loss``, metrics) and ``lr``, the learning
    rate the epoch trained with.

    The file is started afresh at the start of every run (kept and added to
    with ``append=True``; the header is written only into an empty file).
    Each row is written and flushed when its epoch ends, so the file is
    complete up to the last finished epoch whatever stops the run.

    Parameters
    ----------
    path : str or path-like
        The CSV file; its folder must exist.
    separator : str, default ","
        The field separator.
    append : bool, default False
        Add to an existing file instead of replacing it.

    Examples
    --------
    >>> import numpy as np, os, tempfile
    >>> import corvalith as cv
    >>> X = np.linspace(-1, 1, 16).reshape(-1, 1)
    >>> path = os.path.join(tempfile.mkdtemp(), "log.csv")
    >>> net = cv.NeuralNetwork([cv.Linear(1, 1)])
    >>> history = cv.fit(net, X, 2 * X, epochs=3, callbacks=[cv.CSVLogger(path)],
    ...                  progress=False)
    >>> open(path).readline().strip()
    'epoch,loss,lr'
    """

    def __init__(
        self, path: str | os.PathLike[str], separator: str = ",", append: bool = False
    ) -> None:
        super().__init__()
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str or path-like, got {type(path).__name__}")
        if not isinstance(separator, str) or len(separator) != 1:
            raise ValueError(f"separator must be one character, got {separator!r}")
        self.path = os.fspath(path)
        self.separator = separator
        self.append = bool(append)

    def __repr__(self) -> str:
        return f"CSVLogger({self.path!r}, separator={self.separator!r}, append={self.append})"

    def on_train_begin(self, run: TrainingRun) -> None:
        _folder_of(self.path, "CSVLogger")
        if not self.append:
            with open(self.path, "w", newline="", encoding="utf-8"):
                pass
        self._header = not (os.path.exists(self.path) and os.path.getsize(self.path) > 0)

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        row = {"epoch": epoch, **logs, "lr": self._rate(run)}
        with open(self.path, "a", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, delimiter=self.separator)
            if self._header:
                writer.writerow(row)
                self._header = False
            writer.writerow([repr(v) if isinstance(v, float) else v for v in row.values()])


# --- TensorBoard's event files ------------------------------------------------------------------
# A file of records, each: its length (uint64), the length's masked CRC-32C, the bytes, their
# masked CRC-32C; each record an Event message (wall_time = 1, step = 2, file_version = 3,
# summary = 5) whose Summary holds Values (tag = 1, simple_value = 2).


def _crc32c_table() -> list[int]:
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    """CRC-32C (Castagnoli) of `data`."""
    c = 0xFFFFFFFF
    for byte in data:
        c = _CRC_TABLE[(c ^ byte) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def masked_crc(data: bytes) -> int:
    c = crc32c(data)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _field(number: int, payload: bytes) -> bytes:
    """A length-delimited field (wire type 2)."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _event(wall_time: float, step: int, body: bytes) -> bytes:
    return b"\x09" + struct.pack("<d", wall_time) + b"\x10" + _varint(step) + body


def _scalars(values: dict[str, float]) -> bytes:
    summary = b"".join(
        _field(1, _field(1, tag.encode()) + b"\x15" + struct.pack("<f", value))
        for tag, value in values.items()
    )
    return _field(5, summary)


def _record(data: bytes) -> bytes:
    length = struct.pack("<Q", len(data))
    return (
        length + struct.pack("<I", masked_crc(length)) + data + struct.pack("<I", masked_crc(data))
    )


_RUNS = itertools.count()


class TensorBoard(_EpochRate):
    """Write every epoch's values to TensorBoard as scalars, without TensorBoard
    or TensorFlow installed: one event file per run in `log_dir`, with a scalar
    per key fit records (``loss``, ``val_loss``, metrics) and ``lr``, at the
    epoch as step. Point ``tensorboard --logdir`` at the folder.

    Parameters
    ----------
    log_dir : str or path-like
        The folder of the event files; made if missing.

    Attributes
    ----------
    path : str or None
        The event file of the last run.
    """

    def __init__(self, log_dir: str | os.PathLike[str]) -> None:
        super().__init__()
        if not isinstance(log_dir, (str, os.PathLike)):
            raise TypeError(f"log_dir must be a str or path-like, got {type(log_dir).__name__}")
        self.log_dir = os.fspath(log_dir)
        self.path: str | None = None

    def __repr__(self) -> str:
        return f"TensorBoard({self.log_dir!r})"

    def on_train_begin(self, run: TrainingRun) -> None:
        os.makedirs(self.log_dir, exist_ok=True)
        now = time.time()
        name = f"events.out.tfevents.{int(now)}.{socket.gethostname()}.{os.getpid()}.{next(_RUNS)}"
        self.path = os.path.join(self.log_dir, name)
        with open(self.path, "wb") as f:
            f.write(_record(_event(now, 0, _field(3, b"brain.Event:2"))))

    def on_epoch_end(self, run: TrainingRun, epoch: int, logs: dict[str, float]) -> None:
        assert self.path is not None
        values = {**logs, "lr": self._rate(run)}
        with open(self.path, "ab") as f:
            f.write(_record(_event(time.time(), epoch, _scalars(values))))
