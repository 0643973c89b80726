"""state_dict / load_state_dict / save_npz / load_npz: names and shapes as torch.nn.Sequential
has them, exact round trips, in-place loading, and refusals that leave the network unchanged."""

import numpy as np
import pytest

import corvalith as cv

W0 = np.array([[0.5, -1.25, 2.0], [3.5, -0.125, 7.0]])  # native layout: in x out
B0 = np.array([0.1, -0.0, 0.3])
W2 = np.array([[-2.5], [np.nan], [0.0625]])
B2 = np.array([np.inf])


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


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
    net = cv.NeuralNetwork([cv.Tanh(), cv.Linear(4, 2), cv.LeakyReLU(0.1), cv.Softmax(),
                            cv.Linear(2, 5)])
    shapes = {k: v.shape for k, v in cv.state_dict(net).items()}
    assert shapes == {"1.weight": (2, 4), "1.bias": (2,), "4.weight": (5, 2), "4.bias": (5,)}
    assert cv.state_dict(cv.NeuralNetwork([cv.ReLU()])) == {}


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
    sd = {"0.weight": np.ones((3, 2)), "0.bias": np.ones(3), "2.weight": np.ones((1, 3)),
          "2.bias": np.ones(1)}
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
        (corrupt(**{"2_weight": np.ones((3, 1))}), ValueError,
         r"'2.weight': expected \(1, 3\) \(out_features, in_features\), got \(3, 1\)"),
        (corrupt(**{"2_bias": np.ones((1, 1))}), ValueError, r"'2.bias': expected \(1,\)"),
        (corrupt(**{"2_bias": np.float64(1.0)}), ValueError, r"'2.bias': expected \(1,\)"),
        (corrupt(**{"2_bias": np.array([1 + 1j])}), TypeError, "complex"),
        (corrupt(**{"2_bias": ["x"]}), TypeError, "real numbers"),
        ([("0.weight", np.ones((3, 2)))], TypeError, "mapping"),
    ],
    ids=["missing", "unexpected", "wrong-names", "weight-not-transposed", "bias-2-D",
         "bias-scalar", "complex", "strings", "not-a-mapping"],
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


@pytest.mark.parametrize("helper", [cv.state_dict, cv.load_state_dict, cv.save_npz, cv.load_npz],
                         ids=lambda f: f.__name__)
def test_helpers_need_a_network(helper, tmp_path):
    args = {cv.state_dict: (), cv.load_state_dict: ({},), cv.save_npz: (tmp_path / "a.npz",),
            cv.load_npz: (tmp_path / "a.npz",)}[helper]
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
    with pytest.raises(ValueError, match="missing keys: '2.weight', '2.bias'.*unexpected keys: "
                                         "'1.weight', '1.bias'"):
        cv.load_npz(net, path)
    assert cv.load_npz(net, path, strict=False).unexpected_keys == ["1.weight", "1.bias"]


@pytest.mark.parametrize(
    "write, error, match",
    [
        (lambda p: np.save(p, np.zeros(3)), ValueError, "not an .npz archive"),
        (lambda p: p.write_text("not numpy"), ValueError, "pickled"),
        (lambda p: None, FileNotFoundError, "file.npy"),
    ],
    ids=["npy", "text", "absent"],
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
    cv.load_state_dict(net, {k: np.nan_to_num(v, posinf=1.0) for k, v in cv.state_dict(net).items()})
    model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.ReLU(),
                                torch.nn.Linear(3, 1)).double()
    model.load_state_dict({k: torch.from_numpy(v) for k, v in cv.state_dict(net).items()})
    X = np.array([[0.3, -1.0], [2.0, 0.5], [-0.7, 0.9]])
    with torch.no_grad():
        expected = model(torch.from_numpy(X)).numpy()
    np.testing.assert_allclose(cv.predict(net, X), expected, rtol=1e-12)

    fresh = make_net()
    cv.load_state_dict(fresh, model.state_dict())
    assert_same_state(cv.state_dict(fresh), cv.state_dict(net))
