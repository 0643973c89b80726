"""corvalith.sweep where a run's own code or the engine misbehaves: sweeps sharing a checkpoint
folder, a checkpoint that cannot be written, sys.exit() and KeyboardInterrupt inside a
configuration, configurations that cannot be sent, a sweep started without a guarded main, and
a Dask cluster whose workers die."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import corvalith as cv
import numpy as np
import pytest
from helpers import local_dask_client
from sweep_tasks import KillAlways, Locked, NotePid, Obstruct

RNG = np.random.default_rng(5)
X = RNG.normal(size=(40, 3))
Y = X[:, :1] - 0.5 * X[:, 1:2]
BASE = {"epochs": 2, "batch_size": 8, "layers": (4,)}
TESTS = str(Path(__file__).parents[1])
CHILD_ENV = dict(os.environ, PYTHONPATH=TESTS)


def weights_of(config):
    """One configuration trained by hand, as the sweep documents it."""
    c = {**BASE, **config}
    net = cv.NeuralNetwork([cv.Linear(3, 4), cv.ReLU(), cv.Linear(4, 1)])
    cv.init_weights(net, c.get("seed", 0))
    cv.fit(
        net,
        X,
        Y,
        epochs=c["epochs"],
        batch_size=c["batch_size"],
        seed=c.get("seed", 0),
        lr=c.get("lr", 0.01),
        progress=False,
    )
    return cv.state_dict(net)


def same_weights(net, weights):
    got = cv.state_dict(net)
    return got.keys() == weights.keys() and all(
        got[k].tobytes() == weights[k].tobytes() for k in weights
    )


@pytest.mark.parametrize("backend", ["loop", "processes"])
def test_two_sweeps_into_one_folder_keep_their_own_checkpoints(backend, tmp_path):
    first, second = [{**BASE, "seed": 1}], [{**BASE, "seed": 2, "lr": 0.05}]
    kept = [
        cv.sweep(
            configs,
            X,
            Y,
            backend=backend,
            workers=1,
            keep="checkpoint",
            checkpoint_dir=tmp_path,
            progress=False,
        )
        for configs in (first, second)
    ]
    assert kept[0][0].checkpoint != kept[1][0].checkpoint
    assert same_weights(kept[0][0].load_network(), weights_of(first[0]))
    assert same_weights(kept[1][0].load_network(), weights_of(second[0]))
    assert Path(kept[0][0].checkpoint).parent == Path(kept[0].checkpoint_dir)
    assert Path(kept[0].checkpoint_dir).parent == tmp_path


@pytest.mark.parametrize("backend", ["loop", "processes"])
def test_a_checkpoint_that_cannot_be_written_fails_its_run_alone(backend, tmp_path):
    configs = [{**BASE, "seed": s} for s in range(3)]
    configs[1]["callbacks"] = [Obstruct(tmp_path, "run-0001.npz")]
    result = cv.sweep(
        configs,
        X,
        Y,
        backend=backend,
        workers=2,
        keep="checkpoint",
        checkpoint_dir=tmp_path,
        progress=False,
    )
    assert len(result) == 3
    assert result[1].error.startswith("IsADirectoryError"), result[1].error
    assert "writing the run's checkpoint" in result[1].error
    assert result[1].checkpoint is None and [r.index for r in result.failed] == [1]
    for run in (result[0], result[2]):
        assert same_weights(run.load_network(), weights_of(configs[run.index]))


RAISING = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import corvalith as cv
    import sweep_tasks

    kind, where, backend = sys.argv[1:]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3)); y = X[:, 0]
    error = {"SystemExit": SystemExit, "KeyboardInterrupt": KeyboardInterrupt}.get(kind, kind)
    if where == "callback":
        bad = {"callbacks": [sweep_tasks.Raise(error)]}
    else:
        metric = sweep_tasks.exiting_metric if kind == "SystemExit" else sweep_tasks.interrupting_metric
        bad = {"metrics": {"m": metric}}
    configs = [{"epochs": 2}, {"epochs": 2, **bad}, {"epochs": 2, "seed": 1}]
    if __name__ == "__main__":
        try:
            result = cv.sweep(configs, X, y, validation=(X, y), backend=backend, workers=2,
                              progress=False)
        except BaseException as escaped:
            print(json.dumps({"escaped": type(escaped).__name__}))
        else:
            print(json.dumps({"errors": [run.error for run in result],
                              "interrupted": result.interrupted}))
    """
)


