"""Writes the sources of the API reference (`make docs`): one page per area of the package, with
an autodoc directive for every name of corvalith.__all__ and of the optional submodules, so that
a new public name is on the site without anyone listing it.

Usage: python tools/api_docs.py OUTPUT_DIR
"""

from __future__ import annotations

import inspect
import sys
from pathlib import Path

import corvalith

# The areas, in the order of the index, by the module that defines each name.
AREAS = [
    ("core", "The native core", ("_corvalith",)),
    ("training", "Training", ("corvalith._training", "corvalith._init", "corvalith._gradcheck")),
    ("callbacks", "Callbacks and logs", ("corvalith._callbacks", "corvalith._loggers")),
    (
        "state",
        "State, checkpoints and NumPy",
        (
            "corvalith._state",
            "corvalith._checkpoint",
            "corvalith._optimizer_state",
            "corvalith._numpy",
            "corvalith._pickling",
        ),
    ),
    (
        "graph",
        "Graphs, functions and layers of your own",
        (
            "corvalith._autograd",
            "corvalith._diagnosis",
            "corvalith._functions",
            "corvalith._layers",
            "corvalith._parameters",
            "corvalith._summary",
        ),
    ),
    ("sweeps", "Sweeps", ("corvalith._sweep",)),
]

# Submodules that need an optional dependency, each on a page of its own.
SUBMODULES = [
    ("sklearn", "scikit-learn estimators"),
    ("tune", "Ray Tune"),
    ("optuna", "Optuna"),
]


def area_of(obj: object) -> str:
    module = obj.__name__ if inspect.ismodule(obj) else getattr(obj, "__module__", "") or ""
    for key, _, prefixes in AREAS:
        if any(module == p or module.startswith(p + ".") for p in prefixes):
            return key
    raise SystemExit(f"tools/api_docs.py: no area for {module!r}: add it to AREAS")


def directive(name: str, obj: object) -> str:
    target = f"corvalith.{name}"
    if inspect.ismodule(obj):
        return f".. automodule:: {target}\n   :members:\n   :undoc-members:\n"
    if isinstance(obj, type):
        return f".. autoclass:: {target}\n   :members:\n   :undoc-members:\n"
    return f".. autofunction:: {target}\n"


def heading(text: str, mark: str) -> str:
    return f"{text}\n{mark * len(text)}\n\n"


def pages() -> dict[str, str]:
    grouped: dict[str, list[str]] = {key: [] for key, _, _ in AREAS}
    for name in sorted(corvalith.__all__, key=str.lower):
        obj = getattr(corvalith, name)
        grouped[area_of(obj)].append(directive(name, obj))
    out = {}
    for key, title, _ in AREAS:
        out[key] = heading(title, "=") + "\n".join(grouped[key])
    for name, title in SUBMODULES:
        out[name] = heading(f"corvalith.{name}: {title}", "=") + (
            f".. automodule:: corvalith.{name}\n   :members:\n"
        )
    toc = "\n".join(f"   {key}" for key in out)
    out["index"] = (
        heading("Corvalith API reference", "=")
        + "Every public name of the ``corvalith`` package, from its docstrings.\n\n"
        + f".. toctree::\n   :maxdepth: 2\n\n{toc}\n"
    )
    return out


def main(target: str) -> None:
    folder = Path(target)
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("*.rst"):
        old.unlink()
    for key, text in pages().items():
        (folder / f"{key}.rst").write_text(text)


if __name__ == "__main__":
    main(sys.argv[1])
