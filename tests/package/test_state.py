"""state_dict / load_state_dict / save_npz / load_npz: names and shapes as torch.nn.Sequential
has them, exact round trips, in-place loading, and refusals that leave the network unchanged."""

import io
import os
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import zipfile

import corvalith as cv
import numpy as np
import pytest
from helpers import bits, bzip2_with_broken_stream, lzma_with_broken_properties

W0 = np.array([[0.5, -1.25, 2.0], [3.5, -0.125, 7.0]])  # native layout: in x out
B0 = np.array([0.1, -0.0, 0.3])
W2 = np.array([[-2.5], [np.nan], [0.0625]])
B2 = np.array([np.inf])


def fill(matrix, values):
    for i, row in enumerate(np.reshape(values, (matrix.rows, matrix.cols)).tolist()):
        for j, v in enumerate(row):
            matrix[i, j] = v


def make_net():
    return cv.NeuralNetwork([cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)])


@pytest.fixture
def net():
    """Linear(2, 3), ReLU(), Linear(3, 1) with known parameters, NaN, inf and -0.0 included."""
    n = make_net()
    fill(n.layers[0].W, W0)
    fill(n.layers[0].b, B0)
    fill(n.layers[2].W, W2)
    fill(n.layers[2].b, B2)
    return n


def assert_same_state(a, b):
    assert list(a) == list(b)
    for k in a:
        assert a[k].shape == b[k].shape, k
        np.testing.assert_array_equal(bits(a[k]), bits(b[k]), err_msg=k)


def test_names_shapes_and_transposition(net):
    sd = cv.state_dict(net)
    assert list(sd) == ["0.weight", "0.bias", "2.weight", "2.bias"]
    expected = {"0.weight": W0.T, "0.bias": B0, "2.weight": W2.T, "2.bias": B2}
    for name, array in sd.items():
        assert array.dtype == np.float64 and array.flags.c_contiguous
        np.testing.assert_array_equal(bits(array), bits(expected[name]), err_msg=name)


def test_positions_count_every_layer():
    net = cv.NeuralNetwork(
        [cv.Tanh(), cv.Linear(4, 2), cv.LeakyReLU(0.1), cv.Softmax(), cv.Linear(2, 5)]
    )
    shapes = {k: v.shape for k, v in cv.state_dict(net).items()}
    assert shapes == {"1.weight": (2, 4), "1.bias": (2,), "4.weight": (5, 2), "4.bias": (5,)}
    assert cv.state_dict(cv.NeuralNetwork([cv.ReLU()])) == {}


class OwnLinear(cv.Linear):
    """A Python subclass of Linear: still a layer with parameters."""


class OwnReLU(cv.ReLU):
    """A Python subclass of an activation: still none."""


def test_state_dict_the_weights_file_and_the_optimizers_take_the_same_layers(tmp_path):
    shared = OwnLinear(2, 3)  # listed twice
    layers = [shared, OwnReLU(), cv.Linear(3, 2), cv.Tanh(), shared]
    net = cv.NeuralNetwork(layers)
    for layer in (shared, layers[2]):
        for m in (layer.W, layer.b):
            fill(m, np.ones(m.rows * m.cols))
            for i in range(m.rows):
                for j in range(m.cols):
                    m[i, j].grad = 1.0
    sd = cv.state_dict(net)
    assert list(sd) == ["0.weight", "0.bias", "2.weight", "2.bias", "4.weight", "4.bias"]
    # the weights file holds the same records, in the same order
    path = tmp_path / "weights.bin"
    net.saveWeights(str(path))
    expected = struct.pack("<i", len(layers))
    for name, array in sd.items():
        native = array.T if name.endswith(".weight") else array.reshape(1, -1)
        expected += struct.pack(f"<ii{native.size}d", *native.shape, *native.ravel())
    assert path.read_bytes() == expected
    # one step moves each of them once per place it is listed
    cv.GradientDescentOptimizer(0.25, net).optimize()
    moved = {"0": 0.5, "2": 0.75, "4": 0.5}
    for name, array in cv.state_dict(net).items():
        assert (array == moved[name.split(".")[0]]).all(), name


