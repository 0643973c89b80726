"""Fuzz target: corvalith.load_npz over arbitrary bytes, load_state_dict over decoded mappings,
and load_checkpoint over archives whose names and headers lie.

The first input byte picks the entry point and the strict flag (bit 2 set: load_checkpoint, its
archive decoded from the rest: members named right, wrong or not at all, each with a header
declaring any shape and dtype over any amount of data, and metadata listing what it likes); for load_state_dict another one
may pick a moment at which SIGINT arrives. The rest is the .npz file, or is decoded into a
mapping of names (right, wrong, unexpected) to arrays of any shape and dtype.

Either call must end in one of two states: every parameter unchanged, or every parameter that
the input names loaded bit for bit (the others unchanged). It may fail only with the errors a
bad file or mapping gives (ValueError, TypeError, OSError), or
with KeyboardInterrupt when SIGINT was sent; a successful load_state_dict must agree with a
reference written here. Anything else (another exception, a half-loaded network, a crash, a
hang, a huge allocation) is a finding.

    .venv/bin/python fuzz/fuzz_state.py -max_total_time=60 build/fuzz/state fuzz/corpus/state
"""

import io
import json
import os
import signal
import sys
import tempfile
import zipfile

import atheris
import numpy as np

with atheris.instrument_imports():
    import corvalith as cv

NAMES = ["0.weight", "0.bias", "2.weight", "2.bias", "1.weight", "junk"]
SHAPES = {"0.weight": (3, 2), "0.bias": (3,), "2.weight": (1, 3), "2.bias": (1,)}
DTYPES = ["<f8", "<f4", "<i4", "|u1", "|b1", "<c16", "<U2", "O"]
FILE_ERRORS = (ValueError, TypeError, OSError)
PATH = os.path.join(tempfile.mkdtemp(prefix="corvalith-fuzz-"), "state.npz")
PACKAGE = os.path.dirname(cv.__file__)


def network():
    """Linear(2, 3), ReLU(), Linear(3, 1) with distinct known values."""
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)])
    cv.load_state_dict(
        net,
        {
            name: np.arange(np.prod(shape), dtype=float).reshape(shape) + 0.5
            for name, shape in SHAPES.items()
        },
    )
    return net


def bits(state):
    return {
        name: np.ascontiguousarray(a, dtype=np.float64).view(np.uint64).tolist()
        for name, a in state.items()
    }


