"""Optimizer state as named arrays, the learning rate, and checkpoint files: round trips to the
bit, all-or-nothing loads, files that could run code refused, and a run resumed in a fresh
interpreter that ends on the same bits as one that never stopped."""

import doctest
import errno
import io
import json
import math
import pickle
import re
import zipfile

import corvalith as cv
import numpy as np
import pytest
from corvalith import _checkpoint, _optimizer_state, _pickling
from corvalith._catalog import OPTIMIZER_ENTRIES
from helpers import bits, bzip2_with_broken_stream, lzma_with_broken_properties, run_python

OPTIMIZERS = {
    "gd": (lambda net: cv.GradientDescentOptimizer(0.05, net), ()),
    "sgd": (
        lambda net: cv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01),
        ("momentum_buffer",),
    ),
    "adagrad": (lambda net: cv.AdagradOptimizer(0.05, net, epsilon=1e-7), ("sum",)),
    "rmsprop": (
        lambda net: cv.RMSPropOptimizer(0.01, net, decay_rate=0.8, epsilon=1e-7),
        ("square_avg",),
    ),
    "adam": (
        lambda net: cv.AdamOptimizer(0.01, net, beta1=0.85, beta2=0.99, epsilon=1e-7),
        ("exp_avg", "exp_avg_sq"),
    ),
    "adamw": (
        lambda net: cv.AdamWOptimizer(0.01, net, 0.85, 0.99, 1e-7, weight_decay=0.05),
        ("exp_avg", "exp_avg_sq"),
    ),
}
optimizers = pytest.mark.parametrize("kind", list(OPTIMIZERS))

RNG = np.random.default_rng(21)
X = RNG.normal(size=(12, 3))
Y = RNG.normal(size=(12, 2))


def make_net():
    return cv.NeuralNetwork([cv.Linear(3, 4), cv.Tanh(), cv.Linear(4, 2)])


def step(net, opt, idx=slice(None)):
    opt.resetGrad()
    loss = cv.MSELoss(cv.from_numpy(Y[idx]), net.forward(cv.from_numpy(X[idx])))
    cv.backward(loss)
    opt.optimize()
    return loss.val


def weight_bits(net):
    return {k: bits(v).tolist() for k, v in cv.state_dict(net).items()}


def opt_bits(opt):
    sd = cv.optimizer_state_dict(opt)
    state = {(n, s): bits(a).tolist() for n, slots in sd["state"].items() for s, a in slots.items()}
    return sd["type"], sd["hyperparameters"], sd.get("step"), state


def trained(kind, steps=3):
    net = make_net()
    opt = OPTIMIZERS[kind][0](net)
    for _ in range(steps):
        step(net, opt)
    return net, opt


# --- optimizer state -----------------------------------------------------------------------------


@optimizers
def test_the_state_dict_names_every_parameter_with_the_optimizers_slots(kind):
    net, opt = trained(kind)
    sd = cv.optimizer_state_dict(opt)
    slots = OPTIMIZERS[kind][1]
    assert sd["type"] == type(opt).__name__
    assert list(sd["hyperparameters"])[0] == "learning_rate"
    assert ("step" in sd) == (kind in ("adam", "adamw"))
    assert sd.get("step", 3) == 3
    shapes = {k: v.shape for k, v in cv.state_dict(net).items()}
    assert list(sd["state"]) == list(shapes)
    for name, per_slot in sd["state"].items():
        assert tuple(per_slot) == slots
        for array in per_slot.values():
            assert array.dtype == np.float64 and array.shape == shapes[name]
    # the optimizer's own constructor takes the hyperparameters back
    assert (
        cv.optimizer_state_dict(type(opt)(model=net, **sd["hyperparameters"]))["hyperparameters"]
        == sd["hyperparameters"]
    )


