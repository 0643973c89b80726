"""The corvalith package namespace: native names re-exported as the same objects, a complete
__all__, and docstring examples that still run."""

import doctest

import _corvalith
import corvalith
import pytest
from corvalith import _autograd, _callbacks, _diagnosis, _gradcheck, _numpy, _state, _training

NATIVE = [name for name in dir(_corvalith) if not name.startswith("_")]


@pytest.mark.parametrize("name", NATIVE)
def test_native_names_are_the_same_objects(name):
    assert getattr(corvalith, name) is getattr(_corvalith, name)
    assert name in corvalith.__all__


# Public submodules that need an optional dependency: imported on request, never by
# `import corvalith` or `from corvalith import *`.
OPTIONAL_SUBMODULES = {"optuna", "sklearn", "tune"}


def test_all_is_complete_and_resolves():
    public = {n for n in vars(corvalith) if not n.startswith("_")} - {"annotations"}
    public -= OPTIONAL_SUBMODULES
    assert set(corvalith.__all__) == public
    assert len(corvalith.__all__) == len(set(corvalith.__all__))
    namespace = {}
    exec("from corvalith import *", namespace)
    assert set(corvalith.__all__) <= set(namespace)


@pytest.mark.parametrize(
    "module",
    [_numpy, _training, _gradcheck, _state, _autograd, _diagnosis, _callbacks],
    ids=lambda m: m.__name__,
)
def test_docstring_examples_run(module, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the weight-file examples write model.npz
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in finder.find(module) if t.examples]
    assert tests
    for test in tests:
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0
