"""The API reference's pages (`make docs` builds them with Sphinx): every public name of the
package and of its optional submodules has its directive, on one page only."""

import importlib.util
import re
from pathlib import Path

import corvalith
import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "api_docs.py"


@pytest.fixture(scope="module")
def pages():
    found = importlib.util.spec_from_file_location("api_docs", TOOL)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.pages()


def documented(pages):
    return re.findall(
        r"^\.\. auto(?:class|function|module):: (\S+)$", "\n".join(pages.values()), re.MULTILINE
    )


def test_every_public_name_is_on_exactly_one_page(pages):
    names = documented(pages)
    expected = {f"corvalith.{n}" for n in corvalith.__all__}
    expected |= {"corvalith.sklearn", "corvalith.tune", "corvalith.optuna"}
    assert sorted(names) == sorted(expected)


def test_the_index_lists_every_page(pages):
    toc = pages["index"].split(":maxdepth: 2")[1].split()
    assert sorted(toc) == sorted(k for k in pages if k != "index")
