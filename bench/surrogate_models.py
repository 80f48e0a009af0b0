"""Surrogate models on the variational kicked-Ising example: build time, model size, evaluation
throughput, the speed-up over numerical propagation of the bound circuit, and batch scaling; then the
cost of coefficient truncation in a build, as a ratio to the untruncated build of the same circuit.

Every figure is measured in this run; the speed-up and the scaling are ratios of times taken side by
side. Batch scaling loads one saved model into a fresh interpreter per pool size (the process-wide
pool's size is fixed when it starts, by VELKOR_NUM_THREADS).

Usage: PYTHONPATH=build/python python3 bench/surrogate_models.py [--rows 2] [--cols 4] [--steps 3]
           [--truncation-only] [--truncation-threads 4]
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
from variational_kicked_ising import Circuit, Gate, ansatz, bound, energy_observable  # noqa: E402

from velkor._accel_core import (CoefficientTruncator, PauliPropagator, PauliString,  # noqa: E402
                                PauliSurrogatePropagator, PauliTermSum)


def best_of(f, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def tape_ops(path):
    """The number of tape operations in a model file: each tape shard starts with its op count."""
    with open(path, "rb") as f:
        data = f.read()
    (shards,) = struct.unpack_from("<Q", data, 16)
    sizes = struct.unpack_from("<%dQ" % shards, data, 24)
    pos, total = 24 + 8 * shards, 0
    for size in sizes:
        total += struct.unpack_from("<Q", zlib.decompress(data[pos:pos + size], 31))[0]
        pos += size
    return total


def batch_rate(path, n_params, threads):
    """Parameter vectors per second of evaluate_batch(1000) on the model saved at `path`, in a fresh
    interpreter whose process-wide pool has `threads` threads."""
    script = f"""
