"""A variational kicked-Ising ansatz evaluated through a surrogate model: build once, sweep many times.

Each of the `steps` layers applies RX(theta_s) on every qubit and RZZ(phi_s) on every bond of a
rows x cols lattice, with one kick angle and one coupling angle per step as the circuit's parameters.
The energy observable H = -sum_bonds Z_i Z_j - h sum_i X_i is back-propagated once, symbolically, into
a model; the model then gives <0...0| U(theta, phi)^dag H U(theta, phi) |0...0> for any angles without
propagating again. The script sweeps the kick angle of every step together, checks one point against a
numerical propagation of the bound circuit, and prints the energies as a table with a bar chart.

Usage: python3 examples/variational_kicked_ising.py [--rows 2] [--cols 4] [--steps 3] [--field 0.5]
           [--coupling 0.4] [--points 25] [--max-frequency N]
"""
import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kicked_ising import lattice_bonds  # noqa: E402

from velkor._accel_core import (FrequencyTruncator, PauliPropagator, PauliString,  # noqa: E402
                                PauliSurrogatePropagator, PauliTermSum)


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The whole description as written, and every option's default."""


class Gate:
    """exp(-i angle G / 2): the angle is model parameter `param_index`, or fixed when that is None."""

    def __init__(self, generator, param_index=None, angle=0.0):
        self.generator = generator
        self.param_index = param_index
        self.angle = angle
        self.is_intermediate = False


class Circuit:
    def __init__(self, layers, n_params):
        self.layers = layers
        self.n_params = n_params


def ansatz(rows, cols, steps):
    """Parameters: theta_s (index s) kicks step s, phi_s (index steps + s) couples its bonds."""
    n = rows * cols
    layers = []
    for s in range(steps):
        layers.append([Gate(PauliString(1 << q, 0, n), s) for q in range(n)])
        layers.append([Gate(PauliString(0, (1 << i) | (1 << j), n), steps + s) for i, j in lattice_bonds(rows, cols)])
    return Circuit(layers, 2 * steps)


def energy_observable(rows, cols, field):
    n = rows * cols
    terms = {PauliString(0, (1 << i) | (1 << j), n): -1.0 for i, j in lattice_bonds(rows, cols)}
    for q in range(n):
        terms[PauliString(1 << q, 0, n)] = -field
    return PauliTermSum(terms)


def bound(circuit, params):
    """The same circuit with every parameter replaced by its value, for numerical propagation."""
    class Fixed:
        def __init__(self, g):
            self.generator, self.angle, self.is_intermediate = g.generator, params[g.param_index], False

    class Plain:
        layers = [[Fixed(g) for g in layer] for layer in circuit.layers]
    return Plain()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    ap.add_argument("--rows", type=int, default=2, help="lattice rows")
    ap.add_argument("--cols", type=int, default=4, help="lattice columns")
    ap.add_argument("--steps", type=int, default=3, help="ansatz steps, each with its own theta and phi")
    ap.add_argument("--field", type=float, default=0.5, help="transverse field h of the energy observable")
    ap.add_argument("--coupling", type=float, default=0.4, help="phi of every step during the sweep")
    ap.add_argument("--points", type=int, default=25, help="kick angles of the sweep, from 0 to pi")
    ap.add_argument("--max-frequency", type=int, default=None,
                    help="drop monomials with more trigonometric factors; None builds the exact model")
    args = ap.parse_args()

    circuit = ansatz(args.rows, args.cols, args.steps)
    observable = energy_observable(args.rows, args.cols, args.field)
    truncation = [FrequencyTruncator(frequency=args.max_frequency)] if args.max_frequency is not None else None
    start = time.perf_counter()
    model = PauliSurrogatePropagator(truncation=truncation).build(observable, circuit)
    built = time.perf_counter() - start
    print(f"built {model!r} ({model.n_monomials} monomials) in {built:.3f} s")

    thetas = [math.pi * k / (args.points - 1) for k in range(args.points)]
    sweep = [[t] * args.steps + [args.coupling] * args.steps for t in thetas]
    start = time.perf_counter()
    energies = model.evaluate_batch(sweep)
    swept = time.perf_counter() - start
    print(f"evaluated {len(sweep)} parameter vectors in {swept * 1e3:.3f} ms")

    check = sweep[len(sweep) // 3]
    numerical = PauliPropagator().expectation_value(observable, bound(circuit, check)).expectation_value
    print(f"check at theta={check[0]:.4f}: model {model.evaluate(check):.12f}, propagation {numerical:.12f}")

    low, high = min(energies), max(energies)
    span = (high - low) or 1.0
    print(f"\n{'theta':>8}  {'energy':>12}")
    for t, e in zip(thetas, energies):
        print(f"{t:8.4f}  {e:12.6f}  " + "#" * (1 + round(40 * (e - low) / span)))
    best = min(range(len(energies)), key=energies.__getitem__)
    print(f"\nlowest energy {energies[best]:.6f} at theta = {thetas[best]:.4f}")


if __name__ == "__main__":
    main()