def test_the_slots_hold_what_the_rule_computed():
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    net.layers[0].W[0, 0].val = 2.0
    opt = cv.SGDOptimizer(0.1, net, momentum=0.5)
    opt.resetGrad()
    net.layers[0].W[0, 0].grad = 0.5
    net.layers[0].b[0, 0].grad = -1.0
    opt.optimize()
    opt.optimize()  # the same gradients again: v = g + 0.5 v
    state = cv.optimizer_state_dict(opt)["state"]
    assert state["0.weight"]["momentum_buffer"].tolist() == [[0.75]]
    assert state["0.bias"]["momentum_buffer"].tolist() == [-1.5]


@optimizers
def test_a_loaded_state_trains_on_to_the_same_bits(kind):
    net, opt = trained(kind)
    saved_weights = cv.state_dict(net)
    saved = cv.optimizer_state_dict(opt)
    net2 = make_net()
    cv.load_state_dict(net2, saved_weights)
    opt2 = OPTIMIZERS[kind][0](net2)
    cv.set_lr(opt2, 0.5)  # loading brings the saved rate back
    cv.load_optimizer_state_dict(opt2, saved)
    assert opt_bits(opt2) == opt_bits(opt)
    for _ in range(3):
        assert bits(step(net2, opt2)) == bits(step(net, opt))
    assert weight_bits(net2) == weight_bits(net)
    assert opt_bits(opt2) == opt_bits(opt)


def test_the_state_dict_is_a_copy():
    net, opt = trained("adam")
    sd = cv.optimizer_state_dict(opt)
    sd["state"]["0.weight"]["exp_avg"][:] = 7.0
    assert not (cv.optimizer_state_dict(opt)["state"]["0.weight"]["exp_avg"] == 7.0).any()


def _set(path, value):
    def change(sd):
        *keys, last = path
        target = sd
        for key in keys:
            target = target[key]
        if value is KeyError:
            del target[last]
        else:
            target[last] = value

    return change


BAD_STATES = {
    "other-class": (_set(("type",), "AdamWOptimizer"), ValueError, "AdamWOptimizer"),
    "missing-step": (_set(("step",), KeyError), ValueError, "keys"),
    "float-step": (_set(("step",), 2.0), TypeError, "integer"),
    "negative-step": (_set(("step",), -1), ValueError, "step"),
    "unknown-hyperparameter": (_set(("hyperparameters", "momentum"), 0.9), ValueError, "beta1"),
    "string-rate": (_set(("hyperparameters", "learning_rate"), "fast"), TypeError, "real"),
    "missing-parameter": (_set(("state", "2.bias"), KeyError), ValueError, "2.bias"),
    "missing-slot": (_set(("state", "0.bias", "exp_avg"), KeyError), ValueError, "slots"),
    "wrong-shape": (_set(("state", "0.weight", "exp_avg"), np.zeros((3, 4))), ValueError, "shape"),
    "complex": (_set(("state", "0.bias", "exp_avg"), np.zeros(4, complex)), TypeError, "complex"),
    "not-a-mapping": (None, TypeError, "mapping"),
}


@pytest.mark.parametrize("case", list(BAD_STATES))
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(case):
    change, error, match = BAD_STATES[case]
    net, opt = trained("adam")
    other_net, other = trained("adam", steps=5)
    cv.set_lr(other, 0.125)
    sd = cv.optimizer_state_dict(other)
    if change is None:
        sd = list(sd.items())
    else:
        change(sd)
    before = opt_bits(opt)
    with pytest.raises(error, match=match):
        cv.load_optimizer_state_dict(opt, sd)
    assert opt_bits(opt) == before


