"""Weights file: byte layout, save/load round trips, shape checks, truncation and I/O errors."""

import os
import stat
import struct
import threading

import _corvalith as cv
import pytest
from helpers import backward_from, bits, grads, matrix, run_python, total, values


def flat(m):
    return [v for row in values(m) for v in row]


def flat_grads(m):
    return [g for row in grads(m) for g in row]


def set_all(m, vals):
    k = 0
    for i in range(m.rows):
        for j in range(m.cols):
            m[i, j] = vals[k]
            k += 1


def record(w_shape, w_vals, b_shape, b_vals):
    return (
        struct.pack("<ii", *w_shape)
        + struct.pack(f"<{len(w_vals)}d", *w_vals)
        + struct.pack("<ii", *b_shape)
        + struct.pack(f"<{len(b_vals)}d", *b_vals)
    )


W1 = [0.5, -1.25, 2.0, 3.5, -0.125, 7.0]
B1 = [0.1, 0.2, 0.3]
W2 = [-2.5, 4.25, 0.0625]
B2 = [-9.75]


@pytest.fixture
def net():
    """Linear(2, 3), ReLU(), Linear(3, 1) with known parameters."""
    first, second = cv.Linear(2, 3), cv.Linear(3, 1)
    set_all(first.W, W1)
    set_all(first.b, B1)
    set_all(second.W, W2)
    set_all(second.b, B2)
    return cv.NeuralNetwork([first, cv.ReLU(), second])


def linears(network):
    return [layer for layer in network.layers if isinstance(layer, cv.Linear)]


def params(network):
    return [bits(flat(m)) for lin in linears(network) for m in (lin.W, lin.b)]


EXPECTED_FILE = (
    struct.pack("<i", 3) + record((2, 3), W1, (1, 3), B1) + record((3, 1), W2, (1, 1), B2)
)


# --- layout ----------------------------------------------------------------------------------------


def test_file_layout_field_by_field(net, tmp_path):
    path = tmp_path / "w.bin"
    assert net.saveWeights(str(path)) is None
    data = path.read_bytes()
    assert len(data) == 140
    assert struct.unpack_from("<i", data, 0) == (3,)
    # first record: 88 bytes from offset 4
    assert struct.unpack_from("<ii", data, 4) == (2, 3)
    assert bits(struct.unpack_from("<6d", data, 12)) == bits(W1)
    assert struct.unpack_from("<ii", data, 60) == (1, 3)
    assert bits(struct.unpack_from("<3d", data, 68)) == bits(B1)
    # second record: 48 bytes from offset 92
    assert struct.unpack_from("<ii", data, 92) == (3, 1)
    assert bits(struct.unpack_from("<3d", data, 100)) == bits(W2)
    assert struct.unpack_from("<ii", data, 124) == (1, 1)
    assert bits(struct.unpack_from("<d", data, 132)) == bits(B2)
    assert data == EXPECTED_FILE


def test_weights_are_written_row_major(tmp_path):
    lin = cv.Linear(2, 3)
    set_all(lin.W, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])  # row 0 = 1 2 3, row 1 = 4 5 6
    path = tmp_path / "w.bin"
    cv.NeuralNetwork([lin]).saveWeights(str(path))
    assert struct.unpack_from("<6d", path.read_bytes(), 12) == (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)


def test_save_truncates_an_existing_file(net, tmp_path):
    path = tmp_path / "w.bin"
    path.write_bytes(b"\xff" * 1000)
    net.saveWeights(str(path))
    assert path.read_bytes() == EXPECTED_FILE


def test_gradients_are_not_written(net, tmp_path):
    backward_from(total(net.forward(matrix([[1.0, 2.0]]))))
    assert any(g != 0.0 for g in flat_grads(linears(net)[0].W))
    path = tmp_path / "w.bin"
    net.saveWeights(str(path))
    assert path.read_bytes() == EXPECTED_FILE


