"""Helpers of the term-sum file tests: payloads and gzip members built by hand, the two term kinds as the
file tests see them, and a fresh interpreter for tests that limit resources."""
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import velkor._accel_core as core


def payload(count, key_bytes, n_sites, records=()):
    out = struct.pack("<QQQ", count, key_bytes, n_sites)
    for key, coeff in records:
        out += key + struct.pack("<d", coeff)
    return out


def member(data, flags=0, extra=b"", name=b"", comment=b"", header_crc=False, level=6, crc=None, size=None):
    """A gzip member built by hand, so header fields and trailers can be chosen freely."""
    flg = flags | (0x04 if extra else 0) | (0x08 if name else 0) | (0x10 if comment else 0) | (0x02 if header_crc else 0)
    header = bytes([0x1F, 0x8B, 8, flg, 0, 0, 0, 0, 0, 255])
    if extra:
        header += struct.pack("<H", len(extra)) + extra
    if name:
        header += name + b"\0"
    if comment:
        header += comment + b"\0"
    if header_crc:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return header + body + struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)


def bits(v):
    return struct.pack("<d", v)


class Kind:
    """One term kind as the file tests use it: its classes, a term made from the low bits of its first
    key half (`term(v, n)`), and the key length for n sites."""

    def __init__(self, name, term, key_bytes):
        self.name = name
        self.Sum = getattr(core, name + "TermSum")
        self.Streamer = getattr(core, name + "TermStreamer")
        self.term = term
        self.key_bytes = key_bytes

    def __repr__(self):
        return self.name


PAULI = Kind("Pauli", lambda v, n: core.PauliString(v, 0, n), lambda n: 2 * ((n + 7) // 8))
MAJORANA = Kind("Majorana", lambda v, n: core.MajoranaMonomial(v, n), lambda n: (n + 7) // 8)
KINDS = [PAULI, MAJORANA]


def run_isolated(script, limit_bytes=None):
    """Runs a script in a fresh interpreter, under an address-space limit when the build allows one."""
    prelude = "import sys; sys.path[:0] = %r\n" % sys.path[:4]
    if limit_bytes and not os.environ.get("VELKOR_SANITIZED"):
        prelude += "import resource; resource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (limit_bytes, limit_bytes)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
