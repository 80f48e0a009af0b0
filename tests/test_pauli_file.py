import gzip
import math
import os
import stat
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import velkor._accel_core as core

P = core.PauliString
S = core.PauliTermSum
Streamer = core.PauliTermStreamer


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


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "terms.bin")


def test_saved_file_framing_and_worked_payloads(path):
    S({P(1, 1, 3): 0.5}).save(path)
    raw = open(path, "rb").read()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert gzip.decompress(raw) == payload(1, 2, 3, [(b"\x01\x01", 0.5)])
    assert len(gzip.decompress(raw)) == 34
    assert raw[-8:] == struct.pack("<II", zlib.crc32(gzip.decompress(raw)), 34)
    S().save(path=path)
    assert gzip.decompress(open(path, "rb").read()) == bytes(24)


def test_round_trips(path):
    values = [-0.0, math.nan, math.inf, -math.inf, 5e-324, 0.1]
    s = S({P(i, 0, 12): v for i, v in enumerate(values)})
    s.save(path)
    loaded = S.from_file(path)
    assert loaded.dtype == "float64"
    assert [bits(c) for _, c in loaded.items()] == [bits(v) for v in values]
    assert [p for p, _ in loaded.items()] == [p for p, _ in s.items()]
    assert all(p.n_qubits == 12 for p, _ in loaded.items())
    streamed = list(Streamer.from_file(path))
    assert [bits(c) for _, c in streamed] == [bits(v) for v in values]

    s32 = S({P(1, 0, 1): 0.1}, "float32")
    s32.save(path)
    assert S.from_file(path)[P(1, 0, 1)] == float(np.float32(0.1))

    empty = S()
    empty.save(path)
    loaded = S.from_file(path)
    assert len(loaded) == 0 and loaded.dtype == "float64"
    assert list(Streamer.from_file(path)) == []


def test_reader_accepts_other_gzip_members(path):
    data = payload(1, 2, 3, [(b"\x01\x01", 0.5)])
    for raw in [
        member(data, level=9),
        member(data, extra=b"ab\x02\x00xy", name=b"terms.bin", comment=b"hello", header_crc=True),
        gzip.compress(data, mtime=12345),
        member(data) + b"trailing garbage is not read",
    ]:
        open(path, "wb").write(raw)
        assert S.from_file(path).items() == [(P(1, 1, 3), 0.5)]


def test_keys_longer_than_needed_and_repeats(path):
    key = b"\x01\x00\xff\xff"  # 2 bytes for 3 qubits are used; the rest is ignored
    open(path, "wb").write(member(payload(3, 4, 3, [(key, 1.0), (b"\x02\x00\x00\x00", 2.0), (key, 4.0)])))
    assert S.from_file(path).items() == [(P(1, 0, 3), 4.0), (P(2, 0, 3), 2.0)]
    assert [c for _, c in Streamer.from_file(path)] == [1.0, 2.0, 4.0]
    s = S()
    s.merge_from_file(Streamer.from_file(path))
    assert s.items() == [(P(1, 0, 3), 5.0), (P(2, 0, 3), 2.0)]


def test_keys_too_short_for_the_qubit_count_are_refused(path):
    open(path, "wb").write(member(payload(1, 1, 9, [(b"\x01", 1.0)])))
    with pytest.raises(OSError) as info:
        S.from_file(path)
    assert type(info.value) is OSError


def test_saved_bits_beyond_the_qubit_count(path):
    # Bits below the byte boundary stay in a key of the sum's own size.
    S({P(1 << 5, 0, 3): 1.0}).save(path)
    assert gzip.decompress(open(path, "rb").read())[:24] == struct.pack("<QQQ", 1, 2, 3)
    assert S.from_file(path).items()[0][0] == P(1 << 5, 0, 3)
    # A bit past it widens the file's qubit count instead of being dropped, so no two terms collapse.
    s = S()
    s.add(P(1, 0, 3), 1.0)
    s.add(P(1 | (1 << 40), 0, 3), 2.0)
    s.save(path)
    assert gzip.decompress(open(path, "rb").read())[:24] == struct.pack("<QQQ", 2, 12, 41)
    loaded = S.from_file(path)
    assert [(p.x, p.n_qubits, c) for p, c in loaded.items()] == [(1, 41, 1.0), (1 | (1 << 40), 41, 2.0)]


