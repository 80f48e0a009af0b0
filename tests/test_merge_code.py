"""The merge's look-ahead requests survive compilation.

A merge of a store larger than a core's cache requests the table slots and rows it will probe many rows
ahead; without those requests it waits on memory at every row, and runs about a third slower, with the
same results. GCC drops prefetches that it finds in a function with no other effect (a lambda holding
only them), which removed every request once without any test noticing. This reads the built library:
every compiled merge loop must still hold prefetch instructions.
"""

import os
import re
import shutil
import subprocess

import pytest

import velkor._accel_core as accel

OBJDUMP = shutil.which("objdump")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
# The merge functions themselves, not the lambdas of their bodies that the compiler kept out of line.
MERGE_LOOP = re.compile(r"^unsigned long velkor::merge_detail::merge_partition<.*\)$")


def prefetches_per_merge_loop(path):
    """Demangled name -> prefetch instructions, for every function holding a merge loop."""
    listing = subprocess.run([OBJDUMP, "-d", "-C", "--no-show-raw-insn", path], check=True,
                             capture_output=True, text=True).stdout
    counts, name = {}, None
    for line in listing.splitlines():
        m = FUNCTION.match(line)
        if m:
            name = m.group(1) if MERGE_LOOP.match(m.group(1)) else None
            if name is not None:
                counts.setdefault(name, 0)
        elif name is not None and "\tprefetch" in line:
            counts[name] += 1
    return counts


@pytest.mark.skipif(OBJDUMP is None, reason="objdump (Debian package binutils) is not installed")
@pytest.mark.skipif(bool(os.environ.get("VELKOR_SANITIZED")),
                    reason="a sanitizer build's loops are instrumented, not the ones users run")
def test_every_merge_loop_requests_rows_ahead():
    counts = prefetches_per_merge_loop(accel.__file__)
    assert counts, "no merge loop found in the library's symbols"
    missing = sorted(name for name, n in counts.items() if n == 0)
    assert not missing, "merge loops without a prefetch:\n" + "\n".join(f"  {m[:160]}" for m in missing)
