import random

import numpy as np
import pytest

import velkor._accel_core as core
from reference import majorana_dense as mdense

M = core.MajoranaMonomial


def random_pairs(count, n, seed):
    rng = random.Random(seed)
    return [(rng.randrange(4**n), rng.randrange(4**n)) for _ in range(count)]


PAIR_CASES = ([(a, b, 2) for a in range(16) for b in range(16)]
              + [(a, b, 3) for a, b in random_pairs(150, 3, 1)]
              + [(a, b, 5) for a, b in random_pairs(60, 5, 2)])


@pytest.mark.parametrize("a,b,n", PAIR_CASES)
def test_products_and_commutation_match_jordan_wigner_matrices(a, b, n):
    ma, mb = M(a, 2 * n), M(b, 2 * n)
    for left, right, la, lb in ((ma, mb, a, b), (mb, ma, b, a)):
        phase, p = left @ right
        assert type(phase) is complex
        assert phase == mdense.product_phase(la, lb, n)
        assert p.modes == la ^ lb and p.n_modes == 2 * n
        assert p.weight == mdense.jw_weight(la ^ lb, n)
        assert p.is_number_preserving is mdense.preserves_number(la ^ lb, n)
        assert left.resulting_weight(right) == p.weight
    assert ma.commutes_with(mb) is mdense.commutes(a, b, n)
    assert mb.commutes_with(other=ma) is mdense.commutes(a, b, n)
    assert ma.overlap(mb) == bin(a & b).count("1")


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_values_match_jordan_wigner_matrices(n):
    rng = random.Random(n)
    masks = range(4**n) if n <= 3 else rng.sample(range(4**n), 60)
    for mask in masks:
        m = M(mask, 2 * n)
        dense = mdense.monomial_matrix(mask, n)
        assert np.allclose(dense, dense.conj().T) and np.allclose(dense @ dense, np.eye(2**n))
        assert m.weight == mdense.jw_weight(mask, n), mask
        assert m.length == bin(mask).count("1")
        for state in range(2**n):
            value = m.trace_with_fock_state(state)
            assert type(value) is float and value == mdense.fock_value(mask, n, state), (mask, state)
        # The product with the identity reports the computed pairing, whatever the flag was.
        assert (m @ M(0, 2 * n))[1].is_number_preserving is mdense.preserves_number(mask, n)


@pytest.mark.parametrize(
    "args,weight,key",
    [
        ((0, 0), 0, b""),
        ((0b111, 1), 0, b"\x07"),
        ((1, 4), 1, b"\x01"),
        ((0b100, 4), 2, b"\x04"),
        ((0b10000, 5), 3, b"\x10"),  # mode 4 of an odd count: on no site below 2, still in the site word
        ((0b10000, 4), 3, b"\x10"),  # above 2s inside the first site word: counts as its own site
        ((0x1FF, 4), 3, b"\xff"),
        ((0x1FF, 12), 1, b"\xff\x01"),  # X on site 4 alone
        ((1 << 64, 130), 33, bytes(8) + b"\x01" + bytes(8)),
        ((0b11 | 1 << 200, 8), 1, b"\x03"),  # bits from 128 up take no part in the weight
    ],
)
def test_construction_weights_and_bytes(args, weight, key):
    m = M(*args)
    assert (m.modes, m.n_modes, m.weight, m.is_number_preserving) == (args[0], args[1], weight, True)
    assert m.to_bytes() == key


def test_edge_values():
    empty = M(0, 0)
    assert (empty.modes, empty.length, empty.weight, empty.to_bytes()) == (0, 0, 0, b"")
    assert empty.trace_with_fock_state(5) == 1.0
    assert M(0b111, 1).trace_with_fock_state(3) == 1.0
    assert M(0b10000, 5).trace_with_fock_state(0b111) == 1.0
    assert M(3, 4).trace_with_fock_state(0) == -1.0 and M(3, 4).trace_with_fock_state(1) == 1.0
    assert M(15, 4).trace_with_fock_state(0) == -1.0 and M(15, 4).trace_with_fock_state(3) == -1.0
    assert M(0b1101, 4).trace_with_fock_state(1) == 0.0  # one lone mode zeroes it, pairs elsewhere or not
    # The flag is stored as given; products compute it.
    assert M(1, 4).is_number_preserving is True
    assert M(3, 4, False).is_number_preserving is False
    phase, p = M(1, 4) @ M(0, 4)
    assert phase == 1 + 0j and p.modes == 1 and p.is_number_preserving is False
    phase, p = M(0b1011, 4, False) @ M(0b1011, 4, False)
    assert (phase, p.modes, p.weight, p.is_number_preserving) == (1, 0, 0, True)
    assert M(1, 4) @ M(2, 4) == (-1j, M(3, 4)) and M(2, 4) @ M(1, 4) == (1j, M(3, 4))
    assert M(5, 3).n_modes == 3
    assert M(modes=3, n_modes=4, is_number_preserving=np.bool_(False)).is_number_preserving is False
    wide = M(1 << 300 | 1, 602)
    assert wide.length == 2 and wide.to_bytes()[37] == 0x10 and len(wide.to_bytes()) == 76


