"""fit's callbacks and the options that go with them: the order of the hooks, early stopping
with the best weights put back, the stop on a loss that is not finite, custom validation
metrics, gradient clipping, and runs continued across calls of fit (the optimizer object, the
sample order, initial_epoch), learning-rate schedules and checkpoints, up to a run resumed from
a checkpoint in a fresh interpreter."""

import json
import math
import warnings

import corvalith as cv
import numpy as np
import pytest
from corvalith._catalog import OPTIMIZERS
from helpers import run_python

RNG = np.random.default_rng(7)
X = RNG.uniform(-1, 1, size=(24, 2))
Y = X @ np.array([1.5, -2.0]) + 0.5
X_CLS = RNG.normal(size=(30, 2))
Y_CLS = (X_CLS[:, 0] + X_CLS[:, 1] > 0).astype(int)


def network(seed=0, outputs=1):
    net = cv.NeuralNetwork([cv.Linear(2, 6), cv.Tanh(), cv.Linear(6, outputs)])
    cv.init_weights(net, seed)
    return net


def weights(net):
    return {k: v.copy() for k, v in cv.state_dict(net).items()}


def same(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def quiet_fit(net, x=X, y=Y, **kwargs):
    if "optimizer" not in kwargs:
        kwargs.update(optimizer="gd", lr=0.05)
    kwargs.setdefault("progress", False)
    kwargs.setdefault("batch_size", 8)
    return cv.fit(net, x, y, **kwargs)


class Recorder(cv.Callback):
    """Every hook call in order, and the weights at the end of every epoch."""

    def __init__(self):
        self.calls = []
        self.weights = {}

    def on_train_begin(self, run):
        self.calls.append(("train_begin", run.initial_epoch, run.epochs))

    def on_epoch_begin(self, run, epoch):
        self.calls.append(("epoch_begin", epoch))

    def on_batch_end(self, run, batch, loss):
        self.calls.append(("batch_end", batch))

    def on_epoch_end(self, run, epoch, logs):
        self.calls.append(("epoch_end", epoch, dict(logs)))
        self.weights[epoch] = weights(run.net)

    def on_train_end(self, run):
        self.calls.append(("train_end", run.stop_reason))


class Scripted:
    """A validation metric that returns the values given, one per epoch."""

    def __init__(self, values):
        self.values = iter(values)

    def __call__(self, labels, outputs):
        return next(self.values)


# ---------------------------------------------------------------------------
# the hooks
# ---------------------------------------------------------------------------


def test_hooks_run_in_order_and_see_what_the_history_records():
    rec = Recorder()
    history = quiet_fit(
        network(), epochs=4, initial_epoch=2, seed=0, validation=(X, Y), callbacks=[rec]
    )
    batches = [("batch_end", b) for b in range(3)]  # 24 samples in batches of 8
    expected = [("train_begin", 2, 4)]
    for k, epoch in enumerate((2, 3)):
        logs = {"loss": history["loss"][k], "val_loss": history["val_loss"][k]}
        expected += [("epoch_begin", epoch), *batches, ("epoch_end", epoch, logs)]
    assert rec.calls == [*expected, ("train_end", None)]


def test_a_stop_in_a_batch_ends_the_run_without_recording_that_epoch():
    class StopAtSecondBatchOfEpoch1(cv.Callback):
        def on_batch_end(self, run, batch, loss):
            if run.epoch == 1 and batch == 1:
                run.stop("enough")

    rec = Recorder()
    history = quiet_fit(network(), epochs=5, callbacks=[StopAtSecondBatchOfEpoch1(), rec])
    assert len(history["loss"]) == 1
    assert rec.calls[-1] == ("train_end", "enough")
    assert [c for c in rec.calls if c[0] == "batch_end"][-1] == ("batch_end", 1)


@pytest.mark.parametrize(
    ("callbacks", "match"),
    [
        ([print], "every callback must be a Callback"),
        ("early", "callbacks must be a list"),
        (cv.EarlyStopping, "callbacks must be a list"),
    ],
)
def test_callbacks_must_be_callback_objects(callbacks, match):
    with pytest.raises(TypeError, match=match):
        quiet_fit(network(), epochs=1, callbacks=callbacks)


# ---------------------------------------------------------------------------
# early stopping
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "kwargs", "stopped", "best"),
    [
        pytest.param([5, 4, 3, 3.5, 3.2, 3.1, 1], dict(patience=2), 4, 2, id="min-patience-2"),
        pytest.param([5, 4, 3, 3.5, 3.2, 2.9, 1], dict(patience=3), None, 6, id="recovers"),
        pytest.param([5, 4, 3.95, 3.9, 3], dict(patience=2, min_delta=0.1), 3, 1,
                     id="min-delta"),
        pytest.param([1, 2, 3, 2, 2.5, 9], dict(patience=1, mode="max"), 3, 2, id="max"),
        pytest.param([1, math.nan, math.nan, 0], dict(patience=2), 2, 0, id="nan-never-best"),
        pytest.param([3, 3, 3], dict(patience=1), 1, 0, id="equal-is-no-gain"),
        pytest.param([3, 2, 2.5], dict(patience=0), 2, 1, id="patience-0"),
    ],
)  # fmt: skip
def test_early_stopping_stops_after_patience_epochs_without_gain(values, kwargs, stopped, best):
    stop = cv.EarlyStopping(monitor="val_score", **kwargs)
    history = quiet_fit(
        network(),
        epochs=len(values),
        validation=(X, Y),
        metrics={"score": Scripted(values)},
        callbacks=[stop],
    )
    assert stop.stopped_epoch == stopped
    assert stop.best_epoch == best
    assert len(history["loss"]) == (len(values) if stopped is None else stopped + 1)


