"""Optimizers: update rules, shared mechanics, Python bindings."""

import gc
import math
import weakref

import _corvalith as cv
import pytest
from helpers import (
    SIX,
    backward_from,
    grads,
    is_nan,
    matrix,
    output_on_cpu_path,
    run_on_cpu_path,
    run_python,
    values,
)
from reference_rules import RefAdagrad, RefAdam, RefAdamW, RefGD, RefRMSProp, RefSGD

SIX_CLASSES = [pytest.param(p.values[0], id=p.id) for p in SIX]


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def linear_layers(net):
    return [layer for layer in net.layers if isinstance(layer, cv.Linear)]


def elements(layers):
    """(Var, is_weight) for every parameter of the layers, in update order."""
    out = []
    for lin in layers:
        for name, is_weight in (("W", True), ("b", False)):
            m = getattr(lin, name)
            for i in range(m.rows):
                for j in range(m.cols):
                    out.append((m[i, j], is_weight))
    return out


def distinct_elements(layers):
    """Like elements(), but every parameter once even if a layer repeats."""
    seen = []
    for lin in layers:
        if not any(lin is s for s in seen):
            seen.append(lin)
    return elements(seen)


def fill(layers, step=0):
    """Deterministic, varied values (first call) and gradients for every parameter."""
    for k, (var, _) in enumerate(distinct_elements(layers)):
        if step == 0:
            var.val = 0.3 * k - 0.7 + 0.01 * k * k
        var.grad = ((k * 7 + step * 3) % 11 - 5) * 0.173 + 0.05 * step


def snapshot(layers):
    return [var.val for var, _ in distinct_elements(layers)]


def grad_snapshot(layers):
    return [var.grad for var, _ in distinct_elements(layers)]


def expected_after(ref, order, state):
    """Advance the reference values in state by one call; order holds
    (index into state, is_weight, gradient) for every update in order."""
    ref.begin()
    for key, (pos, is_weight, grad) in enumerate(order):
        state[pos] = ref.update(state[pos], grad, is_weight, key)


def same_node(a, b):
    """Whether two Var views share one node: a write through one shows in the other."""
    old = a.grad
    a.grad = old + 1.0
    same = b.grad == old + 1.0
    a.grad = old
    return same


def run_and_compare(opt, ref, layers, steps, optimize=None):
    """Run `steps` optimize calls with fresh gradients before each and compare every
    parameter value to the reference, exactly; gradients must stay as they were."""
    optimize = optimize or opt.optimize
    params = distinct_elements(layers)
    position = [
        (next(n for n, (p, _) in enumerate(params) if same_node(p, var)), is_weight)
        for var, is_weight in elements(layers)
    ]
    state = snapshot(layers)
    for step in range(1, steps + 1):
        fill(layers, step)
        gs = grad_snapshot(layers)
        expected_after(ref, [(pos, w, gs[pos]) for pos, w in position], state)
        optimize()
        assert snapshot(layers) == state, f"step {step}"
        assert grad_snapshot(layers) == gs, f"gradients changed at step {step}"


def set_param(lin, W=None, Wg=None, b=None, bg=None):
    """Set every element of W/b to one value/gradient (None keeps it)."""
    for m, v, g in ((lin.W, W, Wg), (lin.b, b, bg)):
        for i in range(m.rows):
            for j in range(m.cols):
                if v is not None:
                    m[i, j].val = v
                if g is not None:
                    m[i, j].grad = g


# ---------------------------------------------------------------------------
# Update rules
# ---------------------------------------------------------------------------

RULES = [
    pytest.param(cv.GradientDescentOptimizer, RefGD, dict(learning_rate=0.1), id="gd"),
    pytest.param(cv.GradientDescentOptimizer, RefGD, dict(learning_rate=0.037), id="gd-small-rate"),
    pytest.param(cv.SGDOptimizer, RefSGD, dict(learning_rate=0.1), id="sgd-defaults"),
    pytest.param(
        cv.SGDOptimizer,
        RefSGD,
        dict(learning_rate=0.1, momentum=0.9, weight_decay=0.01),
        id="sgd-momentum-and-decay",
    ),
    pytest.param(
        cv.SGDOptimizer, RefSGD, dict(learning_rate=0.05, momentum=0.5), id="sgd-momentum"
    ),
    pytest.param(
        cv.SGDOptimizer, RefSGD, dict(learning_rate=0.1, weight_decay=0.2), id="sgd-decay"
    ),
    pytest.param(cv.AdagradOptimizer, RefAdagrad, dict(learning_rate=0.1), id="adagrad-defaults"),
    pytest.param(
        cv.AdagradOptimizer, RefAdagrad, dict(learning_rate=0.3, epsilon=0.25), id="adagrad-epsilon"
    ),
    pytest.param(cv.RMSPropOptimizer, RefRMSProp, dict(learning_rate=0.01), id="rmsprop-defaults"),
    pytest.param(
        cv.RMSPropOptimizer,
        RefRMSProp,
        dict(learning_rate=0.02, decay_rate=0.5, epsilon=1e-3),
        id="rmsprop-custom",
    ),
    pytest.param(cv.AdamOptimizer, RefAdam, dict(learning_rate=0.001), id="adam-defaults"),
    pytest.param(
        cv.AdamOptimizer,
        RefAdam,
        dict(learning_rate=0.05, beta1=0.8, beta2=0.95, epsilon=1e-4),
        id="adam-custom",
    ),
    pytest.param(cv.AdamWOptimizer, RefAdamW, dict(learning_rate=0.001), id="adamw-defaults"),
    pytest.param(
        cv.AdamWOptimizer, RefAdamW, dict(learning_rate=0.01, weight_decay=0.1), id="adamw-decay"
    ),
    pytest.param(
        cv.AdamWOptimizer,
        RefAdamW,
        dict(learning_rate=0.05, beta1=0.7, beta2=0.9, epsilon=1e-3, weight_decay=0.5),
        id="adamw-custom",
    ),
]


