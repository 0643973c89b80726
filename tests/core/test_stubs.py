"""The shipped type stubs are generated from the module and must not drift from it."""

import pathlib
import subprocess
import sys

import _corvalith
import pytest

STUB_DIR = pathlib.Path(__file__).resolve().parents[2] / "python" / "_corvalith"
STUBS = ["__init__.pyi", "operations.pyi"]


@pytest.fixture(scope="module")
def regenerated(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "_corvalith", "-o", str(out)],
        check=True,
        capture_output=True,
    )
    return out / "_corvalith"


@pytest.mark.slow
@pytest.mark.parametrize("name", STUBS)
def test_committed_stubs_match_the_module(regenerated, name):
    fresh = (regenerated / name).read_text()
    committed = (STUB_DIR / name).read_text()
    assert committed == fresh, f"python/_corvalith/{name} is stale: run `make stubs`"


@pytest.mark.parametrize("name", STUBS + ["py.typed"])
def test_stubs_are_installed_beside_the_module(name):
    installed = pathlib.Path(_corvalith.__file__).parent / "_corvalith" / name
    assert installed.is_file()
    assert installed.read_bytes() == (STUB_DIR / name).read_bytes()
