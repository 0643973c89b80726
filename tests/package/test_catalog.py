"""The losses and optimizers as the core lists them once: the companion module's lists name exactly
what _corvalith registers, in its order, and every optimizer's state has the slots its entry
lists, in the base's uniform form."""

import _corvalith as cv
import pytest
from corvalith import _catalog, _graph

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


def test_every_loss_of_the_core_has_its_row_in_the_package():
    assert list(_catalog._LOSS_FACETS) == [key for key, _, _ in _graph.losses()]


@pytest.mark.parametrize("entry", _catalog.LOSS_ENTRIES.values(), ids=list(_catalog.LOSS_ENTRIES))
def test_each_loss_entry_is_coherent(entry):
    assert entry.function is getattr(cv, entry.name)
    assert _catalog.loss_entry(entry.key.upper()) is _catalog.loss_entry(entry.function) is entry
    if entry.class_indices:  # a class index is an argmax
        assert entry.accuracy == "argmax" and entry.label_range is None
    if entry.output is not None:  # a loss on probabilities names the layer that makes them
        assert f"{_catalog.activation_layer(entry.output)[0]}()" in entry.advice
        assert entry.function in _catalog.PROBABILITY_LOSSES
    if entry.logits is not None:
        assert _catalog.LOSS_ENTRIES[entry.logits].output is None


@pytest.mark.parametrize("name", _catalog.ACTIVATIONS)
def test_every_activation_builds_a_layer_of_the_core(name):
    layer = _catalog.ACTIVATIONS[name]
    assert layer is None or isinstance(getattr(cv, layer[0])(*layer[1:]), cv.Layer)


@pytest.mark.parametrize(
    "entry", _catalog.OPTIMIZER_ENTRIES.values(), ids=list(_catalog.OPTIMIZERS)
)
def test_stateless_optimizers_are_those_without_slots_or_steps(entry):
    net = cv.NeuralNetwork([cv.Linear(2, 1)])
    assert _catalog.keeps_state(entry.cls(0.1, net)) == bool(entry.slots or entry.counts_steps)
