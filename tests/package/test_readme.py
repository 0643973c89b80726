"""Every Python block of the README and of docs/ runs as written, in a fresh interpreter, and
prints what its `# output:` comments say. A block whose first line says it continues the block
above runs together with it; one whose first line says it needs a cluster is skipped (the
reader sees the same line)."""

import doctest
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
CONTINUES = "# (continues the block above"
NEEDS_CLUSTER = "# (needs a Ray or a Dask cluster"
# Optional packages a block may use (the sanitizer's environment has only the test stack), and
# what in a block's text says it does.
OPTIONAL = [
    ("matplotlib", ("matplotlib", ".plot(", "score_grid(")),
    ("sklearn", ("sklearn",)),
    ("graphviz", ("graphviz",)),
]
FENCE = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
OUTPUT = re.compile(r"#\s*output:\s*(.*)$")


def groups():
    """(page:line, source, skip reason or None) for each run of blocks that go together."""
    found = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            source = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            first = source.lstrip().splitlines()[0] if source.strip() else ""
            skip = first.lstrip("# (").split(":")[0] if first.startswith(NEEDS_CLUSTER) else None
            if CONTINUES in first and found and found[-1][0].startswith(page.name):
                where, before, skipped = found[-1]
                found[-1] = (where, before + "\n" + source, skipped or skip)
            else:
                found.append((f"{page.name}:{line}", source, skip))
    return found


def test_the_pages_have_blocks_and_the_markers_are_seen():
    found = groups()
    assert len(found) >= 10
    assert any(skip for _, _, skip in found)
    assert any(CONTINUES in source for _, source, _ in found)


def expected_lines(source):
    return [m.group(1).strip() for line in source.splitlines() if (m := OUTPUT.search(line))]


def printed_in_order(want, got):
    """Whether every expected line matches a printed line (`...` matching anything), in order."""
    checker = doctest.OutputChecker()
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    rest = iter(got)
    return all(any(checker.check_output(w + "\n", g + "\n", flags) for g in rest) for w in want)


@pytest.mark.slow
@pytest.mark.parametrize(
    ("source",),
    [
        pytest.param(source, id=where, marks=[pytest.mark.skip(reason=skip)] if skip else [])
        for where, source, skip in groups()
    ],
)
def test_block_runs_and_prints_what_it_says(source, tmp_path):
    for module, uses in OPTIONAL:
        if any(use in source for use in uses) and importlib.util.find_spec(module) is None:
            pytest.skip(f"the block needs {module}, which this environment lacks")
    script = tmp_path / "block.py"
    script.write_text(source, encoding="utf-8")
    run = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    want = expected_lines(source)
    got = run.stdout.splitlines()
    assert printed_in_order(want, got), f"expected, in order: {want}\nprinted: {got}"


def test_the_skipped_blocks_are_still_valid_python():
    for where, source, skip in groups():
        if skip:
            compile(source, where, "exec")
