import itertools
import random

import pytest

import velkor._accel_core as core
from reference.pauli_dense import pauli_matrix, product_phase

PauliString = core.PauliString
N = 3


def all_strings(n):
    return [(x, z) for x in range(2**n) for z in range(2**n)]


def random_pairs(count, n, seed):
    rng = random.Random(seed)
    strings = all_strings(n)
    return [(rng.choice(strings), rng.choice(strings)) for _ in range(count)]


@pytest.mark.parametrize("a,b", random_pairs(300, N, 1) + [((1, 0), (0, 1)), ((0, 1), (1, 0)), ((1, 1), (1, 1))])
def test_product_phase_and_commutation_match_dense_matrices(a, b):
    sa, sb = PauliString(*a, N), PauliString(*b, N)
    for left, right, lt, rt in ((sa, sb, a, b), (sb, sa, b, a)):
        phase, r = left @ right
        assert type(phase) is complex
        assert product_phase(lt, rt, (r.x, r.z), N) == phase
        assert r.weight == bin(r.x | r.z).count("1")
    ma, mb = pauli_matrix(*a, N), pauli_matrix(*b, N)
    dense_commutes = bool(abs(ma @ mb - mb @ ma).max() < 1e-12)
    assert sa.commutes_with(sb) is dense_commutes
    assert sb.commutes_with(other=sa) is dense_commutes


@pytest.mark.parametrize("x,z", all_strings(N))
def test_trace_with_fock_state_matches_dense_diagonal(x, z):
    s = PauliString(x, z, N)
    m = pauli_matrix(x, z, N)
    for state in range(2**N):
        value = s.trace_with_fock_state(state)
        assert type(value) is float
        assert value == m[state, state].real


def test_single_qubit_products():
    X, Y, Z = PauliString(1, 0, 1), PauliString(1, 1, 1), PauliString(0, 1, 1)
    assert X @ Z == (complex(0.0, -1.0), Y)
    assert Z @ X == (complex(0.0, 1.0), Y)
    assert X @ Y == (1j, Z)
    assert Y @ Y == (1 + 0j, PauliString(0, 0, 1))
    identity = PauliString(0, 0, 0)
    phase, r = identity @ Y
    assert (phase, r, r.n_qubits) == (1, Y, 0)
    phase, r = Y @ identity
    assert (phase, r, r.n_qubits) == (1, Y, 1)
    # The product carries the left factor's qubit count, whatever the right factor says.
    assert (PauliString(1, 0, 5) @ PauliString(0, 1, 9))[1].n_qubits == 5


def test_commutation_cases():
    assert not PauliString(1, 0, 1).commutes_with(PauliString(0, 1, 1))
    assert PauliString(3, 0, 2).commutes_with(PauliString(0, 3, 2))
    assert PauliString(1, 0, 2).commutes_with(PauliString(0, 2, 2))


def test_hash_values_and_equality_across_qubit_counts():
    assert hash(PauliString(0, 0, 0)) == 0x25785F09CA3E27A6
    assert hash(PauliString(1, 0, 1)) == 0xA7C8983865DD753B - 2**64
    a, b = PauliString(1, 0, 3), PauliString(1, 0, 7)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert len({a: 1, b: 2}) == 1 and len({a, b}) == 1
    assert PauliString(True, False, 1) == PauliString(1, 0, 1)
    s = PauliString(1, 0, 1)
    assert (s == 2) is False and (s != 2) is True
    with pytest.raises(TypeError):
        s < s
    with pytest.raises(TypeError):
        s @ 2
    with pytest.raises(TypeError):
        2 @ s