def test_streamer(path):
    terms = {P(i, i ^ 5, 6): float(i) for i in range(10)}
    S(terms).save(path)
    st = Streamer.from_file(path=path)
    assert iter(st) is st
    got = list(st)
    assert [(p, c) for p, c in got] == list(terms.items())
    assert all(type(p) is P and p.n_qubits == 6 and type(c) is float for p, c in got)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(st)
    with pytest.raises(TypeError, match="^No constructor defined for PauliTermStreamer$"):
        Streamer()
    with pytest.raises(TypeError):
        type("Sub", (Streamer,), {})
    assert Streamer.__doc__ in (None, "")
    assert Streamer.from_file.__text_signature__ == "(path)"


def test_merge_from_file(path):
    S({P(1, 0, 1): 0.1, P(0, 1, 1): 1.0}).save(path)
    s = S(dtype="float32")
    s.merge_from_file(Streamer.from_file(path))
    s.merge_from_file(streamer=Streamer.from_file(path))
    assert s[P(1, 0, 1)] == float(np.float32(0.1) + np.float32(0.1))
    t = S()
    st = Streamer.from_file(path)
    next(st)
    t.merge_from_file(st)
    assert t.items() == [(P(0, 1, 1), 1.0)]
    t.merge_from_file(st)  # exhausted: nothing more
    assert len(t) == 1
    with pytest.raises(TypeError, match="^argument 'streamer': 'str' object cannot be converted to 'PauliTermStreamer'$"):
        t.merge_from_file(path)


def test_short_file_fails_and_the_failure_sticks(path):
    records = [(b"\x01\x00", 1.0), (b"\x02\x00", 2.0)]
    open(path, "wb").write(member(payload(3, 2, 3, records)))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        S.from_file(path)
    st = Streamer.from_file(path)
    assert [c for _, c in (next(st), next(st))] == [1.0, 2.0]
    for _ in range(2):
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            next(st)
    s = S()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        s.merge_from_file(st)
    s2 = S()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        s2.merge_from_file(Streamer.from_file(path))
    assert s2.items() == [(P(1, 0, 3), 1.0), (P(2, 0, 3), 2.0)]


def test_a_corrupted_trailer_is_refused_even_when_the_count_matches(path):
    data = payload(1, 2, 3, [(b"\x01\x01", 0.5)])
    for raw in [member(data, crc=zlib.crc32(data) ^ 1), member(data, size=len(data) + 1)]:
        open(path, "wb").write(raw)
        with pytest.raises(OSError, match="^corrupt gzip stream does not have a matching checksum$"):
            S.from_file(path)
        with pytest.raises(OSError, match="^corrupt gzip stream does not have a matching checksum$"):
            list(Streamer.from_file(path))
    empty = payload(0, 0, 0)
    open(path, "wb").write(member(empty, crc=0))
    with pytest.raises(OSError, match="checksum"):
        Streamer.from_file(path)


@pytest.mark.parametrize(
    "make,text",
    [
        (lambda p: None, "No such file or directory (os error 2)"),
        (lambda p: os.mkdir(p), "Is a directory (os error 21)"),
        (lambda p: open(p, "wb").write(b""), "failed to fill whole buffer"),
        (lambda p: open(p, "wb").write(b"plain text, not gzip"), "invalid gzip header"),
        (lambda p: open(p, "wb").write(b"\x1f\x8b\x08\x00\x00"), "failed to fill whole buffer"),
        (lambda p: open(p, "wb").write(member(bytes(range(24)))[:14]), "failed to fill whole buffer"),
    ],
)
def test_open_failures(path, make, text):
    make(path)
    for opener in (S.from_file, Streamer.from_file):
        with pytest.raises(OSError) as info:
            opener(path)
        assert type(info.value) is OSError and str(info.value) == text and info.value.args == (text,)


@pytest.mark.parametrize("bad", [b"a\0b", "\0"])
def test_path_arguments(path, bad):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        S.from_file(bad.decode() if isinstance(bad, bytes) else bad)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        S().save(path + "\0x")
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object cannot be converted to 'PyString'$"):
        Streamer.from_file(path.encode())
    import pathlib

    with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object cannot be converted"):
        S().save(pathlib.Path(path))


