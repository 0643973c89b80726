"""Tests for the extension module as a whole: import, registration, class-level facts and Var's bindings."""

import copy
import importlib
import json
import os
import pickle
import re
import shutil
import subprocess
import sys

import _corvalith as cv
import pytest
from helpers import overloads, run_python

MODULE_DOC = (
    "Corvalith is a fully implemented automatic differentiation engine with custom matrices, a full neural "
    "network architecture, and a training pipeline. It comes with Python bindings via PyBind11, enabling quick, "
    "easy network development in Python, backed by C++ for enhanced speed and performance."
)

# name, kind, project base class (None: no base of the module's own)
REGISTRATION = [
    ("Var", "class", None),
    ("Matrix", "class", None),
    ("Layer", "class", None),
    ("Linear", "class", "Layer"),
    ("ReLU", "class", "Layer"),
    ("LeakyReLU", "class", "Layer"),
    ("Sigmoid", "class", "Layer"),
    ("Tanh", "class", "Layer"),
    ("SiLU", "class", "Layer"),
    ("ELU", "class", "Layer"),
    ("Softmax", "class", "Layer"),
    ("NeuralNetwork", "class", None),
    ("Optimizer", "class", None),
    ("GradientDescentOptimizer", "class", "Optimizer"),
    ("SGDOptimizer", "class", "Optimizer"),
    ("AdagradOptimizer", "class", "Optimizer"),
    ("RMSPropOptimizer", "class", "Optimizer"),
    ("AdamOptimizer", "class", "Optimizer"),
    ("AdamWOptimizer", "class", "Optimizer"),
    ("matmul", "function", None),
    ("MSELoss", "function", None),
    ("MAELoss", "function", None),
    ("BCELoss", "function", None),
    ("CrossEntropyLoss", "function", None),
    ("CrossEntropyLossWithLogits", "function", None),
    ("operations", "module", None),
]

CLASS_NAMES = [name for name, kind, _ in REGISTRATION if kind == "class"]
FUNCTION_NAMES = [name for name, kind, _ in REGISTRATION if kind == "function"]


def _find_interpreter(minor):
    """python3.<minor> from PATH or a pyenv install, or a placeholder name when there is none."""
    name = f"python3.{minor}"
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    versions = os.path.join(root, "versions")
    installed = sorted(os.listdir(versions)) if os.path.isdir(versions) else []
    for version in installed:
        if re.fullmatch(rf"3\.{minor}\.\d+", version):
            return os.path.join(versions, version, "bin", name)
    found = shutil.which(name)  # pyenv's shims answer for versions that are not installed
    return found if found and "shims" not in found.split(os.sep) else name


# Every older interpreter down to 3.6 must reach the version check (none of them may stop at a
# symbol that only 3.13 has).
OTHER_INTERPRETERS = [_find_interpreter(minor) for minor in range(12, 5, -1)]

F = "typing.SupportsFloat | typing.SupportsIndex"
I = "typing.SupportsInt | typing.SupportsIndex"
V = "_corvalith.Var"


def _unary(name, doc):
    return (name, [(f"{name}(self: {V}) -> {V}", doc)])


def _overloaded_op(name):
    return (
        name,
        [
            (f"{name}(self: {V}, arg0: {V}) -> {V}", None),
            (f"{name}(self: {V}, arg0: {F}) -> {V}", None),
        ],
    )


def _reflected_op(name):
    return (name, [(f"{name}(self: {V}, arg0: {F}) -> {V}", None)])


def _named_arith(name, doc_var, doc_double):
    return (
        name,
        [
            (f"{name}(self: {V}, other: {V}) -> {V}", doc_var),
            (f"{name}(self: {V}, other: {F}) -> {V}", doc_double),
        ],
    )


