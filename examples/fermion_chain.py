"""Spinless fermions on an open chain (the t-V model), in the Heisenberg picture with Majorana monomials.

H = -t sum_j (c+_j c_j+1 + h.c.) + V sum_j n_j n_j+1 is Trotterised. With M_j = i gamma_2j gamma_2j+1
= 2 n_j - 1, each step rotates every bond by its hopping term (i/2)(gamma_2j gamma_2j+3 - gamma_2j+1
gamma_2j+2), two commuting two-mode monomials, then by its interaction n_j n_j+1 = (1 + M_j + M_j+1 -
M_(2j..2j+3)) / 4, a four-mode monomial and on-site pairs. The density correlation <n_a n_b> of two
middle sites is back-propagated through all steps and evaluated in a charge-density-wave state (every
other site filled), then printed with the final term count and the time taken. A progress bar is shown on
standard error when it is a terminal, and left out otherwise.

Usage: python3 examples/fermion_chain.py [--sites 24] [--steps 6] [--hopping 1.0] [--interaction 2.0]
           [--dt 0.2] [--coeff-cutoff 1e-4] [--max-weight 10]
"""
import argparse
import sys
import time

from velkor._accel_core import (CoefficientTruncator, MajoranaMonomial, MajoranaPropagator, MajoranaTermSum,
                                WeightTruncator)


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The whole description as written, and every option's default."""


class Gate:
    """One rotation exp(-i angle G / 2) with a MajoranaMonomial generator G."""

    def __init__(self, generator, angle):
        self.generator = generator
        self.angle = angle
        self.is_intermediate = False


class Circuit:
    def __init__(self, layers):
        self.layers = layers


def monomial(modes, n_sites):
    """The monomial of a list of mode indices (mode 2j and 2j+1 belong to site j)."""
    mask = 0
    for m in modes:
        mask |= 1 << m
    return MajoranaMonomial(mask, 2 * n_sites)


def pair(j, n_sites):
    """M_j = i gamma_2j gamma_2j+1, which is 2 n_j - 1 (the number operator is n_j = (1 + M_j) / 2)."""
    return monomial([2 * j, 2 * j + 1], n_sites)


def chain_circuit(n_sites, steps, hopping, interaction, dt=0.2):
    """Trotter steps of exp(-i dt H) as layers: hopping on the even bonds, hopping on the odd bonds, then
    the interaction of every bond (on-site pairs and four-mode terms, which all commute)."""
    layers = []
    for _ in range(steps):
        for parity in (0, 1):
            layer = []
            for j in range(parity, n_sites - 1, 2):
                # exp(i t dt (M_a - M_b) / 2) for the bond's two hopping monomials.
                layer.append(Gate(monomial([2 * j, 2 * j + 3], n_sites), -hopping * dt))
                layer.append(Gate(monomial([2 * j + 1, 2 * j + 2], n_sites), hopping * dt))
            layers.append(layer)
        # exp(-i dt V n_j n_j+1) = exp(-i dt V (M_j + M_j+1 - M_(2j..2j+3)) / 4), up to a global phase
        # (M_j M_j+1 is minus the monomial of the four modes); the pairs of a site add up over its bonds.
        layer = []
        for j in range(n_sites - 1):
            layer.append(Gate(monomial([2 * j, 2 * j + 1, 2 * j + 2, 2 * j + 3], n_sites), -interaction * dt / 2))
        for j in range(n_sites):
            bonds = (j > 0) + (j < n_sites - 1)
            layer.append(Gate(pair(j, n_sites), bonds * interaction * dt / 2))
        layers.append(layer)
    return Circuit(layers)


def density_density(n_sites, a, b):
    """n_a n_b = (1 + M_a + M_b + M_a M_b) / 4 as a term sum."""
    observable = MajoranaTermSum()
    observable.add(MajoranaMonomial(0, 2 * n_sites), 0.25)
    observable.add(pair(a, n_sites), 0.25)
    observable.add(pair(b, n_sites), 0.25)
    phase, product = pair(a, n_sites) @ pair(b, n_sites)
    observable.add(product, 0.25 * phase.real)
    return observable


def half_filled(n_sites):
    """Every other site occupied, starting with site 0."""
    return sum(1 << j for j in range(0, n_sites, 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0], formatter_class=HelpFormatter)
    parser.add_argument("--sites", type=int, default=24, help="chain length")
    parser.add_argument("--steps", type=int, default=6, help="Trotter steps")
    parser.add_argument("--hopping", type=float, default=1.0, help="hopping amplitude t")
    parser.add_argument("--interaction", type=float, default=2.0,
                        help="nearest-neighbour interaction V")
    parser.add_argument("--dt", type=float, default=0.2, help="Trotter time step")
    parser.add_argument("--coeff-cutoff", type=float, default=1e-4,
                        help="drop terms whose |coefficient| is below this at each flush")
    parser.add_argument("--max-weight", type=int, default=10,
                        help="drop terms whose Jordan-Wigner weight exceeds this at each flush")
    args = parser.parse_args()

    n = args.sites
    a, b = n // 2 - 1, n // 2
    observable = density_density(n, a, b)
    circuit = chain_circuit(n, args.steps, args.hopping, args.interaction, args.dt)
    n_gates = sum(len(layer) for layer in circuit.layers)
    propagator = MajoranaPropagator(
        truncation=[CoefficientTruncator(args.coeff_cutoff), WeightTruncator(args.max_weight)],
        progress_bar=sys.stderr.isatty(),
    )

    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit, half_filled(n))
    elapsed = time.perf_counter() - start

    final_terms = result.n_terms[-1] if result.n_terms else len(observable)
    print(f"chain of {n} sites, {args.steps} steps of dt={args.dt}, t={args.hopping}, V={args.interaction}, "
          f"{n_gates} gates")
    print(f"<n_{a} n_{b}> = {result.expectation_value:.12f}")
    print(f"final term count: {final_terms}")
    print(f"time: {elapsed:.3f} s")


if __name__ == "__main__":
    main()