def test_save_failures(tmp_path):
    with pytest.raises(OSError) as info:
        S({P(1, 0, 1): 1.0}).save("/dev/full")
    assert type(info.value) is OSError and str(info.value) == "No space left on device (os error 28)"
    S({P(1, 0, 1): 1.0}).save("/dev/null")
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        S().save(str(tmp_path / "missing" / "x.bin"))
    locked = tmp_path / "locked.bin"
    locked.write_bytes(b"keep")
    os.chmod(locked, 0o444)
    if not os.access(locked, os.W_OK):  # (root may write anyway)
        with pytest.raises(OSError, match=r"^Permission denied \(os error 13\)$"):
            S().save(str(locked))
        assert locked.read_bytes() == b"keep"


def test_save_replaces_the_target_and_keeps_its_mode_and_links(tmp_path):
    target = tmp_path / "t.bin"
    S({P(1, 0, 1): 1.0}).save(str(target))
    os.chmod(target, 0o640)
    link = tmp_path / "link.bin"
    os.symlink(target, link)
    S({P(0, 1, 1): 2.0}).save(str(link))
    assert os.path.islink(link)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert S.from_file(str(target)).items() == [(P(0, 1, 1), 2.0)]
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "t.bin"]


def run_isolated(script, limit_bytes=None):
    """Runs a script in a fresh interpreter, under an address-space limit when the build allows one."""
    prelude = "import sys; sys.path[:0] = %r\n" % sys.path[:4]
    if limit_bytes and not os.environ.get("VELKOR_SANITIZED"):
        prelude += "import resource; resource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (limit_bytes, limit_bytes)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)


def test_failed_overwrite_keeps_the_old_file(tmp_path):
    target = str(tmp_path / "old.bin")
    S({P(1, 0, 1): 1.0}).save(target)
    before = open(target, "rb").read()
    script = f"""
        import resource, signal
        import velkor._accel_core as core
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        s = core.PauliTermSum({{core.PauliString(i, 0, 20): float(i) for i in range(20000)}})
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            s.save({target!r})
        except OSError as e:
            print(type(e).__name__, e)
    """
    out = run_isolated(script)
    assert out.stdout.strip() == "OSError File too large (os error 27)", out.stderr
    assert open(target, "rb").read() == before
    assert os.listdir(tmp_path) == ["old.bin"]


HOSTILE = {
    "huge count": (member(payload(2**64 - 1, 2, 3, [(b"\x01\x00", 1.0)])), "failed to fill whole buffer"),
    "huge key_bytes": (member(payload(2, 2**62, 3, [(b"\x01\x00", 1.0)])), "failed to fill whole buffer"),
    "huge n_sites": (member(payload(1, 2**61, 2**63, [(b"\x01" * 64, 1.0)])), "failed to fill whole buffer"),
    "n_sites beyond the keys": (member(payload(1, 2, 2**63, [(b"\x01\x00", 1.0)])), None),
    "truncated": (member(payload(4, 2, 3, [(b"\x01\x00", 1.0)] * 4))[:-12], "failed to fill whole buffer"),
    "flipped byte": (None, None),
    "empty": (b"", "failed to fill whole buffer"),
    "not gzip": (b"\x00" * 64, "invalid gzip header"),
    "zero-filled deflate": (bytes.fromhex("1f8b0800000000000003") + b"\xff" * 40, "corrupt deflate stream"),
}


def flipped_member():
    raw = bytearray(member(payload(50, 2, 3, [(bytes([i, 0]), float(i)) for i in range(50)])))
    raw[len(raw) // 2] ^= 0x10
    return bytes(raw)


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_files_fail_cleanly_with_bounded_memory(tmp_path, case):
    raw, text = HOSTILE[case]
    if raw is None:
        raw = flipped_member()
    target = str(tmp_path / "hostile.bin")
    open(target, "wb").write(raw)
    script = f"""
        import velkor._accel_core as core
        results = []
        for attempt in ("from_file", "stream", "merge"):
            try:
                if attempt == "from_file":
                    core.PauliTermSum.from_file({target!r})
                elif attempt == "stream":
                    list(core.PauliTermStreamer.from_file({target!r}))
                else:
                    core.PauliTermSum().merge_from_file(core.PauliTermStreamer.from_file({target!r}))
                results.append("loaded")
            except OSError as e:
                results.append(type(e).__name__ + ": " + str(e))
        print("|".join(results))
    """
    out = run_isolated(script, limit_bytes=1 << 30)
    assert out.returncode == 0, out.stderr
    results = out.stdout.strip().split("|")
    assert len(results) == 3, out.stdout
    for r in results:
        assert r.startswith("OSError: "), r
        if text:
            assert r == "OSError: " + text