# Var's methods in registration order: name -> [(signature, docstring or None) per overload]
VAR_METHODS = [
    (
        "__init__",
        [
            (
                f"__init__(self: {V}, initial: {F}, requires_grad: bool = True) -> None",
                "Create a Var with an initial value and optional gradient tracking.",
            )
        ],
    ),
    ("getVal", [(f"getVal(self: {V}) -> float", None)]),
    ("setVal", [(f"setVal(self: {V}, val: {F}) -> None", None)]),
    ("val", None),
    ("getGrad", [(f"getGrad(self: {V}) -> float", None)]),
    ("setGrad", [(f"setGrad(self: {V}, grad: {F}) -> None", None)]),
    ("grad", None),
    _named_arith(
        "add",
        "Add another variable to the current variable.",
        "Add a double to the current variable.",
    ),
    _overloaded_op("__add__"),
    _reflected_op("__radd__"),
    _named_arith(
        "subtract",
        "Subtract another variable from the current variable.",
        "Subtract a double from the current variable.",
    ),
    _overloaded_op("__sub__"),
    _reflected_op("__rsub__"),
    _named_arith(
        "multiply",
        "Multiply another variable with the current variable.",
        "Multiply a double with the current variable.",
    ),
    _overloaded_op("__mul__"),
    _reflected_op("__rmul__"),
    ("__neg__", [(f"__neg__(self: {V}) -> {V}", None)]),
    _named_arith(
        "divide",
        "Divide another variable from the current variable.",
        "Divide a double from the current variable.",
    ),
    _overloaded_op("__truediv__"),
    _reflected_op("__rtruediv__"),
    (
        "pow",
        [
            (
                f"pow(self: {V}, power: {I}) -> {V}",
                "Take the power of the current variable to an integer.",
            )
        ],
    ),
    ("__pow__", [(f"__pow__(self: {V}, power: {I}) -> {V}", None)]),
    _unary("sin", "Take the sine of the current variable."),
    _unary("cos", "Take the cosine of the current variable."),
    _unary("tan", "Take the tangent of the current variable."),
    _unary("sec", "Take the secant of the current variable."),
    _unary("csc", "Take the cosecant of the current variable."),
    _unary("cot", "Take the cotangent of the current variable."),
    _unary("log", "Take the natural logarithm ln(x) of the current variable."),
    _unary("exp", "Get the exponential value exp(var) of the current variable."),
    _unary("abs", "Take the absolute value |x| of the current variable."),
    _unary(
        "relu",
        "Apply the Rectified Linear Unit (ReLU) activation function to the current variable.",
    ),
    (
        "leakyRelu",
        [
            (
                f"leakyRelu(self: {V}, alpha: {F} = 0.01) -> {V}",
                "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function to the "
                "current variable.",
            )
        ],
    ),
    _unary(
        "tanh", "Apply the Hyperbolic Tangent (Tanh) activation function to the current variable."
    ),
    _unary("sigmoid", "Apply the Sigmoid activation function to the current variable."),
    _unary(
        "silu", "Apply the Sigmoid Linear Unit (SiLU) activation function to the current variable."
    ),
    (
        "elu",
        [
            (
                f"elu(self: {V}, alpha: {F} = 1.0) -> {V}",
                "Apply the Exponential Linear Unit (ELU) activation function to the current variable.",
            )
        ],
    ),
    (
        "resetGradAndParents",
        [
            (
                f"resetGradAndParents(self: {V}) -> None",
                "Set the current gradient to 0.0 and clear any parent node references.",
            )
        ],
    ),
    (
        "noGrad",
        [
            (
                f"noGrad(self: {V}) -> None",
                "Disable gradient tracking and detach this variable from its parents.",
            )
        ],
    ),
    _unary("detach", "Return a detached copy of this variable with no gradient history."),
    (
        "backward",
        [
            (
                f"backward(self: {V}) -> None",
                "Perofrm backpropagation from the current variable, and accumulate gradients.",
            )
        ],
    ),
    ("__repr__", [(f"__repr__(self: {V}) -> str", None)]),
]

VAR_DOC = (
    "\nA scalar value used for reverse-mode automatic differentiation.\n\n"
    "Build expressions with Var objects, then call `backward()` on the final output after setting its gradient "
    "to 1.0 to accumulate gradients.\n"
    "Var supports basic arithmetic operations, exponential operations, trigonometric functions, and activation "
    "functions.\n"
)