@pytest.mark.parametrize("restore_best", [True, False])
def test_early_stopping_puts_back_the_weights_of_the_best_epoch(restore_best):
    rec = Recorder()
    stop = cv.EarlyStopping(monitor="val_score", patience=2, restore_best=restore_best)
    quiet_fit(
        net := network(),
        epochs=10,
        validation=(X, Y),
        metrics={"score": Scripted([3, 1, 2, 2, 2, 2])},
        callbacks=[rec, stop],
    )
    assert stop.restored is restore_best
    last = max(rec.weights)
    assert last == 3
    assert same(weights(net), rec.weights[1 if restore_best else last])
    assert not same(rec.weights[1], rec.weights[last])


def test_early_stopping_restores_when_the_best_epoch_is_not_the_last_of_a_full_run():
    rec = Recorder()
    stop = cv.EarlyStopping(monitor="val_score", patience=5)
    net = network()
    quiet_fit(
        net,
        epochs=3,
        validation=(X, Y),
        metrics={"score": Scripted([2, 1, 3])},
        callbacks=[rec, stop],
    )
    assert stop.stopped_epoch is None and stop.restored
    assert same(weights(net), rec.weights[1])


def test_early_stopping_starts_afresh_in_each_run():
    stop = cv.EarlyStopping(monitor="val_score", patience=0)
    net = network()
    opt = cv.AdamOptimizer(0.01, net)
    for values in ([1, 2], [5, 6]):
        quiet_fit(
            net,
            optimizer=opt,
            epochs=2,
            validation=(X, Y),
            metrics={"score": Scripted(values)},
            callbacks=[stop],
        )
        assert (stop.best, stop.stopped_epoch) == (values[0], 1)


def test_early_stopping_names_what_is_missing_when_the_value_is_not_recorded():
    with pytest.raises(ValueError, match="monitors 'val_loss'.*records 'loss'.*validation="):
        quiet_fit(network(), epochs=2, callbacks=[cv.EarlyStopping()])


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        (dict(patience=-1), ValueError, "patience must be at least 0"),
        (dict(patience=1.5), TypeError, "patience must be an integer"),
        (dict(min_delta=-0.1), ValueError, "min_delta must be a finite number >= 0"),
        (dict(mode="up"), ValueError, "mode must be"),
        (dict(monitor=3), TypeError, "monitor must be a string"),
    ],
)
def test_early_stopping_refuses_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        cv.EarlyStopping(**kwargs)


@pytest.mark.parametrize(
    ("monitor", "mode"),
    [("val_loss", "min"), ("loss", "min"), ("val_accuracy", "max"), ("val_f1", "max")],
)
def test_early_stopping_mode_auto_follows_the_name(monitor, mode):
    assert cv.EarlyStopping(monitor=monitor).mode == mode