@pytest.mark.parametrize(
    "make_layers, expected",
    [
        pytest.param(lambda: [], struct.pack("<i", 0), id="empty"),
        pytest.param(lambda: [cv.ReLU(), cv.Tanh()], struct.pack("<i", 2), id="two-activations"),
        pytest.param(
            lambda: [cv.Softmax(), cv.LeakyReLU(0.5), cv.ELU(2.0), cv.SiLU(), cv.Sigmoid()],
            struct.pack("<i", 5),
            id="five-activations",
        ),
    ],
)
def test_network_without_linear_layers_writes_only_the_count(make_layers, expected, tmp_path):
    path = tmp_path / "w.bin"
    cv.NeuralNetwork(make_layers()).saveWeights(str(path))
    assert path.read_bytes() == expected


def test_linear_listed_twice_is_written_twice_and_loaded_twice(tmp_path):
    lin = cv.Linear(2, 3)
    set_all(lin.W, W1)
    set_all(lin.b, B1)
    network = cv.NeuralNetwork([lin, cv.ReLU(), lin])
    path = tmp_path / "w.bin"
    network.saveWeights(str(path))
    rec = record((2, 3), W1, (1, 3), B1)
    assert path.read_bytes() == struct.pack("<i", 3) + rec + rec

    first_w = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
    second_w = [-1.0, -2.0, -3.0, -4.0, -5.0, -6.0]
    path.write_bytes(
        struct.pack("<i", 3)
        + record((2, 3), first_w, (1, 3), [1.0, 1.0, 1.0])
        + record((2, 3), second_w, (1, 3), [2.0, 3.0, 4.0])
    )
    network.loadWeights(str(path))
    assert flat(lin.W) == second_w
    assert flat(lin.b) == [2.0, 3.0, 4.0]


# --- round trips -----------------------------------------------------------------------------------


SPECIAL = [float("nan"), float("inf"), float("-inf"), -0.0, 5e-324, 1.7976931348623157e308]
NEG_NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000123))[0]


def test_round_trip_is_bit_exact_with_nan_and_infinities(net, tmp_path):
    first, second = linears(net)
    set_all(first.W, SPECIAL)
    set_all(first.b, [NEG_NAN_PAYLOAD, -1e-310, 1.0 / 3.0])
    saved = params(net)
    path = tmp_path / "w.bin"
    net.saveWeights(str(path))
    for lin in (first, second):
        set_all(lin.W, [42.0] * (lin.W.rows * lin.W.cols))
        set_all(lin.b, [42.0] * lin.b.cols)
    net.loadWeights(str(path))
    assert params(net) == saved


def test_load_keeps_gradients_and_nodes(net, tmp_path):
    path = tmp_path / "w.bin"
    net.saveWeights(str(path))
    first, second = linears(net)
    set_all(first.W, [0.0] * 6)
    backward_from(total(net.forward(matrix([[1.0, 2.0], [3.0, -4.0]]))))
    grads_before = [grads(m) for lin in (first, second) for m in (lin.W, lin.b)]
    assert any(g != 0.0 for row in grads_before[0] for g in row)

    # another matrix sharing a weight node sees the loaded value
    holder = cv.Matrix(1, 2)
    holder[0, 0] = first.W[1, 2]
    holder[0, 1] = second.b[0, 0]

    net.loadWeights(str(path))
    assert flat(first.W) == W1
    assert [grads(m) for lin in (first, second) for m in (lin.W, lin.b)] == grads_before
    assert values(holder) == [[W1[5], B2[0]]]


def test_fresh_network_reproduces_the_outputs(tmp_path):
    original = cv.NeuralNetwork([cv.Linear(3, 5), cv.Tanh(), cv.Linear(5, 4), cv.Softmax()])
    set_all(linears(original)[0].b, [0.5, -0.25, 1.0, 0.0, 2.0])
    x = [[0.1, -0.7, 2.5], [3.0, 0.0, -1.5]]
    path = tmp_path / "w.bin"
    original.saveWeights(str(path))

    fresh = cv.NeuralNetwork([cv.Linear(3, 5), cv.Tanh(), cv.Linear(5, 4), cv.Softmax()])
    assert params(fresh) != params(original)
    fresh.loadWeights(str(path))
    assert params(fresh) == params(original)
    expected = [[v.hex() for v in row] for row in values(original.forward(matrix(x)))]
    assert [[v.hex() for v in row] for row in values(fresh.forward(matrix(x)))] == expected