def test_products_across_mode_counts_use_the_left_count():
    # {0} on 4 modes times {1} on 8 modes is both modes of site 0 on 4 modes: Z_0, weight 1.
    phase, p = M(0b1, 4) @ M(0b10, 8)
    assert (phase, p.modes, p.n_modes, p.weight) == (-1j, 0b11, 4, 1)
    assert M(0b1, 4).resulting_weight(M(0b10, 8)) == 1
    phase, p = M(0b1, 8) @ M(0b100, 240)
    assert (p.n_modes, p.weight) == (8, mdense.jw_weight(0b101, 4))


def test_hash_values_and_equality_across_mode_counts():
    assert hash(M(0, 0)) == -840252934345773679
    assert hash(M(1, 4)) == 9000414329294931254
    assert hash(M(3, 4)) == 0x5D21E7016AE59B24
    assert hash(M(1 << 64 | 1, 200)) == 0x032A8B95B7BA723B
    assert hash(M(3 << 128 | 2 << 64 | 1, 200)) == 0x73A9DD1AF232FD4D
    a, b = M(3, 4), M(3, 8)
    assert a == b and not (a != b) and hash(a) == hash(b) and len({a: 1, b: 2}) == 1
    assert M(3, 4, False) == M(3, 4)
    assert (M(1, 4) == 1) is False and (M(1, 4) != 1) is True
    with pytest.raises(TypeError):
        M(1, 4) < M(2, 4)
    with pytest.raises(TypeError):
        M(1, 4) @ 3
    with pytest.raises(TypeError):
        3 @ M(1, 4)


@pytest.mark.parametrize(
    "args,exc,message",
    [
        ((-1, 4), OverflowError, None),
        ((1, -1), OverflowError, None),
        ((1, 2**64), OverflowError, None),
        ((1.0, 4), AttributeError, None),
        (("1", 4), AttributeError, None),
        ((None, 4), AttributeError, None),
        ((1, 4.0), TypeError, "argument 'n_modes': "),
        ((1, 4, None), TypeError, "argument 'is_number_preserving': "),
        ((1, 4, 1), TypeError, "argument 'is_number_preserving': "),
        ((1,), TypeError, None),
        ((1, 4, True, 1), TypeError, None),
        ((1, 2**64 - 1), MemoryError, None),  # its site sets need 2^57 words
    ],
)
def test_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        M(*args)
    if message:
        assert str(info.value).startswith(message)


def test_method_argument_errors():
    m = M(1, 4)
    for name in ("overlap", "commutes_with", "resulting_weight"):
        with pytest.raises(TypeError, match=rf"^argument 'other': 'int' object cannot be converted to 'MajoranaMonomial'$"):
            getattr(m, name)(5)
        with pytest.raises(TypeError):
            getattr(m, name)()
    with pytest.raises(OverflowError):
        m.trace_with_fock_state(-1)
    with pytest.raises(AttributeError):
        m.trace_with_fock_state(None)
    with pytest.raises(TypeError):
        m.to_bytes(1)
    # Walks over sites follow the mask, not the mode count.
    huge = M(0, 2**20)
    assert huge.trace_with_fock_state(0) == 1.0 and len(huge.to_bytes()) == 2**17


def test_class_surface():
    m = M(1, 4)
    for name in ("modes", "n_modes", "is_number_preserving", "length", "weight"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
        with pytest.raises(AttributeError):
            delattr(m, name)
    with pytest.raises(TypeError):
        type("Sub", (M,), {})
    assert M.__module__ == "velkor._accel_core"
    assert M.__text_signature__ == "(modes, n_modes, is_number_preserving=True)"
    assert M.__doc__.splitlines() == [
        "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.",
        "",
        "Bit 2k is set if $\\gamma_{2k}$ (even mode) is active on site k.",
        "Bit 2k+1 is set if $\\gamma_{2k+1}$ (odd mode) is active on site k.",
        "",
        "Arguments:",
        "    modes: Integer bitmask encoding occupied Majorana modes.",
        "    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).",
        "    is_number_preserving: Whether the monomial preserves particle number (default True).",
    ]
    assert M.n_modes.__doc__ == "The number of Majorana modes in the system "
    assert M.weight.__doc__ == "Pauli weight of this monomial under the Jordan-Wigner mapping."
    for name, sig in (("overlap", "($self, other)"), ("commutes_with", "($self, other)"),
                      ("resulting_weight", "($self, other)"), ("trace_with_fock_state", "($self, fock_state)"),
                      ("to_bytes", "($self)")):
        assert getattr(M, name).__text_signature__ == sig
    assert M.to_bytes.__doc__ == "Serialize the mode bitmask as a little-endian byte string."
    assert M.trace_with_fock_state.__doc__.splitlines()[2] == "Returns 0.0 if M has any unpaired modes."
    assert repr(m).startswith("<velkor._accel_core.MajoranaMonomial object at ")
