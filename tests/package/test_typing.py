"""What type checkers see: the hand-written stub of corvalith._graph against the module, the
types a user's code gets from the package, and the typed user script run for real."""

import ast
import pathlib
import re
import subprocess
import sys
import textwrap

import corvalith._graph
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GRAPH_STUB = ROOT / "python" / "corvalith" / "_graph.pyi"
USER_SCRIPT = ROOT / "tests" / "typing" / "user_script.py"


def functions(stub):
    """name -> (parameter names, docstring) of every public function a stub declares."""
    tree = ast.parse(stub)
    return {
        node.name: (
            [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs],
            ast.get_docstring(node),
        )
        for node in tree.body
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")
    }


def declared_all(stub):
    for node in ast.parse(stub).body:
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == "__all__":
            return ast.literal_eval(node.value)
    return None


@pytest.fixture(scope="module")
def generated_graph_stub(tmp_path_factory):
    """The stub pybind11-stubgen writes from the built module: its names, parameters and
    docstrings are the module's own."""
    out = tmp_path_factory.mktemp("graph-stub")
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "corvalith._graph", "-o", str(out)],
        check=True,
        capture_output=True,
    )
    return (out / "corvalith" / "_graph.pyi").read_text()


def test_graph_stub_declares_what_the_module_binds(generated_graph_stub):
    written = GRAPH_STUB.read_text()
    public = sorted(name for name in dir(corvalith._graph) if not name.startswith("_"))
    assert sorted(functions(written)) == public
    assert sorted(declared_all(written)) == public
    # Same parameter names in the same order, same docstrings: the types may be finer.
    assert functions(written) == functions(generated_graph_stub)


def test_graph_stub_is_installed_beside_the_module():
    installed = pathlib.Path(corvalith._graph.__file__).parent / "_graph.pyi"
    assert installed.read_bytes() == GRAPH_STUB.read_bytes()


# What a user's code gets back: precise types, never Any or an Optional the value never is.
REVEALED = textwrap.dedent("""\
    import numpy as np
    import corvalith as cv
    net = cv.NeuralNetwork([cv.Linear(1, 1)])
    X = np.zeros((4, 1))
    reveal_type(cv.predict(net, X))
    reveal_type(cv.fit(net, X, X))
    reveal_type(cv.state_dict(net))
    reveal_type(cv.summary(net))
    reveal_type(cv.gradcheck(lambda v: v.sin(), cv.Var(1.0)))
    reveal_type(cv.load_npz(net, "w.npz").missing_keys)
    """)
EXPECTED = [
    r"ndarray\[.*float64\]\]$",
    r"dict\[str, list\[float\]\]$",
    r"OrderedDict\[str, .*ndarray\[.*float64\]\]\]$",
    r"str$",
    r"bool$",
    r"list\[str\]$",
]


# Both checkers run outside the checkout, as on a user's machine: they find the installed package.
def mypy_reveals(path):
    from mypy import api

    settings = path.parent / "mypy.ini"  # not the checkout's, which reads the source tree
    settings.write_text("[mypy]\n")
    out, _, _ = api.run(
        [
            "--config-file",
            str(settings),
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(path.parent / "cache"),
            "--python-executable",
            sys.executable,
            str(path),
        ]
    )
    return [
        line.split("Revealed type is ", 1)[1].strip('"')
        for line in out.splitlines()
        if "Revealed type is" in line
    ]


def pyright_reveals(path):
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(path)],
        capture_output=True,
        text=True,
        cwd=path.parent,
    )
    return [
        line.rsplit(' is "', 1)[1].rstrip('"')
        for line in result.stdout.splitlines()
        if "information: Type of" in line
    ]


def unqualified(type_text):
    """numpy.ndarray -> ndarray, builtins.str -> str: the two checkers' spellings made alike."""
    return re.sub(r"\b(?:\w+\.)+(\w+)", r"\1", type_text)


@pytest.mark.parametrize("checker", [mypy_reveals, pyright_reveals], ids=["mypy", "pyright"])
def test_the_package_gives_user_code_precise_types(checker, tmp_path):
    pytest.importorskip("mypy" if checker is mypy_reveals else "pyright")
    script = tmp_path / "revealed.py"
    script.write_text(REVEALED)
    revealed = [unqualified(text) for text in checker(script)]
    assert revealed, "the checker revealed nothing"
    for text, pattern in zip(revealed, EXPECTED, strict=True):
        assert re.search(pattern, text), (pattern, text)
        assert "Any]" not in text.replace("tuple[Any, ...]", "") and "None" not in text, text


def test_typed_user_script_runs(tmp_path):
    result = subprocess.run(
        [sys.executable, str(USER_SCRIPT), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert (tmp_path / "blobs.npz").is_file()