def test_state_dict_is_a_copy(net):
    cv.state_dict(net)["0.weight"][:] = 99.0
    np.testing.assert_array_equal(cv.state_dict(net)["0.weight"], W0.T)


def test_round_trip_is_exact_and_predictions_follow(net):
    fresh = make_net()
    assert cv.load_state_dict(fresh, cv.state_dict(net)) == ([], [])
    assert_same_state(cv.state_dict(fresh), cv.state_dict(net))
    X = np.array([[0.3, -1.0], [2.0, 0.5]])
    np.testing.assert_array_equal(cv.predict(fresh, X), cv.predict(net, X))


def test_loading_writes_into_the_existing_nodes(net):
    target = make_net()
    layer = target.layers[0]
    w_row, b_row = layer.W[1], layer.b[0]  # row copies share the nodes of W and b
    cv.load_state_dict(target, cv.state_dict(net))
    np.testing.assert_array_equal(cv.to_numpy(w_row)[0], W0[1])
    np.testing.assert_array_equal(bits(cv.to_numpy(b_row)[0]), bits(B0))


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.tolist(),
        lambda a: a.astype(np.float32),
        lambda a: np.rint(a).astype(np.int64),
        lambda a: np.asfortranarray(a),
    ],
    ids=["lists", "float32", "int64", "fortran-order"],
)
def test_array_likes_are_accepted(net, convert):
    source = {k: np.nan_to_num(v, posinf=4.0) for k, v in cv.state_dict(net).items()}
    target = make_net()
    cv.load_state_dict(target, {k: convert(v) for k, v in source.items()})
    for k, v in cv.state_dict(target).items():
        np.testing.assert_array_equal(v, np.asarray(convert(source[k]), dtype=np.float64))


def corrupt(**changes):
    """A state dict for make_net() with valid shapes, then `changes` applied (None deletes)."""
    sd = {
        "0.weight": np.ones((3, 2)),
        "0.bias": np.ones(3),
        "2.weight": np.ones((1, 3)),
        "2.bias": np.ones(1),
    }
    for k, v in changes.items():
        k = k.replace("_", ".")
        if v is None:
            del sd[k]
        else:
            sd[k] = v
    return sd


@pytest.mark.parametrize(
    "state, error, match",
    [
        (corrupt(**{"2_bias": None}), ValueError, "missing keys: '2.bias'"),
        ({**corrupt(), "1.weight": np.ones((1, 1))}, ValueError, "unexpected keys: '1.weight'"),
        ({"weight": 1}, ValueError, "missing keys: '0.weight', '0.bias', '2.weight', '2.bias'"),
        (
            corrupt(**{"2_weight": np.ones((3, 1))}),
            ValueError,
            r"'2.weight': expected \(1, 3\) \(out_features, in_features\), got \(3, 1\)",
        ),
        (corrupt(**{"2_bias": np.ones((1, 1))}), ValueError, r"'2.bias': expected \(1,\)"),
        (corrupt(**{"2_bias": np.float64(1.0)}), ValueError, r"'2.bias': expected \(1,\)"),
        (corrupt(**{"2_bias": np.array([1 + 1j])}), TypeError, "complex"),
        (corrupt(**{"2_bias": ["x"]}), TypeError, "real numbers"),
        ([("0.weight", np.ones((3, 2)))], TypeError, "mapping"),
    ],
    ids=[
        "missing",
        "unexpected",
        "wrong-names",
        "weight-not-transposed",
        "bias-2-D",
        "bias-scalar",
        "complex",
        "strings",
        "not-a-mapping",
    ],
)
def test_load_refuses_and_changes_nothing(net, state, error, match):
    before = cv.state_dict(net)
    with pytest.raises(error, match=match):
        cv.load_state_dict(net, state)
    assert_same_state(cv.state_dict(net), before)


