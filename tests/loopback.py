"""A network of this process's own, with the loopback interface alone.

Ray's servers listen on every interface the machine has (its gRPC servers bind the wildcard
address whatever node address they are given), so a Ray cluster that a test or the bench
starts could be reached from other machines. A process moved into a new network namespace
sees one interface, loopback: whatever it and its children start listens on 127.0.0.1 and
nowhere else. The test session and the bench's sweep worker move themselves at start-up,
before they start any thread.
"""

import fcntl
import os
import socket
import struct
import threading

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH14s"  # struct ifreq: the interface's name, then its flags

# Why the process is not in a namespace of its own (None once it is); set by enter().
reason = "not tried"


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack(IFREQ, b"lo", 0, b"")
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP, b""))


def enter():
    """Moves this process into a new network namespace whose only interface, loopback, is up.

    That takes root (CAP_SYS_ADMIN and CAP_NET_ADMIN). Returns None when the process is in the
    new namespace, and otherwise why it stayed where it was: not root, the machine does not
    allow it, or a thread is already running (a namespace moves only the thread that asks). A
    step that fails puts the process back in the machine's network.
    """
    global reason
    if reason is None:
        return None
    if not hasattr(os, "unshare"):
        reason = "os.unshare is not available on this platform"
        return reason
    if os.geteuid() != 0:
        reason = "a network namespace of its own needs root"
        return reason
    if threading.active_count() > 1:
        reason = "a thread was already running"
        return reason
    try:
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
    except OSError as error:
        reason = f"no network namespaces here ({error})"
        return reason
    try:
        os.unshare(os.CLONE_NEWNET)
    except OSError as error:
        os.close(home)
        reason = f"this machine does not allow a network namespace of our own ({error})"
        return reason
    try:
        _loopback_up()
    except OSError as error:
        os.setns(home, os.CLONE_NEWNET)  # back to the machine's network
        reason = f"the loopback interface could not be brought up ({error})"
        return reason
    finally:
        os.close(home)
    reason = None
    return None