# ---------------------------------------------------------------------------
# a loss that is not finite
# ---------------------------------------------------------------------------

# A run that diverges to NaN in its first epoch: plain SGD with step 1 on inputs around 10 and
# targets around 1e6.
X_BIG = 10 * X
Y_HUGE = 1e6 * (1.0 + X[:, :1])


def relu_network():
    net = cv.NeuralNetwork([cv.Linear(2, 6), cv.ReLU(), cv.Linear(6, 1)])
    cv.init_weights(net, 0)
    return net


def diverging_fit(**kwargs):
    net = relu_network()
    return net, quiet_fit(
        net, X_BIG, Y_HUGE, optimizer=cv.SGDOptimizer(1.0, net), epochs=8, seed=0, **kwargs
    )


def test_a_diverging_run_stops_with_a_clear_error_by_default():
    with pytest.raises(FloatingPointError) as caught:
        diverging_fit()
    message = str(caught.value)
    assert message.startswith("training diverged: the loss of batch ")
    for advice in ("Lower the learning rate", "standardise X and y", "clip_grad_norm=1.0"):
        assert advice in message


def test_a_stop_on_nan_can_return_the_history_with_a_warning():
    with pytest.warns(RuntimeWarning, match="training diverged"):
        _, history = diverging_fit(callbacks=[cv.TerminateOnNaN(action="stop")])
    assert len(history["loss"]) < 5
    assert all(math.isfinite(v) for v in history["loss"])


def test_ignoring_nan_trains_on_as_before():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, history = diverging_fit(callbacks=[cv.TerminateOnNaN(action="ignore")])
    assert len(history["loss"]) == 8
    assert math.isnan(history["loss"][-1])


class BlowUp(cv.Callback):
    """Multiplies every weight by 1e300 at the start of one epoch: its first loss is inf."""

    def __init__(self, at_epoch):
        self.at_epoch = at_epoch

    def on_epoch_begin(self, run, epoch):
        if epoch == self.at_epoch:
            cv.load_state_dict(run.net, {k: v * 1e300 for k, v in cv.state_dict(run.net).items()})


@pytest.mark.parametrize("action", ["raise", "stop"])
def test_the_best_weights_are_back_when_the_loss_turns_nan(action):
    net = network()
    rec = Recorder()
    stop = cv.EarlyStopping(monitor="loss", restore_best=True)
    callbacks = [rec, stop, BlowUp(at_epoch=3), cv.TerminateOnNaN(action=action)]
    error = FloatingPointError if action == "raise" else RuntimeWarning
    expect = pytest.raises if action == "raise" else pytest.warns
    with expect(error, match="loss of batch 0 of epoch 3 is (inf|nan)"):
        quiet_fit(net, epochs=5, seed=0, callbacks=callbacks)
    assert stop.restored
    assert same(weights(net), rec.weights[stop.best_epoch])
    assert stop.best_epoch == 2


def exploding_fit(**kwargs):
    """SGD with step 1 on a Tanh network and targets around 1e6: the loss grows by some 1e18
    an epoch (1e15, 1e33, ...) and would take many epochs to overflow into inf and NaN."""
    net = cv.NeuralNetwork([cv.Linear(2, 16), cv.Tanh(), cv.Linear(16, 1)])
    cv.init_weights(net, 0)
    return quiet_fit(net, X, Y_HUGE, optimizer=cv.SGDOptimizer(1.0, net), epochs=6, **kwargs)


def test_a_loss_racing_towards_overflow_is_a_divergence_too():
    with pytest.raises(FloatingPointError, match=r"epoch 2 is .*, more than 1e\+10 times that"):
        exploding_fit()
    history = exploding_fit(callbacks=[cv.TerminateOnNaN(growth=None)])
    assert len(history["loss"]) == 6 and all(map(math.isfinite, history["loss"]))
    assert history["loss"][2] > 1e10 * history["loss"][0]


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        (dict(action="warn"), ValueError, 'action must be "raise", "stop" or "ignore"'),
        (dict(growth=1.0), ValueError, "growth must be more than 1"),
        (dict(growth="big"), TypeError, "growth must be a number or None"),
    ],
)
def test_terminate_on_nan_refuses_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        cv.TerminateOnNaN(**kwargs)


