"""corvalith.sweep on this machine: the same bits as a plain loop on every backend, what a run
keeps, configurations that raise, a worker killed mid-task, Ctrl-C, progress, and the table,
best run and picture of the result."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import corvalith as cv
import numpy as np
import pytest
from corvalith._catalog import ACTIVATIONS
from helpers import local_dask_client
from sweep_tasks import KillAlways, KillOnce, NoteModule, NotePid, mean_top_output

RNG = np.random.default_rng(3)
X = RNG.normal(size=(60, 4))
Y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)  # classes 0, 1, 2
X_VAL = RNG.normal(size=(20, 4))
Y_VAL = (X_VAL[:, 0] > 0).astype(int) + (X_VAL[:, 1] > 0.5).astype(int)
BASE = {"loss": "cross_entropy_logits", "epochs": 3, "batch_size": 16, "layers": (8,)}

ACTIVATION = {"relu": cv.ReLU, "tanh": cv.Tanh}


def bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


def loop_reference(config):
    """One configuration trained by hand, as the sweep documents it."""
    c = {**BASE, **config}
    layers = [cv.Linear(4, c["layers"][0]), ACTIVATION[c.get("activation", "relu")]()]
    net = cv.NeuralNetwork([*layers, cv.Linear(c["layers"][0], 3)])
    cv.init_weights(net, c.get("seed", 0))
    history = cv.fit(
        net,
        X,
        Y,
        loss=c["loss"],
        optimizer=c.get("optimizer", "adam"),
        lr=c.get("lr", 0.01),
        epochs=c["epochs"],
        batch_size=c["batch_size"],
        seed=c.get("seed", 0),
        progress=False,
        validation=(X_VAL, Y_VAL),
    )
    return history, cv.state_dict(net)


def assert_same_as_loop(result, configs):
    assert [run.index for run in result] == list(range(len(configs)))
    for run, config in zip(result, configs):
        assert run.error is None, run.error
        history, weights = loop_reference(config)
        assert run.history.keys() == history.keys()
        for key in history:
            assert bits(run.history[key]) == bits(history[key]), key
        got = cv.state_dict(run.load_network())
        assert got.keys() == weights.keys()
        for name in weights:
            assert got[name].tobytes() == weights[name].tobytes(), name


CONFIGS = [
    {**BASE, "optimizer": opt, "lr": lr, "seed": seed}
    for opt, lr, seed in [("adam", 0.01, 0), ("sgd", 0.1, 1), ("rmsprop", 0.005, 2)]
]


def test_grid_is_the_product_with_fixed_values():
    configs = cv.grid(optimizer=["sgd", "adam"], lr=[0.1, 0.01], layers=(16, 8), epochs=5)
    assert configs == [
        {"optimizer": o, "lr": lr, "layers": (16, 8), "epochs": 5}
        for o in ("sgd", "adam")
        for lr in (0.1, 0.01)
    ]
    with pytest.raises(ValueError, match="'lr' has an empty list"):
        cv.grid(lr=[])


@pytest.mark.parametrize(
    "configs, error, match",
    [
        ([{"learning_rate": 0.1}], ValueError, "unknown setting.*'learning_rate'"),
        ({"lr": [0.1], "optimiser": ["sgd"]}, ValueError, "unknown setting.*'optimiser'"),
        ([], ValueError, "no configurations"),
        ("adam", TypeError, "dict of options"),
        ([{"lr": 0.1}, 3], TypeError, "configuration 1 must be a dict"),
    ],
)
def test_malformed_sweeps_are_refused_before_any_training(configs, error, match):
    with pytest.raises(error, match=match):
        cv.sweep(configs, X, Y, backend="loop", progress=False)


@pytest.mark.parametrize(
    "options, match",
    [
        ({"backend": "threads"}, "backend must be"),
        ({"keep": "disk"}, "keep must be"),
        ({"keep": "checkpoint"}, "needs checkpoint_dir"),
        ({"workers": 0}, "workers must be"),
        ({"retries": -1}, "retries must be"),
    ],
)
def test_bad_options(options, match):
    with pytest.raises(ValueError, match=match):
        cv.sweep([BASE], X, Y, progress=False, **options)


@pytest.mark.parametrize("backend", ["loop", "processes"])
def test_same_bits_as_a_plain_loop(backend):
    result = cv.sweep(
        CONFIGS, X, Y, validation=(X_VAL, Y_VAL), backend=backend, workers=2, progress=False
    )
    assert_same_as_loop(result, CONFIGS)
    assert result.swept == ["optimizer", "lr", "seed"]
    assert not result.interrupted and len(result) == result.total == 3


def test_a_grid_builds_the_network_each_configuration_asks_for():
    result = cv.sweep(
        {"layers": [(5,), (6, 4)], "activation": ["tanh", "identity"], "loss": "bce"},
        X,
        (Y > 0).astype(float),
        backend="loop",
        progress=False,
    )
    kinds = [[type(layer).__name__ for layer in run.network.layers] for run in result]
    assert kinds == [
        ["Linear", "Tanh", "Linear", "Sigmoid"],
        ["Linear", "Linear", "Sigmoid"],
        ["Linear", "Tanh", "Linear", "Tanh", "Linear", "Sigmoid"],
        ["Linear", "Linear", "Linear", "Sigmoid"],
    ]
    assert result.swept == ["layers", "activation"]


def test_failing_configurations_are_recorded_and_the_rest_finish():
    configs = [
        {**BASE, "lr": 0.01},
        {**BASE, "lr": -1.0},  # refused by fit
        {**BASE, "activation": "swish"},  # refused when the network is built
        {**BASE, "lr": 0.02},
    ]
    result = cv.sweep(configs, X, Y, backend="processes", workers=2, progress=False)
    errors = [run.error for run in result]
    assert errors[0] is None and errors[3] is None
    assert errors[1].startswith("ValueError: lr must be a positive finite number")
    assert errors[2].startswith("ValueError: activation must be one of")
    assert [run.index for run in result.failed] == [1, 2]
    assert result.failed[0].network is None and result.failed[0].history == {}
    diverging = {**BASE, "loss": "mse", "optimizer": "sgd", "lr": 1.0, "epochs": 30}
    huge = np.where(Y > 0, 1e6, -1e6)
    diverged = cv.sweep([diverging], X, huge, backend="loop", progress=False)
    assert diverged[0].error.startswith("FloatingPointError")


def test_checkpoints_and_nothing_kept(tmp_path):
    result = cv.sweep(
        CONFIGS[:2],
        X,
        Y,
        backend="processes",
        workers=2,
        keep="checkpoint",
        checkpoint_dir=tmp_path / "runs",
        progress=False,
    )
    assert [Path(run.checkpoint).name for run in result] == ["run-0000.npz", "run-0001.npz"]
    assert all(run.network is None for run in result)
    for run, config in zip(result, CONFIGS):
        _, weights = loop_reference(config)
        got = cv.state_dict(run.load_network())
        assert all(got[k].tobytes() == weights[k].tobytes() for k in weights)
    bare = cv.sweep(CONFIGS[:1], X, Y, backend="loop", keep="none", progress=False)
    assert bare[0].network is None and bare[0].history
    with pytest.raises(ValueError, match='keep="none"'):
        bare[0].load_network()


def test_callbacks_and_metrics_travel_to_the_workers(tmp_path):
    pids = tmp_path / "pids"
    configs = cv.grid(
        **BASE,
        lr=[0.01, 0.02],
        callbacks=[[NotePid(pids), cv.EarlyStopping("val_loss", patience=0)]],
        metrics={"top": mean_top_output},
    )
    result = cv.sweep(
        configs, X, Y, validation=(X_VAL, Y_VAL), backend="processes", workers=2, progress=False
    )
    assert all("val_top" in run.metrics for run in result), [run.error for run in result]
    recorded = {int(p) for p in pids.read_text().split()}
    assert os.getpid() not in recorded
    assert {int(run.worker.rsplit(":", 1)[1]) for run in result} == recorded


def test_a_killed_worker_is_replaced_and_nothing_is_lost(tmp_path):
    marker = tmp_path / "killed"
    configs = [dict(c) for c in CONFIGS] + [{**BASE, "seed": 5}]
    configs[1]["callbacks"] = [KillOnce(marker, epoch=1)]
    result = cv.sweep(
        configs, X, Y, validation=(X_VAL, Y_VAL), backend="processes", workers=2, progress=False
    )
    assert marker.exists()  # the worker did die
    assert_same_as_loop(result, configs)
    assert result[1].attempts == 2


def test_a_worker_that_keeps_dying_is_given_up():
    configs = [{**BASE, "callbacks": [KillAlways()]}, BASE]
    result = cv.sweep(configs, X, Y, backend="processes", workers=1, retries=1, progress=False)
    assert result[0].error.startswith("WorkerDied: the worker process training this")
    assert result[0].attempts == 2
    # the configuration that waited its turn is not charged for the deaths
    assert result[1].error is None and result[1].attempts == 1


def test_lines_per_finished_configuration_when_stderr_is_not_a_terminal(capsys):
    cv.sweep(cv.grid(**BASE, lr=[0.01, -1.0]), X, Y, backend="loop")
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("run 1/2 (lr=0.01): loss=")
    assert lines[1].startswith("run 2/2 (lr=-1): failed: ValueError: lr must be")


def test_best_table_and_score_grid():
    configs = cv.grid(**BASE, optimizer=["sgd", "adam"], lr=[0.05, 0.01], seed=[0, 1])
    result = cv.sweep(configs, X, Y, validation=(X_VAL, Y_VAL), backend="loop", progress=False)
    losses = [run.metrics["val_loss"] for run in result]
    assert result.best().index == int(np.argmin(losses))
    accuracies = [run.metrics["val_accuracy"] for run in result]
    assert result.best("val_accuracy").metrics["val_accuracy"] == max(accuracies)
    assert result.best("val_accuracy", mode="min").metrics["val_accuracy"] == min(accuracies)
    with pytest.raises(ValueError, match="no run has a value of 'val_f1'"):
        result.best("val_f1")

    records = result.records()
    assert list(records[0]) == [
        "index",
        "optimizer",
        "lr",
        "seed",
        "loss",
        "val_loss",
        "val_accuracy",
        "error",
        "seconds",
    ]
    rows, cols, scores = result.score_grid()
    assert (rows, cols) == (["sgd", "adam"], [0.05, 0.01])
    assert scores[1, 0] == pytest.approx(np.mean(losses[4:6]))

    pd = pytest.importorskip("pandas")
    table = result.table()
    assert isinstance(table, pd.DataFrame) and len(table) == 8
    assert table.sort_values("val_loss").index[0] == result.best().index


def test_picture(tmp_path, monkeypatch):
    configs = cv.grid(**BASE, optimizer=["sgd", "adam"], lr=[0.05, 0.01])
    result = cv.sweep(configs, X, Y, validation=(X_VAL, Y_VAL), backend="loop", progress=False)
    pytest.importorskip("matplotlib")
    path = result.plot(tmp_path / "sweep.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="needs matplotlib"):
        result.plot(tmp_path / "again.png")


INTERRUPTED = textwrap.dedent(
    """
    import sys
    import numpy as np
    import corvalith as cv
    from sweep_tasks import NotePid

    if __name__ == "__main__":
        rng = np.random.default_rng(0)
        X = rng.normal(size=(40, 3)); y = X[:, 0]
        configs = cv.grid(epochs=[1] + [400] * 5, callbacks=[[NotePid(sys.argv[1], 0.01)]])
        result = cv.sweep(configs, X, y, workers=2, progress=True)
        print("kept", len(result), "of", result.total, "interrupted", result.interrupted)
    """
)


@pytest.mark.slow
def test_ctrl_c_keeps_what_finished_and_leaves_no_worker(tmp_path):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    pids = tmp_path / "pids"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parents[1])]))
    proc = subprocess.Popen(
        [sys.executable, str(script), str(pids)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        first = proc.stderr.readline()  # the 1-epoch configuration has finished
        assert first.startswith("run 1/6"), first
        deadline = time.monotonic() + 60
        while len(pids.read_text().split()) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)  # both workers are busy with long trainings
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "kept 1 of 6 interrupted True" in out
    assert "the sweep was interrupted" in err
    for pid in {int(p) for p in pids.read_text().split()}:
        assert not Path(f"/proc/{pid}").exists() or "zombie" in _state(pid), pid


def _state(pid):
    try:
        return Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return "zombie"


# --- clusters started by the tests on this machine -------------------------------------------

CLUSTER_CONFIGS = cv.grid(**BASE, optimizer=["sgd", "adam"], lr=[0.05, 0.01], seed=[0, 1])


def by_value(cloudpickle):
    """Ray and Dask send functions and classes with cloudpickle (Ray with a copy of its own):
    the test's own callbacks travel by value, so their workers need no copy of the tests."""
    import sweep_tasks

    cloudpickle.register_pickle_by_value(sweep_tasks)