@pytest.mark.parametrize("cls, ref_cls, hp", RULES)
def test_update_rule_matches_reference_bit_for_bit(cls, ref_cls, hp):
    lin = cv.Linear(2, 3)
    net = cv.NeuralNetwork([lin])
    fill([lin])
    opt = cls(model=net, **hp)
    run_and_compare(opt, ref_cls(**hp), [lin], steps=4)


# Hand-worked steps of one weight and one bias on Linear(1, 1); an anchor for the
# reference rules above, independent of them.
WORKED = [
    pytest.param(
        cv.GradientDescentOptimizer,
        dict(learning_rate=0.1),
        (2.0, 0.5),
        (0.0, -1.0),
        [1.95, 1.90],
        [0.1, 0.2],
        id="gd",
    ),
    pytest.param(
        cv.SGDOptimizer,
        dict(learning_rate=0.1, momentum=0.9, weight_decay=0.01),
        (1.0, 0.5),
        (0.0, 1.0),
        # g = 0.51, v = 0.51; then g = 0.5 + 0.01 * 0.949, v = g + 0.9 * 0.51
        [0.949, 0.949 - 0.1 * (0.5 + 0.01 * 0.949 + 0.9 * 0.51)],
        [-0.1, -0.29],
        id="sgd",
    ),
    pytest.param(
        cv.SGDOptimizer,
        dict(learning_rate=0.1, weight_decay=0.01),
        (1.0, 0.0),
        (0.5, 0.0),
        [1.0 - 0.001, (1.0 - 0.001) ** 2],
        [0.5, 0.5],
        id="sgd-decay-zero-gradient",
    ),
    pytest.param(
        cv.AdagradOptimizer,
        dict(learning_rate=0.1),
        (1.0, 0.5),
        (0.0, 0.5),
        [0.9, 0.9 - 0.05 / math.sqrt(0.5)],
        [-0.1, -0.1 - 0.05 / math.sqrt(0.5)],
        id="adagrad",
    ),
    pytest.param(
        cv.RMSPropOptimizer,
        dict(learning_rate=0.1),
        (1.0, 0.5),
        (0.0, 0.5),
        [1.0 - 0.05 / math.sqrt(0.025), 1.0 - 0.05 / math.sqrt(0.025) - 0.05 / math.sqrt(0.0475)],
        [-0.05 / math.sqrt(0.025), -0.05 / math.sqrt(0.025) - 0.05 / math.sqrt(0.0475)],
        id="rmsprop",
    ),
    pytest.param(
        cv.AdamOptimizer,
        dict(learning_rate=0.001),
        (1.0, 0.5),
        (0.0, 1.0),
        [0.999, 0.998],
        [-0.001, -0.002],
        id="adam",
    ),
    pytest.param(
        cv.AdamWOptimizer,
        dict(learning_rate=0.001, weight_decay=0.01),
        (1.0, 0.5),
        (0.0, 1.0),
        [0.99899, 0.99899 * (1 - 1e-5) - 0.001],
        [-0.001, -0.002],
        id="adamw",
    ),
    pytest.param(
        cv.AdamWOptimizer,
        dict(learning_rate=0.001, weight_decay=0.01),
        (1.0, 0.0),
        (0.5, 0.0),
        [1.0 - 1e-5, (1.0 - 1e-5) ** 2],
        [0.5, 0.5],
        id="adamw-decay-zero-gradient",
    ),
]


@pytest.mark.parametrize("cls, hp, weight, bias, w_expected, b_expected", WORKED)
def test_worked_steps(cls, hp, weight, bias, w_expected, b_expected):
    lin = cv.Linear(1, 1)
    net = cv.NeuralNetwork([lin])
    set_param(lin, W=weight[0], Wg=weight[1], b=bias[0], bg=bias[1])
    opt = cls(model=net, **hp)
    for w, b in zip(w_expected, b_expected):
        opt.optimize()
        assert lin.W[0, 0].val == pytest.approx(w, rel=1e-7, abs=1e-9)
        assert lin.b[0, 0].val == pytest.approx(b, rel=1e-7, abs=1e-9)
    assert (lin.W[0, 0].grad, lin.b[0, 0].grad) == (weight[1], bias[1])