def test_the_learning_rate_reads_and_sets_in_place():
    net, opt = trained("adam")
    twin_net, twin = trained("adam")
    cv.load_state_dict(twin_net, cv.state_dict(net))
    cv.load_optimizer_state_dict(twin, cv.optimizer_state_dict(opt))
    assert cv.get_lr(opt) == 0.01
    cv.set_lr(opt, 0.003)
    assert cv.get_lr(opt) == 0.003
    assert cv.optimizer_state_dict(opt)["step"] == 3  # the moments and the count stay
    sd = cv.optimizer_state_dict(twin)
    sd["hyperparameters"]["learning_rate"] = 0.003
    cv.load_optimizer_state_dict(twin, sd)
    assert bits(step(net, opt)) == bits(step(twin_net, twin))
    assert weight_bits(net) == weight_bits(twin_net)


@pytest.mark.parametrize(
    "opt, lr, error",
    [
        ("net", 0.1, TypeError),
        ("opt", "0.1", TypeError),
        ("opt", True, TypeError),
        ("opt", -0.1, ValueError),
        ("opt", math.nan, ValueError),
        ("opt", math.inf, ValueError),
    ],
)
def test_set_lr_refuses_what_is_not_a_rate(opt, lr, error):
    net, optimizer = trained("sgd", steps=0)
    with pytest.raises(error):
        cv.set_lr(optimizer if opt == "opt" else net, lr)
    assert cv.get_lr(optimizer) == 0.05


# --- checkpoint files ----------------------------------------------------------------------------


@optimizers
def test_a_checkpoint_round_trip_restores_everything(kind, tmp_path):
    net, opt = trained(kind)
    rng = np.random.default_rng(5)
    rng.random(3)
    history = {"loss": [0.5, math.nan, -0.0, 1e-310], "note": ["α", None, True]}
    extra = {"best": 0.25, "config": {"widths": (3, 4, 2)}, "classes": np.arange(3, dtype=np.int8)}
    path = tmp_path / "run.ckpt"
    cv.save_checkpoint(path, net, opt, epoch=7, rng=rng, history=history, extra=extra)

    net2 = make_net()
    opt2 = OPTIMIZERS[kind][0](net2)
    ckpt = cv.load_checkpoint(path, net2, opt2)
    assert isinstance(ckpt, cv.Checkpoint) and ckpt.epoch == 7
    assert weight_bits(net2) == weight_bits(net) and opt_bits(opt2) == opt_bits(opt)
    assert ckpt.rng is not rng and ckpt.rng.random(4).tolist() == rng.random(4).tolist()
    assert bits(ckpt.history["loss"]) == bits(history["loss"])
    assert ckpt.history["note"] == ["α", None, True]
    assert ckpt.extra["best"] == 0.25 and ckpt.extra["config"] == {"widths": [3, 4, 2]}
    np.testing.assert_array_equal(ckpt.extra["classes"], extra["classes"])
    assert ckpt.extra["classes"].dtype == np.int8


@pytest.mark.parametrize("name", ["PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64"])
def test_every_bit_generator_comes_back_in_its_state(name, tmp_path):
    net = make_net()
    rng = np.random.Generator(getattr(np.random, name)(17))
    rng.standard_normal(5)  # leaves a half-used word behind in some of them
    cv.save_checkpoint(tmp_path / "c", net, rng=rng)
    back = cv.load_checkpoint(tmp_path / "c", net).rng
    assert type(back.bit_generator) is type(rng.bit_generator)
    assert back.integers(0, 2**62, 8).tolist() == rng.integers(0, 2**62, 8).tolist()


def test_a_checkpoint_without_extras_loads_weights_alone(tmp_path):
    net, opt = trained("adam")
    cv.save_checkpoint(tmp_path / "w", net)
    fresh = make_net()
    assert cv.load_checkpoint(tmp_path / "w", fresh) == cv.Checkpoint(0, None, None, None)
    assert weight_bits(fresh) == weight_bits(net)
    with pytest.raises(ValueError, match="no optimizer state"):
        cv.load_checkpoint(tmp_path / "w", fresh, cv.AdamOptimizer(0.1, fresh))
    # and a checkpoint with an optimizer loads into a network alone
    cv.save_checkpoint(tmp_path / "o", net, opt)
    cv.load_checkpoint(tmp_path / "o", make_net())


