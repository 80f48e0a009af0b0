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
    for needed in ("The circuit protocol", "Conventions", "Truncation in practice", "Surrogate truncation in practice",
                   "Files", "Errors users meet most"):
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


EXAMPLES = sorted(f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".py"))


def run_example(name, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *args], capture_output=True,
                          text=True, env=env, timeout=300)


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_help_has_the_whole_description_and_every_default(name):
    with open(os.path.join(ROOT, "examples", name), encoding="utf-8") as f:
        docstring = f.read().split('"""')[1]
    description = docstring.split("\nUsage:")[0].strip()
    run = run_example(name, "--help")
    assert run.returncode == 0, run.stderr
    assert description in run.stdout
    listed = run.stdout.split("\noptions:\n", 1)[1]
    entries = re.split(r"\n(?=  --)", listed)[1:]
    assert entries
    for entry in entries:
        assert "(default: " in " ".join(entry.split()), entry.split()[0]


def test_heavy_hex_examples_take_angles_and_check_the_model():
    angles = run_example("heavy_hex_kicked_ising.py", "--steps", "1", "--theta", "0.3", "1.1")
    assert angles.returncode == 0, angles.stderr
    rows = [line.split() for line in angles.stdout.splitlines()[2:]]
    assert [float(r[0]) for r in rows] == [0.3, 1.1]

    # Two steps with weight 20 keep every term: the model is exact and the check agrees to the cutoff.
    surrogate = run_example("heavy_hex_surrogate.py", "--steps", "2", "--max-weight", "20", "--points", "3",
                            "--check-cutoff", "1e-9", "--check-angles", "0.4")
    assert surrogate.returncode == 0, surrogate.stderr
    check = surrogate.stdout.split("time s\n")[1].split()
    assert float(check[0]) == 0.4
    assert float(check[1]) == pytest.approx(float(check[2]), abs=2e-6)
    sweep = surrogate.stdout.split("<Z_62>")[1].split()
    assert [float(v) for v in sweep[0::2]] == [0.0, 0.7854, 1.5708]
    assert float(sweep[1]) == 1.0
