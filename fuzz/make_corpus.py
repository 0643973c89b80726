"""Writes the seed corpora in fuzz/corpus/ (small files; rerun after changing a target's decoder).

weights/: a network index byte followed by a valid file for that network, and cut-down and
          altered copies of those files (short counts, wrong shapes, huge and negative
          dimensions, truncated values).
matrix/:  byte strings that start the matrix target on small, empty, negative and huge shapes.
state/:   a mode byte (load_npz or load_state_dict, strict or not) followed by .npz archives
          (valid, truncated, with extra or misshapen members) or by bytes for the mapping decoder;
          or the checkpoint mode's byte followed by bytes for its archive decoder.
graph/:   byte strings for the graph target's decoder: graphs of a few leaves with products, then
          walks through each kind of container.
"""

import io
import os
import struct
import zipfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# (W shape, b shape) of each Linear in the networks of fuzz_weights.py, by index.
NETWORKS = [
    [((2, 3), (1, 3)), ((3, 1), (1, 1))],
    [((1, 1), (1, 1))],
    [],
    [((2, 2), (1, 2)), ((2, 2), (1, 2))],
    [((0, 2), (1, 2)), ((2, 0), (1, 0))],
]


def record(shape, value):
    rows, cols = shape
    return struct.pack("<ii", rows, cols) + struct.pack("<d", value) * (max(rows, 0) * max(cols, 0))


def weights_file(linears, count):
    out = struct.pack("<i", count)
    for k, (w, b) in enumerate(linears):
        out += record(w, 0.5 + k) + record(b, -0.25 - k)
    return out


def weights_seeds():
    seeds = {}
    for index, linears in enumerate(NETWORKS):
        valid = weights_file(linears, 3)
        seeds[f"net{index}-valid"] = bytes([index]) + valid
        seeds[f"net{index}-truncated"] = bytes([index]) + valid[: len(valid) * 2 // 3]
        seeds[f"net{index}-count-only"] = bytes([index]) + valid[:2]
        seeds[f"net{index}-trailing"] = bytes([index]) + valid + b"\x00" * 12
    body = weights_file(NETWORKS[0], 3)
    for name, rows, cols in [
        ("huge", 2**31 - 1, 2**31 - 1),
        ("negative", -1, -3),
        ("wrong", 3, 2),
        ("zero", 0, 0),
    ]:
        seeds[f"net0-{name}-weights"] = (
            bytes([0]) + body[:4] + struct.pack("<ii", rows, cols) + body[12:]
        )
        bias = 4 + 8 + 6 * 8
        seeds[f"net0-{name}-bias"] = (
            bytes([0]) + body[:bias] + struct.pack("<ii", rows, cols) + body[bias + 8 :]
        )
    seeds["net0-nan-values"] = (
        bytes([0]) + body[:12] + struct.pack("<d", float("nan")) * 6 + body[60:]
    )
    return seeds


def matrix_seeds():
    # Decoder: rows, cols (a selector byte then a value), a flag, then operations; any bytes work,
    # these only start from useful shapes.
    seeds = {}
    for name, prefix in [
        ("small", b"\x01\x02\x01\x03"),
        ("empty", b"\x01\x00\x01\x05"),
        ("negative", b"\x01\xff\x01\x02"),
        ("huge", b"\x00\x08\x00\x08"),
    ]:
        seeds[f"{name}-reads"] = prefix + b"\x01" + b"\x00\x01\x01\x00\x02\x03\x02" * 6
        seeds[f"{name}-writes"] = prefix + b"\x00" + b"\x01\x01\x01\x03\x02\x01\x04\x00" * 6
    return seeds


# The parameters of the network of fuzz_state.py.
STATE_SHAPES = {"0.weight": (3, 2), "0.bias": (3,), "2.weight": (1, 3), "2.bias": (1,)}


def npz(arrays, compress=False):
    buf = io.BytesIO()
    (np.savez_compressed if compress else np.savez)(buf, **arrays)
    return buf.getvalue()


def state_seeds():
    good = {name: np.full(shape, 1.5) for name, shape in STATE_SHAPES.items()}
    archives = {
        "valid": npz(good),
        "compressed": npz(good, compress=True),
        "float32": npz({k: v.astype(np.float32) for k, v in good.items()}),
        "extra-member": npz({**good, "junk": np.zeros(64)}),
        "missing-member": npz({k: v for k, v in good.items() if k != "2.bias"}),
        "wrong-shape": npz({**good, "0.weight": np.zeros((2, 3))}),
        "complex": npz({**good, "0.bias": np.zeros(3, dtype=complex)}),
        "single-array": np.lib.format.MAGIC_PREFIX + b"\x01\x00",
    }
    archives["truncated"] = archives["valid"][: len(archives["valid"]) // 2]
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w") as archive:
        archive.writestr("0.weight.npy", b"not an array")
    archives["raw-member"] = raw.getvalue()
    # A NUL byte in an array header: NumPy's header reader raises a tokenizer error for it.
    nul = io.BytesIO()
    np.save(nul, good["0.weight"])
    nul_npy = nul.getvalue().replace(b"False", b"Fa\x00se", 1)
    archives["single-array-nul-header"] = nul_npy
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w") as archive:
        archive.writestr("0.weight.npy", nul_npy)
    archives["member-nul-header"] = raw.getvalue()
    # Members compressed with LZMA, whose reader has errors of its own: once as they are, once
    # with the first member's coder properties out of range.
    lzma_archive = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(archives["valid"])) as source:
        with zipfile.ZipFile(lzma_archive, "w", zipfile.ZIP_LZMA) as target:
            for info in source.infolist():
                target.writestr(info.filename, source.read(info))
    archives["lzma"] = lzma_archive.getvalue()
    broken = bytearray(archives["lzma"])
    with zipfile.ZipFile(io.BytesIO(archives["lzma"])) as archive:
        first = archive.infolist()[0]
    broken[first.header_offset + 30 + len(first.filename.encode()) + len(first.extra) + 4] = 0xFF
    archives["lzma-broken-properties"] = bytes(broken)
    seeds = {}
    for name, body in archives.items():
        seeds[f"npz-strict-{name}"] = b"\x02" + body
        seeds[f"npz-lenient-{name}"] = b"\x00" + body
    # load_state_dict: bytes for the decoder (flags, names, dtypes, shapes, values).
    for k, body in enumerate([b"\x01\x10" * 24, bytes(range(64)), b"\x00\xff" * 40]):
        seeds[f"dict-strict-{k}"] = b"\x03" + body
        seeds[f"dict-lenient-{k}"] = b"\x01" + body
    # The checkpoint mode decodes any bytes into an archive; these reach its member loop.
    for k in range(4):
        seeds[f"checkpoint-{k}"] = b"\x04" + bytes((k * 53 + 7 * i) % 256 for i in range(200))
    return seeds


def graph_seeds():
    # Any bytes work; these differ in the first bytes, which shape the graph, and cycle through
    # the selectors that pick the step and the container.
    seeds = {}
    for k in range(6):
        seeds[f"cycle-{k}"] = bytes((k * 37 + 11 * i) % 256 for i in range(160))
    for k, step in enumerate([b"\x00", b"\x01", b"\x02"]):
        seeds[f"step-{k}"] = b"\x03\x80\x40\x01\x0c" + (step + bytes(range(k, 40, 3))) * 6
    return seeds


def main():
    for target, seeds in (
        ("weights", weights_seeds()),
        ("matrix", matrix_seeds()),
        ("state", state_seeds()),
        ("graph", graph_seeds()),
    ):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
