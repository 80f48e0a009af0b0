"""Kicked Ising model on IBM's 127-qubit heavy-hexagon lattice (the 2023 utility experiment), in the
Heisenberg picture: <Z_62> after a number of Trotter steps, swept over the kick angle theta_h.

Each step applies RX(theta_h) on every qubit, then RZZ(-pi/2) on each of the lattice's three layers of
disjoint edges. Z on qubit 62 is back-propagated through all steps with a coefficient cutoff and its
expectation value in |0...0> is printed per angle, with the peak term count and the time taken.

The defaults run in seconds. The experiment's 20 steps take `--steps 20`; `--coeff-cutoff 3e-5` gives
values close to converged at theta_h = pi/4 (tens of seconds and a few GB on a 15-core machine).
`--theta` runs the angles given instead of the sweep. examples/heavy_hex_surrogate.py builds a model of
the same circuit in theta_h once and evaluates it at any angle.

Usage: python3 examples/heavy_hex_kicked_ising.py [--steps 5] [--coeff-cutoff 1e-4] [--angles 9]
           [--theta 0.7854 ...]
"""
import argparse
import json
import math
import os
import time

from kicked_ising import Circuit, Gate
from velkor._accel_core import CoefficientTruncator, PauliPropagator, PauliString, PauliTermSum

LATTICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "heavy_hex_127.json")


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The whole description as written, and every option's default."""


def heavy_hex_lattice():
    """The lattice's qubit count and its three layers of disjoint edges."""
    with open(LATTICE) as f:
        lattice = json.load(f)
    return lattice["n_qubits"], lattice["edge_layers"]


def heavy_hex_circuit(n, edge_layers, steps, theta_h):
    """Per step one layer of RX(theta_h) on every qubit, then one layer of RZZ(-pi/2) per edge layer."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(PauliString(1 << q, 0, n), theta_h) for q in range(n)])
        for edges in edge_layers:
            layers.append([Gate(PauliString(0, (1 << a) | (1 << b), n), -math.pi / 2) for a, b in edges])
    return Circuit(layers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    parser.add_argument("--steps", type=int, default=5, help="kicked Ising steps")
    parser.add_argument("--coeff-cutoff", type=float, default=1e-4,
                        help="drop terms whose |coefficient| is below this at each flush")
    parser.add_argument("--angles", type=int, default=9,
                        help="number of angles of the sweep, from 0 to pi/2, both included")
    parser.add_argument("--theta", type=float, nargs="+", default=None,
                        help="kick angles to run, in radians; None runs the sweep")
    parser.add_argument("--qubit", type=int, default=62, help="the observed qubit")
    parser.add_argument("--threads", type=int, default=None, help="worker threads; None takes one per processor")
    args = parser.parse_args()

    n, edge_layers = heavy_hex_lattice()
    observable = PauliTermSum({PauliString(0, 1 << args.qubit, n): 1.0})
    propagator = PauliPropagator(truncation=CoefficientTruncator(args.coeff_cutoff), n_threads=args.threads)

    print(f"heavy-hex {n} qubits, {args.steps} steps, coefficient cutoff {args.coeff_cutoff:g}")
    print(f"{'theta_h':>10}{f'<Z_{args.qubit}>':>12}{'peak terms':>12}{'time s':>9}")
    angles = args.theta or [(math.pi / 2) * k / max(1, args.angles - 1) for k in range(args.angles)]
    for theta_h in angles:
        circuit = heavy_hex_circuit(n, edge_layers, args.steps, theta_h)
        start = time.perf_counter()
        result = propagator.expectation_value(observable, circuit)
        elapsed = time.perf_counter() - start
        peak = max(result.n_terms, default=len(observable))
        print(f"{theta_h:>10.4f}{result.expectation_value:>12.6f}{peak:>12}{elapsed:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