@pytest.mark.parametrize(
    "args,weight,text,key",
    [
        ((5, 3, 3), 3, "PauliString(x=0b101, z=0b11, n_qubits=3)", b"\x05\x03"),
        ((0, 0, 0), 0, "PauliString(x=0b0, z=0b0, n_qubits=0)", b""),
        ((8, 0, 2), 1, "PauliString(x=0b1000, z=0b0, n_qubits=2)", b"\x08\x00"),
        ((1 << 8, 0, 8), 1, "PauliString(x=0b100000000, z=0b0, n_qubits=8)", b"\x00\x00"),
        ((1, 1, 9), 1, "PauliString(x=0b1, z=0b1, n_qubits=9)", b"\x01\x00\x01\x00"),
        ((1 << 64, 0, 65), 1, "PauliString(x=0b1" + "0" * 64 + ", z=0b0, n_qubits=65)",
         bytes(8) + b"\x01" + bytes(9)),
    ],
)
def test_construction_repr_and_bytes(args, weight, text, key):
    s = PauliString(*args)
    assert (s.x, s.z, s.n_qubits, s.weight) == (args[0], args[1], args[2], weight)
    assert repr(s) == text and str(s) == text
    assert s.to_bytes() == key


def test_wide_strings_work_everywhere():
    big = 1 << 300
    a = PauliString(big | 1, big, 301)
    b = PauliString(big, 1, 400)
    assert (a.x, a.z, a.weight) == (big | 1, big, 2)
    phase, r = a @ b
    # Y on qubit 300 times X there is -iZ; X on qubit 0 times Z is -iY: the phases multiply to -1.
    assert phase == -1 and (r.x, r.z, r.n_qubits) == (1, big | 1, 301)
    assert not a.commutes_with(PauliString(0, 1, 1))
    assert a.commutes_with(b)
    assert PauliString(0, big | 1, 301).trace_with_fock_state(big) == -1.0
    assert len(a.to_bytes()) == 2 * 38 and a.to_bytes()[37] == 0x10
    assert repr(a) == "PauliString(x=0b1" + "0" * 299 + "1, z=0b1" + "0" * 300 + ", n_qubits=301)"
    assert a == PauliString(big | 1, big, 5) and hash(a) == hash(PauliString(big | 1, big, 5))


@pytest.mark.parametrize(
    "args,exc,message",
    [
        ((-1, 0, 1), OverflowError, None),
        ((1, 0, -1), OverflowError, None),
        ((1, 0, 2**64), OverflowError, None),
        ((1.5, 0, 1), AttributeError, None),
        (("1", 0, 1), AttributeError, None),
        ((1, 0, 1.5), TypeError, "argument 'n_qubits': "),
    ],
)
def test_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        PauliString(*args)
    if message:
        assert str(info.value).startswith(message)


def test_method_argument_errors():
    s = PauliString(1, 0, 1)
    with pytest.raises(TypeError, match=r"^argument 'other': 'int' object cannot be converted to 'PauliString'$"):
        s.commutes_with(5)
    with pytest.raises(OverflowError):
        s.trace_with_fock_state(-1)
    with pytest.raises(AttributeError):
        s.trace_with_fock_state(1.0)
    assert PauliString(0, 5, 3).trace_with_fock_state(1) == -1.0
    assert PauliString(0, 5, 3).trace_with_fock_state(0b101) == 1.0
    with pytest.raises(TypeError):
        PauliString(1, 0)
    with pytest.raises(TypeError):
        PauliString(1, 0, 1, n_qubits=1)
    assert PauliString(x=1, z=0, n_qubits=1) == s


def test_class_surface():
    s = PauliString(1, 0, 1)
    for name in ("x", "z", "n_qubits", "weight"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
        with pytest.raises(AttributeError):
            delattr(s, name)
    with pytest.raises(TypeError):
        type("Sub", (PauliString,), {})
    assert PauliString.__module__ == "velkor._accel_core"
    assert PauliString.__text_signature__ == "(x, z, n_qubits)"
    assert PauliString.__doc__.startswith("An n-qubit Pauli operator encoded as two integer bitmasks.\n\n")
    assert PauliString.n_qubits.__doc__ == "@private"
    assert PauliString.weight.__doc__ == "Number of non-identity single-qubit Pauli operators (popcount of x | z)."
    assert PauliString.commutes_with.__text_signature__ == "($self, other)"
    assert PauliString.commutes_with.__doc__.endswith("True if self and other commute, False otherwise. ")
    assert PauliString.trace_with_fock_state.__text_signature__ == "($self, fock_state)"
    assert PauliString.to_bytes.__doc__ == "Serialize the monomial as little-endian X bytes concatenated with Z bytes."
