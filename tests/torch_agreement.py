"""Training agreement with PyTorch: Softmax + CrossEntropyLoss under all six optimizers.

A 4-5-3 network (Linear, Tanh, Linear, Softmax) takes six full-batch steps on fixed data
with each optimizer, using the loss on probabilities and the module's own ``Var.backward()``.
The same run is then replayed in PyTorch float64 (softmax, log, NLL loss averaged over the
batch) and every weight, bias, gradient and loss must agree within 1e-6 after every step.
Then the reference rules that the optimizer tests compare against bit for bit
(reference_rules.py) must agree with torch.optim to rounding over many steps.

The two halves run under different interpreters, joined by a JSON file:

    python3.13 tests/torch_agreement.py --dump build/torch/corvalith.json     # needs corvalith
    python3.11 tests/torch_agreement.py --compare build/torch/corvalith.json  # needs torch

``make torchcheck`` (mk/torch.mk) does both. Not collected by pytest: no test_ prefix.
"""

import argparse
import json
import sys

import numpy as np

TOLERANCE = 1e-6
STEPS = 6
SEED = 20261216
SAMPLES, FEATURES, HIDDEN, CLASSES = 8, 4, 5, 3
# The default eps of CrossEntropyLoss, written out so the replay adds the same number.
EPS = 1e-9

# Every hyperparameter differs from the constructor's default where there is one.
OPTIMIZERS = [
    ("GradientDescentOptimizer", {"learning_rate": 0.5}),
    ("SGDOptimizer", {"learning_rate": 0.3, "momentum": 0.7, "weight_decay": 0.05}),
    ("AdagradOptimizer", {"learning_rate": 0.2, "epsilon": 1e-6}),
    ("RMSPropOptimizer", {"learning_rate": 0.02, "decay_rate": 0.8, "epsilon": 1e-7}),
    ("AdamOptimizer", {"learning_rate": 0.05, "beta1": 0.8, "beta2": 0.95, "epsilon": 1e-7}),
    (
        "AdamWOptimizer",
        {"learning_rate": 0.05, "beta1": 0.85, "beta2": 0.99, "epsilon": 1e-6, "weight_decay": 0.1},
    ),
]


def data():
    """Inputs (8 x 4) and class indices (8), each class present."""
    rng = np.random.default_rng(SEED)
    X = rng.standard_normal((SAMPLES, FEATURES))
    y = rng.permutation(np.arange(SAMPLES) % CLASSES)
    return X, y


def as_lists(state):
    return {name: array.tolist() for name, array in state.items()}


# ---------------------------------------------------------------------------------------------
# Corvalith side


def dump(path):
    import corvalith as cv

    X, y = data()
    runs = {}
    initial = None
    for name, hyper in OPTIMIZERS:
        net = cv.NeuralNetwork(
            [cv.Linear(FEATURES, HIDDEN), cv.Tanh(), cv.Linear(HIDDEN, CLASSES), cv.Softmax()]
        )
        cv.init_weights(net, SEED, "xavier")
        start = cv.state_dict(net)
        if initial is None:
            initial = as_lists(start)
        assert as_lists(start) == initial, "init_weights gave different weights for one seed"
        opt = getattr(cv, name)(model=net, **hyper)
        inputs = cv.from_numpy(X)
        labels = cv.from_numpy(y.astype(np.float64).reshape(-1, 1))
        steps = []
        for _ in range(STEPS):
            probs = net.forward(inputs)
            loss = cv.CrossEntropyLoss(labels, probs, EPS)
            loss.grad = 1.0
            loss.backward()
            grads = {}
            for i, layer in enumerate(net.layers):
                if isinstance(layer, cv.Linear):
                    # Torch layout, as state_dict gives the values.
                    grads[f"{i}.weight"] = cv.to_numpy(layer.W, grad=True).T.tolist()
                    grads[f"{i}.bias"] = cv.to_numpy(layer.b, grad=True)[0].tolist()
            opt.optimize()
            opt.resetGrad()
            weights = as_lists(cv.state_dict(net))
            steps.append({"loss": loss.val, "grads": grads, "weights": weights})
        runs[name] = {"hyperparameters": hyper, "steps": steps}
    record = {
        "eps": EPS,
        "inputs": X.tolist(),
        "labels": y.tolist(),
        "initial": initial,
        "runs": runs,
    }
    with open(path, "w") as f:
        json.dump(record, f, indent=1)
    print(f"wrote {path}: {len(runs)} optimizers x {STEPS} steps")