@pytest.mark.parametrize(
    "other_layers",
    [
        pytest.param(lambda a, b: [a, cv.Tanh(), cv.Sigmoid(), b], id="other-activations"),
        pytest.param(lambda a, b: [a, b], id="no-activation"),
    ],
)
def test_layer_count_and_activations_are_not_compared(net, tmp_path, other_layers):
    source = cv.NeuralNetwork(other_layers(cv.Linear(2, 3), cv.Linear(3, 1)))
    path = tmp_path / "w.bin"
    source.saveWeights(str(path))
    net.loadWeights(str(path))
    assert params(net) == params(source)


def test_count_field_is_ignored_and_trailing_bytes_too(net, tmp_path):
    path = tmp_path / "w.bin"
    new_w1 = [1.5] * 6
    path.write_bytes(
        struct.pack("<i", 99)
        + record((2, 3), new_w1, (1, 3), B1)
        + record((3, 1), W2, (1, 1), [8.0])
        + b"trailing junk \x00\xff" * 3
    )
    net.loadWeights(str(path))
    first, second = linears(net)
    assert flat(first.W) == new_w1
    assert flat(second.b) == [8.0]


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(b"", id="empty-file"),
        pytest.param(b"\x01\x02", id="shorter-than-count"),
        pytest.param(EXPECTED_FILE, id="a-real-file"),
        pytest.param(bytes(range(200, 256)) * 3, id="arbitrary-bytes"),
    ],
)
def test_network_without_linear_layers_loads_any_openable_file(tmp_path, content):
    network = cv.NeuralNetwork([cv.ReLU(), cv.Tanh()])
    path = tmp_path / "w.bin"
    path.write_bytes(content)
    network.loadWeights(str(path))
    assert network.getNetworkArchitecture() == "ReLU()\nTanh()\n"
    cv.NeuralNetwork([]).loadWeights(str(path))


# --- errors ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, where",
    [
        pytest.param("saveWeights", "missing-dir", id="save-missing-directory"),
        pytest.param("loadWeights", "missing-dir", id="load-missing-directory"),
        pytest.param("loadWeights", "missing-file", id="load-missing-file"),
        pytest.param("saveWeights", "directory", id="save-onto-a-directory"),
        pytest.param("loadWeights", "directory", id="load-a-directory"),
    ],
)
@pytest.mark.parametrize(
    "make_layers",
    [lambda: [cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)], lambda: [cv.ReLU()]],
    ids=["with-linear", "activations-only"],
)
def test_failed_to_open_file(tmp_path, operation, where, make_layers):
    path = {
        "missing-dir": tmp_path / "no-such-dir" / "w.bin",
        "missing-file": tmp_path / "absent.bin",
        "directory": tmp_path,
    }[where]
    network = cv.NeuralNetwork(make_layers())
    before = params(network)
    with pytest.raises(RuntimeError) as err:
        getattr(network, operation)(str(path))
    assert str(err.value) == "Failed to open file"
    assert params(network) == before
    assert not (tmp_path / "no-such-dir").exists()


@pytest.mark.parametrize(
    "source_layers",
    [
        pytest.param(lambda: [cv.Linear(3, 3), cv.ReLU(), cv.Linear(3, 1)], id="rows"),
        pytest.param(lambda: [cv.Linear(2, 4), cv.ReLU(), cv.Linear(4, 1)], id="columns"),
        pytest.param(lambda: [cv.Linear(3, 2)], id="transposed"),
    ],
)
def test_weight_shape_mismatch_in_first_record_changes_nothing(net, tmp_path, source_layers):
    path = tmp_path / "w.bin"
    cv.NeuralNetwork(source_layers()).saveWeights(str(path))
    before = params(net)
    with pytest.raises(RuntimeError) as err:
        net.loadWeights(str(path))
    assert str(err.value) == "Weight shape mismatch"
    assert params(net) == before