@pytest.mark.parametrize("backend", ["loop", "processes"])
@pytest.mark.parametrize(
    "kind, where",
    [
        ("SystemExit", "callback"),
        ("SystemExit", "metric"),
        ("KeyboardInterrupt", "callback"),
        ("KeyboardInterrupt", "metric"),
        ("SIGINT", "callback"),  # a real SIGINT: the user's Ctrl-C as this process sees it
    ],
)
def test_exit_and_interrupt_inside_a_configuration_fail_that_run_alone(
    kind, where, backend, tmp_path
):
    script = tmp_path / "raising.py"
    script.write_text(RAISING)
    done = subprocess.run(
        [sys.executable, str(script), kind, where, backend],
        capture_output=True,
        text=True,
        env=CHILD_ENV,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    if kind == "SIGINT" and backend == "loop":
        # the signal stops the sweep in the run it reached; the one before it is kept
        assert got == {"errors": [None], "interrupted": True}
    elif kind == "SIGINT":
        assert got == {"errors": [None, None, None], "interrupted": False}  # workers ignore it
    else:
        errors = got.get("errors")
        assert errors is not None and errors[0] is None and errors[2] is None, got
        assert errors[1].startswith(f"{kind}: "), errors[1]
        assert got["interrupted"] is False


@pytest.mark.parametrize("backend", ["loop", "processes"])
def test_a_configuration_that_cannot_be_sent_is_refused_before_anything_trains(backend, tmp_path):
    pids = tmp_path / "pids"
    configs = [
        {**BASE, "callbacks": [NotePid(pids)]},
        {**BASE, "callbacks": [NotePid(pids), Locked()]},
    ]
    with pytest.raises(
        TypeError,
        match=r"configuration 1 cannot be sent to a worker: its callbacks\[1\] \(Locked\) does "
        r"not pickle: TypeError: cannot pickle '_thread.lock' object",
    ):
        cv.sweep(
            configs,
            X,
            Y,
            backend=backend,
            workers=2,
            progress=False,
            keep="checkpoint",
            checkpoint_dir=tmp_path / "runs",
        )
    assert not pids.exists() and not (tmp_path / "runs").exists()


def test_lambdas_and_local_functions_travel_to_the_workers():
    def doubled(labels, outputs):
        return 2 * float(np.mean(outputs))

    configs = cv.grid(
        **BASE, seed=[0, 1], metrics={"half": lambda labels, outputs: 0.5, "doubled": doubled}
    )
    result = cv.sweep(
        configs, X, Y, validation=(X, Y), backend="processes", workers=2, progress=False
    )
    assert [run.error for run in result] == [None, None]
    assert [run.metrics["val_half"] for run in result] == [0.5, 0.5]


UNGUARDED = textwrap.dedent(
    """
    import json, sys
    if "no-cloudpickle" in sys.argv:
        sys.modules["cloudpickle"] = None
    import numpy as np
    import corvalith as cv

    print("started", flush=True)

    class Count(cv.Callback):
        def on_train_end(self, run):
            self.seen = True

    def half(labels, outputs):
        return 0.5

    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3)); y = X[:, 0]
    configs = cv.grid(epochs=2, seed=[0, 1, 2], callbacks=[[Count()]], metrics={"half": half})
    result = cv.sweep(configs, X, y, validation=(X, y), workers=2, progress=False)
    print(json.dumps([[run.error, run.metrics.get("val_half"), run.attempts] for run in result]))
    """
)


def run_child(command, cwd, given=None):
    """Run a script in a child interpreter with the suite's environment; it must succeed."""
    done = subprocess.run(
        command,
        input=given,
        capture_output=True,
        text=True,
        env=CHILD_ENV,
        timeout=120,
        cwd=cwd,
    )
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("how", ["stdin", "script"])
def test_a_sweep_without_a_guarded_main_trains(how, tmp_path):
    if how == "stdin":
        command, given = [sys.executable, "-"], UNGUARDED
    else:
        (tmp_path / "unguarded.py").write_text(UNGUARDED)
        command, given = [sys.executable, str(tmp_path / "unguarded.py")], None
    done = run_child(command, tmp_path, given)
    lines = done.stdout.splitlines()
    assert lines.count("started") == 1  # the workers did not run the script again
    assert json.loads(lines[-1]) == [[None, 0.5, 1]] * 3


def test_without_cloudpickle_a_missing_guard_is_named_at_once(tmp_path):
    (tmp_path / "unguarded.py").write_text(UNGUARDED)
    done = run_child([sys.executable, str(tmp_path / "unguarded.py"), "no-cloudpickle"], tmp_path)
    runs = json.loads(done.stdout.splitlines()[-1])
    assert [attempts for _, _, attempts in runs] == [1, 1, 1]  # no retries
    for error, _, _ in runs:
        assert error.startswith("WorkerDied: the worker processes died while starting"), error
        assert 'if __name__ == "__main__":' in error


@pytest.mark.slow
def test_dask_runs_again_what_a_killed_worker_took_the_data_of():
    pytest.importorskip("distributed")
    cloudpickle = pytest.importorskip("cloudpickle")
    import sweep_tasks

    cloudpickle.register_pickle_by_value(sweep_tasks)
    with local_dask_client() as client:
        configs = [{**BASE, "seed": s} for s in range(4)]
        configs[1]["callbacks"] = [KillAlways()]  # kills every worker that tries it
        result = cv.sweep(configs, X, Y, backend="dask", client=client, progress=False)
    assert [run.ok for run in result] == [True, False, True, True], [r.error for r in result]
    assert result[1].error.startswith("KilledWorker")
    for run in (result[0], result[2], result[3]):
        assert same_weights(run.load_network(), weights_of(configs[run.index]))
