"""The wheel as a user gets it: the manylinux tag auditwheel grants it, the core library inside it
where both modules look, and a fresh environment that installs it with no compiler anywhere on
its PATH and trains the digits example.

`make wheeltest` builds the wheel, fetches what it depends on and runs this file.
"""

import io
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("CORVALITH_WHEEL")
DEPS = os.environ.get("CORVALITH_WHEEL_DEPS")
if not (WHEEL and DEPS):
    pytest.skip("make wheeltest builds the wheel and runs these", allow_module_level=True)
if not sys.platform.startswith("linux"):
    pytest.skip("manylinux wheels are Linux's", allow_module_level=True)
WHEEL, DEPS = (str(Path(p).resolve()) for p in (WHEEL, DEPS))

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent
COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++"]


def test_auditwheel_grants_the_manylinux_tag_the_wheel_bears():
    shown = subprocess.run(
        [str(BIN / "auditwheel"), "show", WHEEL], capture_output=True, text=True, check=True
    ).stdout
    # its sentences wrap at any space
    words = " ".join(shown.split())
    before, found, after = words.partition("is consistent with the following platform tag: ")
    assert found, shown
    granted = after.split('"')[1]
    assert granted.startswith("manylinux_"), shown
    # name-version-python-abi-platform(s).whl, the platforms joined by dots
    platforms = Path(WHEEL).stem.split("-")[-1].split(".")
    assert granted in platforms


def dynamic_entries(elf_bytes, tag):
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    elf = ELFFile(io.BytesIO(elf_bytes))
    [dynamic] = [s for s in elf.iter_sections() if isinstance(s, DynamicSection)]
    return [entry for entry in dynamic.iter_tags() if entry.entry.d_tag == tag]


@pytest.mark.parametrize(
    "module, runpath",
    [("_corvalith.*.so", "$ORIGIN/corvalith"), ("corvalith/_graph.*.so", "$ORIGIN")],
)
def test_each_module_finds_the_core_inside_the_wheel_and_nowhere_else(module, runpath):
    with zipfile.ZipFile(WHEEL) as wheel:
        names = wheel.namelist()
        assert "corvalith/libcorvalith_core.so" in names
        [name] = [n for n in names if Path(n).match(module) and n.count("/") == module.count("/")]
        data = wheel.read(name)
    needed = [e.needed for e in dynamic_entries(data, "DT_NEEDED")]
    assert "libcorvalith_core.so" in needed
    # one entry, relative to the module: no directory of the machine that built it
    assert [e.runpath for e in dynamic_entries(data, "DT_RUNPATH")] == [runpath]
    assert not dynamic_entries(data, "DT_RPATH")


@pytest.fixture(scope="module")
def fresh_env(tmp_path_factory):
    """A new environment whose PATH holds its own bin directory alone (python and pip), with
    CC and CXX set to `false`: the wheel and its dependencies installed offline into it."""
    home = tmp_path_factory.mktemp("fresh")
    venv = home / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH"}
    }
    env.update(PATH=str(venv / "bin"), CC="false", CXX="false")
    assert not [c for c in COMPILERS if shutil.which(c, path=env["PATH"])]
    subprocess.run(
        ["pip", "install", "-q", "--no-index", "--find-links", DEPS, "--only-binary=:all:"]
        + [f"{WHEEL}[examples]"],
        env=env,
        cwd=home,
        check=True,
        timeout=600,
    )
    return venv, env, home


@pytest.mark.slow
def test_the_installed_modules_load_the_one_core_of_the_new_environment(fresh_env):
    venv, env, home = fresh_env
    probe = """
import json
import _corvalith, corvalith, corvalith._graph
with open("/proc/self/maps") as maps:
    cores = sorted({line.split()[-1] for line in maps if "libcorvalith_core" in line})
print(json.dumps({"modules": [_corvalith.__file__, corvalith._graph.__file__], "cores": cores}))
"""
    out = subprocess.run(
        ["python", "-c", probe], env=env, cwd=home, capture_output=True, text=True, check=True
    ).stdout
    found = json.loads(out)
    site = Path(
        subprocess.run(
            ["python", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
            env=env,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    )
    assert site.is_relative_to(venv)
    assert all(Path(m).is_relative_to(site) for m in found["modules"]), found
    assert found["cores"] == [str(site / "corvalith" / "libcorvalith_core.so")]


@pytest.mark.slow
def test_the_digits_example_trains_from_the_wheel(fresh_env):
    venv, env, home = fresh_env
    run = subprocess.run(
        [
            "python",
            str(ROOT / "examples" / "digits.py"),
            "--out",
            str(home / "out"),
            "--no-progress",
        ],
        env=env,
        cwd=home,
        capture_output=True,
        text=True,
        timeout=600,
    )
    # the example itself fails below 95% test accuracy or when a reloaded network disagrees
    assert run.returncode == 0, run.stdout + run.stderr
    assert "test accuracy" in run.stdout
    assert (home / "out" / "digits.png").stat().st_size > 0
