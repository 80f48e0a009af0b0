"""End-to-end propagation benchmark: kicked transverse-field Ising circuits on 1D chains and 2D
lattices, with several depths and truncations, then t-V fermion chains run as Majorana monomials and,
in the same run, as their Jordan-Wigner images in Pauli strings.

For every case it prints the wall time of `expectation_value`, the peak and final term counts, the
work rate (the sum over gates of the term count after each gate, divided by the time: terms x gates
per second) and the propagator's thread count. The Jordan-Wigner image of a Majorana circuit is the
same evolution term for term (every monomial maps to one Pauli string, weights equal), so both runs
hold the same term counts after every gate; the Pauli observable is declared on twice the sites so
that both stores have the same row width. The ratio column is the Majorana rate over the Pauli rate.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/propagation.py [--threads N] [--quick]
           [--only-majorana]
"""
import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import fermion_chain  # noqa: E402
from kicked_ising import Circuit, Gate, lattice_bonds  # noqa: E402
from velkor._accel_core import (CoefficientTruncator, MajoranaPropagator, PauliPropagator,  # noqa: E402
                                PauliString, PauliTermSum, WeightTruncator)


def chain_bonds(n):
    return [(q, q + 1) for q in range(n - 1)]


def circuit(n, bonds, steps, theta):
    layers = []
    for _ in range(steps):
        layers.append([Gate(PauliString(1 << q, 0, n), theta) for q in range(n)])
        layers.append([Gate(PauliString(0, (1 << a) | (1 << b), n), -math.pi / 2) for a, b in bonds])
    return Circuit(layers)


# (name, n_qubits, bonds, steps, coefficient cutoff, weight cutoff)
def cases(quick):
    out = []
    for n, runs in ((50, ((10, 1e-5, None), (20, 1e-5, 10), (20, 1e-6, None))),
                    (100, ((10, 1e-5, None), (20, 1e-6, 12), (20, 1e-6, None)))):
        for steps, cc, wc in runs:
            out.append((f"chain {n}", n, chain_bonds(n), steps, cc, wc))
    for side, runs in ((6, ((10, 1e-5, 12), (20, 1e-5, 10))),
                       (8, ((10, 1e-5, 10), (10, 1e-6, 12))),
                       (10, ((10, 1e-5, 10), (10, 1e-6, 10), (15, 1e-6, 10)))):
        for steps, cc, wc in runs:
            out.append((f"lattice {side}x{side}", side * side, lattice_bonds(side, side), steps, cc, wc))
    if quick:
        out = [c for c in out if c[4] >= 1e-5 and c[3] <= 10]
    return out


def jordan_wigner(mask, n_sites, n_qubits):
    """The Pauli string P and the sign s with M_mask = s P, on n_qubits qubits (sites 0..n_sites-1)."""
    phase, string = 1, PauliString(0, 0, n_qubits)
    modes = [m for m in range(2 * n_sites) if (mask >> m) & 1]
    for m in modes:
        j = m // 2
        z = (1 << j) - 1 if m % 2 == 0 else (1 << (j + 1)) - 1
        factor, string = string @ PauliString(1 << j, z, n_qubits)
        phase *= factor
    phase *= 1j ** ((len(modes) >> 1) & 1)
    assert abs(phase.imag) < 1e-12 and abs(abs(phase.real) - 1) < 1e-12
    return string, round(phase.real)


def pauli_image(observable, circuit, n_sites):
    """The Pauli observable and circuit of a Majorana observable and circuit, on 2 * n_sites qubits."""
    n_qubits = 2 * n_sites
    terms = {}
    for m, c in observable.items():
        string, sign = jordan_wigner(m.modes, n_sites, n_qubits)
        terms[string] = sign * c
    layers = []
    for layer in circuit.layers:
        gates = []
        for g in layer:
            string, sign = jordan_wigner(g.generator.modes, n_sites, n_qubits)
            gates.append(Gate(string, sign * g.angle))
        layers.append(gates)
    return PauliTermSum(terms), Circuit(layers)


