"""Files the package writes and reads: atomic replacement, and the headers of .npz members."""

from __future__ import annotations

import errno
import os
import stat
import tokenize
import zipfile
import zlib
from collections.abc import Callable
from typing import IO, Any

import numpy as np

from ._numpy import _REAL_KINDS

__all__ = [
    "BROKEN_ARCHIVE",
    "READ_ERRORS",
    "array_header",
    "damaged_archive",
    "read_array_header",
    "replace_file",
]

try:
    import lzma

    _LZMA_ERRORS: tuple[type[Exception], ...] = (lzma.LZMAError,)
except ImportError:  # an interpreter without lzma: the zip reader refuses such members itself
    _LZMA_ERRORS = ()

# What the zip, zlib and lzma readers raise for a damaged archive; RuntimeError covers members
# that are encrypted or use a compression method the zip reader lacks. NumPy's header reader lets
# the tokenizer's errors through for a header with a NUL byte, stray bytes or a broken indent in
# it (CPython's tokenizer reports some of those as SystemError, others as IndentationError, a
# SyntaxError).
BROKEN_ARCHIVE: tuple[type[Exception], ...] = (
    zipfile.BadZipFile,
    zlib.error,
    *_LZMA_ERRORS,
    EOFError,
    RuntimeError,
    tokenize.TokenError,
    SystemError,
    SyntaxError,
)

# What reading an archive may raise: the above, and OSError, the type both of the bzip2 reader's
# error for a damaged stream and of the system's errors for a file that cannot be read.
READ_ERRORS: tuple[type[Exception], ...] = (*BROKEN_ARCHIVE, OSError)


def damaged_archive(error: BaseException) -> bool:
    """Whether `error`, one of READ_ERRORS, says the archive is damaged rather than unreadable.
    The bzip2 reader's error is a plain OSError without an errno; one that the system reports
    carries its errno, and the subclasses (a missing file, a file object that cannot read) are
    the caller's to see."""
    if isinstance(error, BROKEN_ARCHIVE):
        return True
    return type(error) is OSError and error.errno is None


def replace_file(path: str, write: Callable[[IO[bytes]], None]) -> None:
    """Call write(binary file) so that `path` holds either its old content or the new one.

    A regular file (or a new one) is written to a temporary file in the same directory, synced
    and renamed over it, keeping its permissions; a link is followed. Anything else (a device,
    a FIFO) is written in place, and so is a file whose directory takes no new file.
    """
    if os.path.islink(path):
        path = os.path.realpath(path)
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is None or stat.S_ISREG(existing.st_mode):
        if existing is not None and not os.access(path, os.W_OK, effective_ids=True):
            # a file open() could not write is not replaced behind its back either
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        directory, base = os.path.split(path)
        try:
            fd, temporary = _create_beside(directory, base)
        except PermissionError:
            pass
        else:
            try:
                if existing is not None:
                    try:
                        os.fchown(fd, existing.st_uid, existing.st_gid)
                    except OSError:
                        pass  # only a privileged caller can give the file away
                    os.fchmod(fd, stat.S_IMODE(existing.st_mode))
                with os.fdopen(fd, "wb") as f:
                    write(f)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(temporary, path)
            except BaseException:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
                raise
            _sync_directory(directory)
            return
    with open(path, "wb") as f:
        write(f)


def _create_beside(directory: str, base: str) -> tuple[int, str]:
    """(descriptor, name) of a new file in `directory`, created with the mode open() gives."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        name = os.path.join(directory, f".{base}.{os.urandom(4).hex()}.tmp")
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue


def _sync_directory(directory: str) -> None:
    try:
        fd = os.open(directory or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def read_array_header(
    archive: zipfile.ZipFile, member: str, name: str
) -> tuple[tuple[int, ...], np.dtype[Any]]:
    """(shape, dtype) that a .npy member of `archive` declares, read without its data."""
    with archive.open(member) as f:
        try:
            version = np.lib.format.read_magic(f)
            read = (
                np.lib.format.read_array_header_1_0
                if version == (1, 0)
                else np.lib.format.read_array_header_2_0
            )
            shape, _, dtype = read(f)
        except (ValueError, tokenize.TokenError) as error:
            raise ValueError(f"{name!r} is not a NumPy array ({error})") from None
    return shape, dtype


def array_header(archive: zipfile.ZipFile, member: str, name: str) -> tuple[int, ...]:
    """The shape a .npy member of `archive` declares, refusing any dtype but real numbers."""
    shape, dtype = read_array_header(archive, member, name)
    if dtype.kind not in _REAL_KINDS or dtype.fields is not None:
        raise TypeError(
            f"{name!r} must hold real numbers (bool, integer or float), got dtype {dtype}"
        )
    return shape