def test_weight_shape_mismatch_in_second_record_keeps_the_first(net, tmp_path):
    new_w1, new_b1 = [9.0, 8.0, 7.0, 6.0, 5.0, 4.0], [3.0, 2.0, 1.0]
    path = tmp_path / "w.bin"
    path.write_bytes(
        struct.pack("<i", 3)
        + record((2, 3), new_w1, (1, 3), new_b1)
        + record((3, 2), [1.0] * 6, (1, 2), [1.0, 1.0])
    )
    with pytest.raises(RuntimeError) as err:
        net.loadWeights(str(path))
    assert str(err.value) == "Weight shape mismatch"
    first, second = linears(net)
    assert flat(first.W) == new_w1 and flat(first.b) == new_b1
    assert bits(flat(second.W)) == bits(W2) and bits(flat(second.b)) == bits(B2)


@pytest.mark.parametrize(
    "bias_shape",
    [
        pytest.param((1, 4), id="columns"),
        pytest.param((3, 1), id="rows"),
        pytest.param((0, 3), id="no-rows"),
    ],
)
def test_bias_shape_mismatch_after_the_weights_were_replaced(net, tmp_path, bias_shape):
    new_w1 = [11.0, 12.0, 13.0, 14.0, 15.0, 16.0]
    n_bias = bias_shape[0] * bias_shape[1]
    path = tmp_path / "w.bin"
    path.write_bytes(
        struct.pack("<i", 3)
        + record((2, 3), new_w1, bias_shape, [5.0] * n_bias)
        + record((3, 1), [1.0] * 3, (1, 1), [1.0])
    )
    with pytest.raises(RuntimeError) as err:
        net.loadWeights(str(path))
    assert str(err.value) == "Bias shape mismatch"
    first, second = linears(net)
    assert flat(first.W) == new_w1
    assert flat(first.b) == B1
    assert bits(flat(second.W)) == bits(W2) and bits(flat(second.b)) == bits(B2)


NEW_W1 = [101.0, 102.0, 103.0, 104.0, 105.0, 106.0]
NEW_B1 = [107.0, 108.0, 109.0]
NEW_W2 = [110.0, 111.0, 112.0]
NEW_B2 = [113.0]
NEW_FILE = (
    struct.pack("<i", 3)
    + record((2, 3), NEW_W1, (1, 3), NEW_B1)
    + record((3, 1), NEW_W2, (1, 1), NEW_B2)
)


@pytest.mark.parametrize(
    "length",
    [
        pytest.param(0, id="empty"),
        pytest.param(2, id="inside-count"),
        pytest.param(4, id="after-count"),
        pytest.param(8, id="inside-weight-shape"),
        pytest.param(12, id="after-weight-shape"),
        pytest.param(28, id="after-two-weights"),
        pytest.param(31, id="inside-third-weight"),
        pytest.param(60, id="after-first-weights"),
        pytest.param(64, id="inside-bias-shape"),
        pytest.param(76, id="after-first-bias-value"),
        pytest.param(92, id="after-first-record"),
        pytest.param(116, id="inside-second-weights"),
        pytest.param(132, id="before-last-value"),
        pytest.param(139, id="one-byte-short"),
    ],
)
def test_truncated_file_raises_and_changes_nothing(net, tmp_path, length):
    # the whole extent the network reads is checked before the first value is written
    path = tmp_path / "w.bin"
    path.write_bytes(NEW_FILE[:length])
    before = params(net)
    with pytest.raises(RuntimeError) as err:
        net.loadWeights(str(path))
    assert str(err.value) == "Unexpected end of file"
    assert params(net) == before


@pytest.mark.parametrize(
    "tail, error",
    [
        pytest.param(
            record((3, 2), [1.0] * 6, (1, 2), [1.0, 1.0])[:8],
            "Weight shape mismatch",
            id="weight-shape-then-end",
        ),
        pytest.param(
            record((3, 1), NEW_W2, (1, 2), [1.0, 1.0])[:40],
            "Bias shape mismatch",
            id="bias-shape-then-end",
        ),
    ],
)
def test_shape_mismatch_before_the_end_keeps_its_order(net, tmp_path, tail, error):
    # a file that both mismatches and ends early fails at whichever the reader meets first
    path = tmp_path / "w.bin"
    path.write_bytes(struct.pack("<i", 3) + record((2, 3), NEW_W1, (1, 3), NEW_B1) + tail)
    with pytest.raises(RuntimeError) as err:
        net.loadWeights(str(path))
    assert str(err.value) == error
    first, second = linears(net)
    assert flat(first.W) == NEW_W1 and flat(first.b) == NEW_B1
    assert flat(second.W) == (NEW_W2 if error == "Bias shape mismatch" else W2)
    assert bits(flat(second.b)) == bits(B2)


