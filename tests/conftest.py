"""Fixtures shared by the test suite; the plain helpers are in helpers.py."""

import contextlib
import os
import pathlib
import shutil
import tempfile

import pytest


@pytest.fixture
def as_other_user():
    """A world-writable directory outside root's private ones, and a context that runs its body
    as an unprivileged user where the suite runs as root (who may write any file)."""
    directory = tempfile.mkdtemp(prefix="corvalith-")
    os.chmod(directory, 0o777)

    @contextlib.contextmanager
    def other_user():
        if os.geteuid() != 0:
            yield
            return
        os.seteuid(65534)
        try:
            yield
        finally:
            os.seteuid(0)

    yield pathlib.Path(directory), other_user
    shutil.rmtree(directory)