import time, random
from velkor._accel_core import PauliSurrogateModel
m = PauliSurrogateModel.load({path!r})
rng = random.Random(1)
sets = [[rng.uniform(-3, 3) for _ in range({n_params})] for _ in range(1000)]
best = min((lambda s: (m.evaluate_batch(sets), time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(20))
print(1000 / best)
"""
    env = dict(os.environ, VELKOR_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return float(out.stdout)


def chain_ansatz(n=10, steps=4):
    """Per step RX(theta_s) on every qubit, RZZ(phi_s) on the even bonds of a chain then the odd ones,
    and a fixed RY(0.37) on qubit 3; then RY(p) on every qubit: 2 * steps + 1 parameters."""
    layers = []
    for s in range(steps):
        layer = [Gate(PauliString(1 << q, 0, n), 2 * s) for q in range(n)]
        for first in (0, 1):
            layer += [Gate(PauliString(0, 3 << i, n), 2 * s + 1) for i in range(first, n - 1, 2)]
        layer.append(Gate(PauliString(1 << 3, 1 << 3, n), angle=0.37))
        layers.append(layer)
    layers.append([Gate(PauliString(1 << q, 1 << q, n), 2 * steps) for q in range(n)])
    return Circuit(layers, 2 * steps + 1)


def truncation_costs(threads):
    """Build time and model size of the chain ansatz under coefficient cutoffs, each time a ratio to the
    untruncated build measured in the same run. The cut is decided from the coefficient graph's bounds,
    so a cutoff that drops nothing should cost about what the untruncated build does."""
    n = 10
    circuit = chain_ansatz(n)
    terms = {PauliString(0, 1 << q, n): 0.1 for q in range(n)}
    terms[PauliString(0, 3 << 4, n)] = 0.5
    terms[PauliString(1, 0, n)] = 0.25
    observable = PauliTermSum(terms)
    print(f"coefficient truncation: {n}-qubit chain, 4 steps, {circuit.n_params} parameters, "
          f"{threads} threads, load average {os.getloadavg()[0]:.1f}")
    base = None
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model")
        for cutoff in (None, 0.0, 1e-6, 1e-4, 1e-2, 1e-1):
            propagator = PauliSurrogatePropagator(
                truncation=None if cutoff is None else CoefficientTruncator(cutoff), n_threads=threads)
            model = None

            def build():
                nonlocal model
                model = propagator.build(observable, circuit)
            seconds = best_of(build)
            model.save(path)
            size = os.path.getsize(path)
            base = base or (seconds, size)
            label = "untruncated" if cutoff is None else f"cutoff {cutoff:g}"
            print(f"  {label:>14}: build {seconds * 1e3:8.1f} ms ({seconds / base[0]:5.2f}x), "
                  f"{model.n_terms} terms, {model.n_monomials} monomials, {size} bytes ({size / base[1]:.2f}x)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=2)
    ap.add_argument("--cols", type=int, default=4)
    ap.add_argument("--steps", type=int, default=3)
    ap.add_argument("--numerical", type=int, default=20, help="numerical propagations timed (scaled to 1000)")
    ap.add_argument("--truncation-only", action="store_true", help="only the coefficient truncation costs")
    ap.add_argument("--truncation-threads", type=int, default=4)
    args = ap.parse_args()
    if args.truncation_only:
        truncation_costs(args.truncation_threads)
        return

    circuit = ansatz(args.rows, args.cols, args.steps)
    observable = energy_observable(args.rows, args.cols, 0.5)
    propagator = PauliSurrogatePropagator()
    model = None

    def build():
        nonlocal model
        model = propagator.build(observable, circuit)
    build_s = best_of(build)
    # The compilation cuts the rows into 4 chunks per pool thread and compiles shared nodes once per
    # chunk: a model built on one thread has the shortest tape. Evaluation merges the repeated ops, so
    # both models should evaluate alike.
    compact = PauliSurrogatePropagator(n_threads=1).build(observable, circuit)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model")
        model.save(path)
        size, ops = os.path.getsize(path), tape_ops(path)
        compact.save(path)
        compact_ops = tape_ops(path)
    print(f"circuit: {args.rows}x{args.cols} lattice, {args.steps} steps, {circuit.n_params} parameters")
    print(f"build: {build_s * 1e3:.2f} ms; model: {model.n_terms} terms, {model.n_monomials} monomials, "
          f"{ops} tape ops, {size} bytes on file; built on 1 thread: {compact_ops} tape ops")

    rng = random.Random(3)
    sets = [[rng.uniform(-3, 3) for _ in range(circuit.n_params)] for _ in range(1000)]
    single_s = best_of(lambda: [model.evaluate(p) for p in sets[:200]]) / 200
    batch_s = best_of(lambda: model.evaluate_batch(sets), 10)
    print(f"evaluate: {1 / single_s:,.0f} vectors/s; evaluate_batch(1000): {1000 / batch_s:,.0f} vectors/s")

    compact_s = best_of(lambda: compact.evaluate_batch(sets), 10)
    print(f"built on 1 thread: evaluate_batch(1000) {1000 / compact_s:,.0f} vectors/s")

    k = args.numerical
    for label, numerical in (("the default pool", PauliPropagator()), ("one thread", PauliPropagator(n_threads=1))):
        numerical_s = best_of(lambda: [numerical.expectation_value(observable, bound(circuit, p)) for p in sets[:k]], 1)
        numerical_1000 = numerical_s * 1000 / k
        print(f"1000 numerical propagations on {label} (scaled from {k}): {numerical_1000:.3f} s; "
              f"evaluate_batch(1000) is {numerical_1000 / batch_s:,.0f}x faster (model built on 1 thread "
              f"{numerical_1000 / compact_s:,.0f}x), 1000 x evaluate {numerical_1000 / (1000 * single_s):,.0f}x")

    # One model for every pool size: a model built on more threads has a longer tape.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model")
        model.save(path)
        rates = {t: batch_rate(path, circuit.n_params, t) for t in (1, 2, 4, 8)}
    print(f"evaluate_batch(1000) scaling ({ops} tape ops): " +
          ", ".join(f"{t} threads {rates[t] / rates[1]:.2f}x" for t in sorted(rates)))
    truncation_costs(args.truncation_threads)


if __name__ == "__main__":
    main()
