import math
import os
import subprocess
import sys

import numpy as np
import pytest

import velkor._accel_core as core
from tests.reference import mps_dense
from tests.reference.pauli_dense import SINGLE

P = core.PauliString
S = core.PauliTermSum
hybrid = core.hybrid_expectation


def random_terms(rng, n, count):
    """`count` distinct random Pauli strings on n qubits (identity included) with random coefficients."""
    terms = {}
    while len(terms) < min(count, 4**n):
        terms[(int(rng.integers(0, 2**n)), int(rng.integers(0, 2**n)))] = float(rng.normal())
    return list(terms.items())


def term_sum(terms, n, dtype=None):
    return S({P(x, z, n): c for (x, z), c in terms}, dtype=dtype)


def assert_matches_dense(terms, tensors, n, arrays=None):
    value = hybrid(term_sum(terms, n), tensors if arrays is None else arrays)
    assert isinstance(value, float)
    assert value == pytest.approx(mps_dense.expectation(terms, tensors), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_random_mps_against_the_dense_state(seed):
    rng = np.random.default_rng(seed)
    n = seed + 1
    tensors = mps_dense.random_mps(rng, n, 4)
    assert_matches_dense(random_terms(rng, n, 40), tensors, n)


def test_many_terms_take_the_parallel_path_and_match_the_dense_state():
    rng = np.random.default_rng(11)
    n = 6
    tensors = mps_dense.random_mps(rng, n, 4)
    terms = random_terms(rng, n, 700)
    assert_matches_dense(terms, tensors, n)
    # 511 terms sum serially, 512 in parallel: the two agree to rounding.
    serial = hybrid(term_sum(terms[:511], n), tensors)
    both = hybrid(term_sum(terms[:512], n), tensors)
    assert both == pytest.approx(serial + mps_dense.expectation(terms[511:512], tensors), rel=1e-12, abs=1e-12)


def strided_views(t):
    """Views of tensor t that are not C-contiguous: each holds t's values."""
    reversed_base = np.ascontiguousarray(t[::-1, ::-1, ::-1])
    wide = np.zeros((t.shape[0], 2 * t.shape[1], 3 * t.shape[2] + 1), dtype=complex)
    wide[:, ::2, 1::3] = t
    raw = bytearray(t.size * 16 + 1)
    unaligned = np.frombuffer(raw, dtype=complex, offset=1, count=t.size).reshape(t.shape)
    unaligned[...] = t
    return {
        "reversed": reversed_base[::-1, ::-1, ::-1],
        "sliced": wide[:, ::2, 1::3],
        "fortran": np.asfortranarray(t),
        "transposed": np.ascontiguousarray(t.transpose(2, 1, 0)).transpose(2, 1, 0),
        "unaligned": unaligned,
        "native-order": t.astype("=c16"),
        "little-endian": t.astype("<c16"),
        "subclass": t.view(type("Sub", (np.ndarray,), {})),
    }


@pytest.mark.parametrize("kind", ["reversed", "sliced", "fortran", "transposed", "unaligned", "native-order",
                                  "little-endian", "subclass"])
def test_any_strides_and_layouts_read_the_same_values(kind):
    rng = np.random.default_rng(3)
    n = 4
    tensors = mps_dense.random_mps(rng, n, 3)
    views = [strided_views(t)[kind] for t in tensors]
    assert all(np.array_equal(v, t) for v, t in zip(views, tensors))
    if kind == "unaligned":
        assert not any(v.flags.aligned for v in views)
    elif kind not in ("native-order", "little-endian", "subclass"):
        assert not all(v.flags.c_contiguous for v in views)
    snapshots = [v.copy() for v in views]
    terms = random_terms(rng, n, 30)
    assert_matches_dense(terms, tensors, n, arrays=views)
    assert all(np.array_equal(v, s) for v, s in zip(views, snapshots))  # nothing written back


def test_zero_strides_of_broadcast_arrays():
    rng = np.random.default_rng(5)
    site = rng.normal(size=(1, 2, 1)) + 1j * rng.normal(size=(1, 2, 1))
    middle = np.broadcast_to(rng.normal(size=(1, 2, 1)) + 0j, (3, 2, 3))
    tensors = [np.broadcast_to(site, (1, 2, 3)), middle, np.broadcast_to(site, (3, 2, 1))]
    assert_matches_dense(random_terms(rng, 3, 20), [np.array(t) for t in tensors], 3, arrays=tensors)


def test_states_with_known_values():
    zero = mps_dense.product_state([(1, 0)] * 3)
    for q in range(3):
        assert hybrid(S({P(0, 1 << q, 3): 1.0}), zero) == 1.0
        assert hybrid(S({P(1 << q, 0, 3): 1.0}), zero) == 0.0
        assert hybrid(S({P(1 << q, 1 << q, 3): 1.0}), zero) == 0.0
    # Y's sign tells whether the operator acts on the ket with the bra conjugated.
    r = 1 / math.sqrt(2)
    assert hybrid(S({P(1, 1, 1): 1.0}), mps_dense.product_state([(r, 1j * r)])) == pytest.approx(1.0)
    assert hybrid(S({P(1, 1, 1): 1.0}), mps_dense.product_state([(r, -1j * r)])) == pytest.approx(-1.0)
    # Identity terms give their coefficient whatever the norm; scaling the state changes nothing.
    rng = np.random.default_rng(8)
    tensors = mps_dense.random_mps(rng, 4, 3)
    assert hybrid(S({P(0, 0, 4): 2.5}), tensors) == pytest.approx(2.5, rel=1e-14)
    terms = random_terms(rng, 4, 25)
    scaled = [3 * tensors[0]] + tensors[1:]
    assert hybrid(term_sum(terms, 4), scaled) == pytest.approx(hybrid(term_sum(terms, 4), tensors), rel=1e-13)


def product_value(amplitudes, terms):
    """Re(sum_i c_i <P_i>) of a product state: each term's value is the product of every qubit's own
    normalised expectation, so no norm of the whole state is ever formed."""
    total = 0.0
    for (x, z), c in terms:
        value = 1.0 + 0j
        for q, amplitude in enumerate(amplitudes):
            factor = ((x >> q) & 1, (z >> q) & 1)
            if factor != (0, 0):
                v = np.asarray(amplitude, dtype=complex)
                v = v / np.abs(v).max()
                value *= np.vdot(v, SINGLE[factor] @ v) / np.vdot(v, v)
        total += c * value.real
    return total


def near_zero_states(rng, n, log10_norm, uneven=False):
    """n qubits each near |0> at a random phase, scaled so that <psi|psi> = 10^log10_norm; uneven
    alternates factors of 1e150 and 1e-150 on top (n even)."""
    theta = rng.uniform(0, 0.05, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    scale = 10.0 ** (log10_norm / (2 * n))
    extra = [1e150 if j % 2 else 1e-150 for j in range(n)] if uneven else [1.0] * n
    return [(scale * e * np.cos(t), scale * e * np.exp(1j * f) * np.sin(t))
            for t, f, e in zip(theta, phi, extra)]


def product_terms(n):
    """Short terms at both ends and the middle, and terms over every qubit."""
    every = (1 << n) - 1
    even = int("01" * (n // 2 + 1), 2) & every
    return [((0, 0), 0.5), ((1, 0), 1.0), ((0, 1 << (n // 2)), -2.0), ((1 << (n - 1), 1 << (n - 1)), 0.75),
            ((1 | 1 << (n - 1), 0), 0.5), ((0b110 << (n // 2), 0b100 << (n // 2)), 1.5), ((0, every), 1.25),
            ((every, 0), -0.25), ((even, even), 0.125)]


PRODUCT_STATES = {
    # |+> on every qubit, unnormalised: the norm is 2^n.
    "plus 511": lambda rng: [(1, 1)] * 511,
    "plus 513": lambda rng: [(1, 1)] * 513,
    "plus 2000": lambda rng: [(1, 1)] * 2000,
    "1e-3 |0> on 120": lambda rng: [(1e-3, 0)] * 120,
    "norm 1e-300": lambda rng: near_zero_states(rng, 300, -300),
    "norm 1e-160": lambda rng: near_zero_states(rng, 300, -160),
    "norm 1e160": lambda rng: near_zero_states(rng, 300, 160),
    "norm 1e300": lambda rng: near_zero_states(rng, 300, 300),
    "norm 1 in factors of 1e150 and 1e-150": lambda rng: near_zero_states(rng, 300, 0, uneven=True),
    "norm 1e-4000 on 2000": lambda rng: near_zero_states(rng, 2000, -4000),
    "norm 1e4000 on 2000, uneven": lambda rng: near_zero_states(rng, 2000, 4000, uneven=True),
}


@pytest.mark.parametrize("case", PRODUCT_STATES)
def test_product_states_of_any_norm_match_their_closed_form(case):
    amplitudes = PRODUCT_STATES[case](np.random.default_rng(20))
    n = len(amplitudes)
    terms = product_terms(n)
    value = hybrid(term_sum(terms, n), mps_dense.product_state(amplitudes))
    assert value == pytest.approx(product_value(amplitudes, terms), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("log10_norm", [-300, -200, -160, 160, 200, 300])
def test_entangled_states_with_extreme_site_factors_match_the_dense_state(log10_norm):
    rng = np.random.default_rng(1000 + log10_norm)
    n = 6
    tensors = mps_dense.random_mps(rng, n, 3)
    psi = mps_dense.state_vector(tensors)
    tensors[0] = tensors[0] / np.sqrt(np.vdot(psi, psi).real)
    # Uneven factors whose squares multiply to the norm wanted.
    logs = rng.uniform(-120, 120, n)
    logs += (log10_norm / 2 - logs.sum()) / n
    scaled = [t * 10.0**e for t, e in zip(tensors, logs)]
    psi = mps_dense.state_vector(scaled)
    assert np.vdot(psi, psi).real == pytest.approx(10.0**log10_norm, rel=1e-9)
    assert_matches_dense(random_terms(rng, n, 60), scaled, n)


PAULI_BITS = [(1, 0), (0, 1), (1, 1)]


def log_scaled_value(tensors, x, z):
    """<psi|P|psi> as (m, log) with value m e^log, the environment renormalised after every site."""
    env, log = np.ones((1, 1), dtype=complex), 0.0
    for j, a in enumerate(tensors):
        ket = np.einsum("st,atb->asb", SINGLE[((x >> j) & 1, (z >> j) & 1)], a)
        env = np.einsum("ab,asc,bsd->cd", env, ket, a.conj())
        m = np.abs(env).max()
        env, log = env / m, log + np.log(m)
    return env[0, 0], log


def test_long_entangled_chain_matches_a_log_scaled_contraction():
    rng = np.random.default_rng(40)
    n = 2000
    bonds = [1] + [2] * (n - 1) + [1]
    # Site factors of 1e3 and 1e-5 in turn: the norm is about 1e-2270, and partial products go far past
    # either end of the double range.
    shapes = [(bonds[j], 2, bonds[j + 1]) for j in range(n)]
    tensors = [(rng.normal(size=s) + 1j * rng.normal(size=s)) * (1e3 if j % 2 else 1e-5)
               for j, s in enumerate(shapes)]
    terms = [((0, 0), 0.5), ((0, 1), 1.0), ((0b10 << 700, 0b11 << 700), -0.75), ((1 << (n - 1), 1), 2.0)]
    x = z = 0
    for q in range(1000, 1040):  # a term over 40 qubits in the middle, random factors
        bx, bz = PAULI_BITS[int(rng.integers(0, 3))]
        x, z = x | bx << q, z | bz << q
    terms.append(((x, z), 1.5))
    m_norm, log_norm = log_scaled_value(tensors, 0, 0)
    assert -2300 < log_norm / np.log(10) < -2200
    want = sum(c * (m * np.exp(log - log_norm) / m_norm).real
               for (x, z), c in terms for m, log in [log_scaled_value(tensors, x, z)])
    assert hybrid(term_sum(terms, n), tensors) == pytest.approx(want, rel=1e-11, abs=1e-12)


@pytest.mark.parametrize("exponents", [(600, 0, 0, 0, 0), (0, 0, -600, 0, 0), (1000, -1000, 1000, -1000, 7),
                                       (500,) * 5, (-500,) * 5])
def test_power_of_two_site_factors_leave_every_bit(exponents):
    # Scaling by powers of two is exact, and so is the scaling that keeps long products in range: a state
    # multiplied by them, even past the range of a double, gives the same bits on both summing paths.
    rng = np.random.default_rng(12)
    tensors = mps_dense.random_mps(rng, 5, 3)
    scaled = [t * 2.0**e for t, e in zip(tensors, exponents)]
    for count in (50, 600):
        observable = term_sum(random_terms(rng, 5, count), 5)
        assert hybrid(observable, scaled).hex() == hybrid(observable, tensors).hex()


def test_float32_observable_matches_its_float64_copy():
    rng = np.random.default_rng(9)
    tensors = mps_dense.random_mps(rng, 3, 4)
    terms = random_terms(rng, 3, 30)
    rounded = [(k, float(np.float32(c))) for k, c in terms]
    assert hybrid(term_sum(terms, 3, dtype="float32"), tensors) == pytest.approx(
        mps_dense.expectation(rounded, tensors), rel=1e-12, abs=1e-12)


def test_factors_beyond_the_site_count_count_as_the_identity():
    rng = np.random.default_rng(10)
    tensors = mps_dense.random_mps(rng, 3, 2)
    s = S({P(0, 1, 3): 0.5})
    s.add(P(0b110000 | 0b010, 0b100000, 6), 2.0)  # wider than the sum's 3 qubits, but fits its row word
    with pytest.raises(ValueError, match="defined on 3 qubits"):
        hybrid(s, mps_dense.random_mps(rng, 6, 2))
    assert hybrid(s, tensors) == pytest.approx(
        mps_dense.expectation([((0, 1), 0.5), ((0b010, 0), 2.0)], tensors), rel=1e-12)


def test_zero_norm_gives_nan_and_empty_sums():
    assert math.isnan(hybrid(S({P(0, 1, 2): 1.0}), [np.zeros((1, 2, 1), complex)] * 2))
    assert math.isnan(hybrid(S({P(0, 1, 2): 1.0, P(1, 0, 2): 1.0}), [site(1, 2, 0), site(0, 2, 1)]))
    # One zero site in a chain whose partial norms are far out of range.
    chain = [site(1, 2, 1) * 1e10] * 600
    chain[300] = np.zeros((1, 2, 1), complex)
    assert math.isnan(hybrid(S({P(0, 1, 600): 1.0, P(0, 0, 600): 1.0}), chain))
    emptied = S({P(0, 1, 2): 1.0})
    emptied.truncate(core.TruncationPolicy(coeff_cutoff=10.0))
    assert len(emptied) == 0
    assert hybrid(emptied, mps_dense.product_state([(1, 0)] * 2)) == 0.0


def test_arguments_by_keyword():
    zero = mps_dense.product_state([(1, 0)])
    assert hybrid(mps_arrays=zero, observable=S({P(0, 1, 1): 1.0})) == 1.0
    assert hybrid(S({P(0, 1, 1): 1.0}), mps_arrays=tuple(zero)) == 1.0
    with pytest.raises(TypeError):
        hybrid(S({P(0, 1, 1): 1.0}))


def site(*shape):
    return np.ones(shape, dtype=complex)


@pytest.mark.parametrize(
    "arrays, n_qubits, message",
    [
        ([], 1, "Mps must have at least one site"),
        ([site(2, 2, 1)], 1, "left boundary bond must be 1, got 2"),
        ([site(2, 2, 3)], 1, "left boundary bond must be 1, got 2"),
        ([site(1, 2, 2), site(2, 2, 4)], 2, "right boundary bond must be 1, got 4"),
        ([site(1, 2, 2), site(3, 2, 1)], 2, "bond mismatch between site 0 (chi_r=2) and site 1 (chi_l=3)"),
        ([site(1, 3, 1), site(2, 2, 1)], 2, "site 0 has physical dimension 3, expected 2"),
        ([site(1, 2, 2), site(3, 2, 1), site(1, 1, 1)], 3,
         "bond mismatch between site 0 (chi_r=2) and site 1 (chi_l=3)"),
        ([site(1, 2, 1), site(1, 1, 2), site(3, 2, 1)], 3, "site 1 has physical dimension 1, expected 2"),
        ([site(1, 2, 1)] * 3, 2, "mps_arrays has 3 sites but observable is defined on 2 qubits"),
        ([site(1, 2, 1)], 0, "mps_arrays has 1 sites but observable is defined on 0 qubits"),
    ],
)
def test_validation_errors(arrays, n_qubits, message):
    observable = S() if n_qubits == 0 else S({P(0, 1, n_qubits): 1.0})
    with pytest.raises(ValueError) as e:
        hybrid(observable, arrays)
    assert str(e.value) == message


ARRAY = "PyArray<T, D>"


@pytest.mark.parametrize(
    "observable, arrays, message",
    [
        (P(0, 1, 1), [site(1, 2, 1)], "argument 'observable': 'PauliString' object cannot be converted to "
                                      "'PauliTermSum'"),
        ({P(0, 1, 1): 1.0}, [site(1, 2, 1)], "argument 'observable': 'dict' object cannot be converted to "
                                             "'PauliTermSum'"),
        (None, "abc", "argument 'observable': 'NoneType' object cannot be converted to 'PauliTermSum'"),
        (S({P(0, 1, 1): 1.0}), "abc", "argument 'mps_arrays': Can't extract `str` to `Vec`"),
        (S({P(0, 1, 1): 1.0}), 3, "argument 'mps_arrays': 'int' object cannot be converted to 'Sequence'"),
        (S({P(0, 1, 1): 1.0}), iter([site(1, 2, 1)]),
         "argument 'mps_arrays': 'list_iterator' object cannot be converted to 'Sequence'"),
        (S({P(0, 1, 1): 1.0}), [[[[1]], [[0]]]], f"argument 'mps_arrays': 'list' object cannot be converted to "
                                                 f"'{ARRAY}'"),
        (S({P(0, 1, 1): 1.0}), [np.ones((2, 1), complex)],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
        (S({P(0, 1, 1): 1.0}), [np.ones((1, 2, 1, 1), complex)],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
        (S({P(0, 1, 1): 1.0}), [np.ones((1, 2, 1), np.complex64)],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
        (S({P(0, 1, 1): 1.0}), [np.ones((1, 2, 1), ">c16")],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
        (S({P(0, 1, 1): 1.0}), [np.ones((1, 2, 1), float)],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
        # Every item is checked before any validation of the chain.
        (S({P(0, 1, 1): 1.0}), [site(5, 2, 1), np.ones((1, 2, 1), float)],
         f"argument 'mps_arrays': 'ndarray' object cannot be converted to '{ARRAY}'"),
    ],
)
def test_argument_type_errors(observable, arrays, message):
    with pytest.raises(TypeError) as e:
        hybrid(observable, arrays)
    assert str(e.value) == message


def run_fresh(script, **env):
    prelude = "import sys; sys.path[:0] = %r\n" % sys.path[:4]
    out = subprocess.run([sys.executable, "-c", prelude + script], capture_output=True, text=True, timeout=300,
                         env={**os.environ, **env})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_importing_the_module_does_not_import_numpy():
    assert run_fresh("import velkor._accel_core; print('numpy' in sys.modules)") == "False"


def test_thread_count_does_not_change_a_bit():
    script = """
import numpy as np
import velkor._accel_core as core
from tests.reference import mps_dense
from tests.reference.pauli_dense import SINGLE
rng = np.random.default_rng(21)
tensors = mps_dense.random_mps(rng, 6, 4)
terms = {}
while len(terms) < 2000:
    terms[core.PauliString(int(rng.integers(0, 64)), int(rng.integers(0, 64)), 6)] = float(rng.normal())
print(core.hybrid_expectation(core.PauliTermSum(terms), tensors).hex())
"""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    results = {run_fresh("sys.path.insert(0, %r)\n" % root + script, VELKOR_NUM_THREADS=str(t))
               for t in (1, 2, 3, 8)}
    assert len(results) == 1


def test_example_agrees_with_the_whole_circuit():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, os.path.join(root, "examples", "hybrid_mps.py"), "--qubits", "8"],
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path[:4])})
    assert out.returncode == 0, out.stderr
    assert "difference" in out.stdout


@pytest.mark.skipif(bool(os.environ.get("VELKOR_SANITIZED")), reason="the sanitizer's allocator aborts instead")
def test_a_broadcast_array_too_large_to_copy_is_a_memory_error():
    script = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import numpy as np
import velkor._accel_core as core
big = np.broadcast_to(np.ones((1, 1, 1), complex), (1, 2, 2**33))  # 256 GiB as a copy, 16 bytes as a view
try:
    core.hybrid_expectation(core.PauliTermSum({core.PauliString(0, 1, 1): 1.0}), [big])
except MemoryError:
    print("MemoryError")
"""
    assert run_fresh(script) == "MemoryError"