@pytest.fixture(scope="module")
def dask_client():
    pytest.importorskip("distributed")
    by_value(pytest.importorskip("cloudpickle"))
    with local_dask_client() as client:
        yield client


@pytest.mark.slow
def test_dask_gives_the_bits_of_the_loop_and_survives_a_killed_worker(dask_client, tmp_path):
    result = cv.sweep(
        CLUSTER_CONFIGS, X, Y, validation=(X_VAL, Y_VAL), backend="dask", client=dask_client
    )
    assert_same_as_loop(result, CLUSTER_CONFIGS)
    assert len({run.worker for run in result}) == 2  # both worker processes took tasks

    marker = tmp_path / "killed"
    configs = [dict(c) for c in CLUSTER_CONFIGS]
    configs[2]["callbacks"] = [KillOnce(marker, epoch=1)]
    result = cv.sweep(configs, X, Y, validation=(X_VAL, Y_VAL), backend="dask", client=dask_client)
    assert marker.exists()
    assert_same_as_loop(result, configs)
    # and by the scheduler's address, with a client the sweep opens and closes itself
    by_address = cv.sweep(
        CLUSTER_CONFIGS[:2], X, Y, backend="dask", client=dask_client.scheduler.address
    )
    assert [run.error for run in by_address] == [None, None]


