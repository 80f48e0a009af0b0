"""Truncation of a surrogate build against accuracy and cost, on a nine-parameter ansatz.

The ansatz on 10 qubits: per step s (4 steps) RX(theta_s) on every qubit, RZZ(phi_s) on the even bonds
and then on the odd bonds of a chain, and a fixed RY(0.37) on qubit 3; after the last step RY(p_8) on
every qubit. Parameters: theta_s is index s, phi_s index 4 + s, p_8 index 8. The observable
(1/10) sum_q Z_q + 0.5 Z_4 Z_5 + 0.25 X_0 is compiled into a model for the basis state |0...0>.

The exact model (no truncation) is checked against a dense statevector at a few random points; each
truncated model is then compared with it on a 21 x 21 grid: theta_s = a for every step, phi_s = b for
every step and p_8 = a, with a and b from 0 to pi (the full range) and from 0 to 0.2 (small angles).
Printed per truncation: the largest error on either grid, the model's terms and monomials, the build
time and the size of its saved file. Times are single runs on a machine that may be busy: compare rows
of one run, not runs of different days.

Simplify expands every coefficient into distinct monomials and can take far more memory than the build
itself; its rows run on a 2-step ansatz, and on a one-parameter chain where like monomials abound, each
in a child process under an address-space limit (--simplify-gb); a row that runs out of memory says so.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/surrogate_truncation.py [--steps 4]
           [--frequencies 2,4,5,8,12,16,20,24,30,40] [--simplify-gb 3]
"""
import argparse
import json
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
from variational_kicked_ising import Circuit, Gate  # noqa: E402

from velkor._accel_core import (CoefficientTruncator, FrequencyTruncator, MonomialBudget, PauliString,  # noqa: E402
                                PauliSurrogatePropagator, PauliTermSum, Simplify, TermBudget, WeightTruncator)

N_QUBITS = 10
FIXED_RY = (3, 0.37)


def ansatz_gates(steps, n=N_QUBITS):
    """Layers of (x mask, z mask, parameter index or None, fixed angle), in forward order."""
    layers = []
    for s in range(steps):
        layers.append([(1 << q, 0, s, 0.0) for q in range(n)])
        for first in (0, 1):
            layers.append([(0, 3 << q, steps + s, 0.0) for q in range(first, n - 1, 2)])
        layers.append([(1 << FIXED_RY[0], 1 << FIXED_RY[0], None, FIXED_RY[1])])
    layers.append([(1 << q, 1 << q, 2 * steps, 0.0) for q in range(n)])
    return layers


def ansatz(steps):
    layers = [[Gate(PauliString(x, z, N_QUBITS), p, a) for x, z, p, a in layer] for layer in ansatz_gates(steps)]
    return Circuit(layers, 2 * steps + 1)


def observable(n=N_QUBITS):
    terms = {PauliString(0, 1 << q, n): 0.1 for q in range(n)}
    terms[PauliString(0, 0b11 << 4, n)] = 0.5
    terms[PauliString(1, 0, n)] = 0.25
    return PauliTermSum(terms)


def statevector_value(steps, params, n=N_QUBITS):
    """<0|U^dagger O U|0> by applying every gate to a dense state vector."""
    idx = np.arange(2**n)
    popcount = np.array([bin(v).count("1") for v in idx])
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1.0

    def apply(x, z, psi, angle):
        g_psi = np.empty_like(psi)
        g_psi[idx ^ x] = 1j ** bin(x & z).count("1") * (1 - 2 * (popcount[idx & z] & 1)) * psi
        return g_psi if angle is None else np.cos(angle / 2) * psi - 1j * np.sin(angle / 2) * g_psi

    for layer in ansatz_gates(steps):
        for x, z, p, a in layer:
            psi = apply(x, z, psi, a if p is None else params[p])
    value = 0.0
    for term, c in observable().items():
        value += c * np.vdot(psi, apply(term.x, term.z, psi, None)).real
    return value