# ---------------------------------------------------------------------------------------------
# PyTorch side


def torch_optimizer(torch, name, hyper, net):
    """The torch.optim optimizer whose update rule is the one Corvalith applies.

    Every rule here is the same step as Corvalith's, term for term; the differences are in
    rounding only (for instance Adam divides sqrt(v) by sqrt(1 - beta2^t) where Corvalith
    takes the root of the quotient, and Adagrad multiplies lr into g / denominator rather
    than lr / denominator into g). Epsilon sits outside the square root in both libraries
    for Adagrad, RMSProp, Adam and AdamW. What does differ is the reach of weight decay:
    torch decays every parameter of a group, Corvalith only the weights, so the biases go in
    a group of their own with weight_decay 0.
    """
    weights = [p for n, p in net.named_parameters() if n.endswith("weight")]
    biases = [p for n, p in net.named_parameters() if n.endswith("bias")]
    lr = hyper["learning_rate"]
    common = {"foreach": False}
    if name == "GradientDescentOptimizer":
        return torch.optim.SGD(net.parameters(), lr=lr, **common)
    if name == "SGDOptimizer":
        # Velocity v = g + momentum * v (first step v = g, dampening 0), then p -= lr * v.
        return torch.optim.SGD(
            [
                {"params": weights, "weight_decay": hyper["weight_decay"]},
                {"params": biases, "weight_decay": 0.0},
            ],
            lr=lr,
            momentum=hyper["momentum"],
            dampening=0.0,
            nesterov=False,
            **common,
        )
    if name == "AdagradOptimizer":
        return torch.optim.Adagrad(
            net.parameters(),
            lr=lr,
            eps=hyper["epsilon"],
            lr_decay=0.0,
            weight_decay=0.0,
            initial_accumulator_value=0.0,
            **common,
        )
    if name == "RMSPropOptimizer":
        return torch.optim.RMSprop(
            net.parameters(),
            lr=lr,
            alpha=hyper["decay_rate"],
            eps=hyper["epsilon"],
            weight_decay=0.0,
            momentum=0.0,
            centered=False,
            **common,
        )
    if name == "AdamOptimizer":
        return torch.optim.Adam(
            net.parameters(),
            lr=lr,
            betas=(hyper["beta1"], hyper["beta2"]),
            eps=hyper["epsilon"],
            weight_decay=0.0,
            amsgrad=False,
            **common,
        )
    if name == "AdamWOptimizer":
        # p <- p - lr * wd * p before the Adam step, with the value before this step.
        return torch.optim.AdamW(
            [
                {"params": weights, "weight_decay": hyper["weight_decay"]},
                {"params": biases, "weight_decay": 0.0},
            ],
            lr=lr,
            betas=(hyper["beta1"], hyper["beta2"]),
            eps=hyper["epsilon"],
            amsgrad=False,
            **common,
        )
    raise ValueError(f"no torch counterpart for {name}")


def max_diff(ours, theirs):
    """Largest absolute difference over every array of two name -> nested-list mappings."""
    assert ours.keys() == theirs.keys(), (sorted(ours), sorted(theirs))
    return max(
        float(np.max(np.abs(np.asarray(ours[k], dtype=np.float64) - np.asarray(theirs[k]))))
        for k in ours
    )


