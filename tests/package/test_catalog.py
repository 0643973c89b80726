"""The losses and optimizers as the core lists them once: the companion module's lists name exactly
what _corvalith registers, in its order, and every optimizer's state has the slots its entry
lists, in the base's uniform form."""

import _corvalith as cv
import pytest
from corvalith import _graph

OPTIMIZERS = _graph.optimizers()


def test_optimizer_list_names_every_optimizer_class_in_registration_order():
    registered = [
        name
        for name, obj in vars(cv).items()
        if isinstance(obj, type) and issubclass(obj, cv.Optimizer) and obj is not cv.Optimizer
    ]
    assert [name for _, name, _, _ in OPTIMIZERS] == registered


def test_loss_list_names_every_loss_in_registration_order():
    registered = [name for name, obj in vars(cv).items() if "Loss" in name and callable(obj)]
    assert [name for _, name, _ in _graph.losses()] == registered


def test_short_names_are_unique_lowercase():
    keys = [key for key, *_ in OPTIMIZERS] + [key for key, *_ in _graph.losses()]
    assert len(set(keys)) == len(keys)
    assert all(key == key.lower() for key in keys)


@pytest.mark.parametrize(
    ("key", "name", "slots", "counts_steps"), OPTIMIZERS, ids=[o[0] for o in OPTIMIZERS]
)
def test_optimizer_state_has_the_listed_slots_shaped_like_each_layer(
    key, name, slots, counts_steps
):
    net = cv.NeuralNetwork([cv.Linear(3, 2), cv.ReLU(), cv.Linear(2, 1)])
    opt = getattr(cv, name)(0.1, net)
    step, layers = _graph.optimizer_slots(opt)
    assert (step == 0) if counts_steps else (step is None)
    assert [list(layer) for layer in layers] == [slots, slots]
    for layer, (rows, cols) in zip(layers, [(3, 2), (2, 1)]):
        for w, b in layer.values():
            assert w.shape == (rows, cols) and b.shape == (1, cols)
            assert not w.any() and not b.any()
