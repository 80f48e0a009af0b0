"""The term-sum file as both term kinds read and write it: framing, coefficients, streaming, failures of
files and paths, and hostile files. The key codecs of each kind have their own suites."""
import gzip
import math
import os
import stat
import struct
import zlib

import numpy as np
import pytest

import velkor._accel_core as core
from termsum_files import KINDS, MAJORANA, PAULI, bits, member, payload, run_isolated

kinds = pytest.mark.parametrize("kind", KINDS, ids=repr)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "terms.bin")


@kinds
def test_framing_and_coefficient_round_trips(path, kind):
    S, t = kind.Sum, kind.term
    S({t(1, 3): 0.5}).save(path)
    raw = open(path, "rb").read()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    data = gzip.decompress(raw)
    assert data[:24] == struct.pack("<QQQ", 1, kind.key_bytes(3), 3) and data[-8:] == bits(0.5)
    assert raw[-8:] == struct.pack("<II", zlib.crc32(data), len(data))
    S().save(path=path)
    assert gzip.decompress(open(path, "rb").read()) == bytes(24)

    values = [-0.0, math.nan, math.inf, -math.inf, 5e-324, 0.1]
    s = S({t(i, 12): v for i, v in enumerate(values)})
    s.save(path)
    loaded = S.from_file(path)
    assert loaded.dtype == "float64"
    assert [bits(c) for _, c in loaded.items()] == [bits(v) for v in values]
    assert [k for k, _ in loaded.items()] == [k for k, _ in s.items()]
    assert [bits(c) for _, c in kind.Streamer.from_file(path)] == [bits(v) for v in values]
    S({t(1, 1): 0.1}, "float32").save(path)
    assert S.from_file(path)[t(1, 1)] == float(np.float32(0.1))
    S().save(path)
    assert len(S.from_file(path)) == 0 and list(kind.Streamer.from_file(path)) == []


@kinds
def test_reader_accepts_other_gzip_members(path, kind):
    data = payload(1, 2, 3, [(b"\x01\x00", 0.5)])
    for raw in [
        member(data, level=9),
        member(data, extra=b"ab\x02\x00xy", name=b"terms.bin", comment=b"hello", header_crc=True),
        gzip.compress(data, mtime=12345),
        member(data) + b"trailing garbage is not read",
    ]:
        open(path, "wb").write(raw)
        assert kind.Sum.from_file(path).items() == [(kind.term(1, 3), 0.5)]


@kinds
def test_streamer(path, kind):
    S, Streamer = kind.Sum, kind.Streamer
    terms = {kind.term(i, 6): float(i) for i in range(10)}
    S(terms).save(path)
    st = Streamer.from_file(path=path)
    assert iter(st) is st
    got = list(st)
    assert got == list(terms.items())
    assert all(type(k) is type(kind.term(0, 0)) and type(c) is float for k, c in got)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(st)
    with pytest.raises(TypeError, match=f"^No constructor defined for {kind.name}TermStreamer$"):
        Streamer()
    with pytest.raises(TypeError):
        type("Sub", (Streamer,), {})
    assert Streamer.__doc__ in (None, "")
    assert Streamer.from_file.__text_signature__ == "(path)"
    assert Streamer.from_file.__doc__.endswith(f"path: Path to a file written by `{kind.name}TermSum.save()`.")


@kinds
def test_merge_from_file(path, kind):
    S, Streamer, t = kind.Sum, kind.Streamer, kind.term
    S({t(1, 2): 0.1, t(3, 2): 1.0}).save(path)
    s = S(dtype="float32")
    s.merge_from_file(Streamer.from_file(path))
    s.merge_from_file(streamer=Streamer.from_file(path))
    assert s[t(1, 2)] == float(np.float32(0.1) + np.float32(0.1))
    u = S()
    st = Streamer.from_file(path)
    next(st)
    u.merge_from_file(st)
    assert u.items() == [(t(3, 2), 1.0)]
    u.merge_from_file(st)  # exhausted: nothing more
    assert len(u) == 1
    with pytest.raises(TypeError,
                       match=f"^argument 'streamer': 'str' object cannot be converted to '{kind.name}TermStreamer'$"):
        u.merge_from_file(path)