# ---------------------------------------------------------------------------
# custom metrics
# ---------------------------------------------------------------------------


def test_custom_metrics_see_the_labels_and_outputs_of_the_validation_data():
    seen = []

    def error_rate(labels, outputs):
        seen.append((labels.dtype, labels.shape, outputs.shape))
        return float((outputs.argmax(axis=1) != labels).mean())

    net = network(outputs=2)
    history = quiet_fit(
        net,
        X_CLS,
        Y_CLS,
        loss="cross_entropy_logits",
        epochs=3,
        validation=(X_CLS[:10], Y_CLS[:10]),
        metrics={"error": error_rate},
    )
    assert seen == [(np.int64, (10,), (10, 2))] * 3
    assert history["val_error"][-1] == pytest.approx(1.0 - history["val_accuracy"][-1])


@pytest.mark.parametrize(
    ("metrics", "validated", "error", "match"),
    [
        ({"r": lambda y, p: 0.0}, False, ValueError, "pass validation"),
        ({"loss": lambda y, p: 0.0}, True, ValueError, "taken by fit's own val_loss"),
        ({"r": 3}, True, TypeError, "metric 'r' must be callable"),
        ({"r": lambda y, p: "high"}, True, TypeError, "metric 'r' must return a number"),
        ([("r", min)], True, TypeError, "metrics must be a mapping"),
    ],
)
def test_custom_metrics_are_checked(metrics, validated, error, match):
    with pytest.raises(error, match=match):
        quiet_fit(network(), epochs=1, validation=(X, Y) if validated else None, metrics=metrics)


# ---------------------------------------------------------------------------
# gradient clipping
# ---------------------------------------------------------------------------


def one_step(clip):
    net = network()
    quiet_fit(
        net, optimizer=cv.GradientDescentOptimizer(0.1, net), epochs=1, batch_size=24,
        shuffle=False, clip_grad_norm=clip,
    )  # fmt: skip
    return weights(net)


def test_clipping_scales_every_gradient_by_one_factor():
    # The gradient of one full batch, read from a twin network.
    twin = network()
    loss = cv.MSELoss(cv.from_numpy(Y.reshape(-1, 1)), twin.forward(cv.from_numpy(X)))
    cv.backward(loss)
    layers = [twin.layers[0], twin.layers[2]]
    grads = [cv.to_numpy(m, grad=True) for lay in layers for m in (lay.W, lay.b)]
    norm = math.sqrt(math.fsum(float(np.dot(g.ravel(), g.ravel())) for g in grads))
    clip = norm / 4
    scale = clip / (norm + 1e-6)
    start = weights(network())
    expected = {}
    for (name, value), grad in zip(start.items(), grads):
        step = (grad * scale) * -0.1
        expected[name] = value + (step.T if name.endswith("weight") else step.ravel())
    assert same(one_step(clip), expected)
    assert same(one_step(norm * 2), one_step(None))  # below the limit nothing changes
    assert not same(one_step(clip), one_step(None))


@pytest.mark.parametrize(
    ("clip", "error"),
    [(0.0, ValueError), (-1.0, ValueError), (math.inf, ValueError), ("1", TypeError)],
)
def test_clip_grad_norm_must_be_a_positive_number(clip, error):
    with pytest.raises(error, match="clip_grad_norm must be"):
        quiet_fit(network(), epochs=1, clip_grad_norm=clip)


def test_clipping_keeps_a_diverging_run_finite():
    _, history = diverging_fit(clip_grad_norm=1.0)
    assert all(math.isfinite(v) for v in history["loss"])


# ---------------------------------------------------------------------------
# continuing a run
# ---------------------------------------------------------------------------


def straight_and_split(name, continue_with):
    """(weights, history) of 6 epochs straight and of 3 + 3 in two calls of fit, both with
    one optimizer object."""
    results = []
    for split in (False, True):
        net = network()
        opt = OPTIMIZERS[name](0.01, net)
        if not split:
            history = quiet_fit(net, optimizer=opt, epochs=6, seed=11)
        else:
            first = quiet_fit(net, optimizer=opt, epochs=3, **continue_with(0))
            second = quiet_fit(net, optimizer=opt, epochs=6, **continue_with(3))
            history = {"loss": first["loss"] + second["loss"]}
        results.append((weights(net), history))
    return results


