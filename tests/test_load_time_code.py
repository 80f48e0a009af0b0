"""Code the loader runs before PyInit__accel_core holds no VEX instruction.

The library is built for x86-64-v3 except extension/entry.cc, whose processor check turns a missing AVX2 into
an ImportError. The static initialisers run earlier, when the loader maps the library; a VEX-encoded
instruction there (AVX, or BMI's andn/shlx/...) would kill the interpreter with SIGILL on an older
processor instead. This reads the built library's initialisers (.init_array and `_GLOBAL__sub_I_*`) and
everything they call directly inside the library, and looks at every instruction's encoding.
"""

import re
import shutil
import subprocess

import pytest

import velkor._accel_core as accel

OBJDUMP = shutil.which("objdump")

# Legacy prefixes that may stand before a VEX or EVEX prefix in 64-bit code (segment overrides, 0x67).
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x67}
# In 64-bit mode these first bytes always start a VEX (0xC4, 0xC5) or EVEX (0x62) encoding.
VEX_LEADS = {0xC4, 0xC5, 0x62}

INSN = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
DIRECT_CALL = re.compile(r"^(?:call|jmp)\w*\s+([0-9a-f]+) <([^>]+)>")


def run_objdump(*args):
    return subprocess.run([OBJDUMP, *args], check=True, capture_output=True, text=True).stdout


def function_symbols(path):
    """Start address -> (size, name) of every function symbol in the library."""
    out = {}
    for line in run_objdump("-t", "-C", "--wide", path).splitlines():
        # 0000000000018ea0 l     F .text	00000000000000ab              _GLOBAL__sub_I_noise.cc
        m = re.match(r"^([0-9a-f]+) (.{7}) (\S+)\t([0-9a-f]+)\s+(.*)$", line)
        if m and m.group(2).endswith("F") and int(m.group(4), 16) > 0:
            out[int(m.group(1), 16)] = (int(m.group(4), 16), m.group(5).strip())
    return out


def init_array_entries(path):
    entries = []
    for line in run_objdump("-s", "-j", ".init_array", path).splitlines()[4:]:
        words = line.split()[1:5]
        data = bytes.fromhex("".join(w for w in words if re.fullmatch(r"[0-9a-f]{1,8}", w)))
        entries += [int.from_bytes(data[i : i + 8], "little") for i in range(0, len(data) - 7, 8)]
    return entries


def load_time_vex(path):
    """(function, address, instruction) of every VEX-encoded instruction the initialisers can reach."""
    symbols = function_symbols(path)
    roots = set(init_array_entries(path))
    roots |= {addr for addr, (_, name) in symbols.items() if name.startswith("_GLOBAL__sub_I_")}
    assert roots, "no load-time initialiser found: the symbol table or .init_array was not read"
    found, seen, todo = [], set(), sorted(roots)
    while todo:
        start = todo.pop()
        if start in seen or start not in symbols:
            continue
        seen.add(start)
        size, name = symbols[start]
        listing = run_objdump("-d", "-w", "--insn-width=16",
                              f"--start-address={start:#x}", f"--stop-address={start + size:#x}", path)
        for line in listing.splitlines():
            m = INSN.match(line)
            if not m:
                continue
            raw = [int(b, 16) for b in m.group(2).split()]
            lead = next((b for b in raw if b not in LEGACY_PREFIXES), None)
            if lead in VEX_LEADS:
                found.append((name, m.group(1), m.group(3).strip()))
            call = DIRECT_CALL.match(m.group(3).strip())
            if call and "@plt" not in call.group(2):
                todo.append(int(call.group(1), 16))
    return found


@pytest.mark.skipif(OBJDUMP is None, reason="objdump (Debian package binutils) is not installed")
def test_load_time_initialisers_use_only_the_baseline_instruction_set():
    found = load_time_vex(accel.__file__)
    listed = "\n".join(f"  {name} {addr}: {insn}" for name, addr, insn in found[:40])
    assert not found, f"{len(found)} VEX-encoded instructions run at load time:\n{listed}"