EQUIVALENT = [
    pytest.param(
        lambda net: cv.SGDOptimizer(0.1, net),
        lambda net: cv.GradientDescentOptimizer(0.1, net),
        id="sgd-defaults-is-gd",
    ),
    pytest.param(
        lambda net: cv.SGDOptimizer(0.1, net, momentum=0.0, weight_decay=0.0),
        lambda net: cv.GradientDescentOptimizer(0.1, net),
        id="sgd-zero-momentum-zero-decay-is-gd",
    ),
    pytest.param(
        lambda net: cv.AdamWOptimizer(0.01, net, weight_decay=0.0),
        lambda net: cv.AdamOptimizer(0.01, net),
        id="adamw-zero-decay-is-adam",
    ),
    pytest.param(
        lambda net: cv.AdamWOptimizer(0.02, net, 0.8, 0.99, 1e-6),
        lambda net: cv.AdamOptimizer(0.02, net, 0.8, 0.99, 1e-6),
        id="adamw-default-decay-is-adam",
    ),
]


@pytest.mark.parametrize("make_a, make_b", EQUIVALENT)
def test_equivalent_configurations_give_identical_values(make_a, make_b):
    lin_a, lin_b = cv.Linear(2, 3), cv.Linear(2, 3)
    net_a, net_b = cv.NeuralNetwork([lin_a]), cv.NeuralNetwork([lin_b])
    fill([lin_a])
    fill([lin_b])
    opt_a, opt_b = make_a(net_a), make_b(net_b)
    for step in range(1, 5):
        fill([lin_a], step)
        fill([lin_b], step)
        opt_a.optimize()
        opt_b.optimize()
        assert snapshot([lin_a]) == snapshot([lin_b])


@pytest.mark.parametrize(
    "cls, hp, w_factor",
    [
        pytest.param(cv.GradientDescentOptimizer, dict(learning_rate=0.1), 1.0, id="gd"),
        pytest.param(
            cv.SGDOptimizer, dict(learning_rate=0.1, momentum=0.9), 1.0, id="sgd-momentum"
        ),
        pytest.param(cv.AdagradOptimizer, dict(learning_rate=0.1), 1.0, id="adagrad"),
        pytest.param(cv.RMSPropOptimizer, dict(learning_rate=0.1), 1.0, id="rmsprop"),
        pytest.param(cv.AdamOptimizer, dict(learning_rate=0.1), 1.0, id="adam"),
        pytest.param(cv.AdamWOptimizer, dict(learning_rate=0.1), 1.0, id="adamw"),
        pytest.param(
            cv.SGDOptimizer,
            dict(learning_rate=0.1, weight_decay=0.01),
            1.0 - 0.1 * 0.01,
            id="sgd-decay",
        ),
        pytest.param(
            cv.AdamWOptimizer,
            dict(learning_rate=0.001, weight_decay=0.01),
            1.0 - 0.001 * 0.01,
            id="adamw-decay",
        ),
    ],
)
def test_zero_gradient_moves_only_decayed_weights(cls, hp, w_factor):
    lin = cv.Linear(2, 2)
    net = cv.NeuralNetwork([lin])
    set_param(lin, W=1.5, Wg=0.0, b=-0.75, bg=0.0)
    opt = cls(model=net, **hp)
    expected_w = 1.5
    for _ in range(3):
        opt.optimize()
        expected_w *= w_factor
        assert all(v == pytest.approx(expected_w, rel=1e-14) for row in values(lin.W) for v in row)
        assert values(lin.b) == [[-0.75, -0.75]]


def test_adam_bias_correction_counts_calls_not_nonzero_gradients():
    # Two calls with zero gradient still advance the step counter: the third call
    # corrects with 1 - beta ** 3.
    for cls, ref_cls in ((cv.AdamOptimizer, RefAdam), (cv.AdamWOptimizer, RefAdamW)):
        lin = cv.Linear(1, 1)
        net = cv.NeuralNetwork([lin])
        set_param(lin, W=1.0, Wg=0.0, b=0.0, bg=0.0)
        opt = cls(0.001, net)
        ref = ref_cls(0.001)
        w, b = 1.0, 0.0
        for grad in (0.0, 0.0, 0.5, 0.5):
            set_param(lin, Wg=grad, bg=grad)
            opt.optimize()
            ref.begin()
            w = ref.update(w, grad, True, 0)
            b = ref.update(b, grad, False, 1)
            assert (lin.W[0, 0].val, lin.b[0, 0].val) == (w, b), cls.__name__
        # third call: m = 0.05, m_hat = 0.05 / (1 - 0.9 ** 3), well short of a full step
        assert 1.0 - lin.W[0, 0].val < 0.0015