def decode_array(fdp):
    dtype = np.dtype(fdp.PickValueInList(DTYPES))
    shape = tuple(fdp.ConsumeIntInRange(0, 4) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    count = int(np.prod(shape))
    if dtype.kind in "OU":
        return np.array([fdp.ConsumeUnicode(2) for _ in range(count)], dtype=dtype).reshape(shape)
    raw = fdp.ConsumeBytes(count * dtype.itemsize).ljust(count * dtype.itemsize, b"\0")
    return np.frombuffer(raw, dtype=dtype).reshape(shape)


@atheris.instrument_func
def expected_state(before, state, strict):
    """What load_state_dict must give: (exception type or None, the state afterwards)."""
    missing = [name for name in SHAPES if name not in state]
    unexpected = [name for name in state if name not in SHAPES]
    if strict and (missing or unexpected):
        return ValueError, before
    after = dict(before)
    for name, shape in SHAPES.items():
        if name not in state:
            continue
        arr = state[name]
        if arr.dtype.kind not in "biuf":
            return TypeError, before
        if arr.shape != shape:
            return ValueError, before
        after[name] = arr.astype(np.float64)
    return None, after


def interrupt_after(lines):
    """A trace function that sends SIGINT after `lines` lines of the package have run."""
    seen = 0

    def trip(frame, event, arg):
        nonlocal seen
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None
        seen += event == "line"
        if seen == lines:
            signal.raise_signal(signal.SIGINT)
        return trip

    return trip


def load_npz(net, body, strict):
    with open(PATH, "wb") as f:
        f.write(body)
    before = cv.state_dict(net)
    try:
        result = cv.load_npz(net, PATH, strict=strict)
    except FILE_ERRORS:
        if bits(cv.state_dict(net)) != bits(before):
            raise AssertionError("a refused archive changed the network") from None
        return
    with np.load(PATH, allow_pickle=False) as data:
        loaded = {name: data[name] for name in SHAPES if name in data.files}
    want = {**before, **{name: a.astype(np.float64) for name, a in loaded.items()}}
    if bits(cv.state_dict(net)) != bits(want):
        raise AssertionError(f"load_npz returned {result} but the network holds other values")


def load_state_dict(net, fdp, strict):
    interrupt = fdp.ConsumeIntInRange(0, 300) if fdp.ConsumeBool() else 0
    state = {
        fdp.PickValueInList(NAMES): decode_array(fdp) for _ in range(fdp.ConsumeIntInRange(0, 6))
    }
    before = cv.state_dict(net)
    error, after = expected_state(before, state, strict)
    got = None
    try:
        if interrupt:
            sys.settrace(interrupt_after(interrupt))
        try:
            cv.load_state_dict(net, state, strict=strict)
        except (ValueError, TypeError) as e:
            got = type(e)
        finally:
            sys.settrace(None)
    except KeyboardInterrupt:
        got = KeyboardInterrupt
    now = bits(cv.state_dict(net))
    if got is KeyboardInterrupt:
        if not interrupt or now not in (bits(before), bits(after)):
            raise AssertionError("interrupted load left the network half loaded")
        return
    if got is not error or now != bits(after):
        raise AssertionError(f"load_state_dict gave {got}, expected {error}")


MEMBERS = [
    "meta",
    *(f"model/{name}" for name in NAMES),
    "optimizer/0.weight/exp_avg",
    "optimizer/9.bias/exp_avg",
    "extra/table",
    "extra/other",
    "junk",
]
DECLARED = [(3, 2), (3,), (1, 3), (1,), (), (0,), (2**40,), (2**31, 2**31), (-1,), (7,)]
EPOCHS = [0, 3, -4, 2.7, "abc", None, [1], True, 2**70, float("inf")]


def checkpoint_archive(fdp):
    """An archive of members named from MEMBERS, headers from DECLARED and DTYPES over any
    amount of data, with checkpoint metadata that lists extra arrays and an optimizer freely."""
    buffer = io.BytesIO()
    method = fdp.PickValueInList([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
    with zipfile.ZipFile(buffer, "w", method) as archive:
        meta = {
            "format": "corvalith checkpoint",
            "version": 1,
            "epoch": fdp.PickValueInList(EPOCHS),
            "extra": {} if fdp.ConsumeBool() else None,
            "extra_arrays": ["table"] if fdp.ConsumeBool() else [],
            "optimizer": None,
        }
        text = json.dumps(meta).encode()
        member = io.BytesIO()
        np.save(member, np.frombuffer(text, dtype=np.uint8))
        archive.writestr("meta.npy", member.getvalue())
        for _ in range(fdp.ConsumeIntInRange(0, 6)):
            name = fdp.PickValueInList(MEMBERS)
            header = io.BytesIO()
            descr = fdp.PickValueInList(DTYPES)
            shape = fdp.PickValueInList(DECLARED)
            try:
                np.lib.format.write_array_header_1_0(
                    header, {"descr": descr, "fortran_order": False, "shape": shape}
                )
            except ValueError:
                continue
            body = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 96))
            archive.writestr(name + ".npy", header.getvalue() + body)
    return buffer.getvalue()


def load_checkpoint(net, fdp):
    with open(PATH, "wb") as f:
        f.write(checkpoint_archive(fdp))
    before = cv.state_dict(net)
    try:
        cv.load_checkpoint(PATH, net)
    except FILE_ERRORS:
        if bits(cv.state_dict(net)) != bits(before):
            raise AssertionError("a refused checkpoint changed the network") from None
        return
    with np.load(PATH, allow_pickle=False) as data:
        loaded = {name: data[f"model/{name}"].astype(np.float64) for name in SHAPES}
    if bits(cv.state_dict(net)) != bits(loaded):
        raise AssertionError("load_checkpoint succeeded but the network holds other values")


def TestOneInput(data):
    if not data:
        return
    net = network()
    strict = bool(data[0] & 2)
    if data[0] & 4:
        load_checkpoint(net, atheris.FuzzedDataProvider(data[1:]))
    elif data[0] & 1:
        load_state_dict(net, atheris.FuzzedDataProvider(data[1:]), strict)
    else:
        load_npz(net, data[1:], strict)


def main():
    # SIGINT raises KeyboardInterrupt, whatever handler the fuzzer installed.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