# (sites, steps, coefficient cutoff, weight cutoff): 48, 80 and 200 modes, one, two and four row words.
def majorana_cases(quick):
    out = [(24, 6, 1e-5, None), (40, 10, 1e-4, 12), (100, 8, 1e-4, 10)]
    return out[:2] if quick else out + [(40, 12, 1e-5, 14)]


def run(propagator, observable, circuit, state):
    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit, state)
    return result, time.perf_counter() - start


def majorana_against_pauli(args):
    print(f"{'t-V chain':<16}{'steps':>6}{'cutoff':>9}{'weight':>7}{'gates':>8}{'peak':>11}"
          f"{'Majorana/s':>13}{'Pauli/s':>13}{'ratio':>7}")
    for n_sites, steps, cc, wc in majorana_cases(args.quick):
        truncation = [CoefficientTruncator(cc)] + ([WeightTruncator(wc)] if wc is not None else [])
        observable = fermion_chain.density_density(n_sites, n_sites // 2 - 1, n_sites // 2)
        circ = fermion_chain.chain_circuit(n_sites, steps, 1.0, 2.0, 0.2)
        state = fermion_chain.half_filled(n_sites)
        pauli_observable, pauli_circuit = pauli_image(observable, circ, n_sites)
        m_result, m_time = run(MajoranaPropagator(truncation=truncation, n_threads=args.threads or None),
                               observable, circ, state)
        p_result, p_time = run(PauliPropagator(truncation=truncation, n_threads=args.threads or None),
                               pauli_observable, pauli_circuit, state)
        history = m_result.n_terms
        assert p_result.n_terms == history, "the Jordan-Wigner image should hold the same terms"
        assert abs(m_result.expectation_value - p_result.expectation_value) < 1e-9
        m_rate, p_rate = sum(history) / m_time, sum(history) / p_time
        print(f"{n_sites:<16}{steps:>6}{cc:>9.0e}{wc if wc is not None else '-':>7}{len(history):>8}"
              f"{max(history):>11}{m_rate:>13.3e}{p_rate:>13.3e}{m_rate / p_rate:>7.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="End-to-end propagation benchmark")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: the default count)")
    parser.add_argument("--theta", type=float, default=0.3)
    parser.add_argument("--quick", action="store_true", help="only the shallow, loosely truncated cases")
    parser.add_argument("--only-majorana", action="store_true", help="only the Majorana cases and their images")
    args = parser.parse_args()

    threads = args.threads or (os.cpu_count() or 1)
    env = os.environ.get("VELKOR_NUM_THREADS") or os.environ.get("OMP_NUM_THREADS")
    if not args.threads and env and env.isdigit() and int(env) > 0:
        threads = int(env)
    print(f"threads: {threads}")
    header = f"{'case':<16}{'steps':>6}{'cutoff':>9}{'weight':>7}{'gates':>8}{'time s':>10}{'peak':>11}" \
             f"{'final':>11}{'terms*gates/s':>15}"
    if not args.only_majorana:
        kicked_ising(args, header)
    majorana_against_pauli(args)


def kicked_ising(args, header):
    print(header)
    for name, n, bonds, steps, cc, wc in cases(args.quick):
        truncation = [CoefficientTruncator(cc)]
        if wc is not None:
            truncation.append(WeightTruncator(wc))
        propagator = PauliPropagator(truncation=truncation, n_threads=args.threads or None)
        middle = n // 2 if name.startswith("chain") else (int(math.isqrt(n)) // 2) * int(math.isqrt(n)) \
            + int(math.isqrt(n)) // 2
        observable = PauliTermSum({PauliString(0, 1 << middle, n): 1.0})
        circ = circuit(n, bonds, steps, args.theta)
        start = time.perf_counter()
        result = propagator.expectation_value(observable, circ)
        elapsed = time.perf_counter() - start
        history = result.n_terms
        work = sum(history)
        print(f"{name:<16}{steps:>6}{cc:>9.0e}{wc if wc is not None else '-':>7}{len(history):>8}"
              f"{elapsed:>10.3f}{max(history):>11}{history[-1]:>11}{work / elapsed:>15.3e}", flush=True)


if __name__ == "__main__":
    main()