# ---------------------------------------------------------------------------
# Hyperparameters are used as given
# ---------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "cls, hp",
    [
        pytest.param(cv.GradientDescentOptimizer, dict(learning_rate=-0.1), id="gd-negative-rate"),
        pytest.param(cv.GradientDescentOptimizer, dict(learning_rate=0.0), id="gd-zero-rate"),
        pytest.param(
            cv.SGDOptimizer, dict(learning_rate=0.1, momentum=-0.5), id="sgd-negative-momentum"
        ),
        pytest.param(
            cv.SGDOptimizer, dict(learning_rate=0.1, momentum=1.5), id="sgd-momentum-above-one"
        ),
        pytest.param(
            cv.SGDOptimizer, dict(learning_rate=0.1, weight_decay=-0.3), id="sgd-negative-decay"
        ),
        pytest.param(
            cv.AdagradOptimizer, dict(learning_rate=0.1, epsilon=-1e-3), id="adagrad-negative-eps"
        ),
        pytest.param(
            cv.RMSPropOptimizer, dict(learning_rate=0.1, decay_rate=0.0), id="rmsprop-zero-decay"
        ),
        pytest.param(
            cv.RMSPropOptimizer,
            dict(learning_rate=-0.1, decay_rate=0.99),
            id="rmsprop-negative-rate",
        ),
        pytest.param(
            cv.AdamOptimizer, dict(learning_rate=0.1, beta1=0.0, beta2=0.0), id="adam-zero-betas"
        ),
        pytest.param(
            cv.AdamOptimizer, dict(learning_rate=0.1, beta1=-0.5), id="adam-negative-beta1"
        ),
        pytest.param(
            cv.AdamWOptimizer, dict(learning_rate=0.1, weight_decay=-0.2), id="adamw-negative-decay"
        ),
    ],
)
def test_unusual_hyperparameters_enter_the_formulas_unchanged(cls, hp):
    ref_cls = {
        cv.GradientDescentOptimizer: RefGD,
        cv.SGDOptimizer: RefSGD,
        cv.AdagradOptimizer: RefAdagrad,
        cv.RMSPropOptimizer: RefRMSProp,
        cv.AdamOptimizer: RefAdam,
        cv.AdamWOptimizer: RefAdamW,
    }[cls]
    lin = cv.Linear(2, 3)
    net = cv.NeuralNetwork([lin])
    fill([lin])
    opt = cls(model=net, **hp)
    run_and_compare(opt, ref_cls(**hp), [lin], steps=3)


@pytest.mark.parametrize(
    "make, grad, w_nan, b_nan",
    [
        pytest.param(
            lambda n: cv.GradientDescentOptimizer(NAN, n), 0.5, True, True, id="gd-nan-rate"
        ),
        pytest.param(
            lambda n: cv.SGDOptimizer(0.1, n, momentum=NAN), 0.5, True, True, id="sgd-nan-momentum"
        ),
        # a NaN decay is "not zero": it reaches the weights, never the biases
        pytest.param(
            lambda n: cv.SGDOptimizer(0.1, n, weight_decay=NAN),
            0.5,
            True,
            False,
            id="sgd-nan-decay",
        ),
        pytest.param(
            lambda n: cv.AdagradOptimizer(0.1, n, epsilon=0.0),
            0.0,
            True,
            True,
            id="adagrad-zero-eps-zero-gradient",
        ),
        pytest.param(
            lambda n: cv.AdagradOptimizer(0.1, n, epsilon=0.0),
            0.5,
            False,
            False,
            id="adagrad-zero-eps-nonzero-gradient",
        ),
        pytest.param(
            lambda n: cv.RMSPropOptimizer(0.1, n, epsilon=0.0),
            0.0,
            True,
            True,
            id="rmsprop-zero-eps-zero-gradient",
        ),
        pytest.param(
            lambda n: cv.AdamOptimizer(0.1, n, beta1=1.0), 0.5, True, True, id="adam-beta1-one"
        ),
        pytest.param(
            lambda n: cv.AdamOptimizer(0.1, n, beta2=1.0), 0.5, True, True, id="adam-beta2-one"
        ),
        pytest.param(
            lambda n: cv.AdamOptimizer(0.1, n, epsilon=0.0),
            0.0,
            True,
            True,
            id="adam-zero-eps-zero-gradient",
        ),
        pytest.param(
            lambda n: cv.AdamWOptimizer(0.1, n, beta1=1.0), 0.5, True, True, id="adamw-beta1-one"
        ),
        pytest.param(
            lambda n: cv.AdamWOptimizer(0.1, n, weight_decay=NAN),
            0.5,
            True,
            False,
            id="adamw-nan-decay",
        ),
    ],
)
def test_degenerate_hyperparameters_give_nan_not_errors(make, grad, w_nan, b_nan):
    lin = cv.Linear(1, 1)
    net = cv.NeuralNetwork([lin])
    set_param(lin, W=1.0, Wg=grad, b=0.25, bg=grad)
    opt = make(net)
    opt.optimize()
    w, b = lin.W[0, 0].val, lin.b[0, 0].val
    assert is_nan(w) == w_nan, w
    assert is_nan(b) == b_nan, b
    if not w_nan:
        assert math.isfinite(w)
    if not b_nan:
        assert math.isfinite(b)


def test_zero_epsilon_adagrad_stays_finite_for_nonzero_gradient():
    lin = cv.Linear(1, 1)
    net = cv.NeuralNetwork([lin])
    set_param(lin, W=1.0, Wg=0.5, b=0.0, bg=-2.0)
    cv.AdagradOptimizer(0.1, net, epsilon=0.0).optimize()
    assert lin.W[0, 0].val == 1.0 - (0.1 / 0.5) * 0.5
    assert lin.b[0, 0].val == 0.0 - (0.1 / 2.0) * -2.0


# ---------------------------------------------------------------------------
# Shared mechanics
# ---------------------------------------------------------------------------


def xy(rows_x, rows_y):
    return matrix(rows_x, requires_grad=False), matrix(rows_y, requires_grad=False)


