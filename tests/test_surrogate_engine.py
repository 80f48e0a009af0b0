"""The symbolic kernels against the symbolic reference: random small Pauli and Majorana circuits with fixed
and parameter angles, merges and flushes, run by the test-only driver `surrogate_reference_probe` of the
build under test. Every row's monomial count, magnitude bound and frequency range must equal those of the
reference's expansion, and the compiled tape must give the reference's value at random parameters."""

import math
import os
import random
import subprocess

import pytest

from reference.symbolic import Coeff, MajoranaAlgebra, PauliAlgebra, SymbolicTerms


def probe_path():
    import velkor._accel_core as core

    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))
    path = os.path.join(build, "surrogate_reference_probe")
    assert os.path.exists(path), "probe not built: " + path
    return path


def run_probe(text):
    out = subprocess.run([probe_path()], input=text, capture_output=True, text=True, check=True).stdout.split()
    pos = 0

    def take():
        nonlocal pos
        pos += 1
        return out[pos - 1]

    assert take() == "rows"
    rows = []
    for _ in range(int(take())):
        x, z, first = int(take()), int(take()), take()
        if first == "null":
            rows.append((x, z, None))
        else:
            rows.append((x, z, (int(first), float.fromhex(take()), int(take()), int(take()))))
    assert take() == "rowtape"
    row_tape = [tuple(int(take()) for _ in range(4)) for _ in range(int(take()))]
    row_registers = [int(take()) for _ in rows]
    assert take() == "tape"
    tape = [tuple(int(take()) for _ in range(4)) for _ in range(int(take()))]
    assert take() == "terms"
    terms = [(float.fromhex(take()), int(take())) for _ in range(int(take()))]
    return rows, (row_tape, row_registers), tape, terms


def run_tape(tape, theta):
    import struct

    def f64(bits):
        return struct.unpack("<d", struct.pack("<Q", bits))[0]

    r = []
    for tag, param, a, b in tape:
        if tag == 0:
            r.append(f64(a))
        elif tag == 1:
            r.append(r[a] + r[b])
        elif tag == 2:
            r.append(f64(a) * r[b])
        elif tag == 3:
            r.append(math.cos(theta[param]) * r[a])
        else:
            r.append(math.sin(theta[param]) * r[a])
    return r


SPECIAL_ANGLES = [0.0, math.pi, math.pi / 2, -math.pi / 2, 2 * math.pi, 0.7, -1.3, 2.9]


def random_case(rng, kind):
    n = rng.choice([3, 4, 5]) if kind == "pauli" else rng.choice([4, 6, 8])
    n_params = rng.randint(1, 3)
    if kind == "pauli":
        alg = PauliAlgebra

        def random_term(weight):
            x = z = 0
            for q in rng.sample(range(n), weight):
                p = rng.randint(1, 3)
                x |= (p & 1) << q
                z |= (p >> 1) << q
            return (x, z)

        def fmt(t):
            return "%d %d" % t

    else:
        alg = MajoranaAlgebra

        def random_term(weight):
            return sum(1 << m for m in rng.sample(range(n), rng.randint(1, 2 * weight)))

        def fmt(t):
            return "%d" % t

    observable = {}
    for _ in range(rng.randint(1, 3)):
        observable[random_term(rng.randint(1, 2))] = rng.choice([1.0, -0.5, 0.25, 2.0])
    ref = SymbolicTerms(alg, n, [(t, Coeff.const(c)) for t, c in observable.items()])
    lines = ["kind %s sites %d threads %d" % (kind, n, rng.choice([1, 3, 8])), "terms %d" % len(observable)]
    lines += ["%s %s" % (fmt(t), float(c).hex()) for t, c in observable.items()]
    ops = []
    simplified = False
    for _ in range(rng.randint(2, 7)):
        gen = random_term(rng.randint(1, 2))
        if rng.random() < 0.5:
            k = rng.randrange(n_params)
            ops.append("gate %s param %d" % (fmt(gen), k))
            ref.apply(gen, param=k)
        else:
            a = rng.choice(SPECIAL_ANGLES) if rng.random() < 0.5 else rng.uniform(-math.pi, math.pi)
            ops.append("gate %s fixed %s" % (fmt(gen), a.hex()))
            ref.apply(gen, angle=a)
        if rng.random() < 0.4:
            ops.append("merge")
            ref.merge()
    # A final flush: merge, then optionally a frequency limit, a weight cutoff (Pauli) and simplify.
    freq = rng.choice([None, None, 0, 1, 2])
    weight = rng.choice([None, 1, 2]) if kind == "pauli" else None
    simplify = rng.random() < 0.3
    min_terms = rng.choice([None, None, 1000])
    ops.append(
        "flush %s - %s %d %s"
        % (
            "-" if freq is None else freq,
            "-" if weight is None else weight,
            int(simplify),
            "-" if min_terms is None else min_terms,
        )
    )
    ref.merge()
    if simplify:
        simplified = True
        ref.rows = [(t, Coeff([(m, c) for m, c in co.combined().items() if c != 0.0])) for t, co in ref.rows]
        ref.rows = [(t, co if co.terms else None) for t, co in ref.rows]
    lossy = min_terms is None or len(ref.rows) >= min_terms
    if lossy and weight is not None:
        ref.rows = [(t, co) for t, co in ref.rows if PauliAlgebra.weight(t, n) <= weight]
    if lossy and freq is not None:
        ref.truncate_frequency(freq)
    ref.rows = [(t, co) for t, co in ref.rows if co is not None]
    state = rng.randrange(1 << (n if kind == "pauli" else n // 2))
    lines += ["ops %d" % len(ops)] + ops + ["state %d" % state]
    return "\n".join(lines) + "\n", ref, state, n_params, simplified


@pytest.mark.parametrize("kind", ["pauli", "majorana"])
def test_kernels_match_the_symbolic_reference(kind):
    rng = random.Random(1234 if kind == "pauli" else 4321)
    for case in range(60):
        text, ref, state, n_params, simplified = random_case(rng, kind)
        rows, (row_tape, row_registers), tape, terms = run_probe(text)
        assert len(rows) == len(ref.rows), (case, text)
        for (x, z, got), (term, co) in zip(rows, ref.rows):
            key = (x, z) if kind == "pauli" else x
            assert key == term, (case, text)
            assert got is not None
            monomials, bound, lo, hi = got
            assert monomials == co.monomials(), (case, text)
            assert (lo, hi) == co.freq_range(), (case, text)
            if simplified:
                assert bound == pytest.approx(co.bound(), rel=1e-12, abs=1e-300), (case, text)
            else:
                assert bound == co.bound(), (case, text)
        # The tape at random parameters against the reference's polynomial value.
        kept = [(t, co) for t, co in ref.rows if abs(ref.algebra.basis_value(t, ref.n, state)) > 1e-15]
        assert len(terms) == len(kept), (case, text)
        for (w, _), (t, _) in zip(terms, kept):
            assert w == ref.algebra.basis_value(t, ref.n, state)
        for _ in range(3):
            theta = [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]
            r = run_tape(row_tape, theta)
            for reg, (_, co) in zip(row_registers, ref.rows):
                assert r[reg] == pytest.approx(co.value(theta), rel=1e-12, abs=1e-12), (case, text)
            r = run_tape(tape, theta)
            got = sum(w * r[reg] for w, reg in terms if reg != 2**64 - 1)
            want = ref.value(state, theta)
            assert got == pytest.approx(want, rel=1e-12, abs=1e-12), (case, text)