def test_non_strict_loads_what_matches(net):
    before = cv.state_dict(net)
    state = {"0.weight": np.full((3, 2), 4.0), "9.bias": np.zeros(2)}
    result = cv.load_state_dict(net, state, strict=False)
    assert result.missing_keys == ["0.bias", "2.weight", "2.bias"]
    assert result.unexpected_keys == ["9.bias"]
    after = cv.state_dict(net)
    np.testing.assert_array_equal(after["0.weight"], np.full((3, 2), 4.0))
    for k in ("0.bias", "2.weight", "2.bias"):
        np.testing.assert_array_equal(bits(after[k]), bits(before[k]))
    with pytest.raises(ValueError, match="'0.bias': expected"):
        cv.load_state_dict(net, {"0.bias": np.zeros(2)}, strict=False)


@pytest.mark.parametrize(
    "helper",
    [cv.state_dict, cv.load_state_dict, cv.save_npz, cv.load_npz],
    ids=lambda f: f.__name__,
)
def test_helpers_need_a_network(helper, tmp_path):
    args = {
        cv.state_dict: (),
        cv.load_state_dict: ({},),
        cv.save_npz: (tmp_path / "a.npz",),
        cv.load_npz: (tmp_path / "a.npz",),
    }[helper]
    with pytest.raises(TypeError, match="NeuralNetwork"):
        helper(cv.Linear(2, 2), *args)


# ---------------------------------------------------------------------------
# .npz files
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("as_str", [True, False], ids=["str-path", "pathlib"])
def test_npz_round_trip_is_exact(net, tmp_path, as_str):
    path = tmp_path / "weights.npz"
    cv.save_npz(net, str(path) if as_str else path)
    with np.load(path) as data:
        assert sorted(data.files) == sorted(cv.state_dict(net))
    fresh = make_net()
    assert cv.load_npz(fresh, str(path) if as_str else path) == ([], [])
    assert_same_state(cv.state_dict(fresh), cv.state_dict(net))


def test_npz_of_another_architecture_is_refused(net, tmp_path):
    path = tmp_path / "other.npz"
    cv.save_npz(cv.NeuralNetwork([cv.Linear(2, 3), cv.Linear(3, 1)]), path)
    with pytest.raises(
        ValueError,
        match="missing keys: '2.weight', '2.bias'.*unexpected keys: '1.weight', '1.bias'",
    ):
        cv.load_npz(net, path)
    assert cv.load_npz(net, path, strict=False).unexpected_keys == ["1.weight", "1.bias"]


def npy_with_nul_in_header():
    """An .npy file whose header holds a NUL byte (NumPy's header reader trips on it)."""
    buf = io.BytesIO()
    np.save(buf, np.zeros((3, 2)))
    return buf.getvalue().replace(b"False", b"Fa\x00se", 1)


# An .npy file whose header is blanks, stray bytes and NULs: CPython's tokenizer, which NumPy's
# header reader uses, fails on it with a SystemError (found by the state fuzz target).
NPY_HEADER_THE_TOKENIZER_FAILS_ON = bytes.fromhex(
    "934e554d50590100760020202020202020202020202020dbdf75df20202020202020202020202020dbdf75df"
    "2020200a000000000000f83f000000000000f83f000000000000fc3f000000000000f83f000000000000f820"
    "20200a000000000000f83f000000000000f83f000000000000fc3f000000000000f83f0000000000"
)

# One whose header has a line indented less than the one before: the tokenizer fails on it with
# an IndentationError (found by the state fuzz target).
NPY_HEADER_WITH_A_BROKEN_INDENT = bytes.fromhex(
    "934e554d50590100760020202020202020202020202020dbdf75df2020202075df2020200a202020202020db"
    "df75df2020202075df2020200a000000000000f83f000000000000f83f000000000000fc000000000000f83f"
    "000000000000f83f000000000000fc3f000000000000f83f000000000000f82020200a000000000000f83f00"
    "0000000000f83f000000000000fc3f000000000000f83f000000000000f83f000000000000f83f"
)