def continue_generator():
    rng = np.random.default_rng(11)
    return lambda initial: dict(seed=rng, initial_epoch=initial)


CONTINUATIONS = {
    "generator": continue_generator,
    "int-seed-and-initial-epoch": lambda: lambda initial: dict(seed=11, initial_epoch=initial),
}


@pytest.mark.parametrize("how", CONTINUATIONS)
@pytest.mark.parametrize("name", OPTIMIZERS)
def test_two_calls_with_one_optimizer_object_equal_one_long_run(name, how):
    (straight, h1), (split, h2) = straight_and_split(name, CONTINUATIONS[how]())
    assert same(straight, split)
    assert h1 == h2


def test_an_int_seed_without_initial_epoch_repeats_the_order():
    orders = []

    class Order(cv.Callback):
        def on_epoch_begin(self, run, epoch):
            state = run.rng.bit_generator.state
            orders.append(run.rng.permutation(24).tolist())
            run.rng.bit_generator.state = state

    for _ in range(2):
        quiet_fit(network(), epochs=1, seed=5, callbacks=[Order()])
    quiet_fit(network(), epochs=2, initial_epoch=1, seed=5, callbacks=[Order()])
    assert orders[0] == orders[1] != orders[2]


def test_a_stateful_optimizer_by_name_warns_when_it_would_start_afresh():
    net = network()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quiet_fit(net, optimizer="adam", epochs=1)
        quiet_fit(net, optimizer="gd", epochs=1)  # no state to lose
        quiet_fit(net, optimizer=cv.AdamOptimizer(0.01, net), epochs=1)
    with pytest.warns(UserWarning, match="builds a fresh AdamOptimizer on every call"):
        quiet_fit(net, optimizer="adam", epochs=1)
    with pytest.warns(UserWarning, match="resumes at epoch 2 .* fresh RMSPropOptimizer"):
        quiet_fit(network(), optimizer="rmsprop", epochs=3, initial_epoch=2)


def test_initial_epoch_past_epochs_is_refused_and_equal_trains_nothing():
    with pytest.raises(ValueError, match=r"initial_epoch \(4\) is past epochs \(3\)"):
        quiet_fit(network(), epochs=3, initial_epoch=4)
    net = network()
    before = weights(net)
    assert quiet_fit(net, epochs=3, initial_epoch=3) == {"loss": []}
    assert same(weights(net), before)


# ---------------------------------------------------------------------------
# learning-rate schedules
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("schedule", "rates"),
    [
        (cv.StepDecay(0.1, step_size=2, gamma=0.5), [0.1, 0.1, 0.05, 0.05, 0.025]),
        (cv.ExponentialDecay(0.1, gamma=0.5), [0.1, 0.05, 0.025, 0.0125, 0.00625]),
        (cv.CosineDecay(0.1, epochs=4, min_lr=0.02), [0.1, 0.08828427124746191, 0.06, 0.03171572875253809, 0.02]),
        (lambda epoch: 0.01 * (epoch + 1), [0.01, 0.02, 0.03, 0.04, 0.05]),
    ],
    ids=["step", "exponential", "cosine", "callable"],
)  # fmt: skip
def test_the_schedule_sets_each_epochs_rate_and_the_history_records_it(schedule, rates):
    seen = []

    class Rate(cv.Callback):
        def on_batch_end(self, run, batch, loss):
            if batch == 0:
                seen.append(cv.get_lr(run.optimizer))

    net = network()
    opt = cv.SGDOptimizer(1.0, net, momentum=0.9)
    history = quiet_fit(
        net, optimizer=opt, epochs=5, callbacks=[cv.LearningRateScheduler(schedule), Rate()]
    )
    assert seen == pytest.approx(rates, rel=1e-15, abs=0)
    assert history["lr"] == seen


