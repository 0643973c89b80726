# Sphinx settings of the API reference (`make docs`); tools/api_docs.py writes the pages.
from typing import Any

project = "Corvalith"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
napoleon_numpy_docstring = True
napoleon_google_docstring = False
# Attributes sections as fields of the class: the properties they name are members too.
napoleon_use_ivar = True
autodoc_member_order = "bysource"
autodoc_typehints = "description"
html_theme = "alabaster"


def _plain_native_text(
    app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]
) -> None:
    # The native module's docstrings are plain text, where |x| is an absolute value.
    if (getattr(obj, "__module__", "") or "").startswith("_corvalith") or name.startswith(
        "corvalith.operations"
    ):
        lines[:] = [line.replace("|", "\\|") for line in lines]


def _skip_routing(
    app: Any, what: str, name: str, obj: Any, skip: bool, options: Any
) -> bool | None:
    # scikit-learn's metadata-routing setters, made for every estimator method with extra
    # arguments: scikit-learn documents them.
    if name.startswith("set_") and name.endswith("_request"):
        return True
    return None


def setup(app: Any) -> None:
    app.connect("autodoc-process-docstring", _plain_native_text)
    app.connect("autodoc-skip-member", _skip_routing)