def one_parameter_chain(n=8, steps=6, coupling=0.7):
    """Per step RX(theta) on every qubit, theta being the one parameter, then a fixed RZZ(coupling) on every
    bond of a chain; the observable Z on the middle qubit."""
    layers = []
    for _ in range(steps):
        layers.append([Gate(PauliString(1 << q, 0, n), 0) for q in range(n)])
        layers.append([Gate(PauliString(0, 3 << q, n), None, coupling) for q in range(n - 1)])
    return Circuit(layers, 1), PauliTermSum({PauliString(0, 1 << (n // 2), n): 1.0})


def grid(steps, high):
    axis = [high * k / 20 for k in range(21)]
    return [[a] * steps + [b] * steps + [a] for a in axis for b in axis]


def build(truncation, steps):
    circuit, obs = ansatz(steps), observable()
    start = time.perf_counter()
    model = PauliSurrogatePropagator(truncation=truncation).build(obs, circuit)
    return model, time.perf_counter() - start


def file_size(model):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.bin")
        model.save(path)
        return os.path.getsize(path)


def measure(label, truncation, steps, reference):
    """One row: the truncated model against the reference model's values on both grids."""
    model, seconds = build(truncation, steps)
    errors = []
    for high in (math.pi, 0.2):
        points = grid(steps, high)
        errors.append(float(np.max(np.abs(np.asarray(model.evaluate_batch(points)) - reference[high]))))
    return {"truncation": label, "full": errors[0], "small": errors[1], "terms": model.n_terms,
            "monomials": model.n_monomials, "build_s": seconds, "file_bytes": file_size(model)}


def measure_chain(label, truncation):
    """One row on the one-parameter chain: the error over 1000 angles against the untruncated model and the
    time of evaluating those angles in one batch."""
    circuit, obs = one_parameter_chain()
    angles = [[math.pi * k / 999] for k in range(1000)]
    reference = np.asarray(PauliSurrogatePropagator().build(obs, circuit).evaluate_batch(angles))
    start = time.perf_counter()
    model = PauliSurrogatePropagator(truncation=truncation).build(obs, circuit)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    values = np.asarray(model.evaluate_batch(angles))
    evaluated = time.perf_counter() - start
    return {"truncation": label, "full": float(np.max(np.abs(values - reference))), "terms": model.n_terms,
            "monomials": model.n_monomials, "build_s": seconds, "file_bytes": file_size(model),
            "eval_ms": evaluated * 1e3}


def child(args):
    """Runs one Simplify row in this process under the address-space limit; prints the row as JSON."""
    limit = int(args.simplify_gb * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    truncation = eval(args.child, dict(TRUNCATORS))
    if args.case == "chain":
        print(json.dumps(measure_chain(args.child, truncation)))
        return
    exact, _ = build(None, args.steps)
    reference = {high: np.asarray(exact.evaluate_batch(grid(args.steps, high))) for high in (math.pi, 0.2)}
    print(json.dumps(measure(args.child, truncation, args.steps, reference)))


# The Simplify rows are given to the child process as Python expressions over these names.
TRUNCATORS = {c.__name__: c for c in (FrequencyTruncator, CoefficientTruncator, WeightTruncator, TermBudget,
                                      MonomialBudget, Simplify)}


def run_child(label, steps, gigabytes, case="ansatz"):
    command = [sys.executable, os.path.abspath(__file__), "--steps", str(steps), "--simplify-gb", str(gigabytes),
               "--child", label, "--case", case]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if run.returncode == 0:
        return json.loads(run.stdout)
    reason = "MemoryError" if "MemoryError" in run.stderr or "bad_alloc" in run.stderr else "failed"
    return {"truncation": label, "note": f"{reason} under {gigabytes:g} GB"}


def print_rows(rows):
    print(f"{'truncation':<46}{'max error':>10}{'small':>10}{'terms':>7}{'monomials':>11}{'build s':>9}"
          f"{'file KB':>9}")
    for r in rows:
        if "note" in r:
            print(f"{r['truncation']:<46}  {r['note']}")
            continue
        print(f"{r['truncation']:<46}{r['full']:>10.1e}{r['small']:>10.1e}{r['terms']:>7}{r['monomials']:>11}"
              f"{r['build_s']:>9.3f}{r['file_bytes'] / 1e3:>9.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\nUsage:")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=4, help="steps of the ansatz (default 4)")
    parser.add_argument("--frequencies", default="2,4,5,8,12,16,20,24,30,40",
                        help="FrequencyTruncator cutoffs, comma-separated (default 2,4,5,8,12,16,20,24,30,40)")
    parser.add_argument("--simplify-gb", type=float, default=3.0,
                        help="address-space limit of the Simplify rows' child process in GB (default 3)")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--case", default="ansatz", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    print(f"load average {os.getloadavg()[0]:.1f} at the start, {os.cpu_count()} processors")
    exact, exact_s = build(None, args.steps)
    rng = random.Random(7)
    checks = [[rng.uniform(-math.pi, math.pi) for _ in range(exact.n_params)] for _ in range(5)]
    dense_error = max(abs(exact.evaluate(p) - statevector_value(args.steps, p)) for p in checks)
    print(f"exact model, {args.steps} steps: {exact.n_terms} terms, {exact.n_monomials} monomials, "
          f"built in {exact_s:.3f} s, {file_size(exact) / 1e3:.1f} KB; against a statevector at 5 random points: "
          f"{dense_error:.1e}")
    reference = {high: np.asarray(exact.evaluate_batch(grid(args.steps, high))) for high in (math.pi, 0.2)}
    print(f"value on the grids: {reference[math.pi].min():.3f} to {reference[math.pi].max():.3f} (0 to pi), "
          f"{reference[0.2].min():.3f} to {reference[0.2].max():.3f} (0 to 0.2)\n")

    rows = []
    for k in (int(f) for f in args.frequencies.split(",")):
        rows.append(measure(f"FrequencyTruncator({k})", [FrequencyTruncator(k)], args.steps, reference))
    budgets = [("FrequencyTruncator(20), TermBudget(100)", [FrequencyTruncator(20), TermBudget(max_terms=100)]),
               ("FrequencyTruncator(20), MonomialBudget(2000)",
                [FrequencyTruncator(20), MonomialBudget(max_monomials=2000)])]
    for label, truncation in budgets:
        rows.append(measure(label, truncation, args.steps, reference))
    for c in (1e-1, 1e-2, 1e-3):
        rows.append(measure(f"CoefficientTruncator({c:g})", [CoefficientTruncator(c)], args.steps, reference))
    for w in (2, 4, 6, 8):
        rows.append(measure(f"WeightTruncator({w})", [WeightTruncator(w)], args.steps, reference))
    print_rows(rows)

    small = 2
    print(f"\nSimplify, on the {small}-step ansatz, each row in a child process under {args.simplify_gb:g} GB:")
    simplify_rows = [run_child(label, small, args.simplify_gb) for label in
                     ("[]", "[Simplify()]", "[FrequencyTruncator(12)]", "[FrequencyTruncator(12), Simplify()]",
                      "[FrequencyTruncator(12), TermBudget(max_terms=100), Simplify()]")]
    print_rows(simplify_rows)

    print("\nSimplify on a one-parameter circuit (8-qubit chain, 6 steps of RX(theta) and a fixed RZZ(0.7)), "
          "the error over 1000 angles against the untruncated model:")
    for label in ("[]", "[Simplify()]"):
        r = run_child(label, small, args.simplify_gb, case="chain")
        if "note" in r:
            print(f"{label:<16}  {r['note']}")
            continue
        print(f"{label:<16} error {r['full']:.1e}, {r['terms']} terms, {r['monomials']} monomials, built in "
              f"{r['build_s']:.3f} s, {r['file_bytes'] / 1e3:.1f} KB, 1000 angles evaluated in {r['eval_ms']:.2f} ms")
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
