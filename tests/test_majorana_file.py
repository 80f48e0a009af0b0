"""The Majorana key codec of the term-sum file (what both kinds share is in test_termsum_file.py)."""
import gzip
import struct

import numpy as np
import pytest

import velkor._accel_core as core
from reference import majorana_dense as mdense
from termsum_files import member, payload

M = core.MajoranaMonomial
S = core.MajoranaTermSum
Streamer = core.MajoranaTermStreamer


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "terms.bin")


def header(path):
    return struct.unpack("<QQQ", gzip.decompress(open(path, "rb").read())[:24])


def test_worked_payload_and_round_trip(path):
    S({M(0x1FF, 12): 0.5}).save(path)
    assert gzip.decompress(open(path, "rb").read()) == payload(1, 2, 12, [(b"\xff\x01", 0.5)])
    masks = (0b000011, 0b010101, 0b111111, 0b100000)
    S({M(mask, 6): float(mask) for mask in masks}).save(path)
    assert header(path) == (4, 1, 6)
    for loaded in (S.from_file(path).items(), list(Streamer.from_file(path))):
        assert [(m.modes, m.n_modes, m.weight, c) for m, c in loaded] == [
            (mask, 6, mdense.jw_weight(mask, 3), float(mask)) for mask in masks]


def test_pairing_is_read_from_the_mask(path):
    S({M(0b11, 4, False): 1.0, M(0b1, 4, True): 2.0}).save(path)
    assert [m.is_number_preserving for m, _ in S.from_file(path).items()] == [True, False]


def test_mode_bits_past_the_mode_count_survive(path):
    # Bits between n_modes and the byte boundary stay in keys of the sum's size.
    S({M(1 << 5, 3): 1.0}).save(path)
    assert header(path) == (1, 1, 3) and S.from_file(path).items()[0][0].modes == 1 << 5
    # A bit past it lengthens every key, while the header keeps the mode count every weight depends on.
    s = S({M(0b11, 4): 1.0})
    s.add(M(0b11 | 1 << 40, 64), 2.0)
    s.save(path)
    assert header(path) == (2, 6, 4)
    loaded = S.from_file(path)
    assert [(m.modes, m.n_modes, m.weight, c) for m, c in loaded.items()] == [
        (m.modes, m.n_modes, m.weight, c) for m, c in s.items()]
    assert len({m for m, _ in loaded.items()}) == 2


def test_keys_are_read_in_full(path):
    # Unlike Pauli keys, every key byte belongs to the mask.
    open(path, "wb").write(member(payload(2, 3, 4, [(b"\x03\x00\x01", 1.0), (b"\x03\x00\x00", 2.0)])))
    assert [(m.modes, m.n_modes, c) for m, c in Streamer.from_file(path)] == [(0x10003, 4, 1.0), (3, 4, 2.0)]
    assert len(S.from_file(path)) == 2


def test_keys_wider_than_the_sum_are_value_errors(path):
    # Mode 64 of a file declaring 8 modes needs a second row word that an 8-mode sum does not have.
    open(path, "wb").write(member(payload(2, 9, 8, [(b"\x03" + bytes(8), 1.0), (bytes(8) + b"\x01", 2.0)])))
    with pytest.raises(ValueError, match="too wide"):
        S.from_file(path)
    s = S({M(1, 8): 1.0})
    with pytest.raises(ValueError, match="too wide"):
        s.merge_from_file(Streamer.from_file(path))
    assert [(m.modes, c) for m, c in s.items()] == [(1, 1.0), (3, 1.0)]  # records before the failing one stay


def test_merge_from_file(path):
    S({M(0b1, 8): 0.1, M(0b1100, 8): 1.0}).save(path)
    s = S(dtype="float32")
    for _ in range(2):
        s.merge_from_file(Streamer.from_file(path))
    assert s[M(0b1, 8)] == float(np.float32(0.1) + np.float32(0.1)) and s[M(0b1100, 8)] == 2.0
    # A file of another mode count merged into a sum: weighed on the sum's sites.
    S({M(mask, 120): 1.0 for mask in (0b1, 0b110, 0b101000)}).save(path)
    s = S({M(0, 6): 0.0})
    s.merge_from_file(Streamer.from_file(path))
    assert [(m.modes, m.weight) for m, _ in s.items()] == [
        (mask, mdense.jw_weight(mask, 3)) for mask in (0, 0b1, 0b110, 0b101000)]
