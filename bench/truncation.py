"""Coefficient cutoff against error and cost on a Trotterised XXZ chain.

The circuit is `steps` first-order Trotter steps of H = J sum_i (X_i X_i+1 + Y_i Y_i+1 + delta Z_i Z_i+1)
on an open chain: per step one layer of RXX, RYY, RZZ on the even bonds, then one on the odd bonds, each
gate exp(-i angle G / 2) with angle 2 J dt (2 J delta dt for ZZ). Z on the middle qubit is
back-propagated once per coefficient cutoff and evaluated in the Neel state |0101...>. Printed per
cutoff: the final and peak term counts, the wall time, the value and its distance from the reference:
the exact statevector value when --exact is given (chains up to about 22 qubits), otherwise the run with
the smallest cutoff.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/truncation.py [--qubits 30] [--steps 10]
           [--cutoffs 1e-3,1e-4,1e-5,1e-6,1e-7] [--exact]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from kicked_ising import Circuit, Gate  # noqa: E402
from velkor._accel_core import CoefficientTruncator, PauliPropagator, PauliString, PauliTermSum  # noqa: E402


def xxz_gates(n, steps, dt, j, delta):
    """Per step: the even bonds' layer, then the odd bonds'; as (x mask, z mask, angle) triples."""
    layers = []
    for _ in range(steps):
        for first in (0, 1):
            layer = []
            for a in range(first, n - 1, 2):
                pair = (1 << a) | (1 << (a + 1))
                layer += [(pair, 0, 2 * j * dt), (pair, pair, 2 * j * dt), (0, pair, 2 * j * delta * dt)]
            layers.append(layer)
    return layers


def neel(n):
    return sum(1 << q for q in range(1, n, 2))


BYTE_POPCOUNT = np.array([bin(b).count("1") for b in range(256)], dtype=np.int64)


def popcount(a):
    count = np.zeros(a.shape, dtype=np.int64)
    while np.any(a):
        count += BYTE_POPCOUNT[a & 0xFF]
        a = a >> 8
    return count


def exact_value(n, layers, middle, state):
    """<state| U^dagger Z_middle U |state> by statevector simulation (qubit q is bit q of the index)."""
    idx = np.arange(1 << n)
    psi = np.zeros(1 << n, dtype=np.complex128)
    psi[state] = 1.0
    for layer in layers:
        for x, z, angle in layer:
            parity = popcount(idx & z)
            phase = 1j ** (bin(x & z).count("1") % 4)
            gpsi = np.empty_like(psi)
            gpsi[idx ^ x] = phase * (1 - 2 * (parity & 1)) * psi
            psi = np.cos(angle / 2) * psi - 1j * np.sin(angle / 2) * gpsi
    sign = 1 - 2 * ((idx >> middle) & 1)
    return float(np.vdot(psi, sign * psi).real)


def main():
    parser = argparse.ArgumentParser(description="Coefficient cutoff against error and cost, XXZ chain")
    parser.add_argument("--qubits", type=int, default=30, help="chain length (default 30)")
    parser.add_argument("--steps", type=int, default=10, help="Trotter steps (default 10)")
    parser.add_argument("--dt", type=float, default=0.1, help="Trotter time step (default 0.1)")
    parser.add_argument("--delta", type=float, default=0.5, help="ZZ anisotropy (default 0.5)")
    parser.add_argument("--cutoffs", default="1e-3,1e-4,1e-5,1e-6,1e-7",
                        help="comma-separated coefficient cutoffs (default 1e-3,1e-4,1e-5,1e-6,1e-7)")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: the default count)")
    parser.add_argument("--dtype", default="float64", choices=("float64", "float32"),
                        help="coefficient precision of the observable (default float64)")
    parser.add_argument("--exact", action="store_true", help="reference: exact statevector value")
    args = parser.parse_args()

    n = args.qubits
    middle = n // 2
    state = neel(n)
    raw = xxz_gates(n, args.steps, args.dt, 1.0, args.delta)
    circuit = Circuit([[Gate(PauliString(x, z, n), a) for x, z, a in layer] for layer in raw])
    observable = PauliTermSum({PauliString(0, 1 << middle, n): 1.0}, dtype=args.dtype)
    cutoffs = sorted((float(c) for c in args.cutoffs.split(",")), reverse=True)
    n_gates = sum(len(layer) for layer in raw)
    print(f"XXZ chain: {n} qubits, {args.steps} steps (dt={args.dt}, delta={args.delta}), {n_gates} gates; "
          f"<Z_{middle}> in the Neel state, {args.dtype}")

    rows = []
    for cutoff in cutoffs:
        propagator = PauliPropagator(truncation=CoefficientTruncator(cutoff), n_threads=args.threads or None)
        start = time.perf_counter()
        result = propagator.expectation_value(observable, circuit, initial_state=state)
        elapsed = time.perf_counter() - start
        history = result.n_terms
        rows.append((cutoff, history[-1], max(history), elapsed, result.expectation_value))
        print(f"  cutoff {cutoff:.0e}: {history[-1]} terms, {elapsed:.2f} s", flush=True)

    if args.exact:
        reference, label = exact_value(n, raw, middle, state), "exact"
    else:
        reference, label = rows[-1][4], f"cutoff {cutoffs[-1]:.0e}"
    print(f"reference ({label}): {reference:.12f}")
    print(f"{'cutoff':>8}{'final terms':>13}{'peak terms':>12}{'time s':>9}{'value':>17}{'|error|':>10}")
    for cutoff, final, peak, elapsed, value in rows:
        print(f"{cutoff:>8.0e}{final:>13}{peak:>12}{elapsed:>9.2f}{value:>17.12f}{abs(value - reference):>10.1e}")


if __name__ == "__main__":
    main()
