# The user's guide runs as written: the Python blocks of each section in order in one namespace, and a
# ```text block right after a Python block is the output that block must print.
import contextlib
import io
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def guide_sections():
    """(title, [(code, expected output or None), ...]) for every section with Python blocks."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    sections = []
    for chunk in re.split(r"^## ", text, flags=re.M)[1:]:
        title = chunk.splitlines()[0].strip()
        blocks = []
        fences = list(FENCE.finditer(chunk))
        for i, m in enumerate(fences):
            if m.group(1) != "python":
                continue
            expected = None
            if i + 1 < len(fences) and fences[i + 1].group(1) == "text" and \
                    not chunk[m.end():fences[i + 1].start()].strip():
                expected = fences[i + 1].group(2)
            blocks.append((m.group(2), expected))
        if blocks:
            sections.append((title, blocks))
    return sections


SECTIONS = guide_sections()


def test_guide_has_the_sections_it_promises():
    titles = [t for t, _ in SECTIONS]
    for needed in ("The circuit protocol", "Conventions", "Truncation in practice", "Files",
                   "Errors users meet most"):
        assert needed in titles


@pytest.mark.parametrize("title,blocks", SECTIONS, ids=[t for t, _ in SECTIONS])
def test_guide_section_runs(title, blocks, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "guide"}
    for number, (code, expected) in enumerate(blocks, 1):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"{title} block {number}", "exec"), namespace)
        if expected is not None:
            assert out.getvalue() == expected, f"block {number} of {title!r} printed other output"


def test_readme_links_the_guide():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert "docs/guide.md" in f.read()


def test_example_runs_without_the_bar_off_a_terminal():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = os.path.join(ROOT, "examples", "kicked_ising.py")
    run = subprocess.run([sys.executable, script, "--rows", "2", "--cols", "2", "--steps", "2"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert "final term count" in run.stdout
    help_text = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True, env=env,
                               timeout=120).stdout
    assert "terminal" in help_text
    for option in ("--rows", "--cols", "--steps", "--theta", "--coeff-cutoff", "--max-weight"):
        assert re.search(re.escape(option) + r" \S+\s+\w", help_text), option