@pytest.mark.parametrize("cls, ref_cls, hp", SIX)
def test_training_steps_update_every_linear_of_a_mixed_network(cls, ref_cls, hp):
    first, second = cv.Linear(4, 3), cv.Linear(3, 2)
    net = cv.NeuralNetwork([first, cv.ReLU(), second])
    opt = cls(model=net, **hp)
    ref = ref_cls(**hp)
    X, Y = xy(
        [[0.5, -1.0, 2.0, 0.25], [1.5, 0.75, -0.5, -2.0], [-1.0, 1.0, 1.0, 0.5]],
        [[1.0, 0.0], [0.0, 1.0], [0.5, -0.5]],
    )
    order = elements([first, second])
    # Fixed starting weights: drawn ones now and then leave every hidden unit dead on all three
    # rows, and the first layer would get no gradient to update with.
    for k, (var, _) in enumerate(order):
        var.val = ((k * 5) % 7 - 3) * 0.25
    for _ in range(3):
        backward_from(cv.MSELoss(Y, net.forward(X)))
        gs = [var.grad for var, _ in order]
        assert any(g != 0.0 for g in gs[: 4 * 3 + 3]) and any(g != 0.0 for g in gs[4 * 3 + 3 :])
        ref.begin()
        expected = [
            ref.update(var.val, g, is_weight, key)
            for key, ((var, is_weight), g) in enumerate(zip(order, gs))
        ]
        opt.optimize()
        assert [var.val for var, _ in order] == expected
        assert [var.grad for var, _ in order] == gs
        opt.resetGrad()
        assert all(var.grad == 0.0 for var, _ in order)


@pytest.mark.parametrize("cls, ref_cls, hp", SIX)
def test_a_layer_listed_twice_is_updated_twice_with_separate_state(cls, ref_cls, hp):
    lin = cv.Linear(2, 2)
    net = cv.NeuralNetwork([lin, cv.Tanh(), lin])
    fill([lin])
    opt = cls(model=net, **hp)
    run_and_compare(opt, ref_cls(**hp), [lin, lin], steps=3)