@pytest.mark.slow
def test_ray_local_gives_the_bits_of_the_loop_and_survives_a_killed_worker(
    tmp_path, private_network
):
    ray = pytest.importorskip("ray")
    by_value(ray.cloudpickle)
    assert not ray.is_initialized()
    marker = tmp_path / "killed"
    configs = [dict(c) for c in CLUSTER_CONFIGS]
    configs[5]["callbacks"] = [KillOnce(marker, epoch=1)]
    result = cv.sweep(
        configs, X, Y, validation=(X_VAL, Y_VAL), backend="ray", workers=2, progress=False
    )
    assert marker.exists()
    assert_same_as_loop(result, configs)
    assert not ray.is_initialized()  # the Ray started for the call is shut down


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.slow
def test_ray_cluster_joined_by_address_runs_the_package_from_the_wheel(tmp_path, private_network):
    ray = pytest.importorskip("ray")
    by_value(ray.cloudpickle)
    subprocess.run(["make", "-s", "wheel"], cwd=ROOT, check=True, timeout=900)
    [wheel] = sorted((ROOT / "dist").glob("corvalith-*.whl"))
    bin_dir = Path(sys.executable).parent
    # The head installs the wheel for its workers with pip; numpy and the rest are here already,
    # and the session's network reaches no package index.
    env = dict(
        os.environ,
        PATH=os.pathsep.join([str(bin_dir), os.environ.get("PATH", "")]),
        PIP_NO_DEPS="1",
    )
    port = free_port()
    ray_cli = [str(bin_dir / "ray")]
    # --block keeps the head in this process's hands: ending it stops this cluster alone
    # (`ray stop` would stop every Ray of the machine, other people's included).
    head = [
        "start",
        "--head",
        "--block",
        "--node-ip-address=127.0.0.1",
        f"--port={port}",
        "--num-cpus=2",
        "--include-dashboard=false",
        "--disable-usage-stats",
    ]
    modules = tmp_path / "modules"
    configs = [dict(c) for c in CLUSTER_CONFIGS]
    for config in configs:
        config["callbacks"] = [NoteModule(modules)]
    address = f"127.0.0.1:{port}"
    started = subprocess.Popen(
        ray_cli + head, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        deadline = time.monotonic() + 180
        while subprocess.run(
            ray_cli + ["status", f"--address={address}"], env=env, capture_output=True
        ).returncode:
            assert started.poll() is None, "ray start --head ended early"
            assert time.monotonic() < deadline, "the Ray head did not come up in 180 s"
            time.sleep(1)
        result = cv.sweep(
            configs,
            X,
            Y,
            validation=(X_VAL, Y_VAL),
            backend="ray",
            address=address,
            runtime_env={"py_modules": [str(wheel)]},
            progress=False,
        )
        assert not ray.is_initialized()  # joined for the call, left after it
    finally:
        started.terminate()
        try:
            started.wait(90)  # it waits up to 30 s to drain
        except subprocess.TimeoutExpired:
            started.kill()
            started.wait()
    assert_same_as_loop(result, configs)
    loaded = set(modules.read_text().split())
    # every worker imported the package the job brought, not the one installed here
    assert loaded and all("runtime_resources" in path for path in loaded), loaded


def designed(n_in, n_out):
    """A network of the user's own, defined where a worker process cannot import it."""
    return cv.NeuralNetwork([cv.Linear(n_in, 6), cv.Tanh(), cv.Linear(6, n_out)])


OWN_NETWORK = {"loss": "cross_entropy_logits", "epochs": 3, "batch_size": 16, "seed": 1}


@pytest.mark.parametrize("backend", ["loop", "processes"])
@pytest.mark.parametrize("keep", ["network", "checkpoint"])
def test_a_network_function_builds_every_run_as_a_plain_loop_would(backend, keep, tmp_path):
    config = {**OWN_NETWORK, "network": designed}
    result = cv.sweep(
        [config],
        X,
        Y,
        backend=backend,
        workers=1,
        keep=keep,
        checkpoint_dir=tmp_path,
        progress=False,
    )
    run = result[0]
    assert run.error is None, run.error
    assert run.config["network"] is designed and run.widths == (4, 3) and run.layers == []
    net = designed(4, 3)
    cv.init_weights(net, 1)
    history = cv.fit(
        net, X, Y, loss="cross_entropy_logits", epochs=3, batch_size=16, seed=1, progress=False
    )
    assert bits(run.history["loss"]) == bits(history["loss"])
    rebuilt = run.load_network()
    assert [type(layer).__name__ for layer in rebuilt.layers] == ["Linear", "Tanh", "Linear"]
    got, want = cv.state_dict(rebuilt), cv.state_dict(net)
    assert all(got[k].tobytes() == want[k].tobytes() for k in want)


@pytest.mark.parametrize(
    "config, error, match",
    [
        ({"network": designed, "layers": (4,)}, ValueError, "gives network and 'layers'"),
        ({"network": 3}, TypeError, r"network must be a function \(n_in, n_out\)"),
    ],
)
def test_a_network_function_is_checked_before_any_training(config, error, match):
    with pytest.raises(error, match=match):
        cv.sweep([{**OWN_NETWORK, **config}], X, Y, backend="loop", progress=False)


def test_a_network_function_that_returns_no_network_fails_its_run():
    result = cv.sweep(
        [{**OWN_NETWORK, "network": lambda n_in, n_out: None}], X, Y, backend="loop", progress=False
    )
    assert result[0].error.startswith("TypeError: network(4, 3) must return a NeuralNetwork")


@pytest.mark.parametrize("name", ACTIVATIONS)
def test_every_activation_of_the_catalogue_builds_its_layer(name):
    result = cv.sweep(
        [{**BASE, "activation": name, "output": name, "epochs": 1}],
        X,
        Y,
        backend="loop",
        progress=False,
    )
    layer = None if ACTIVATIONS[name] is None else ACTIVATIONS[name][0]
    kinds = [type(lay).__name__ for lay in result[0].network.layers]
    assert kinds == ["Linear", *filter(None, [layer]), "Linear", *filter(None, [layer])]