@pytest.mark.parametrize(
    "write, error, match",
    [
        (lambda p: np.save(p, np.zeros(3)), ValueError, "not an .npz archive"),
        (lambda p: p.write_text("not numpy"), ValueError, "pickled"),
        (lambda p: None, FileNotFoundError, "file.npy"),
        (lambda p: p.write_bytes(npy_with_nul_in_header()), ValueError, "not a readable .npz"),
        (
            lambda p: p.write_bytes(NPY_HEADER_THE_TOKENIZER_FAILS_ON),
            ValueError,
            "not a readable .npz",
        ),
        (
            lambda p: p.write_bytes(NPY_HEADER_WITH_A_BROKEN_INDENT),
            ValueError,
            "not a readable .npz",
        ),
    ],
    ids=[
        "npy",
        "text",
        "absent",
        "npy-header-with-nul",
        "npy-header-tokenizer-system-error",
        "npy-header-tokenizer-indentation-error",
    ],
)
def test_load_npz_refuses_other_files(net, tmp_path, write, error, match):
    path = tmp_path / "file.npy"
    write(path)
    with pytest.raises(error, match=match):
        cv.load_npz(net, path)


# ---------------------------------------------------------------------------
# PyTorch interop (only where PyTorch is installed)
# ---------------------------------------------------------------------------


def test_torch_sequential_accepts_the_state_dict_and_back(net):
    torch = pytest.importorskip("torch")
    # finite values, so that outputs compare
    cv.load_state_dict(
        net, {k: np.nan_to_num(v, posinf=1.0) for k, v in cv.state_dict(net).items()}
    )
    model = torch.nn.Sequential(
        torch.nn.Linear(2, 3), torch.nn.ReLU(), torch.nn.Linear(3, 1)
    ).double()
    model.load_state_dict({k: torch.from_numpy(v) for k, v in cv.state_dict(net).items()})
    X = np.array([[0.3, -1.0], [2.0, 0.5], [-0.7, 0.9]])
    with torch.no_grad():
        expected = model(torch.from_numpy(X)).numpy()
    np.testing.assert_allclose(cv.predict(net, X), expected, rtol=1e-12)

    fresh = make_net()
    cv.load_state_dict(fresh, model.state_dict())
    assert_same_state(cv.state_dict(fresh), cv.state_dict(net))


# ---------------------------------------------------------------------------
# Hostile archives: names and headers are checked before any data is read
# ---------------------------------------------------------------------------


def npy_member(array, header=None):
    """The bytes of a .npy file; `header` replaces the dict its header declares."""
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array)
    raw = bytearray(buf.getvalue())
    if header is not None:
        start = raw.index(b"{")
        end = raw.index(b"\n", start)
        raw[start:end] = repr(header).encode().ljust(end - start)
    return bytes(raw)


def write_archive(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def good_members():
    return {f"{k}.npy": npy_member(v) for k, v in corrupt().items()}


def spoiled_archive(path, name, array, header=None):
    """An archive for make_net() whose member `name` reads fine up to its last data byte, which
    no longer matches the checksum: only a reader that reads its data fails (BadZipFile)."""
    members = good_members()
    members[name] = npy_member(array, header)
    write_archive(path, members)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data[start + info.compress_size - 1] ^= 0x55
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "name, array, header, strict, error, match",
    [
        pytest.param(
            "junk.npy",
            np.zeros(100_000),
            None,
            True,
            ValueError,
            "unexpected keys: 'junk'",
            id="unexpected-name",
        ),
        pytest.param(
            "0.weight.npy",
            np.zeros((300, 300)),
            None,
            True,
            ValueError,
            r"wrong shape for '0.weight': expected \(3, 2\)",
            id="wrong-shape",
        ),
        pytest.param(
            "0.weight.npy",
            np.zeros(100_000),
            {"descr": "|O", "fortran_order": False, "shape": (3, 2)},
            True,
            TypeError,
            "'0.weight' must hold real numbers",
            id="object-dtype",
        ),
        pytest.param(
            "0.weight.npy",
            np.zeros((300, 300), dtype=complex),
            None,
            False,
            TypeError,
            "'0.weight' must hold real numbers",
            id="complex-dtype",
        ),
    ],
)
def test_load_npz_refuses_before_reading_data(
    net, tmp_path, name, array, header, strict, error, match
):
    # the refused member's data is spoiled (and long enough not to be read along with its
    # header): reading it would raise BadZipFile
    path = tmp_path / "bad.npz"
    spoiled_archive(path, name, array, header)
    before = cv.state_dict(net)
    with pytest.raises(error, match=match):
        cv.load_npz(net, path, strict=strict)
    assert_same_state(cv.state_dict(net), before)