def test_a_schedule_changes_the_rate_in_place_and_keeps_the_optimizer_state():
    """Two epochs at 0.01 then two at 0.001 through the schedule give the bits of the same
    run done by hand with set_lr between two calls of fit."""
    results = []
    for by_schedule in (True, False):
        net = network()
        opt = cv.AdamOptimizer(0.01, net)
        if by_schedule:
            schedule = cv.LearningRateScheduler(cv.StepDecay(0.01, step_size=2))
            quiet_fit(net, optimizer=opt, epochs=4, seed=1, callbacks=[schedule])
        else:
            quiet_fit(net, optimizer=opt, epochs=2, seed=1)
            cv.set_lr(opt, 0.01 * 0.1)
            quiet_fit(net, optimizer=opt, epochs=4, seed=1, initial_epoch=2)
        results.append(weights(net))
    assert same(*results)


@pytest.mark.parametrize(
    ("schedule", "error", "match"),
    [
        (lambda e: -0.1, ValueError, "returned -0.1 for epoch 0"),
        (lambda e: math.nan, ValueError, "a learning rate is a finite number"),
        (lambda e: "0.1", TypeError, "not a number"),
    ],
)
def test_a_schedule_must_give_rates(schedule, error, match):
    with pytest.raises(error, match=match):
        quiet_fit(network(), epochs=1, callbacks=[cv.LearningRateScheduler(schedule)])
    with pytest.raises(TypeError, match="schedule must be a function"):
        cv.LearningRateScheduler(0.1)


# ---------------------------------------------------------------------------
# checkpoints
# ---------------------------------------------------------------------------


def test_checkpoints_every_n_epochs_name_the_epoch_and_hold_the_run(tmp_path):
    net = network()
    opt = cv.AdamOptimizer(0.01, net)
    rec = Recorder()
    save = cv.ModelCheckpoint(tmp_path / "run-{epoch:02d}-{loss:.3f}.ckpt", every=2)
    history = quiet_fit(net, optimizer=opt, epochs=5, seed=0, callbacks=[rec, save])
    names = sorted(p.name for p in tmp_path.iterdir())
    expected = [f"run-{e:02d}-{history['loss'][e - 1]:.3f}.ckpt" for e in (2, 4)]
    assert names == expected
    fresh = network(seed=9)
    ckpt = cv.load_checkpoint(tmp_path / expected[1], fresh)
    assert ckpt.epoch == 4
    assert ckpt.history == {"loss": history["loss"][:4]}
    assert same(weights(fresh), rec.weights[3])
    assert save.last_path == str(tmp_path / expected[1])


def test_a_checkpoint_on_improvement_always_holds_the_best_epoch(tmp_path):
    rec = Recorder()
    save = cv.ModelCheckpoint(tmp_path / "best.ckpt", monitor="val_score")
    quiet_fit(
        network(),
        epochs=5,
        validation=(X, Y),
        metrics={"score": Scripted([3, 2, 2.5, 1, 4])},
        callbacks=[rec, save],
    )
    fresh = network(seed=9)
    assert cv.load_checkpoint(tmp_path / "best.ckpt", fresh).epoch == 4
    assert (save.best, save.best_epoch) == (1, 3)
    assert same(weights(fresh), rec.weights[3])


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        (dict(every=2, monitor="loss"), ValueError, "every or monitor, not both"),
        (dict(every=0), ValueError, "every must be at least 1"),
        (dict(every=1.5), TypeError, "every must be an integer"),
        (dict(path=3), TypeError, "path must be a file name"),
    ],
)
def test_model_checkpoint_refuses_bad_arguments(kwargs, error, match):
    kwargs.setdefault("path", "x.ckpt")
    with pytest.raises(error, match=match):
        cv.ModelCheckpoint(**kwargs)


