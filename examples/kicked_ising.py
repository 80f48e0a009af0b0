"""Kicked transverse-field Ising model on a 2D lattice, in the Heisenberg picture.

Each step applies RX(theta) on every qubit (the transverse kick), then RZZ(-pi/2) on every bond of the
lattice. The observable Z on a middle qubit is back-propagated through all steps with coefficient and
weight truncation, and its expectation value in |0...0> is printed with the final term count and the
time taken. A progress bar is shown on standard error when it is a terminal, and left out otherwise
(the bar would write a status line per gate into a log, each after a carriage return).

Usage: python3 examples/kicked_ising.py [--rows 6] [--cols 6] [--steps 10] [--theta 0.3]
           [--coeff-cutoff 1e-4] [--max-weight 8]
"""
import argparse
import math
import sys
import time

from velkor._accel_core import (CoefficientTruncator, PauliPropagator, PauliString, PauliTermSum,
                                WeightTruncator)


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The whole description as written, and every option's default."""


class Gate:
    """One rotation exp(-i angle G / 2) with a PauliString generator G."""

    def __init__(self, generator, angle, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.is_intermediate = False
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers


def lattice_bonds(rows, cols):
    bonds = []
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                bonds.append((q, q + 1))
            if r + 1 < rows:
                bonds.append((q, q + cols))
    return bonds


def kicked_ising_circuit(rows, cols, steps, theta):
    """The circuit as layers of gates, and its gate count: per step one layer of RX(theta) on every
    qubit, then one layer of RZZ(-pi/2) on every bond."""
    n = rows * cols
    bonds = lattice_bonds(rows, cols)
    layers = []
    index = 0
    for _ in range(steps):
        kick = []
        for q in range(n):
            kick.append(Gate(PauliString(1 << q, 0, n), theta, index))
            index += 1
        layers.append(kick)
        coupling = []
        for a, b in bonds:
            coupling.append(Gate(PauliString(0, (1 << a) | (1 << b), n), -math.pi / 2, index))
            index += 1
        layers.append(coupling)
    return Circuit(layers), index


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    parser.add_argument("--rows", type=int, default=6, help="lattice rows")
    parser.add_argument("--cols", type=int, default=6, help="lattice columns")
    parser.add_argument("--steps", type=int, default=10,
                        help="kicked Ising steps, each one layer of RX and one of RZZ")
    parser.add_argument("--theta", type=float, default=0.3, help="RX angle of the kick in radians")
    parser.add_argument("--coeff-cutoff", type=float, default=1e-4,
                        help="drop terms whose |coefficient| is below this at each flush")
    parser.add_argument("--max-weight", type=int, default=8,
                        help="drop terms acting on more than this many qubits at each flush")
    args = parser.parse_args()

    n = args.rows * args.cols
    middle = (args.rows // 2) * args.cols + args.cols // 2
    observable = PauliTermSum({PauliString(0, 1 << middle, n): 1.0})
    circuit, n_gates = kicked_ising_circuit(args.rows, args.cols, args.steps, args.theta)
    propagator = PauliPropagator(
        truncation=[CoefficientTruncator(args.coeff_cutoff), WeightTruncator(args.max_weight)],
        progress_bar=sys.stderr.isatty(),
    )

    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit)
    elapsed = time.perf_counter() - start

    final_terms = result.n_terms[-1] if result.n_terms else len(observable)
    print(f"lattice {args.rows}x{args.cols}, {args.steps} steps, {n_gates} gates, theta={args.theta}")
    print(f"<Z_{middle}> = {result.expectation_value:.12f}")
    print(f"final term count: {final_terms}")
    print(f"time: {elapsed:.3f} s")


if __name__ == "__main__":
    main()