def test_a_checkpoint_writes_to_a_file_object_and_reads_it_back(tmp_path):
    import io

    net, opt = trained("rmsprop")
    buffer = io.BytesIO()
    cv.save_checkpoint(buffer, net, opt, epoch=2)
    buffer.seek(0)
    net2 = make_net()
    opt2 = OPTIMIZERS["rmsprop"][0](net2)
    assert cv.load_checkpoint(buffer, net2, opt2).epoch == 2
    assert opt_bits(opt2) == opt_bits(opt)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"epoch": -1}, ValueError, "epoch"),
        ({"epoch": 1.5}, TypeError, "epoch"),
        ({"rng": np.random.RandomState(0)}, TypeError, "Generator"),
        ({"history": {"loss": object()}}, TypeError, "history"),
        ({"history": {1.5: [1.0]}}, TypeError, "history"),
        ({"extra": {"a": np.array(["text"])}}, TypeError, "extra"),
        ({"extra": {"a": {1, 2}}}, TypeError, "extra"),
        ({"extra": [("a", 1)]}, TypeError, "mapping"),
    ],
)
def test_save_refuses_what_it_cannot_store_and_keeps_the_old_file(kwargs, error, match, tmp_path):
    net, opt = trained("sgd")
    path = tmp_path / "keep.ckpt"
    cv.save_checkpoint(path, net, opt, epoch=1)
    before = path.read_bytes()
    with pytest.raises(error, match=match):
        cv.save_checkpoint(path, net, opt, **kwargs)
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["keep.ckpt"]


def test_an_optimizer_of_another_network_is_refused(tmp_path):
    net, opt = trained("adam")
    other = make_net()
    with pytest.raises(ValueError, match="another network"):
        cv.save_checkpoint(tmp_path / "c", other, opt)
    cv.save_checkpoint(tmp_path / "c", net, opt)
    with pytest.raises(ValueError, match="another network"):
        cv.load_checkpoint(tmp_path / "c", other, opt)


MISMATCHES = {
    "wider-layer": (
        lambda: cv.NeuralNetwork([cv.Linear(3, 5), cv.Tanh(), cv.Linear(5, 2)]),
        "adam",
        "shape",
    ),
    "fewer-layers": (lambda: cv.NeuralNetwork([cv.Linear(3, 2)]), "adam", "missing"),
    "other-optimizer": (make_net, "adamw", "AdamOptimizer"),
}


@pytest.mark.parametrize("case", list(MISMATCHES))
def test_a_checkpoint_that_does_not_fit_changes_nothing(case, tmp_path):
    build, kind, match = MISMATCHES[case]
    net, opt = trained("adam")
    cv.save_checkpoint(tmp_path / "c", net, opt)
    target = build()
    target_opt = OPTIMIZERS[kind][0](target)
    step(target, target_opt)
    before = weight_bits(target), opt_bits(target_opt)
    with pytest.raises(ValueError, match=match):
        cv.load_checkpoint(tmp_path / "c", target, target_opt)
    assert (weight_bits(target), opt_bits(target_opt)) == before


