"""Fixtures shared by the test suite; the plain helpers are in helpers.py."""

import contextlib
import os
import pathlib
import shutil
import signal
import socket
import tempfile

import loopback
import pytest


def pytest_configure(config):
    # Before anything starts a thread: the session moves into a network of its own, where the
    # servers its tests start (Ray's bind every interface there is) listen on loopback alone.
    loopback.enter()
    # A suite started as a background job of a script inherits SIGINT ignored, and Python then
    # installs no KeyboardInterrupt handler; the tests of Ctrl-C (and the child processes they
    # interrupt) need the one an interpreter started from a terminal has.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def private_network():
    """For a test that starts a Ray cluster: skipped unless the session runs in a network of
    its own (see loopback.py), since Ray would listen on every interface of the machine."""
    if loopback.reason is not None:
        pytest.skip(f"Ray is started only in a network of the session's own: {loopback.reason}")
    assert [name for _, name in socket.if_nameindex()] == ["lo"]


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
