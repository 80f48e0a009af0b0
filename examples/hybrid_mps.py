"""Hybrid evaluation: back-propagate part of a circuit, then measure in a matrix-product state.

The circuit on a chain of qubits is a layer of RY(phi_q) rotations on |0...0> (which makes a product
state) followed by a few steps of the kicked Ising model: RX(theta) on every qubit, then RZZ(-pi/2) on
every bond. The observable, a sum of Z and ZZ terms, is back-propagated only through the Ising steps; the
product state RY(phi)|0...0> is written as an MPS of bond dimension 1 and the propagated observable is
evaluated in it with `hybrid_expectation`. The same value is computed by back-propagating through the
whole circuit and evaluating in |0...0> with `expectation_value`.

Usage: python3 examples/hybrid_mps.py [--qubits 12] [--steps 3] [--theta 0.4]
"""
import argparse
import math
import time

import numpy as np

from kicked_ising import Circuit, Gate
from velkor._accel_core import PauliPropagator, PauliString, PauliTermSum, hybrid_expectation


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The whole description as written, and every option's default."""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    parser.add_argument("--qubits", type=int, default=12, help="length of the chain")
    parser.add_argument("--steps", type=int, default=3, help="kicked Ising steps after the RY layer")
    parser.add_argument("--theta", type=float, default=0.4, help="RX angle of the kick in radians")
    args = parser.parse_args()
    n = args.qubits
    phis = [0.3 + 0.1 * q for q in range(n)]

    # RY(phi) = exp(-i phi Y / 2); Y is x and z set on the qubit.
    preparation = [[Gate(PauliString(1 << q, 1 << q, n), phis[q]) for q in range(n)]]
    ising = []
    for _ in range(args.steps):
        ising.append([Gate(PauliString(1 << q, 0, n), args.theta) for q in range(n)])
        ising.append([Gate(PauliString(0, 3 << q, n), -math.pi / 2) for q in range(n - 1)])

    observable = PauliTermSum({PauliString(0, 1 << (n // 2), n): 1.0})
    for q in range(n - 1):
        observable.add(PauliString(0, 3 << q, n), 0.5 / (n - 1))

    propagator = PauliPropagator()
    start = time.perf_counter()
    evolved = propagator.propagate(observable, Circuit(ising))
    # RY(phi)|0> = cos(phi/2)|0> + sin(phi/2)|1>: one (1, 2, 1) tensor per qubit, qubit 0 first.
    mps = [np.array([math.cos(p / 2), math.sin(p / 2)], dtype=complex).reshape(1, 2, 1) for p in phis]
    hybrid = hybrid_expectation(evolved, mps)
    hybrid_s = time.perf_counter() - start

    start = time.perf_counter()
    exact = propagator.expectation_value(observable, Circuit(preparation + ising), 0).expectation_value
    exact_s = time.perf_counter() - start

    print(f"{n} qubits, {args.steps} kicked Ising steps after a layer of RY rotations")
    print(f"hybrid:  {hybrid:+.12f}  ({len(evolved)} terms after the Ising steps, {hybrid_s:.3f} s)")
    print(f"full:    {exact:+.12f}  (expectation_value through the whole circuit, {exact_s:.3f} s)")
    print(f"difference {abs(hybrid - exact):.1e}")
    if abs(hybrid - exact) > 1e-9:
        raise SystemExit("the two evaluations disagree")


if __name__ == "__main__":
    main()