VAR_PROPERTIES = [
    ("val", "Current value of the variable."),
    ("grad", "Current gradient of the variable"),
]


def all_docstrings():
    """(owner, docstring) for every class, method, property accessor and function of the module."""

    def from_namespace(prefix, namespace):
        for name, obj in namespace.items():
            if isinstance(obj, type):
                yield f"{prefix}{name}", obj.__doc__
                for member_name, member in obj.__dict__.items():
                    where = f"{prefix}{name}.{member_name}"
                    if isinstance(member, property):
                        for part in ("", ".fget", ".fset"):
                            target = member if not part else getattr(member, part[1:])
                            if target is not None:
                                yield where + part, target.__doc__
                    elif callable(member):
                        yield where, member.__doc__
            elif callable(obj):
                yield f"{prefix}{name}", obj.__doc__

    yield "_corvalith", cv.__doc__
    yield from from_namespace("", cv.__dict__)
    yield from from_namespace("operations.", cv.operations.__dict__)


def sample_instances():
    """One instance of every constructible class."""
    net = cv.NeuralNetwork([cv.Linear(2, 1)])
    return {
        "Var": cv.Var(1.0),
        "Matrix": cv.Matrix(1, 1, True),
        "Linear": cv.Linear(2, 1),
        "ReLU": cv.ReLU(),
        "LeakyReLU": cv.LeakyReLU(0.1),
        "Sigmoid": cv.Sigmoid(),
        "Tanh": cv.Tanh(),
        "SiLU": cv.SiLU(),
        "ELU": cv.ELU(1.0),
        "Softmax": cv.Softmax(),
        "NeuralNetwork": net,
        "GradientDescentOptimizer": cv.GradientDescentOptimizer(0.1, net),
        "SGDOptimizer": cv.SGDOptimizer(0.1, net),
        "AdagradOptimizer": cv.AdagradOptimizer(0.1, net),
        "RMSPropOptimizer": cv.RMSPropOptimizer(0.1, net),
        "AdamOptimizer": cv.AdamOptimizer(0.1, net),
        "AdamWOptimizer": cv.AdamWOptimizer(0.1, net),
    }


# ---------------------------------------------------------------------------
# import
# ---------------------------------------------------------------------------


def test_module_docstring_and_name():
    assert cv.__name__ == "_corvalith"
    assert cv.__doc__ == MODULE_DOC


def test_reimport_after_removal_returns_the_same_module(monkeypatch):
    var_class = cv.Var
    monkeypatch.delitem(sys.modules, "_corvalith")
    again = importlib.import_module("_corvalith")
    assert again is cv
    assert again.Var is var_class
    assert sys.modules["_corvalith"] is cv