def test_non_strict_load_npz_never_reads_unexpected_members(net, tmp_path):
    path = tmp_path / "extra.npz"
    spoiled_archive(path, "junk.npy", np.zeros(100_000))
    result = cv.load_npz(net, path, strict=False)
    assert result == ([], ["junk"])
    assert_same_state(cv.state_dict(net), corrupt())


@pytest.mark.parametrize(
    "member",
    [b"plain bytes, no array header", npy_with_nul_in_header()],
    ids=["no-header", "nul-in-header"],
)
def test_load_npz_refuses_a_member_that_is_not_an_array(net, tmp_path, member):
    path = tmp_path / "raw.npz"
    members = good_members()
    members["0.weight.npy"] = member
    write_archive(path, members)
    before = cv.state_dict(net)
    with pytest.raises(ValueError, match="'0.weight' is not a NumPy array"):
        cv.load_npz(net, path)
    assert_same_state(cv.state_dict(net), before)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.bool_], ids=lambda d: d.__name__)
def test_load_npz_converts_real_dtypes(net, tmp_path, dtype):
    path = tmp_path / "typed.npz"
    np.savez(path, **{k: v.astype(dtype) for k, v in corrupt().items()})
    cv.load_npz(net, path)
    assert_same_state(cv.state_dict(net), corrupt())


# ---------------------------------------------------------------------------
# Saving through a temporary file
# ---------------------------------------------------------------------------


