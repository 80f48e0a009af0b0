"""The layers of the native sources: the generic code names no kind, and the kinds never include each other.

A Majorana class written by copying or including Pauli code would compile and pass its own tests; only the
include graph shows it. Tests (`*.test.cc`) may use any kind as a fixture, and module/init.cc, the
registration table, names every class.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KINDS = ("pauli", "majorana")


def includes(folder):
    for path in sorted((ROOT / folder).rglob("*")):
        if path.suffix in {".h", ".cc"} and not path.name.endswith(".test.cc"):
            for target in INCLUDE.findall(path.read_text()):
                yield path.relative_to(ROOT).as_posix(), target


@pytest.mark.parametrize("kind, other", [("pauli", "majorana"), ("majorana", "pauli")])
def test_a_kind_never_includes_another(kind, other):
    crossing = [f"{p} includes {t}" for p, t in includes(kind) if t.startswith(other + "/")]
    assert not crossing, "\n".join(crossing)


@pytest.mark.parametrize("folder", ["core", "module"])
def test_the_generic_layers_name_no_kind(folder):
    crossing = [f"{p} includes {t}" for p, t in includes(folder)
                if t.split("/")[0] in KINDS and p != "module/init.cc"]
    assert not crossing, "\n".join(crossing)
