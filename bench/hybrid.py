"""Benchmark of `hybrid_expectation`: random Pauli terms of short span on a long matrix-product state.

Prints the terms per second of `hybrid_expectation` with 1, 2, 4 and 8 pool threads (each in a fresh
process: the process-wide pool is sized once), and, on one thread, its ratio to a straightforward per-term
contraction over the whole chain written here with NumPy (single-threaded BLAS). The baseline runs on a
subset of the terms; its value is checked against `hybrid_expectation` on that subset.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/hybrid.py [--sites 50] [--bond 64] [--terms 100000]
       [--span 8] [--baseline-terms 200] [--threads 1,2,4,8]
"""
import argparse
import json
import os
import subprocess
import sys
import time


def build_case(args):
    import numpy as np

    from velkor._accel_core import PauliString, PauliTermSum

    rng = np.random.default_rng(1)
    n = args.sites
    bonds = [min(args.bond, 2**j, 2 ** (n - j)) for j in range(n + 1)]
    tensors = [(rng.normal(size=(bonds[j], 2, bonds[j + 1])) + 1j * rng.normal(size=(bonds[j], 2, bonds[j + 1])))
               / np.sqrt(2 * bonds[j]) for j in range(n)]
    terms = {}
    while len(terms) < args.terms:
        span = int(rng.integers(1, args.span + 1))
        first = int(rng.integers(0, n - span + 1))
        x = z = 0
        for k in range(span):
            # The ends carry X, Y or Z; the sites between them any factor.
            code = int(rng.integers(1 if k in (0, span - 1) else 0, 4))
            x |= (code & 1) << (first + k)
            z |= (code >> 1) << (first + k)
        terms[(x, z)] = float(rng.normal())
    observable = PauliTermSum({PauliString(x, z, n): c for (x, z), c in terms.items()})
    return tensors, list(terms.items()), observable


def full_chain_value(tensors, x, z):
    """<psi|P|psi> contracted over every site of the chain, one term at a time."""
    import numpy as np

    pauli = {(1, 0): np.array([[0, 1], [1, 0]], complex), (1, 1): np.array([[0, -1j], [1j, 0]], complex),
             (0, 1): np.array([[1, 0], [0, -1]], complex)}
    env = np.ones((1, 1), complex)
    for j, a in enumerate(tensors):
        chi_l, _, chi_r = a.shape
        factor = ((x >> j) & 1, (z >> j) & 1)
        ket = np.einsum("st,atb->asb", pauli[factor], a) if factor in pauli else a
        product = env.T @ ket.reshape(chi_l, 2 * chi_r)
        env = product.reshape(2 * chi_l, chi_r).T @ a.reshape(2 * chi_l, chi_r).conj()
    return env[0, 0]


def child(args):
    from velkor._accel_core import PauliString, PauliTermSum, hybrid_expectation

    tensors, terms, observable = build_case(args)
    out = {}
    if args.child == "baseline":
        subset = terms[: args.baseline_terms]
        start = time.perf_counter()
        norm = full_chain_value(tensors, 0, 0)
        total = sum(c * full_chain_value(tensors, x, z) for (x, z), c in subset)
        out["baseline_s"] = time.perf_counter() - start
        out["baseline_value"] = (total / norm).real
        small = PauliTermSum({PauliString(x, z, args.sites): c for (x, z), c in subset})
        start = time.perf_counter()
        out["value"] = hybrid_expectation(small, tensors)
        out["subset_s"] = time.perf_counter() - start
        out["subset_terms"] = len(subset)
    else:
        start = time.perf_counter()
        out["value"] = hybrid_expectation(observable, tensors)
        out["seconds"] = time.perf_counter() - start
    print(json.dumps(out))


def run_child(argv, threads):
    env = {**os.environ, "VELKOR_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, os.path.abspath(__file__)] + argv, capture_output=True, text=True,
                         env=env)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sites", type=int, default=50)
    parser.add_argument("--bond", type=int, default=64)
    parser.add_argument("--terms", type=int, default=100000)
    parser.add_argument("--span", type=int, default=8)
    parser.add_argument("--baseline-terms", type=int, default=200)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    common = ["--sites", str(args.sites), "--bond", str(args.bond), "--terms", str(args.terms), "--span",
              str(args.span), "--baseline-terms", str(args.baseline_terms)]
    print(f"{args.terms} random Pauli terms of span <= {args.span} on {args.sites} sites, bond dimension "
          f"{args.bond}")
    base = run_child(common + ["--child", "baseline"], 1)
    per_base = base["baseline_s"] / base["subset_terms"]
    print(f"full-chain NumPy contraction, 1 thread: {1 / per_base:10.1f} terms/s "
          f"({base['subset_terms']} terms; values agree to {abs(base['value'] - base['baseline_value']):.1e})")
    rates = {}
    for t in [int(v) for v in args.threads.split(",")]:
        r = run_child(common + ["--child", str(t)], t)
        rates[t] = args.terms / r["seconds"]
        line = f"hybrid_expectation, {t} thread{'s' if t > 1 else ' '}: {rates[t]:10.1f} terms/s"
        if t == 1:
            line += f"  ({per_base * rates[t]:.1f}x the full-chain contraction)"
        elif 1 in rates:
            line += f"  ({rates[t] / rates[1]:.2f}x one thread)"
        print(line)


if __name__ == "__main__":
    main()
