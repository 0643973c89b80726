"""corvalith.tune: a small Ray Tune search with an ASHA scheduler drives fit through the
reporting callback, and the best trial's checkpoint holds the bits of a plain run."""

import os

import corvalith as cv
import numpy as np
import pytest

RNG = np.random.default_rng(3)
X = RNG.normal(size=(60, 4))
Y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)
X_VAL = RNG.normal(size=(20, 4))
Y_VAL = (X_VAL[:, 0] > 0).astype(int) + (X_VAL[:, 1] > 0.5).astype(int)
EPOCHS = 8


def test_checkpoint_every_is_checked():
    pytest.importorskip("ray.tune", exc_type=ImportError)
    from corvalith.tune import TuneReportCallback

    with pytest.raises(ValueError, match="0 or more"):
        TuneReportCallback(checkpoint_every=-1)
    with pytest.raises(TypeError, match="must be an integer"):
        TuneReportCallback(checkpoint_every=1.5)


@pytest.mark.slow
def test_a_tune_search_with_asha_stops_the_poor_trials(tmp_path, private_network):
    tune = pytest.importorskip("ray.tune", exc_type=ImportError)
    import ray
    import sweep_tasks
    from corvalith.tune import CHECKPOINT_FILE
    from ray.tune.schedulers import ASHAScheduler

    ray.cloudpickle.register_pickle_by_value(sweep_tasks)
    ray.init(address="local", num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1")
    try:
        trainable = tune.with_parameters(
            sweep_tasks.tune_trainable, X=X, y=Y, X_val=X_VAL, y_val=Y_VAL, epochs=EPOCHS
        )
        tuner = tune.Tuner(
            tune.with_resources(trainable, {"cpu": 1}),
            # the good rates first: the poor ones reach the first rung after them and stop there
            param_space={"lr": tune.grid_search([0.05, 0.02, 1e-5, 2e-5])},
            tune_config=tune.TuneConfig(
                metric="val_loss",
                mode="min",
                scheduler=ASHAScheduler(max_t=EPOCHS, grace_period=2, reduction_factor=2),
                max_concurrent_trials=2,
            ),
            run_config=tune.RunConfig(storage_path=str(tmp_path), name="asha", verbose=0),
        )
        results = tuner.fit()
    finally:
        ray.shutdown()
    assert not results.errors
    epochs = {r.config["lr"]: r.metrics["epoch"] for r in results}
    assert epochs[0.05] == EPOCHS  # the best rate, never cut
    assert epochs[1e-5] < EPOCHS and epochs[2e-5] < EPOCHS

    best = results.get_best_result()
    assert best.config["lr"] == 0.05
    net = sweep_tasks.tune_network()
    with best.checkpoint.as_directory() as directory:
        saved = cv.load_checkpoint(os.path.join(directory, CHECKPOINT_FILE), net)
    assert saved.epoch == EPOCHS

    plain = sweep_tasks.tune_network()
    history = cv.fit(
        plain,
        X,
        Y,
        loss="cross_entropy_logits",
        optimizer="adam",
        lr=best.config["lr"],
        epochs=EPOCHS,
        batch_size=16,
        seed=0,
        validation=(X_VAL, Y_VAL),
        progress=False,
    )
    assert best.metrics["val_loss"] == history["val_loss"][-1]
    for name, value in cv.state_dict(plain).items():
        assert cv.state_dict(net)[name].tobytes() == value.tobytes(), name