def shuffle_weights(lin):
    """W's own Vars in another order: distinct nodes, not in address order."""
    old = [lin.W[i, j] for i in range(lin.W.rows) for j in range(lin.W.cols)]
    for k, var in enumerate(old[::7] + [v for n, v in enumerate(old) if n % 7]):
        lin.W[k // lin.W.cols, k % lin.W.cols] = var


def repeat_weights(lin):
    """One Var at two places of W, next to each other and far apart."""
    lin.W[0, 1] = lin.W[0, 0]
    lin.W[1, 7] = lin.W[1, 0]
    lin.W[4, 7] = lin.W[0, 2]


def repeat_weights_in_order(lin):
    """One Var at the end of a row of W and at the start of the next, which stay in address
    order: each run of eight places holds eight different Vars."""
    lin.W[1, 0] = lin.W[0, 7]


# Parameters are updated in blocks; every arrangement of W must give the one-at-a-time bits.
ARRANGEMENTS = [
    pytest.param(lambda lin: None, id="as-made"),
    pytest.param(shuffle_weights, id="shuffled"),
    pytest.param(repeat_weights, id="a-var-twice"),
    pytest.param(repeat_weights_in_order, id="a-var-twice-in-order"),
]


@pytest.mark.parametrize("arrange", ARRANGEMENTS)
@pytest.mark.parametrize("cls, ref_cls, hp", SIX)
def test_every_arrangement_of_w_updates_one_parameter_at_a_time(cls, ref_cls, hp, arrange):
    lin = cv.Linear(5, 8)  # 40 weights: whole blocks and a part of one
    arrange(lin)
    opt = cls(model=cv.NeuralNetwork([lin]), **hp)
    ref = ref_cls(**hp)
    order = elements([lin])
    # Each place's node, as the index of the first place holding it.
    node = [
        next(n for n in range(k + 1) if same_node(order[n][0], var))
        for k, (var, _) in enumerate(order)
    ]
    for k, (var, _) in enumerate(order):
        var.val = 0.3 * k - 0.7 + 0.01 * k * k
    for step in range(1, 4):
        for k, (var, _) in enumerate(order):
            var.grad = ((k * 7 + step * 3) % 11 - 5) * 0.173 + 0.05 * step
        value = {n: order[n][0].val for n in set(node)}
        ref.begin()
        for key, (var, is_weight) in enumerate(order):
            value[node[key]] = ref.update(value[node[key]], var.grad, is_weight, key)
        opt.optimize()
        assert [var.val for var, _ in order] == [value[n] for n in node], f"step {step}"


@pytest.mark.parametrize("cls, ref_cls, hp", SIX)
def test_base_class_optimize_runs_the_concrete_rule(cls, ref_cls, hp):
    lin = cv.Linear(2, 3)
    net = cv.NeuralNetwork([lin])
    fill([lin])
    opt = cls(model=net, **hp)
    assert isinstance(opt, cv.Optimizer)
    run_and_compare(opt, ref_cls(**hp), [lin], steps=2, optimize=lambda: cv.Optimizer.optimize(opt))
    cv.Optimizer.resetGrad(opt)
    assert grads(lin.W) == [[0.0] * 3] * 2 and grads(lin.b) == [[0.0] * 3]


@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_layer_added_later_is_reset_but_never_updated(cls):
    early, late = cv.Linear(2, 2), cv.Linear(2, 2)
    net = cv.NeuralNetwork([early])
    opt = cls(0.1, net)
    net.addLayer(late)
    set_param(early, W=1.0, Wg=0.5, b=1.0, bg=0.5)
    set_param(late, W=1.0, Wg=0.5, b=1.0, bg=0.5)
    for _ in range(2):
        opt.optimize()
    assert values(late.W) == [[1.0, 1.0], [1.0, 1.0]] and values(late.b) == [[1.0, 1.0]]
    assert all(v < 1.0 for row in values(early.W) + values(early.b) for v in row)
    opt.resetGrad()
    for lin in (early, late):
        assert grads(lin.W) == [[0.0, 0.0], [0.0, 0.0]] and grads(lin.b) == [[0.0, 0.0]]


@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_network_without_trainable_layers(cls):
    net = cv.NeuralNetwork([cv.ReLU(), cv.Sigmoid(), cv.Tanh()])
    opt = cls(0.1, net)
    for _ in range(3):
        assert opt.optimize() is None
    assert opt.resetGrad() is None


@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_reset_keeps_values_and_the_next_backward_starts_fresh(cls):
    net = cv.NeuralNetwork([cv.Linear(2, 3), cv.Tanh(), cv.Linear(3, 1)])
    opt = cls(0.1, net)
    layers = linear_layers(net)
    X, Y = xy([[0.5, -1.0], [1.0, 2.0]], [[1.0], [0.0]])
    backward_from(cv.MSELoss(Y, net.forward(X)))
    first = grad_snapshot(layers)
    before = snapshot(layers)
    assert any(g != 0.0 for g in first)
    opt.resetGrad()
    assert snapshot(layers) == before
    assert all(g == 0.0 for g in grad_snapshot(layers))
    # same values, same graph: the gradients equal the first ones, not twice them
    backward_from(cv.MSELoss(Y, net.forward(X)))
    assert grad_snapshot(layers) == first


@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_reset_releases_parent_links_of_parameters(cls):
    # A weight slot that holds a computed Var keeps its link to x until reset.
    lin = cv.Linear(1, 1)
    net = cv.NeuralNetwork([lin])
    opt = cls(0.1, net)
    x = cv.Var(3.0)
    lin.W[0, 0] = x * 2.0
    X = matrix([[1.5]], requires_grad=False)
    backward_from(net.forward(X)[0, 0])
    assert x.grad == 3.0  # 1.5 * 2.0
    opt.resetGrad()
    x.grad = 0.0
    backward_from(net.forward(X)[0, 0])
    assert lin.W[0, 0].grad == 1.5
    assert x.grad == 0.0


def test_reset_skips_layers_that_are_not_trainable():
    # Activation layers have no parameters; the reset walks past them and still
    # reaches every Linear after them.
    a, b = cv.Linear(1, 1), cv.Linear(1, 1)
    net = cv.NeuralNetwork([cv.ReLU(), a, cv.Softmax(), cv.LeakyReLU(0.1), b])
    opt = cv.SGDOptimizer(0.1, net)
    set_param(a, Wg=1.0, bg=1.0)
    set_param(b, Wg=1.0, bg=1.0)
    opt.resetGrad()
    assert [grads(a.W), grads(a.b), grads(b.W), grads(b.b)] == [[[0.0]]] * 4


def test_state_survives_reset():
    lin = cv.Linear(1, 1)
    net = cv.NeuralNetwork([lin])
    opt = cv.SGDOptimizer(0.1, net, momentum=0.9)
    set_param(lin, W=0.0, Wg=1.0, b=0.0, bg=0.0)
    opt.optimize()  # velocity 1.0
    opt.resetGrad()
    opt.optimize()  # gradient 0: the velocity alone moves the weight, 0.9
    assert lin.W[0, 0].val == pytest.approx(-0.1 - 0.09, rel=1e-15)


# ---------------------------------------------------------------------------
# Keep-alive of the network
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_optimizer_keeps_its_network_alive(cls):
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    alive = weakref.ref(net)
    opt = cls(0.1, net)
    del net
    gc.collect()
    assert alive() is not None
    del opt
    gc.collect()
    assert alive() is None


class OwnsItsOptimizer(cv.NeuralNetwork):
    """The common model shape: a network subclass that builds and holds its own optimizer."""

    def __init__(self, cls):
        super().__init__([cv.Linear(2, 2)])
        self.opt = cls(0.1, self)


class SubclassedOptimizer(cv.NeuralNetwork):
    """The same cycle through a Python subclass of the optimizer, which has a __dict__ of its own."""

    def __init__(self, cls):
        super().__init__([cv.Linear(2, 2)])
        self.opt = type("Custom" + cls.__name__, (cls,), {})(0.1, self)
        self.opt.note = "subclass attributes"


@pytest.mark.parametrize(
    "owner", [OwnsItsOptimizer, SubclassedOptimizer], ids=["network-subclass", "optimizer-subclass"]
)
@pytest.mark.parametrize("cls", SIX_CLASSES)
def test_cycle_through_the_kept_network_is_collected(cls, owner):
    # the keep-alive must be visible to the cycle collector, or every such model leaks
    gc.collect()
    refs = [weakref.ref(owner(cls)) for _ in range(3)]
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_collected_cycle_leaves_other_optimizers_working():
    kept = OwnsItsOptimizer(cv.AdamOptimizer)
    for _ in range(3):
        OwnsItsOptimizer(cv.SGDOptimizer)
    gc.collect()
    lin = kept.layers[0]
    lin.W[0, 0].grad = 1.0
    before = lin.W[0, 0].val
    kept.opt.optimize()
    assert lin.W[0, 0].val < before


@pytest.mark.slow
def test_optimizer_on_a_temporary_network_still_works():
    result = run_python(
        """
        import gc
        import _corvalith as cv

        classes = [cv.GradientDescentOptimizer, cv.SGDOptimizer, cv.AdagradOptimizer,
                   cv.RMSPropOptimizer, cv.AdamOptimizer, cv.AdamWOptimizer]
        for cls in classes:
            lin = cv.Linear(1, 1)
            opt = cls(0.1, cv.NeuralNetwork([lin]))
            gc.collect()
            junk = [cv.NeuralNetwork([cv.Linear(2, 2), cv.ReLU()]) for _ in range(200)]
            lin.W[0, 0].val = 2.0
            lin.W[0, 0].grad = 0.5
            lin.b[0, 0].grad = -1.0
            opt.optimize()
            moved = (lin.W[0, 0].val < 2.0, lin.b[0, 0].val > 0.0)
            opt.resetGrad()
            print(cls.__name__, moved, lin.W[0, 0].grad, lin.b[0, 0].grad)
            if cls is cv.GradientDescentOptimizer:
                print(lin.W[0, 0].val, lin.b[0, 0].val)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "GradientDescentOptimizer (True, True) 0.0 0.0"
    assert lines[1] == f"{2.0 + 0.5 * -0.1} {0.0 + -1.0 * -0.1}"
    assert lines[2:] == [
        f"{name} (True, True) 0.0 0.0"
        for name in (
            "SGDOptimizer",
            "AdagradOptimizer",
            "RMSPropOptimizer",
            "AdamOptimizer",
            "AdamWOptimizer",
        )
    ]


# ---------------------------------------------------------------------------
# Python surface
# ---------------------------------------------------------------------------

FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
RESET_DOC = (
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references."
)


def optimize_doc(algorithm):
    return (
        "Optimize the weight matrices and bias vectors of every layer in a Neural Network using the "
        f"{algorithm} algorithm once gradients have been accumulated through backpropagation."
    )


SURFACE = [
    pytest.param(
        cv.GradientDescentOptimizer,
        "\nGradient descent optimizer for a Neural Network to update weight matrices and bias vectors.\n",
        [],
        "Intiialize the Gradient Descent optimizer with a learning rate and the Neural Network model to optimize.",
        "Gradient Descent",
        id="gd",
    ),
    pytest.param(
        cv.SGDOptimizer,
        "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n",
        [("momentum", "0.0"), ("weight_decay", "0.0")],
        "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the Neural "
        "Network model to optimize, momentum, and weight decay.",
        "Stochastic Gradient Descent (SGD)",
        id="sgd",
    ),
    pytest.param(
        cv.AdagradOptimizer,
        "\nAdagrad optimizer for a Neural Network.\n",
        [("epsilon", "1e-08")],
        "Initialize the Adagrad optimizer with a learning rate, the Neural Network model to optimize, "
        "and epsilon.",
        "Adagrad",
        id="adagrad",
    ),
    pytest.param(
        cv.RMSPropOptimizer,
        "\nRMSProp optimizer for a Neural Network.\n",
        [("decay_rate", "0.9"), ("epsilon", "1e-08")],
        "Initialize the RMSProp optimizer with a learning rate, the Neural Network model to optimize, "
        "decay rate, and epsilon.",
        "RMSProp",
        id="rmsprop",
    ),
    pytest.param(
        cv.AdamOptimizer,
        "\nAdam optimizer for a Neural Network.\n",
        [("beta1", "0.9"), ("beta2", "0.999"), ("epsilon", "1e-08")],
        "Initialize the Adam optimizer with a learning rate, the Neural Network model to optimize, "
        "beta1, beta2, and epsilon.",
        "Adam",
        id="adam",
    ),
    pytest.param(
        cv.AdamWOptimizer,
        "\nAdamW optimizer for a Neural Network.\n",
        [("beta1", "0.9"), ("beta2", "0.999"), ("epsilon", "1e-08"), ("weight_decay", "0.0")],
        "Initialize the AdamW optimizer with a learning rate, the Neural Network model to optimize, "
        "beta1, beta2, epsilon, and weight decay.",
        "AdamW",
        id="adamw",
    ),
]


def split_doc(doc):
    signature, _, text = doc.partition("\n\n")
    return signature, text.rstrip("\n")


@pytest.mark.parametrize("cls, class_doc, extra, init_doc, algorithm", SURFACE)
def test_class_signatures_and_docstrings(cls, class_doc, extra, init_doc, algorithm):
    name = f"_corvalith.{cls.__name__}"
    assert cls.__doc__ == class_doc
    assert cls.__bases__ == (cv.Optimizer,)
    assert cls.__module__ == "_corvalith"
    params = "".join(f", {arg}: {FLOAT} = {default}" for arg, default in extra)
    assert split_doc(cls.__init__.__doc__) == (
        f"__init__(self: {name}, learning_rate: {FLOAT}, model: _corvalith.NeuralNetwork{params}) -> None",
        init_doc,
    )
    # each class binds its own optimize and resetGrad
    assert "optimize" in vars(cls) and "resetGrad" in vars(cls)
    assert split_doc(cls.optimize.__doc__) == (
        f"optimize(self: {name}) -> None",
        optimize_doc(algorithm),
    )
    assert split_doc(cls.resetGrad.__doc__) == (f"resetGrad(self: {name}) -> None", RESET_DOC)


def test_base_class_surface():
    assert cv.Optimizer.__doc__ == "\nBase class for all optimizers for a Neural Network.\n"
    assert split_doc(cv.Optimizer.optimize.__doc__) == (
        "optimize(self: _corvalith.Optimizer) -> None",
        "Optimize the weight matrices and bias vectors of every layer in a Neural Network once "
        "gradients have been accumulated through backpropagation.",
    )
    assert split_doc(cv.Optimizer.resetGrad.__doc__) == (
        "resetGrad(self: _corvalith.Optimizer) -> None",
        RESET_DOC,
    )
    with pytest.raises(TypeError):
        cv.Optimizer()
    with pytest.raises(TypeError):
        cv.Optimizer(0.1, cv.NeuralNetwork([]))


@pytest.mark.parametrize("cls, class_doc, extra, init_doc, algorithm", SURFACE)
def test_every_argument_by_keyword_and_ints_for_floats(cls, class_doc, extra, init_doc, algorithm):
    ref_cls = {p.values[0]: p.values[1] for p in SIX}[cls]
    # give every hyperparameter a non-default value by keyword, some as ints
    chosen = {
        "momentum": 0.5,
        "weight_decay": 0.25,
        "epsilon": 1,
        "decay_rate": 0.5,
        "beta1": 0.5,
        "beta2": 0.75,
    }
    hp = {arg: chosen[arg] for arg, _ in extra}
    lin = cv.Linear(1, 2)
    net = cv.NeuralNetwork([lin])
    fill([lin])
    opt = cls(learning_rate=1, model=net, **hp)
    run_and_compare(
        opt, ref_cls(learning_rate=1.0, **{k: float(v) for k, v in hp.items()}), [lin], steps=2
    )


@pytest.mark.parametrize("cls", SIX_CLASSES)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda cls, net: cls(), id="no-arguments"),
        pytest.param(lambda cls, net: cls(0.1), id="missing-model"),
        pytest.param(lambda cls, net: cls(0.1, None), id="none-model"),
        pytest.param(lambda cls, net: cls("0.1", net), id="string-rate"),
        pytest.param(lambda cls, net: cls(0.1, [cv.Linear(1, 1)]), id="list-as-model"),
        pytest.param(lambda cls, net: cls(0.1, net, bogus=1.0), id="unknown-keyword"),
        pytest.param(lambda cls, net: cls(0.1, net, learning_rate=0.2), id="rate-twice"),
        pytest.param(lambda cls, net: cls(rate=0.1, network=net), id="wrong-keyword-names"),
    ],
)
def test_bad_constructor_arguments_raise_type_error(cls, call):
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    with pytest.raises(TypeError):
        call(cls, net)


def test_hyperparameters_have_no_python_attributes():
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    opt = cv.AdamWOptimizer(0.1, net)
    for attr in ("learning_rate", "model", "beta1", "weight_decay", "t"):
        assert not hasattr(opt, attr)
    with pytest.raises(AttributeError):
        opt.learning_rate = 0.5


# Steps of the rules that update a block of parameters at once, on layers whose blocks end in
# every kind of vector tail, printed as bits. The first line is the CPU path that ran.
UPDATE_BITS = """
import struct
import _corvalith as cv
from corvalith._graph import kernel_path
print(kernel_path())
for make in (
    lambda net: cv.AdamOptimizer(0.01, net),
    lambda net: cv.AdamWOptimizer(0.01, net, 0.8, 0.99, 1e-6, 0.1),
):
    layers = [cv.Linear(9, 7), cv.Linear(7, 13)]
    net = cv.NeuralNetwork(layers)
    opt = make(net)
    params = [m[i, j] for lin in layers for m in (lin.W, lin.b)
              for i in range(m.rows) for j in range(m.cols)]
    for k, p in enumerate(params):
        p.val = ((k * 5) % 7 - 3) * 0.25
    for step in range(3):
        for k, p in enumerate(params):
            p.grad = ((k * 7 + step * 3) % 11 - 5) * 0.173 * 10.0 ** (k % 5 - 2)
        opt.optimize()
        print(" ".join(struct.pack("<d", p.val).hex() for p in params))
"""


@pytest.fixture(scope="module")
def update_bits_by_default():
    return run_on_cpu_path(UPDATE_BITS, "")


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_every_cpu_path_updates_to_the_same_bits(path, update_bits_by_default):
    seen = output_on_cpu_path(UPDATE_BITS, path, update_bits_by_default[0])
    assert seen == update_bits_by_default[1]