@pytest.mark.slow
def test_failed_save_npz_keeps_the_previous_file(net, tmp_path):
    # a file-size limit makes the write fail part way, as a full disk does
    path = tmp_path / "model.npz"
    cv.save_npz(net, path)
    before = path.read_bytes()
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
        import resource, signal
        import corvalith as cv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        net = cv.NeuralNetwork([cv.Linear(64, 64)])
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        try:
            cv.save_npz(net, {str(path)!r})
        except OSError as error:
            print(error.strerror)
    """),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "File too large\n"
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["model.npz"]


@pytest.mark.parametrize("mode", [0o600, 0o644, 0o750])
def test_save_npz_keeps_the_permissions_of_the_file_it_replaces(net, tmp_path, mode):
    path = tmp_path / "model.npz"
    path.write_bytes(b"old")
    path.chmod(mode)
    cv.save_npz(net, path)
    assert path.stat().st_mode & 0o7777 == mode
    assert_same_state(dict(np.load(path)), cv.state_dict(net))


def test_save_npz_follows_links_and_writes_fifos_in_place(net, tmp_path):
    target = tmp_path / "real.npz"
    target.write_bytes(b"old")
    (tmp_path / "link.npz").symlink_to(target)
    cv.save_npz(net, tmp_path / "link.npz")
    assert (tmp_path / "link.npz").is_symlink()
    assert_same_state(dict(np.load(target)), cv.state_dict(net))

    fifo = tmp_path / "pipe.npz"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    cv.save_npz(net, fifo)
    reader.join(timeout=60)
    assert_same_state(dict(np.load(io.BytesIO(received[0]))), cv.state_dict(net))
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.npz", "pipe.npz", "real.npz"]


@pytest.mark.parametrize("helper", [cv.save_npz, cv.load_npz], ids=lambda f: f.__name__)
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_nul_byte_in_npz_path_is_refused(net, tmp_path, helper, as_bytes):
    path = str(tmp_path / "model") + "\0.npz"
    with pytest.raises(ValueError, match="embedded null byte"):
        helper(net, path.encode() if as_bytes else path)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Ctrl-C during load_state_dict
# ---------------------------------------------------------------------------


def big_state(value):
    net = cv.NeuralNetwork([cv.Linear(20, 30), cv.ReLU(), cv.Linear(30, 10)])
    return net, {k: np.full_like(v, value) for k, v in cv.state_dict(net).items()}


def interrupt_at(fraction):
    """A trace function that sends SIGINT at the given fraction of the lines that a
    load_state_dict of the package runs (measured once by a dry run)."""
    package = os.path.dirname(cv.__file__)
    net, state = big_state(1.0)
    lines = 0

    def count(frame, event, arg):
        nonlocal lines
        if frame.f_code.co_filename.startswith(package):
            lines += event == "line"
            return count
        return None

    sys.settrace(count)
    try:
        cv.load_state_dict(net, state)
    finally:
        sys.settrace(None)
    target = max(1, int(lines * fraction))
    seen = 0

    def trip(frame, event, arg):
        nonlocal seen
        if frame.f_code.co_filename.startswith(package):
            seen += event == "line"
            if seen == target:
                signal.raise_signal(signal.SIGINT)
            return trip
        return None

    return trip


@pytest.mark.parametrize("fraction", [0.02, 0.3, 0.6, 0.9, 0.999])
def test_ctrl_c_during_load_state_dict_leaves_the_network_unchanged(fraction):
    net, state = big_state(7.0)
    before = cv.state_dict(net)
    handler = signal.getsignal(signal.SIGINT)
    trip = interrupt_at(fraction)
    sys.settrace(trip)
    try:
        with pytest.raises(KeyboardInterrupt):
            cv.load_state_dict(net, state)
    finally:
        sys.settrace(None)
    assert_same_state(cv.state_dict(net), before)
    assert signal.getsignal(signal.SIGINT) is handler


def test_held_back_signal_reaches_a_handler_that_does_not_raise():
    net, state = big_state(7.0)
    calls = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    try:
        sys.settrace(interrupt_at(0.5))
        try:
            cv.load_state_dict(net, state)
        finally:
            sys.settrace(None)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls == [signal.SIGINT]
    assert_same_state(cv.state_dict(net), state)


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda b: b[: len(b) // 2], id="truncated"),
        pytest.param(lambda b: b.replace(b"PK\x01\x02", b"PK\x01\x03"), id="bad-directory"),
        pytest.param(
            lambda b: (
                b[: b.index(b"PK\x01\x02") + 10] + b"\x63\x00" + b[b.index(b"PK\x01\x02") + 12 :]
            ),
            id="unknown-compression",
        ),
        pytest.param(lzma_with_broken_properties, id="lzma-broken-properties"),
        pytest.param(bzip2_with_broken_stream, id="bzip2-broken-stream"),
    ],
)
def test_damaged_archive_is_a_value_error(net, tmp_path, damage):
    path = tmp_path / "model.npz"
    cv.save_npz(net, path)
    path.write_bytes(damage(path.read_bytes()))
    before = cv.state_dict(net)
    with pytest.raises(ValueError, match="not a readable .npz archive|not an .npz archive"):
        cv.load_npz(net, path)
    assert_same_state(cv.state_dict(net), before)


def test_save_npz_does_not_replace_a_file_it_may_not_write(net, as_other_user):
    directory, other_user = as_other_user
    path = directory / "model.npz"
    path.write_bytes(b"read-only")
    path.chmod(0o444)
    with other_user(), pytest.raises(PermissionError):
        cv.save_npz(net, path)
    assert path.read_bytes() == b"read-only"
    assert [p.name for p in directory.iterdir()] == ["model.npz"]
