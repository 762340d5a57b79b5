"""The README's five-minute tour, run as a reader would: copied out of the
README into an empty directory far from the checkout, then checked by mypy
against the shipped stubs."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def tour() -> str:
    """The tour's code blocks, joined: each goes on from the one before. The
    section ends at the next heading outside a code block."""
    lines = README.read_text(encoding="utf-8").splitlines()
    start = lines.index("## A five-minute tour in Python")
    blocks, block, fenced = [], [], False
    for line in lines[start + 1:]:
        if line.startswith("```"):
            if fenced:
                blocks.append("\n".join(block))
                block = []
            fenced = not fenced
        elif fenced:
            block.append(line)
        elif line.startswith("#"):
            break
    return "\n".join(blocks) + "\n"


@pytest.fixture(scope="module")
def script(tmp_path_factory):
    path = tmp_path_factory.mktemp("tour") / "tour.py"
    path.write_text(tour(), encoding="utf-8")
    return path


def test_tour_runs_in_an_empty_directory_and_again(script):
    first, again = (subprocess.run([sys.executable, str(script)], cwd=script.parent, capture_output=True, text=True,
                                   timeout=300) for _ in range(2))
    assert first.returncode == 0, first.stderr
    out = first.stdout
    assert "{'journal': 2, 'report': 1, 'chart': 0}" in out
    assert re.search(r"Institutional Matrix: June passage (\d+) of \1: The vault audit in Lisbon", out)
    assert "['2024-06-04'] ['2024-06-04']" in out
    assert "<QueryResult id=2 " in out
    assert "Daily Journal: Monday 3 June 2024 2024-06-03 DocumentType.Journal BULLISH 2547.81" in out
    # A second run stores nothing again and answers alike.
    assert again.returncode == 0, again.stderr
    stored_again = "{'journal': 0, 'report': 0, 'chart': 0}"
    assert again.stdout.replace(stored_again, "{'journal': 2, 'report': 1, 'chart': 0}") == out


def test_tour_passes_mypy(script):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir=/dev/null", str(script)],
                          cwd=script.parent, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