def compare(path):
    import torch

    torch.set_num_threads(1)
    torch.set_default_dtype(torch.float64)
    with open(path) as f:
        record = json.load(f)
    X = torch.tensor(record["inputs"], dtype=torch.float64)
    y = torch.tensor(record["labels"], dtype=torch.int64)
    eps = record["eps"]
    initial = {k: torch.tensor(v, dtype=torch.float64) for k, v in record["initial"].items()}

    rows = []
    failed = False
    for name, _ in OPTIMIZERS:
        run = record["runs"][name]
        net = torch.nn.Sequential(
            torch.nn.Linear(FEATURES, HIDDEN),
            torch.nn.Tanh(),
            torch.nn.Linear(HIDDEN, CLASSES),
            torch.nn.Softmax(dim=1),
        ).to(torch.float64)
        net.load_state_dict(initial)
        opt = torch_optimizer(torch, name, run["hyperparameters"], net)
        d_weights = d_grads = d_loss = 0.0
        for step in run["steps"]:
            opt.zero_grad(set_to_none=False)
            probs = net(X)
            # Corvalith's CrossEntropyLoss takes -log(p + eps) of the labelled column.
            loss = torch.nn.functional.nll_loss(torch.log(probs + eps), y, reduction="mean")
            loss.backward()
            grads = {n: p.grad.tolist() for n, p in net.named_parameters()}
            opt.step()
            weights = {n: t.tolist() for n, t in net.state_dict().items()}
            d_loss = max(d_loss, abs(step["loss"] - loss.item()))
            d_grads = max(d_grads, max_diff(step["grads"], grads))
            d_weights = max(d_weights, max_diff(step["weights"], weights))
        moved = max_diff(run["steps"][-1]["weights"], record["initial"])
        ok = max(d_weights, d_grads, d_loss) <= TOLERANCE
        failed |= not ok
        rows.append((name, d_weights, d_grads, d_loss, moved, "ok" if ok else "FAIL"))

    print(f"torch {torch.__version__}, float64, {STEPS} steps, tolerance {TOLERANCE:g}")
    header = ("optimizer", "weights", "grads", "loss", "moved", "")
    print(f"{header[0]:<26}{header[1]:>11}{header[2]:>11}{header[3]:>11}{header[4]:>11}")
    for name, dw, dg, dl, mv, verdict in rows:
        print(f"{name:<26}{dw:>11.2e}{dg:>11.2e}{dl:>11.2e}{mv:>11.2e}  {verdict}")
    print("(max abs differences over all steps; moved: largest change of a weight in 6 steps)")
    failed |= not check_reference_rules(torch)
    return 1 if failed else 0


RULE_STEPS = 40
RULE_TOLERANCE = 1e-12


def check_reference_rules(torch):
    """The reference rules the optimizer tests hold the library to, bit for bit
    (reference_rules.py), against torch.optim: each rule and its torch counterpart take the
    same random gradients for RULE_STEPS steps, a weight matrix and a bias, and every value
    must agree within RULE_TOLERANCE (they differ in rounding only). Returns whether all did."""
    import reference_rules as rules

    classes = {
        "GradientDescentOptimizer": rules.RefGD,
        "SGDOptimizer": rules.RefSGD,
        "AdagradOptimizer": rules.RefAdagrad,
        "RMSPropOptimizer": rules.RefRMSProp,
        "AdamOptimizer": rules.RefAdam,
        "AdamWOptimizer": rules.RefAdamW,
    }
    rng = np.random.default_rng(SEED + 1)
    ok = True
    print(f"reference rules against torch.optim, {RULE_STEPS} steps, tolerance {RULE_TOLERANCE:g}")
    for name, hyper in OPTIMIZERS:
        lin = torch.nn.Linear(2, 3).to(torch.float64)
        W = rng.standard_normal((3, 2)).tolist()
        b = rng.standard_normal(3).tolist()
        with torch.no_grad():
            lin.weight.copy_(torch.tensor(W))
            lin.bias.copy_(torch.tensor(b))
        opt = torch_optimizer(torch, name, hyper, lin)
        ref = classes[name](**hyper)
        worst = 0.0
        for _ in range(RULE_STEPS):
            gW = rng.standard_normal((3, 2)).tolist()
            gb = rng.standard_normal(3).tolist()
            lin.weight.grad = torch.tensor(gW)
            lin.bias.grad = torch.tensor(gb)
            opt.step()
            ref.begin()
            W = [
                [ref.update(W[i][j], gW[i][j], True, ("W", i, j)) for j in range(2)]
                for i in range(3)
            ]
            b = [ref.update(b[i], gb[i], False, ("b", i)) for i in range(3)]
            worst = max(
                worst,
                max_diff({"W": W, "b": b}, {"W": lin.weight.tolist(), "b": lin.bias.tolist()}),
            )
        verdict = "ok" if worst <= RULE_TOLERANCE else "FAIL"
        ok &= verdict == "ok"
        print(f"{name:<26}{worst:>11.2e}  {verdict}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--dump", metavar="FILE", help="train with corvalith, write FILE")
    mode.add_argument("--compare", metavar="FILE", help="replay FILE in torch and compare")
    args = parser.parse_args()
    if args.dump:
        dump(args.dump)
        return 0
    return compare(args.compare)


if __name__ == "__main__":
    sys.exit(main())
