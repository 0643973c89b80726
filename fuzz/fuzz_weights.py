"""Fuzz target: NeuralNetwork.loadWeights over arbitrary bytes.

The first input byte picks one of a few fixed networks; the rest is the file. A reference reader
written here predicts the outcome, and the target checks that loadWeights agrees with it: the
same error (only RuntimeError, with one of the reader's messages) or the same values, bit for bit,
in every parameter the file reached. A file that ends early must change nothing; a shape
mismatch keeps the records before it. Anything else (another exception, a crash, a hang, a huge
allocation) is a finding.

    .venv/bin/python fuzz/fuzz_weights.py -max_total_time=60 build/fuzz/weights fuzz/corpus/weights
"""

import os
import struct
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import _corvalith as cv


def networks():
    """The networks a file is loaded into, rebuilt for every input."""
    shared = cv.Linear(2, 2)
    return [
        [cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)],
        [cv.Linear(1, 1)],
        [cv.Tanh()],  # no Linear: nothing is read after the count
        [shared, cv.Sigmoid(), shared],  # one layer twice: the second record wins
        [cv.Linear(0, 2), cv.Linear(2, 0)],
    ]


def bits(x):
    return struct.pack("<d", x)


@atheris.instrument_func
def expected_load(layers, data):
    """What loading `data` must do: (error message or None, {(layer, matrix): [value bits]})."""
    pos = 4  # the count is skipped, even when it is short
    written = {}

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise EOFError
        chunk = data[pos : pos + n]
        pos += n
        return chunk

    try:
        for layer in layers:
            if not isinstance(layer, cv.Linear):
                continue
            for name, mismatch in (("W", "Weight shape mismatch"), ("b", "Bias shape mismatch")):
                m = getattr(layer, name)
                rows, cols = struct.unpack("<ii", take(8))
                if (rows, cols) != (m.rows, m.cols):
                    return mismatch, written
                count = max(rows, 0) * max(cols, 0)
                vals = take(8 * count)
                written[(id(layer), name)] = [vals[8 * i : 8 * i + 8] for i in range(count)]
    except EOFError:
        return "Unexpected end of file", written
    return None, written


def flat_bits(m):
    return [bits(m[i, j].val) for i in range(m.rows) for j in range(m.cols)]


PATH = os.path.join(tempfile.mkdtemp(prefix="corvalith-fuzz-"), "weights.bin")


def TestOneInput(data):
    if not data:
        return
    choices = networks()
    layers = choices[data[0] % len(choices)]
    body = data[1:]
    with open(PATH, "wb") as f:
        f.write(body)
    net = cv.NeuralNetwork(layers)
    before = {
        (id(layer), name): flat_bits(getattr(layer, name))
        for layer in layers
        if isinstance(layer, cv.Linear)
        for name in ("W", "b")
    }
    error, written = expected_load(layers, body)
    if error == "Unexpected end of file":
        written = {}  # the whole extent is checked before any value changes
    try:
        net.loadWeights(PATH)
    except RuntimeError as e:
        if str(e) != error:
            raise AssertionError(f"loadWeights raised {e!r}, expected {error!r}") from e
    else:
        if error is not None:
            raise AssertionError(f"loadWeights succeeded, expected {error!r}")
    # Every matrix the file reached holds exactly its bytes (the last record wins for a layer
    # that stands twice); every other one is unchanged.
    for (key, name), old in before.items():
        layer = next(layer for layer in layers if id(layer) == key)
        want = written.get((key, name), old)
        got = flat_bits(getattr(layer, name))
        if got != want:
            raise AssertionError(f"{name} holds {got}, expected {want} (error {error!r})")


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