def test_an_interrupted_load_puts_everything_back(tmp_path, monkeypatch):
    net, opt = trained("adam")
    cv.save_checkpoint(tmp_path / "c", net, opt)
    target, target_opt = trained("adam", steps=5)
    before = weight_bits(target), opt_bits(target_opt)
    real = _checkpoint.write_optimizer_state
    calls = []

    def interrupted(*args):
        calls.append(args)
        if len(calls) == 1:  # Ctrl-C once the weights are written
            raise KeyboardInterrupt
        real(*args)

    monkeypatch.setattr(_checkpoint, "write_optimizer_state", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cv.load_checkpoint(tmp_path / "c", target, target_opt)
    assert (weight_bits(target), opt_bits(target_opt)) == before


class _Payload:
    """Unpickling this creates a file: proof that code from the file ran."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _crafted_files(tmp_path, marker):
    """Files that would run code if anything in them were unpickled."""
    net, opt = trained("adam")
    plain = tmp_path / "pickle.ckpt"
    plain.write_bytes(pickle.dumps({"net": _Payload(marker)}))
    good = tmp_path / "good.ckpt"
    cv.save_checkpoint(good, net, opt)
    with np.load(good) as data:
        arrays = {k: data[k] for k in data.files}
    member = tmp_path / "member.ckpt"
    object_array = np.empty(1, dtype=object)
    object_array[0] = _Payload(marker)
    np.savez(member, **{**arrays, "model/0.bias": object_array})
    meta = tmp_path / "meta.ckpt"
    np.savez(meta, **{**arrays, "meta": object_array})
    extra = tmp_path / "extra.ckpt"
    np.savez(extra, **{**arrays, "extra/x": object_array})
    return (
        net,
        opt,
        [
            plain,
            member.with_suffix(".ckpt.npz"),
            meta.with_suffix(".ckpt.npz"),
            extra.with_suffix(".ckpt.npz"),
        ],
    )


def test_files_with_pickled_data_are_refused_without_running_it(tmp_path):
    marker = tmp_path / "ran"
    net, opt, files = _crafted_files(tmp_path, marker)
    before = weight_bits(net), opt_bits(opt)
    for path in files:
        with pytest.raises(ValueError, match="pickled"):
            cv.load_checkpoint(path, net, opt)
    assert not marker.exists()
    assert (weight_bits(net), opt_bits(opt)) == before
    pickle.loads(files[0].read_bytes())  # the payload is real
    assert marker.exists()


@pytest.mark.parametrize(
    "content, match",
    [
        (b"", "not"),
        (b"PK\x03\x04 broken", "not"),
        (None, "metadata"),
        ("npy", "single"),
        ("meta-json", "not a checkpoint"),
        ("version", "version"),
        ("lzma", "not a readable checkpoint"),
        ("bzip2", "not a readable checkpoint"),
    ],
)
def test_a_file_that_is_not_a_checkpoint_is_refused(content, match, tmp_path):
    path = tmp_path / "bad"
    net = make_net()
    if content is None:
        np.savez(path.with_suffix(".npz"), **{"model/0.bias": np.zeros(4)})
        path = path.with_suffix(".npz")
    elif content == "npy":
        np.save(path.with_suffix(".npy"), np.zeros(3))
        path = path.with_suffix(".npy")
    elif content in ("meta-json", "version"):
        cv.save_checkpoint(path, net)
        with np.load(path) as data:
            arrays = {k: data[k] for k in data.files}
        meta = json.loads(arrays["meta"].tobytes())
        meta["version"] = 99
        text = b"{not json" if content == "meta-json" else json.dumps(meta).encode()
        arrays["meta"] = np.frombuffer(text, dtype=np.uint8)
        with zipfile.ZipFile(path, "w") as z:
            for k, v in arrays.items():
                with z.open(k + ".npy", "w") as f:
                    np.lib.format.write_array(f, v)
    elif content in ("lzma", "bzip2"):
        cv.save_checkpoint(path, net)
        damage = lzma_with_broken_properties if content == "lzma" else bzip2_with_broken_stream
        path.write_bytes(damage(path.read_bytes()))
    else:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=match):
        cv.load_checkpoint(path, net)


class FailingDisk(io.RawIOBase):
    """A file whose every read fails as a failing disk's does."""

    def readable(self):
        return True

    def readinto(self, buffer):
        raise OSError(errno.EIO, "Input/output error")


@pytest.mark.parametrize(
    "load",
    [
        pytest.param(lambda f, net: cv.load_npz(net, f), id="load_npz"),
        pytest.param(lambda f, net: cv.load_checkpoint(f, net), id="load_checkpoint"),
    ],
)
def test_a_file_that_cannot_be_read_is_an_os_error_not_a_damaged_archive(load):
    # A damaged bzip2 member is a bare OSError too, and is refused as a damaged archive: the
    # system's errors keep their type.
    with pytest.raises(OSError) as caught:
        load(FailingDisk(), make_net())
    assert caught.value.errno == errno.EIO
    assert not isinstance(caught.value, ValueError)


def test_docstring_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the examples write files
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for module in (_checkpoint, _optimizer_state, _pickling):
        for test in finder.find(module):
            runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0 and result.failed == 0


# --- resuming in a fresh interpreter -------------------------------------------------------------

# A small explicit training loop whose sample order comes from the generator the checkpoint keeps:
# `python -c RESUME kind epochs [load PATH] [save PATH]` prints the final weights, optimizer state
# and loss history as JSON of bit patterns.
RESUME = """
import json, sys
import numpy as np
import corvalith as cv

kind, epochs, *actions = sys.argv[1:]
actions = dict(zip(actions[::2], actions[1::2]))
data = np.random.default_rng(3)
X = data.normal(size=(40, 3))
Y = np.sin(X @ data.normal(size=(3, 2)))
net = cv.NeuralNetwork([cv.Linear(3, 8), cv.Tanh(), cv.Linear(8, 2)])
cv.init_weights(net, seed=1)
make = {
    "gd": lambda: cv.GradientDescentOptimizer(0.05, net),
    "sgd": lambda: cv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01),
    "adagrad": lambda: cv.AdagradOptimizer(0.05, net),
    "rmsprop": lambda: cv.RMSPropOptimizer(0.01, net),
    "adam": lambda: cv.AdamOptimizer(0.01, net),
    "adamw": lambda: cv.AdamWOptimizer(0.01, net, weight_decay=0.05),
}
opt = make[kind]()
rng, history, start = np.random.default_rng(11), [], 0
if "load" in actions:
    ckpt = cv.load_checkpoint(actions["load"], net, opt)
    rng, history, start = ckpt.rng, ckpt.history, ckpt.epoch
for epoch in range(start, start + int(epochs)):
    order = rng.permutation(len(X))
    total = 0.0
    for k in range(0, len(X), 8):
        idx = order[k : k + 8]
        opt.resetGrad()
        loss = cv.MSELoss(cv.from_numpy(Y[idx]), net.forward(cv.from_numpy(X[idx])))
        cv.backward(loss)
        opt.optimize()
        total += loss.val
    history.append(total)
if "save" in actions:
    cv.save_checkpoint(actions["save"], net, opt, epoch=start + int(epochs), rng=rng,
                       history=history)
state = cv.optimizer_state_dict(opt)
print(json.dumps({
    "weights": {k: v.tobytes().hex() for k, v in cv.state_dict(net).items()},
    "optimizer": {n: {s: a.tobytes().hex() for s, a in slots.items()}
                  for n, slots in state["state"].items()},
    "step": state.get("step"),
    "history": [float(x).hex() for x in history],
}))
"""


def _run(*args):
    result = run_python(f"import sys; sys.argv[1:] = {list(args)!r}\n" + RESUME)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.slow
@optimizers
def test_a_resumed_run_ends_on_the_same_bits_as_one_that_never_stopped(kind, tmp_path):
    path = str(tmp_path / "half.ckpt")
    straight = _run(kind, "20")
    first = _run(kind, "10", "save", path)
    resumed = _run(kind, "10", "load", path)
    assert first["history"] == straight["history"][:10]
    assert resumed == straight
    assert len(resumed["history"]) == 20


def test_the_optimizer_table_has_every_optimizer_of_the_catalogue():
    assert set(OPTIMIZERS) == set(OPTIMIZER_ENTRIES)


# ---------------------------------------------------------------------------
# Files whose names and headers lie, and loads that must check before they write
# ---------------------------------------------------------------------------


def _npy_header(shape, dtype="<f8"):
    """A .npy header alone, declaring `shape` (no data follows unless the caller adds it)."""
    buffer = io.BytesIO()
    header = {"descr": dtype, "fortran_order": False, "shape": shape}
    np.lib.format.write_array_header_1_0(buffer, header)
    return buffer.getvalue()


def _rewritten(path, out, change_meta=None, members=None, compression=zipfile.ZIP_STORED):
    """A copy of the checkpoint at `path` at `out`, with its metadata changed by change_meta
    and members replaced (bytes), added, or removed (None)."""
    with zipfile.ZipFile(path) as archive:
        contents = {name: archive.read(name) for name in archive.namelist()}
    if change_meta is not None:
        meta = json.loads(np.load(io.BytesIO(contents["meta.npy"])).tobytes())
        change_meta(meta)
        buffer = io.BytesIO()
        np.save(buffer, np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8))
        contents["meta.npy"] = buffer.getvalue()
    for name, content in (members or {}).items():
        if content is None:
            contents.pop(name)
        else:
            contents[name] = content
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, content in contents.items():
            archive.writestr(name, content)
    return out


