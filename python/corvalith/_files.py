"""Files the package writes and reads: atomic replacement, and the headers of .npz members."""

from __future__ import annotations

import errno
import os
import re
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
    "check_member_size",
    "damaged_archive",
    "read_array_header",
    "remove_stale_temporaries",
    "replace_file",
]

try:
    import fcntl
except ImportError:  # no advisory locks: a stale temporary file cannot be told from a live one
    fcntl = None  # type: ignore[assignment]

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
    remove_stale_temporaries(path)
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
                # The descriptor (and with it the lock) stays open until the file has its name.
                with os.fdopen(fd, "wb", closefd=False) as f:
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
            finally:
                os.close(fd)
            _sync_directory(directory)
            return
    with open(path, "wb") as f:
        write(f)


def _temporary_name(base: str) -> str:
    return f".{base}.{os.urandom(4).hex()}.tmp"


def _create_beside(directory: str, base: str) -> tuple[int, str]:
    """(descriptor, name) of a new file in `directory`, created with the mode open() gives, and
    locked for as long as the descriptor is open: a lock that can be taken marks a writer that
    died (the system drops a dead process's locks)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        name = os.path.join(directory, _temporary_name(base))
        try:
            fd = os.open(name, flags, 0o666)
        except FileExistsError:
            continue
        if fcntl is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                pass  # a file system without locks: the file is then never taken for stale
        return fd, name


def remove_stale_temporaries(path: str) -> None:
    """Remove the temporary files that replace_file left beside `path` when its process was
    killed mid-write: only names it makes for this very path, only regular files, and only those
    whose writer's lock is gone. Anything that goes wrong leaves the file where it is."""
    if fcntl is None:
        return
    if os.path.islink(path):
        path = os.path.realpath(path)
    directory, base = os.path.split(path)
    if not base:
        return
    pattern = re.compile(rf"\.{re.escape(base)}\.[0-9a-f]{{8}}\.tmp", re.DOTALL)
    try:
        names = [n for n in os.listdir(directory or ".") if pattern.fullmatch(n)]
    except OSError:
        return
    for name in names:
        candidate = os.path.join(directory, name)
        try:
            fd = os.open(candidate, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a save in progress, or a file system without locks
            # Still the same file under that name (not replaced since it was opened)?
            if os.path.samestat(os.fstat(fd), os.stat(candidate, follow_symlinks=False)):
                os.unlink(candidate)
        except OSError:
            continue
        finally:
            os.close(fd)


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


# The most that deflate, the one compression NumPy writes, expands its input (1032 to 1) and a
# little over for the stream's own bytes.
_DEFLATE_RATIO = 1032
_DEFLATE_SLACK = 1024


def check_member_size(
    archive: zipfile.ZipFile,
    member: str,
    name: str,
    shape: tuple[int, ...],
    dtype: np.dtype[Any],
) -> None:
    """ValueError unless the data a .npy member's header declares is what the archive says the
    member holds, and the archive can hold that much: a header or a directory entry that lies
    about its size is refused before any buffer is made for it."""
    info = archive.getinfo(member)
    with archive.open(member) as f:
        _read_any_header(f)
        header = f.tell()
    declared = int(np.prod(shape, dtype=object)) * dtype.itemsize
    if info.file_size != header + declared:
        raise ValueError(
            f"{name!r} declares {declared} bytes of data, but the archive holds "
            f"{info.file_size - header} for it"
        )
    if info.compress_type == zipfile.ZIP_STORED:
        plausible = info.compress_size == info.file_size
    elif info.compress_type == zipfile.ZIP_DEFLATED:
        plausible = info.file_size <= info.compress_size * _DEFLATE_RATIO + _DEFLATE_SLACK
    else:
        plausible = True  # bzip2 and lzma: no bound to check against
    if not plausible or info.compress_size > _archive_size(archive):
        raise ValueError(
            f"{name!r}: the archive's entry claims {info.file_size} bytes from "
            f"{info.compress_size}, more than the archive can hold"
        )


def _read_any_header(f: IO[bytes]) -> None:
    version = np.lib.format.read_magic(f)
    if version == (1, 0):
        np.lib.format.read_array_header_1_0(f)
    else:
        np.lib.format.read_array_header_2_0(f)


def _archive_size(archive: zipfile.ZipFile) -> int:
    fp = archive.fp
    if fp is None:
        return 0
    position = fp.tell()
    try:
        return fp.seek(0, os.SEEK_END)
    finally:
        fp.seek(position)
