"""The Pauli key codec of the term-sum file (what both kinds share is in test_termsum_file.py)."""
import gzip
import struct

import pytest

import velkor._accel_core as core
from termsum_files import member, payload

P = core.PauliString
S = core.PauliTermSum
Streamer = core.PauliTermStreamer


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "terms.bin")


def test_saved_file_framing_and_worked_payloads(path):
    S({P(1, 1, 3): 0.5}).save(path)
    raw = open(path, "rb").read()
    assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert gzip.decompress(raw) == payload(1, 2, 3, [(b"\x01\x01", 0.5)])
    assert len(gzip.decompress(raw)) == 34
    S({P(i, 0, 12): 1.0 for i in range(3)}).save(path)
    assert all(p.n_qubits == 12 for p, _ in S.from_file(path).items())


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