def _zeros(nbytes):
    return _npy_header((nbytes // 8,)) + bytes(nbytes // 8 * 8)


def _with_extra_array(meta):
    meta["extra"] = {}
    meta["extra_arrays"] = ["table"]


LYING_FILES = {
    # A header declaring 8 TiB where the network has a 4 x 3 weight: refused by its shape.
    "huge-weight": ({"model/0.weight.npy": _npy_header((2**40,))}, None, "shape"),
    # A listed extra array whose header declares 8 TiB over a few bytes of data.
    "huge-extra": ({"extra/table.npy": _npy_header((2**40,))}, _with_extra_array, "declares"),
    # A member nothing lists, compressed a thousandfold (a small file holding much more).
    "unlisted-bomb": ({"junk.npy": _zeros(64 << 20)}, None, "does not list.*junk"),
    "unlisted-small": ({"notes.npy": _zeros(64)}, None, "does not list.*notes"),
    "slot-of-no-parameter": ({"optimizer/9.weight/exp_avg.npy": _zeros(64)}, None, "9.weight"),
    "extra-listed-but-missing": ({}, _with_extra_array, "extra array 'table'"),
}


@pytest.mark.parametrize("case", list(LYING_FILES))
def test_a_file_that_lies_is_refused_before_its_data_is_read(case, tmp_path):
    members, change_meta, match = LYING_FILES[case]
    net, opt = trained("adam")
    cv.save_checkpoint(tmp_path / "c", net, opt)
    _rewritten(tmp_path / "c", tmp_path / "bad", change_meta, members, zipfile.ZIP_DEFLATED)
    # A child process with little address space: inflating anything a header declares fails.
    run = run_python(
        f"""
        import os, resource
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer maps far more
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import corvalith as cv
        net = cv.NeuralNetwork([cv.Linear(3, 4), cv.Tanh(), cv.Linear(4, 2)])
        before = cv.state_dict(net)
        for opt in (None, cv.AdamOptimizer(0.01, net)):
            try:
                cv.load_checkpoint({str(tmp_path / "bad")!r}, net, opt)
            except ValueError as error:
                print("refused:", error)
            assert all((cv.state_dict(net)[k] == v).all() for k, v in before.items())
        """
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith("refused:") for line in lines), run.stdout
    assert re.search(match, lines[1]), lines[1]


BAD_EPOCHS = ["abc", None, [1], math.inf, -4, 2.7, True]


@pytest.mark.parametrize("epoch", BAD_EPOCHS, ids=repr)
def test_a_bad_epoch_is_refused_before_anything_is_written(epoch, tmp_path):
    net, opt = trained("adam")
    cv.save_checkpoint(tmp_path / "c", net, opt, epoch=3)
    _rewritten(tmp_path / "c", tmp_path / "bad", lambda meta: meta.update(epoch=epoch))
    target, target_opt = trained("adam", steps=5)
    before = weight_bits(target), opt_bits(target_opt)
    with pytest.raises(ValueError, match="epoch"):
        cv.load_checkpoint(tmp_path / "bad", target, target_opt)
    assert (weight_bits(target), opt_bits(target_opt)) == before


def test_a_step_count_that_would_overflow_on_the_next_step_is_refused(tmp_path):
    net, opt = trained("adam")
    state = cv.optimizer_state_dict(opt)
    before = opt_bits(opt)
    for load in (
        lambda s: cv.load_optimizer_state_dict(opt, s),
        lambda s: _optimizer_state.write_optimizer_state(opt, {}, s["step"], []),
    ):
        with pytest.raises(ValueError, match="2\\*\\*31 - 2"):
            load({**state, "step": 2**31 - 1})
        assert opt_bits(opt) == before
    # The last count that loads still steps, to a count that is then refused in turn.
    cv.load_optimizer_state_dict(opt, {**state, "step": 2**31 - 2})
    step(net, opt)
    assert cv.optimizer_state_dict(opt)["step"] == 2**31 - 1
    assert all(np.isfinite(v).all() for v in cv.state_dict(net).values())


def _kill_mid_save(path, save):
    """Start `save` of `path` in a child that is killed (SIGKILL) once its temporary file holds
    data; returns the child's leftovers in the folder."""
    run = run_python(
        f"""
        import os, signal
        import numpy as np
        import corvalith as cv
        real = np.savez
        def savez(f, **arrays):
            real(f, **arrays)
            f.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        np.savez = savez
        net = cv.NeuralNetwork([cv.Linear(3, 4), cv.Tanh(), cv.Linear(4, 2)])
        cv.{save}(*{save!r} == "save_npz" and (net, {str(path)!r}) or ({str(path)!r}, net))
        """
    )
    assert run.returncode == -9, run.stderr


STALE_CASES = {
    "save_checkpoint": lambda path, net: cv.save_checkpoint(path, net),
    "load_checkpoint": lambda path, net: cv.load_checkpoint(path, net),
    "save_npz": lambda path, net: cv.save_npz(net, path),
    "load_npz": lambda path, net: cv.load_npz(net, path),
}


@pytest.mark.parametrize("then", list(STALE_CASES))
def test_a_killed_save_leaves_a_temporary_file_that_the_next_use_of_the_path_removes(
    then, tmp_path
):
    import fcntl

    saver = "save_npz" if then.endswith("npz") else "save_checkpoint"
    path = tmp_path / ("c.npz" if saver == "save_npz" else "c.ckpt")
    net = make_net()
    STALE_CASES[saver](path, net)
    _kill_mid_save(path, saver)
    stale = [p.name for p in tmp_path.iterdir() if p.name != path.name]
    assert len(stale) == 1 and stale[0].startswith(f".{path.name}.")
    assert (tmp_path / stale[0]).stat().st_size > 0
    # Other programs' files, names that are not quite ours, and a save still in progress
    # (its writer holds the lock) stay.
    others = [
        f".{path.name}.tmp",
        f".{path.name}.1234.tmp",
        f".{path.name}.ABCDEF01.tmp",
        f".{path.name}.abcdef01.tmp.bak",
        ".other.ckpt.abcdef01.tmp",
        f"{path.name}.abcdef01.tmp",
    ]
    for name in others:
        (tmp_path / name).write_bytes(b"not ours")
    (tmp_path / f".{path.name}.0badcafe.tmp").mkdir()
    live = tmp_path / f".{path.name}.12345678.tmp"
    with open(live, "wb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        STALE_CASES[then](path, net)
    kept = sorted(p.name for p in tmp_path.iterdir())
    assert kept == sorted([path.name, *others, f".{path.name}.0badcafe.tmp", live.name])