def test_untruncated_file_loads_every_value(net, tmp_path):
    path = tmp_path / "w.bin"
    path.write_bytes(NEW_FILE)
    net.loadWeights(str(path))
    lins = linears(net)
    assert [flat(lins[0].W), flat(lins[0].b), flat(lins[1].W), flat(lins[1].b)] == [
        NEW_W1,
        NEW_B1,
        NEW_W2,
        NEW_B2,
    ]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "make_layers",
    [
        pytest.param(lambda: [cv.ReLU()], id="count-only"),
        pytest.param(lambda: [cv.Linear(2, 3), cv.ReLU(), cv.Linear(3, 1)], id="140-bytes"),
        pytest.param(lambda: [cv.Linear(64, 64)], id="larger-than-a-buffer"),
    ],
)
def test_failed_write_is_reported(make_layers):
    network = cv.NeuralNetwork(make_layers())
    with pytest.raises(RuntimeError) as err:
        network.saveWeights("/dev/full")
    assert str(err.value) == "Failed to write file"


# --- paths and safe saving -------------------------------------------------------------------------


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("operation", ["saveWeights", "loadWeights"])
def test_nul_byte_in_path_is_refused(net, tmp_path, operation, as_bytes):
    (tmp_path / "w").write_bytes(EXPECTED_FILE[:-8])  # what the path up to the NUL names
    path = str(tmp_path / "w") + "\0.bin"
    before = params(net)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        getattr(net, operation)(path.encode() if as_bytes else path)
    assert params(net) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w"]
    assert (tmp_path / "w").read_bytes() == EXPECTED_FILE[:-8]


@pytest.mark.slow
def test_failed_save_keeps_the_previous_file(net, tmp_path):
    # a file-size limit makes the write fail part way, as a full disk does
    path = tmp_path / "w.bin"
    net.saveWeights(str(path))
    result = run_python(f"""
        import resource, signal
        import _corvalith as cv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        try:
            cv.NeuralNetwork([cv.Linear(64, 64)]).saveWeights({str(path)!r})
        except RuntimeError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Failed to write file\n"
    assert path.read_bytes() == EXPECTED_FILE
    assert [p.name for p in tmp_path.iterdir()] == ["w.bin"]  # no temporary file left behind


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_save_keeps_the_permissions_of_the_file_it_replaces(net, tmp_path, mode):
    path = tmp_path / "w.bin"
    path.write_bytes(b"old")
    path.chmod(mode)
    net.saveWeights(str(path))
    assert path.stat().st_mode & 0o7777 == mode
    assert path.read_bytes() == EXPECTED_FILE


def test_new_file_gets_the_mode_that_the_umask_allows(net, tmp_path):
    old = os.umask(0o027)
    try:
        net.saveWeights(str(tmp_path / "w.bin"))
    finally:
        os.umask(old)
    assert (tmp_path / "w.bin").stat().st_mode & 0o7777 == 0o640


def test_save_through_a_link_replaces_the_file_it_points_to(net, tmp_path):
    target = tmp_path / "real.bin"
    target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    net.saveWeights(str(link))
    assert link.is_symlink()
    assert target.read_bytes() == EXPECTED_FILE


def test_fifo_is_written_in_place(net, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    net.saveWeights(str(fifo))
    reader.join(timeout=60)
    assert received == [EXPECTED_FILE]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe"]


def test_save_does_not_replace_a_file_it_may_not_write(net, as_other_user):
    directory, other_user = as_other_user
    path = directory / "w.bin"
    path.write_bytes(b"read-only")
    path.chmod(0o444)
    with other_user(), pytest.raises(RuntimeError) as err:
        net.saveWeights(str(path))
    assert str(err.value) == "Failed to open file"
    assert path.read_bytes() == b"read-only"
    assert [p.name for p in directory.iterdir()] == ["w.bin"]