# fit for 6 epochs, or resumed from a checkpoint for the epochs after it; prints the weights,
# optimizer state and history as bit patterns. `python -c RESUME kind [save PATH | load PATH]`
RESUME = """
import json, sys
import numpy as np
import corvalith as cv

kind, *action = sys.argv[1:]
data = np.random.default_rng(3)
X = data.normal(size=(20, 3))
Y = np.sin(X @ data.normal(size=(3, 2)))
net = cv.NeuralNetwork([cv.Linear(3, 8), cv.Tanh(), cv.Linear(8, 2)])
cv.init_weights(net, 1)
opt = {
    "gd": lambda: cv.GradientDescentOptimizer(0.05, net),
    "sgd": lambda: cv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01),
    "adagrad": lambda: cv.AdagradOptimizer(0.05, net),
    "rmsprop": lambda: cv.RMSPropOptimizer(0.01, net),
    "adam": lambda: cv.AdamOptimizer(0.01, net),
    "adamw": lambda: cv.AdamWOptimizer(0.01, net, weight_decay=0.05),
}[kind]()
kwargs = dict(optimizer=opt, batch_size=8, seed=11, progress=False,
              validation=(X[:5], Y[:5]),
              callbacks=[cv.LearningRateScheduler(cv.CosineDecay(0.02, epochs=6))])
if action and action[0] == "save":
    kwargs["callbacks"].append(cv.ModelCheckpoint(action[1], every=3))
    history = cv.fit(net, X, Y, epochs=3, **kwargs)
elif action:
    ckpt = cv.load_checkpoint(action[1], net, opt)
    kwargs.update(seed=ckpt.rng, initial_epoch=ckpt.epoch)
    later = cv.fit(net, X, Y, epochs=6, **kwargs)
    history = {k: ckpt.history[k] + later[k] for k in later}
else:
    history = cv.fit(net, X, Y, epochs=6, **kwargs)
state = cv.optimizer_state_dict(opt)
print(json.dumps({
    "weights": {k: v.tobytes().hex() for k, v in cv.state_dict(net).items()},
    "optimizer": {n: {s: a.tobytes().hex() for s, a in slots.items()}
                  for n, slots in state["state"].items()},
    "step": state.get("step"),
    "history": {k: [float(x).hex() for x in v] for k, v in history.items()},
}))
"""


def run_resume(*args):
    result = run_python(f"import sys; sys.argv[1:] = {list(args)!r}\n" + RESUME)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.slow
@pytest.mark.parametrize("name", OPTIMIZERS)
def test_fit_resumed_from_a_checkpoint_in_a_fresh_interpreter_ends_on_the_same_bits(name, tmp_path):
    path = str(tmp_path / "half.ckpt")
    straight = run_resume(name)
    first = run_resume(name, "save", path)
    resumed = run_resume(name, "load", path)
    assert {k: v[:3] for k, v in straight["history"].items()} == first["history"]
    assert resumed == straight
    assert len(resumed["history"]["lr"]) == 6


class CountEpochs(cv.Callback):
    def __init__(self):
        self.epochs = 0

    def on_epoch_begin(self, run, epoch):
        self.epochs += 1


@pytest.mark.parametrize(
    "name, match",
    [
        ("{nope}.ckpt", "nope"),
        ("{val_loss}.ckpt", "val_loss"),  # no validation data
        ("{0}.ckpt", "cannot make a file name"),
        ("{epoch!x}.ckpt", "cannot make a file name"),
        ("{epoch:q}.ckpt", "cannot make a file name"),
        ("{epoch.real.nope}.ckpt", "cannot make a file name"),
        ("run-{epoch.ckpt", "cannot make a file name"),
        ("missing/{epoch}.ckpt", "not a folder"),
        ("missing/last.ckpt", "not a folder"),
    ],
)
def test_a_checkpoint_name_that_cannot_be_made_fails_before_training(name, match, tmp_path):
    net = network()
    before = weights(net)
    counter = CountEpochs()
    checkpoint = cv.ModelCheckpoint(str(tmp_path / name))
    with pytest.raises(ValueError, match=match):
        quiet_fit(net, epochs=3, callbacks=[counter, checkpoint])
    assert counter.epochs == 0 and same(weights(net), before)
    assert list(tmp_path.iterdir()) == []


def test_a_checkpoint_name_of_logged_values_is_made_from_them(tmp_path):
    checkpoint = cv.ModelCheckpoint(str(tmp_path / "{epoch:02d}-{val_loss:.3f}.ckpt"))
    quiet_fit(network(), epochs=2, callbacks=[checkpoint], validation=(X, Y))
    assert [p.name[:3] for p in sorted(tmp_path.iterdir())] == ["01-", "02-"]