def test_files_of_the_other_kind(path):
    # The format names no kind. A Majorana file's keys (ceil(n/8) bytes) cannot hold the x and z halves a
    # Pauli key needs, so the Pauli readers refuse it as invalid.
    MAJORANA.Sum({MAJORANA.term(0b1011, 12): 1.0}).save(path)
    for read in (PAULI.Sum.from_file, lambda p: list(PAULI.Streamer.from_file(p))):
        with pytest.raises(OSError, match="^invalid term-sum file: keys of 2 bytes cannot hold 12 sites$"):
            read(path)
    # A Pauli file's keys are long enough for its qubit count as a mode count: the Majorana readers take
    # every key byte as the mode mask (x bytes, then z bytes), with nothing to tell the mix-up.
    PAULI.Sum({core.PauliString(0b101, 0b11, 12): 1.0}).save(path)
    (m, c), = MAJORANA.Sum.from_file(path).items()
    assert (m.modes, m.n_modes, c) == (0b101 | 0b11 << 16, 12, 1.0)
    assert [(m.modes, m.n_modes) for m, _ in MAJORANA.Streamer.from_file(path)] == [(0b101 | 0b11 << 16, 12)]


def test_each_kind_refuses_the_other_kinds_sums_and_streamers(path):
    for kind, other in ((PAULI, MAJORANA), (MAJORANA, PAULI)):
        other.Sum({other.term(1, 4): 1.0}).save(path)
        with pytest.raises(TypeError) as info:
            kind.Sum().merge_from_file(other.Streamer.from_file(path))
        assert str(info.value) == (f"argument 'streamer': '{other.name}TermStreamer' object cannot be converted "
                                   f"to '{kind.name}TermStreamer'")
        with pytest.raises(TypeError, match=f"^argument 'other': '{other.name}TermSum' object cannot be converted"):
            kind.Sum().merge(other.Sum())


@kinds
def test_short_file_fails_and_the_failure_sticks(path, kind):
    S, Streamer = kind.Sum, kind.Streamer
    records = [(b"\x01\x00", 1.0), (b"\x02\x00", 2.0)]
    open(path, "wb").write(member(payload(3, 2, 3, records)))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        S.from_file(path)
    st = Streamer.from_file(path)
    assert [c for _, c in (next(st), next(st))] == [1.0, 2.0]
    for _ in range(2):
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            next(st)
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        S().merge_from_file(st)
    s2 = S()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        s2.merge_from_file(Streamer.from_file(path))
    assert s2.items() == [(kind.term(1, 3), 1.0), (kind.term(2, 3), 2.0)]


@kinds
def test_a_corrupted_trailer_is_refused_even_when_the_count_matches(path, kind):
    data = payload(1, 2, 3, [(b"\x01\x01", 0.5)])
    for raw in [member(data, crc=zlib.crc32(data) ^ 1), member(data, size=len(data) + 1)]:
        open(path, "wb").write(raw)
        with pytest.raises(OSError, match="^corrupt gzip stream does not have a matching checksum$"):
            kind.Sum.from_file(path)
        with pytest.raises(OSError, match="^corrupt gzip stream does not have a matching checksum$"):
            list(kind.Streamer.from_file(path))
    open(path, "wb").write(member(payload(0, 0, 0), crc=0))
    with pytest.raises(OSError, match="checksum"):
        kind.Streamer.from_file(path)


@kinds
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
def test_open_failures(path, kind, make, text):
    make(path)
    for opener in (kind.Sum.from_file, kind.Streamer.from_file):
        with pytest.raises(OSError) as info:
            opener(path)
        assert type(info.value) is OSError and str(info.value) == text and info.value.args == (text,)


@kinds
@pytest.mark.parametrize("bad", [b"a\0b", "\0"])
def test_path_arguments(path, kind, bad):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        kind.Sum.from_file(bad.decode() if isinstance(bad, bytes) else bad)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        kind.Sum().save(path + "\0x")
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object cannot be converted to 'PyString'$"):
        kind.Streamer.from_file(path.encode())
    import pathlib

    with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object cannot be converted"):
        kind.Sum().save(pathlib.Path(path))


