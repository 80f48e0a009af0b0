"""End-to-end propagation benchmark: kicked transverse-field Ising circuits on 1D chains and 2D
lattices, with several depths and truncations.

For every case it prints the wall time of `expectation_value`, the peak and final term counts, the
work rate (the sum over gates of the term count after each gate, divided by the time: terms x gates
per second) and the propagator's thread count.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/propagation.py [--threads N] [--quick]
"""
import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from kicked_ising import Circuit, Gate, lattice_bonds  # noqa: E402
from velkor._accel_core import (CoefficientTruncator, PauliPropagator, PauliString, PauliTermSum,  # noqa: E402
                                WeightTruncator)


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


def main():
    parser = argparse.ArgumentParser(description="End-to-end propagation benchmark")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (0: the default count)")
    parser.add_argument("--theta", type=float, default=0.3)
    parser.add_argument("--quick", action="store_true", help="only the shallow, loosely truncated cases")
    args = parser.parse_args()

    threads = args.threads or (os.cpu_count() or 1)
    env = os.environ.get("VELKOR_NUM_THREADS") or os.environ.get("OMP_NUM_THREADS")
    if not args.threads and env and env.isdigit() and int(env) > 0:
        threads = int(env)
    print(f"threads: {threads}")
    header = f"{'case':<16}{'steps':>6}{'cutoff':>9}{'weight':>7}{'gates':>8}{'time s':>10}{'peak':>11}" \
             f"{'final':>11}{'terms*gates/s':>15}"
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
