"""A surrogate model of the 127-qubit heavy-hexagon kicked Ising circuit in its kick angle theta_h.

The circuit is that of examples/heavy_hex_kicked_ising.py: per step RX(theta_h) on every qubit, then
RZZ(-pi/2) on each of the lattice's three layers of disjoint edges. Here theta_h is the model's one
parameter and the RZZ gates are fixed, so <Z_62> is back-propagated once, symbolically, into a model
that then gives <Z_62> in |0...0> for any theta_h without propagating again.

A symbolic build knows no coefficient magnitudes (every RZZ(-pi/2) only permutes Pauli strings and
their signs, so every monomial of a coefficient has a factor of +1 or -1), and it must cut while it
runs: the model keeps the terms acting on at most --max-weight qubits, cut after every gate from the
first one on (a TermBudget of one term starts a flush after every gate). The model is checked against
numerical propagation with a coefficient cutoff at a few angles, and then evaluated at --points angles
from 0 to pi/2 in one batch, printed as a table.

Weight truncation converges slowly on this circuit: at 20 steps the default weight 6 is off by up to
0.12 at theta_h = pi/4 (docs/guide.md, section Surrogate truncation in practice, has the measured
errors); weight 7 takes tens of seconds, a couple of GB and a model a hundred times slower to evaluate
for little gain, and weight 8 does not fit in 8 GB. The numerical check at cutoff 3e-5 takes about a
minute and 2.5 GB at theta_h = pi/4; at 3pi/8 it needs more than 8 GB, so that angle is not checked by
default (--check-angles 1.1781 --check-cutoff 5e-5 checks it in about 4 GB).

Usage: python3 examples/heavy_hex_surrogate.py [--steps 20] [--max-weight 6] [--points 100]
           [--check-cutoff 3e-5] [--check-angles 0.3927 0.7854]
"""
import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heavy_hex_kicked_ising import heavy_hex_circuit, heavy_hex_lattice  # noqa: E402
from variational_kicked_ising import Circuit, Gate, HelpFormatter  # noqa: E402

from velkor._accel_core import (CoefficientTruncator, PauliPropagator, PauliString,  # noqa: E402
                                PauliSurrogatePropagator, PauliTermSum, TermBudget, WeightTruncator)


def surrogate_circuit(n, edge_layers, steps):
    """Per step RX(theta_h) on every qubit, theta_h being parameter 0, then the fixed RZZ(-pi/2) layers."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(PauliString(1 << q, 0, n), param_index=0) for q in range(n)])
        for edges in edge_layers:
            layers.append([Gate(PauliString(0, (1 << a) | (1 << b), n), angle=-math.pi / 2) for a, b in edges])
    return Circuit(layers, n_params=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    parser.add_argument("--steps", type=int, default=20, help="kicked Ising steps")
    parser.add_argument("--max-weight", type=int, default=6,
                        help="the model keeps the terms acting on at most this many qubits")
    parser.add_argument("--points", type=int, default=100, help="angles of the sweep, from 0 to pi/2")
    parser.add_argument("--check-cutoff", type=float, default=3e-5,
                        help="coefficient cutoff of the numerical propagation the model is checked against")
    parser.add_argument("--check-angles", type=float, nargs="*", default=[math.pi / 8, math.pi / 4],
                        help="angles at which the model is checked (none: no check)")
    parser.add_argument("--qubit", type=int, default=62, help="the observed qubit")
    parser.add_argument("--threads", type=int, default=None, help="worker threads; None takes one per processor")
    args = parser.parse_args()

    n, edge_layers = heavy_hex_lattice()
    observable = PauliTermSum({PauliString(0, 1 << args.qubit, n): 1.0})

    builder = PauliSurrogatePropagator(truncation=[WeightTruncator(args.max_weight), TermBudget(max_terms=1)],
                                       n_threads=args.threads)
    start = time.perf_counter()
    model = builder.build(observable, surrogate_circuit(n, edge_layers, args.steps))
    built = time.perf_counter() - start
    print(f"heavy-hex {n} qubits, {args.steps} steps, weight cutoff {args.max_weight}: {model.n_terms} terms, "
          f"{model.n_monomials} monomials, built in {built:.2f} s")

    if args.check_angles:
        propagator = PauliPropagator(truncation=CoefficientTruncator(args.check_cutoff), n_threads=args.threads)
        print(f"\n{'theta_h':>8}{'model':>11}{f'cutoff {args.check_cutoff:g}':>15}{'difference':>12}{'time s':>8}")
        for theta_h in args.check_angles:
            start = time.perf_counter()
            numerical = propagator.expectation_value(observable, heavy_hex_circuit(n, edge_layers, args.steps,
                                                                                  theta_h)).expectation_value
            elapsed = time.perf_counter() - start
            value = model.evaluate([theta_h])
            print(f"{theta_h:>8.4f}{value:>11.6f}{numerical:>15.6f}{abs(value - numerical):>12.1e}{elapsed:>8.1f}",
                  flush=True)

    angles = [(math.pi / 2) * k / max(1, args.points - 1) for k in range(args.points)]
    start = time.perf_counter()
    values = model.evaluate_batch([[theta_h] for theta_h in angles])
    swept = time.perf_counter() - start
    print(f"\nsweep of {len(angles)} angles in {swept * 1e3:.2f} ms")
    print(f"{'theta_h':>8}{f'<Z_{args.qubit}>':>11}")
    for theta_h, value in zip(angles, values):
        print(f"{theta_h:>8.4f}{value:>11.6f}")


if __name__ == "__main__":
    main()