@kinds
def test_save_failures(tmp_path, kind):
    S = kind.Sum
    with pytest.raises(OSError) as info:
        S({kind.term(1, 1): 1.0}).save("/dev/full")
    assert type(info.value) is OSError and str(info.value) == "No space left on device (os error 28)"
    S({kind.term(1, 1): 1.0}).save("/dev/null")
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        S().save(str(tmp_path / "missing" / "x.bin"))
    locked = tmp_path / "locked.bin"
    locked.write_bytes(b"keep")
    os.chmod(locked, 0o444)
    if not os.access(locked, os.W_OK):  # (root may write anyway)
        with pytest.raises(OSError, match=r"^Permission denied \(os error 13\)$"):
            S().save(str(locked))
        assert locked.read_bytes() == b"keep"


@kinds
def test_save_replaces_the_target_and_keeps_its_mode_and_links(tmp_path, kind):
    S, t = kind.Sum, kind.term
    target = tmp_path / "t.bin"
    S({t(1, 1): 1.0}).save(str(target))
    os.chmod(target, 0o640)
    link = tmp_path / "link.bin"
    os.symlink(target, link)
    S({t(2, 2): 2.0}).save(str(link))
    assert os.path.islink(link)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert S.from_file(str(target)).items() == [(t(2, 2), 2.0)]
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "t.bin"]


@kinds
def test_failed_overwrite_keeps_the_old_file(tmp_path, kind):
    target = str(tmp_path / "old.bin")
    kind.Sum({kind.term(1, 1): 1.0}).save(target)
    before = open(target, "rb").read()
    make_term = "core.PauliString(i, 0, 20)" if kind is PAULI else "core.MajoranaMonomial(i, 20)"
    script = f"""
        import resource, signal
        import velkor._accel_core as core
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        s = core.{kind.name}TermSum({{{make_term}: float(i) for i in range(20000)}})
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


# Files no writer makes. Every kind reads them with the same outcome: keys of 2 bytes hold 3 qubits and
# 3 modes alike.
HOSTILE = {
    "huge count": (member(payload(2**64 - 1, 2, 3, [(b"\x01\x00", 1.0)])), "failed to fill whole buffer"),
    "huge key_bytes": (member(payload(2, 2**62, 3, [(b"\x01\x00", 1.0)])), "failed to fill whole buffer"),
    "huge n_sites": (member(payload(1, 2**61, 2**63, [(b"\x01" * 64, 1.0)])), "failed to fill whole buffer"),
    "n_sites beyond the keys": (member(payload(1, 2, 2**63, [(b"\x01\x00", 1.0)])), None),
    "n_sites just beyond the keys": (member(payload(1, 2, 33, [(b"\x01\x00", 1.0)])), None),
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


@kinds
@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_files_fail_cleanly_with_bounded_memory(tmp_path, kind, case):
    raw, text = HOSTILE[case]
    if raw is None:
        raw = flipped_member()
    target = str(tmp_path / "hostile.bin")
    open(target, "wb").write(raw)
    script = f"""
        import velkor._accel_core as core
        Sum, Streamer = core.{kind.name}TermSum, core.{kind.name}TermStreamer
        results = []
        for attempt in ("from_file", "stream", "merge"):
            try:
                if attempt == "from_file":
                    Sum.from_file({target!r})
                elif attempt == "stream":
                    list(Streamer.from_file({target!r}))
                else:
                    Sum().merge_from_file(Streamer.from_file({target!r}))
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


@kinds
def test_a_long_key_costs_the_memory_of_its_bits(tmp_path, kind):
    # One record whose key claims 2^28 bytes for 8 sites, all zero but the first: about 260 kB on disk.
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [c.compress(struct.pack("<QQQ", 1, 2**28, 8) + b"\x01")]
    zeros = bytes(1 << 20)
    parts += [c.compress(zeros) for _ in range(255)]
    parts += [c.compress(bytes((1 << 20) - 1) + struct.pack("<d", 2.0)), c.flush()]
    target = str(tmp_path / "long.bin")
    open(target, "wb").write(b"".join(parts))
    expected = "core.PauliString(1, 0, 8)" if kind is PAULI else "core.MajoranaMonomial(1, 8)"
    script = f"""
        import resource
        import velkor._accel_core as core
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        items = core.{kind.name}TermSum.from_file({target!r}).items()
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(items == [({expected}, 2.0)], (after - before) // 1024)
    """
    out = run_isolated(script)
    assert out.returncode == 0, out.stderr
    same, grown_mib = out.stdout.split()
    assert same == "True" and int(grown_mib) < 64, out.stdout
