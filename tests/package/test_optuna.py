"""corvalith.optuna: the pruning callback in real Optuna studies, run in this process."""

import corvalith as cv
import numpy as np
import pytest

optuna = pytest.importorskip("optuna")
from corvalith.optuna import OptunaPruningCallback  # noqa: E402

optuna.logging.set_verbosity(optuna.logging.WARNING)

RNG = np.random.default_rng(5)
X = RNG.normal(size=(60, 2))
Y = (X[:, 0] + X[:, 1] > 0).astype(int)
EPOCHS = 8


def objective(callbacks=()):
    def run(trial):
        net = cv.NeuralNetwork([cv.Linear(2, 6), cv.Tanh(), cv.Linear(6, 2)])
        cv.init_weights(net, 0)
        pruning = OptunaPruningCallback(trial, monitor="val_loss")
        trial.set_user_attr("callback", pruning)
        history = cv.fit(
            net,
            X,
            Y,
            loss="cross_entropy_logits",
            optimizer="adam",
            lr=trial.suggest_float("lr", 1e-6, 1.0, log=True),
            epochs=EPOCHS,
            seed=0,
            validation_split=0.25,
            progress=False,
            callbacks=[pruning, *callbacks],
        )
        trial.set_user_attr("history", history)
        return history["val_loss"][-1]

    return run


def study_of(rates, pruner, callbacks=()):
    study = optuna.create_study(direction="minimize", pruner=pruner)
    for lr in rates:
        study.enqueue_trial({"lr": lr})
    study.optimize(objective(callbacks), n_trials=len(rates))
    return study


def test_a_trial_worse_than_the_median_is_pruned_and_a_good_one_finishes():
    pruner = optuna.pruners.MedianPruner(n_startup_trials=1, n_warmup_steps=1)
    study = study_of([0.05, 1e-6], pruner)
    done, pruned = study.trials
    assert done.state == optuna.trial.TrialState.COMPLETE
    assert list(done.intermediate_values) == list(range(EPOCHS))
    assert list(done.intermediate_values.values()) == done.user_attrs["history"]["val_loss"]
    assert pruned.state == optuna.trial.TrialState.PRUNED
    # pruned at the first step past the warm-up: its report there is its last
    assert max(pruned.intermediate_values) == 1


def test_the_run_ends_as_a_run_does_before_the_trial_is_pruned():
    stop = cv.EarlyStopping(monitor="val_loss", patience=100)
    pruner = optuna.pruners.ThresholdPruner(upper=0.0)  # every reported value prunes
    study = study_of([0.05], pruner, callbacks=[stop])
    (trial,) = study.trials
    assert trial.state == optuna.trial.TrialState.PRUNED
    assert list(trial.intermediate_values) == [0]
    assert stop.best_epoch == 0  # its on_train_end ran


def test_a_monitor_the_run_does_not_record_says_what_it_records():
    study = optuna.create_study()
    trial = study.ask()
    net = cv.NeuralNetwork([cv.Linear(2, 2)])
    with pytest.raises(ValueError, match="monitors 'val_error'.*records 'loss'"):
        cv.fit(
            net,
            X,
            Y,
            loss="cross_entropy_logits",
            epochs=1,
            progress=False,
            callbacks=[OptunaPruningCallback(trial, monitor="val_error")],
        )


@pytest.mark.parametrize("trial, error", [(None, TypeError), ("trial", TypeError)])
def test_the_callback_needs_a_trial(trial, error):
    with pytest.raises(error):
        OptunaPruningCallback(trial)