@pytest.mark.slow
def test_reimport_in_fresh_interpreter_keeps_classes():
    result = run_python(
        """
        import sys
        import _corvalith as first
        var_class, ops = first.Var, first.operations
        del sys.modules["_corvalith"]
        import _corvalith as second
        print(second is first, second.Var is var_class, second.operations is ops)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True"]


def test_operations_submodule_import():
    ops = importlib.import_module("_corvalith.operations")
    assert ops is cv.operations
    assert sys.modules["_corvalith.operations"] is cv.operations
    namespace = {}
    exec("import _corvalith.operations\nresult = _corvalith.operations", namespace)
    assert namespace["result"] is cv.operations


def test_operations_submodule_attributes():
    ops = cv.operations
    assert ops.__name__ == "_corvalith.operations"
    assert ops.__doc__ is None
    assert ops.__file__ == cv.__file__


@pytest.fixture
def copied_extension(tmp_path):
    """The built extension copied into an empty directory as _corvalith.so."""
    target = tmp_path / "_corvalith.so"
    shutil.copy(cv.__file__, target)
    return tmp_path


IMPORT_PROBE = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
if sys.argv[2] == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import _corvalith
except ImportError as error:
    print(json.dumps({"error": str(error), "version": sys.version, "loaded": "_corvalith" in sys.modules}))
else:
    print(json.dumps({"file": _corvalith.__file__, "doc": _corvalith.__doc__}))
"""


def _probe(interpreter, directory, binding="default"):
    result = subprocess.run(
        [interpreter, "-I", "-c", IMPORT_PROBE, str(directory), binding],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=directory,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.slow
def test_copied_extension_imports_under_its_own_interpreter(copied_extension):
    outcome = _probe(sys.executable, copied_extension)
    assert outcome == {"file": str(copied_extension / "_corvalith.so"), "doc": MODULE_DOC}


def _other_interpreters():
    return [
        pytest.param(
            path,
            id=os.path.basename(path),
            marks=pytest.mark.skipif(not os.path.exists(path), reason=f"{path} is not installed"),
        )
        for path in OTHER_INTERPRETERS
    ]


@pytest.mark.slow
@pytest.mark.parametrize("binding", ["default", "lazy"])
@pytest.mark.parametrize("interpreter", _other_interpreters())
def test_entry_rejects_other_interpreter_version(interpreter, binding, copied_extension):
    # symbols that only 3.13 has are referenced weakly, so even the default (immediate) symbol
    # binding reaches the module entry, whose version check runs first
    outcome = _probe(interpreter, copied_extension, binding)
    assert not outcome["version"].startswith("3.13")
    assert outcome["error"] == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter version is "
        f"incompatible: {outcome['version']}."
    )
    assert outcome["loaded"] is False


# ---------------------------------------------------------------------------
# registration
# ---------------------------------------------------------------------------


def test_registration_order():
    registered = [
        name for name in cv.__dict__ if not (name.startswith("__") and name.endswith("__"))
    ]
    assert registered == [name for name, _, _ in REGISTRATION]


@pytest.mark.parametrize("name, kind, base", REGISTRATION, ids=[row[0] for row in REGISTRATION])
def test_registered_kind_and_base(name, kind, base):
    obj = getattr(cv, name)
    if kind == "class":
        assert isinstance(obj, type)
        assert len(obj.__bases__) == 1
        if base is None:
            assert obj.__bases__[0].__module__ != "_corvalith"
        else:
            assert obj.__bases__[0] is getattr(cv, base)
    elif kind == "function":
        assert callable(obj) and not isinstance(obj, type)
    else:
        assert type(obj) is type(cv)


@pytest.mark.parametrize("name", ["Layer", "Optimizer"])
def test_abstract_bases_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(cv, name)()


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_level_facts(name):
    cls = getattr(cv, name)
    assert cls.__module__ == "_corvalith"
    assert cls.__qualname__ == name
    assert type(cls) is type(cv.Var)  # the binding library's metaclass, shared by all
    assert "_pybind11_conduit_v1_" in cls.__dict__
    assert cls.__dictoffset__ == 0
    assert "__dict__" not in cls.__dict__
    for member in (
        "__eq__",
        "__hash__",
        "__getstate__",
        "__setstate__",
        "__reduce__",
        "__reduce_ex__",
        "__copy__",
        "__deepcopy__",
        "__getnewargs__",
        "__getnewargs_ex__",
    ):
        assert member not in cls.__dict__
    subclass = type("Sub" + name, (cls,), {})  # not final
    assert issubclass(subclass, cls)


@pytest.mark.parametrize("name, obj", list(sample_instances().items()))
def test_instances_reject_dynamic_attributes(name, obj):
    with pytest.raises(AttributeError):
        obj.extra_attribute = 1


def test_var_identity_comparison_and_no_pickling():
    a, b = cv.Var(1.0), cv.Var(1.0)
    assert a == a
    assert a != b
    assert hash(a) == hash(a)
    for dump in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            dump(a)


# ---------------------------------------------------------------------------
# Var bindings
# ---------------------------------------------------------------------------


def test_var_members_and_registration_order():
    listed = [name for name, _ in VAR_METHODS]
    automatic = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    # __slotnames__ is a cache the copy/pickle machinery may have stored on the class
    assert set(cv.Var.__dict__) - {"__slotnames__"} == set(listed) | automatic
    members = list(cv.Var.__dict__)
    # __init__ keeps the slot it got when the type was created; the rest follow registration order
    order = [name for name in members if name in set(listed) - {"__init__"}]
    assert order == [name for name in listed if name != "__init__"]
    assert members.index("_pybind11_conduit_v1_") < members.index("getVal")


def test_var_class_docstring():
    assert cv.Var.__doc__ == VAR_DOC


@pytest.mark.parametrize(
    "name, expected",
    [row for row in VAR_METHODS if row[1] is not None],
    ids=[row[0] for row in VAR_METHODS if row[1] is not None],
)
def test_var_method_signatures_and_docstrings(name, expected):
    assert overloads(getattr(cv.Var, name), trim=True) == expected


@pytest.mark.parametrize("name, doc", VAR_PROPERTIES)
def test_var_property_docstrings_and_accessor_signatures(name, doc):
    prop = cv.Var.__dict__[name]
    assert isinstance(prop, property)
    assert prop.__doc__ == doc
    assert prop.fget.__doc__.partition("\n")[0] == f"(arg0: {V}) -> float"
    assert prop.fset.__doc__.partition("\n")[0] == f"(arg0: {V}, arg1: {F}) -> None"


def test_pow_operand_is_named_power():
    v = cv.Var(2.0)
    assert v.__pow__(power=3).val == 8.0
    assert v.pow(power=3).val == 8.0


def test_no_docstring_names_a_native_type():
    offenders = [owner for owner, doc in all_docstrings() if doc and "::" in doc]
    assert offenders == []


def test_argument_annotations_use_protocol_types():
    # a double argument renders as SupportsFloat | SupportsIndex and an int one as SupportsInt | SupportsIndex,
    # never as a bare `float` or `int`
    bare = re.compile(r"\w+: (float|int)\b(?![\[.])")
    offenders = [owner for owner, doc in all_docstrings() if doc and bare.search(doc)]
    assert offenders == []


# ---------------------------------------------------------------------------
# hostile use: objects made by __new__ alone, sub-interpreters
# ---------------------------------------------------------------------------

# Calls every member of one class on an instance whose __init__ never ran, with arguments built
# from the member's first signature, and prints what each call raised.
UNINITIALISED_PROBE = """
import json, re, sys
import _corvalith as cv

SAMPLES = {
    "typing.SupportsFloat | typing.SupportsIndex": lambda: 0.5,
    "typing.SupportsInt | typing.SupportsIndex": lambda: 0,
    "bool": lambda: True,
    "str": lambda: "weights.bin",
    "tuple": lambda: (0, 0),
    "collections.abc.Sequence": lambda: [0.5],
    "collections.abc.Sequence[_corvalith.Layer]": lambda: [],
    "_corvalith.Var": lambda: cv.Var(0.5),
    "_corvalith.Matrix": lambda: cv.Matrix(1, 1),
    "_corvalith.Layer": lambda: cv.ReLU(),
    "_corvalith.NeuralNetwork": lambda: cv.NeuralNetwork([cv.Linear(1, 1)]),
}
SIGNATURE = re.compile(r"^(?:\\d+\\. )?\\w+\\(self: [\\w.]+(.*)\\) -> ", re.M)

def arguments(doc):
    params = SIGNATURE.search(doc).group(1)
    kinds = [p.split(": ", 1)[1].split(" = ")[0] for p in re.split(r", (?=\\w+: )", params) if p]
    return [SAMPLES[kind]() for kind in kinds]

cls = getattr(cv, sys.argv[1])
outcome = {}
for name, member in vars(cls).items():
    if name in ("__init__", "__doc__", "__module__", "_pybind11_conduit_v1_") or name.startswith("__pybind11"):
        continue
    obj = cls.__new__(cls)
    try:
        if isinstance(member, property):
            getattr(obj, name)
        else:
            getattr(obj, name)(*arguments(member.__doc__))
        outcome[name] = "returned"
    except Exception as error:
        outcome[name] = f"{type(error).__name__}: {error}"
    if isinstance(member, property) and member.fset is not None:
        try:
            setattr(cls.__new__(cls), name, 1.0)
            outcome[name + " (set)"] = "returned"
        except Exception as error:
            outcome[name + " (set)"] = f"{type(error).__name__}: {error}"
print(json.dumps(outcome))
"""


@pytest.mark.slow
@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_every_member_refuses_an_uninitialised_object(class_name, tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", UNINITIALISED_PROBE, class_name],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome, "no member was tried"
    refusal = f"TypeError: _corvalith.{class_name} object is not initialised: its __init__ was never called"
    assert {name: got for name, got in outcome.items() if got != refusal} == {}
    assert list(tmp_path.iterdir()) == []  # saveWeights wrote nothing


# Each snippet hands an uninitialised object (`bad`, of the class named) to another object's code.
UNINITIALISED_ARGUMENTS = [
    pytest.param("Var", "cv.Var(1.0) + bad", id="var-operand"),
    pytest.param("Var", "cv.operations.sin(bad)", id="operations-function"),
    pytest.param("Var", "m = cv.Matrix(1, 1); m[0, 0] = bad", id="element-write"),
    pytest.param("Var", "m = cv.Matrix(1, 1); m[0] = [bad]", id="row-write"),
    pytest.param("Matrix", "cv.MSELoss(bad, cv.Matrix(1, 1))", id="loss-labels"),
    pytest.param("Matrix", "cv.matmul(cv.Matrix(1, 1), bad)", id="matmul"),
    pytest.param("Matrix", "cv.Linear(1, 1).forward(bad)", id="linear-input"),
    pytest.param("Linear", "cv.NeuralNetwork([bad])", id="network-list"),
    pytest.param("ReLU", "cv.NeuralNetwork([]).addLayer(bad)", id="add-layer"),
    pytest.param("NeuralNetwork", "cv.AdamOptimizer(0.01, bad)", id="optimizer-model"),
]


@pytest.mark.slow
@pytest.mark.parametrize("class_name, code", UNINITIALISED_ARGUMENTS)
def test_uninitialised_argument_is_refused(class_name, code):
    result = run_python(f"""
        import _corvalith as cv
        bad = cv.{class_name}.__new__(cv.{class_name})
        try:
            {code}
        except TypeError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        f"_corvalith.{class_name} object is not initialised: its __init__ was never called\n"
    )


def test_init_after_new_gives_a_working_object():
    v = cv.Var.__new__(cv.Var)
    v.__init__(3.0)
    net = cv.NeuralNetwork.__new__(cv.NeuralNetwork)
    net.__init__([cv.Linear(1, 1)])
    assert (v * 2.0).val == 6.0
    assert net.forward(cv.Matrix(1, 1)).rows == 1


SUBINTERPRETER_PROBE = """
import _interpreters, sys
config, main_first = sys.argv[1], sys.argv[2] == "main-first"
if main_first:
    import _corvalith
    kept = _corvalith.Var(1.0)
iid = _interpreters.create(_interpreters.new_config(config))
error = _interpreters.run_string(iid, "import _corvalith as c; x = c.Var(2.0)")
import _corvalith
print(error.type.__name__ + ": " + error.msg if error else "imported")
_interpreters.destroy(iid)
print((_corvalith.Var(3.0) * 2.0).val)
"""


@pytest.mark.slow
@pytest.mark.parametrize("order", ["main-first", "sub-first"])
@pytest.mark.parametrize("config", ["legacy", "isolated", "default"])
def test_sub_interpreters_are_refused(config, order):
    # a legacy (shared-GIL) sub-interpreter used to import the module and leave the main
    # interpreter with types that died with it
    result = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_PROBE, config, order],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "ImportError: module _corvalith does not support loading in subinterpreters\n6.0\n"
    )
