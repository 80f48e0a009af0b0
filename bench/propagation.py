"""End-to-end propagation benchmark: kicked transverse-field Ising circuits on 1D chains, 2D lattices and
the 127-qubit heavy-hexagon lattice, with several depths and truncations; and t-V fermion chains run as
Majorana monomials and, in the same process, as their Jordan-Wigner images in Pauli strings.

Every case runs in a fresh interpreter, once per thread count and per build, so that the peak resident
memory is the case's own. For every run it prints the wall time of `expectation_value`, the peak and
final term counts, the work rate (the sum over gates of the term count after each gate, divided by the
time: terms x gates per second), the processor time, the peak resident memory and the bytes per peak term, and, for builds
configured with -DVELKOR_PHASE_TIMERS=ON, the seconds spent in rotations, Clifford tables, merges and
compactions. Before every case and thread count it prints the machine's parallel speedup measured just then
(a busy loop run as one process per core against one copy of it) and the 1-minute load average, and warns
when the load is above 1: figures taken beside other work are not the machine's own. With two builds (--build NAME=DIR twice: a baseline first) the runs of one case and
thread count follow each other and a ratio line compares them.

The Jordan-Wigner image of a Majorana circuit is the same evolution term for term (every monomial maps
to one Pauli string of the same weight), so both runs of a t-V case hold the same term counts after
every gate; the Pauli observable is declared on twice the sites, so both stores have the same row
width. A line after each t-V row gives the Majorana work rate over the Pauli one.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/propagation.py [--threads 1,15] [--quick]
           [--case 8x8] [--build before=/tmp/before/build/python --build after=build/python]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
HEAVY_HEX = os.path.join(HERE, "..", "examples", "heavy_hex_127.json")
PHASES = ("rotation", "clifford", "merge", "compaction")


def chain_bonds(n):
    return [(q, q + 1) for q in range(n - 1)]


def heavy_hex_layers():
    with open(HEAVY_HEX) as f:
        data = json.load(f)
    return data["n_qubits"], [[tuple(e) for e in layer] for layer in data["edge_layers"]]


class Case:
    """One benchmark circuit: per step RX(theta) on every qubit, then RZZ(-pi/2) on every bond layer;
    Z on one qubit is back-propagated with a coefficient cutoff and an optional weight cutoff."""

    def __init__(self, name, n, bond_layers, steps, theta, cutoff, weight, observed):
        self.name, self.n, self.bond_layers, self.steps = name, n, bond_layers, steps
        self.theta, self.cutoff, self.weight, self.observed = theta, cutoff, weight, observed

    @property
    def key(self):
        return f"{self.name} s{self.steps} c{self.cutoff:g} w{self.weight} t{self.theta:g}"


def cases(theta):
    from kicked_ising import lattice_bonds

    out = []
    for n, runs in ((50, ((10, 1e-5, None), (20, 1e-5, 10), (20, 1e-6, None))),
                    (100, ((10, 1e-5, None), (20, 1e-6, 12), (20, 1e-6, None)))):
        for steps, cc, wc in runs:
            out.append(Case(f"chain {n}", n, [chain_bonds(n)], steps, theta, cc, wc, n // 2))
    for side, runs in ((6, ((10, 1e-5, 12), (20, 1e-5, 10))),
                       (8, ((10, 1e-5, 10), (10, 1e-6, 12))),
                       (10, ((10, 1e-5, 10), (10, 1e-6, 10), (15, 1e-6, 10)))):
        for steps, cc, wc in runs:
            out.append(Case(f"lattice {side}x{side}", side * side, [lattice_bonds(side, side)], steps, theta,
                            cc, wc, (side // 2) * side + side // 2))
    # The 8x8 case of the scaling measurements: RX(0.8), 5 steps, no weight cut, about 1.3M peak terms.
    out.append(Case("lattice 8x8", 64, [lattice_bonds(8, 8)], 5, 0.8, 2e-4, None, 36))
    # The 127-qubit kicked Ising of the 2023 utility experiment: RZZ on three layers of disjoint edges.
    n, layers = heavy_hex_layers()
    for cc in (1e-4, 3e-5, 1e-5):
        out.append(Case("heavy-hex 127", n, layers, 20, math.pi / 4, cc, None, 62))
    return out + fermion_cases()


class FermionCase:
    """A t-V chain (examples/fermion_chain.py): <n_a n_b> of two middle sites back-propagated through
    Trotter steps of hopping and interaction rotations, from the charge-density-wave state."""

    def __init__(self, n_sites, steps, cutoff, weight):
        self.name, self.n_sites, self.steps, self.cutoff, self.weight = f"t-V {n_sites}", n_sites, steps, cutoff, weight

    @property
    def key(self):
        return f"{self.name} s{self.steps} c{self.cutoff:g} w{self.weight}"


def fermion_cases():
    # 48, 80 and 200 modes: one, two and four row words.
    return [FermionCase(24, 6, 1e-5, None), FermionCase(40, 10, 1e-4, 12), FermionCase(100, 8, 1e-4, 10),
            FermionCase(40, 12, 1e-5, 14)]


def quick(case):
    return case.cutoff >= 1e-4 or (case.cutoff >= 1e-5 and case.steps <= 10)


def jordan_wigner(mask, n_sites, n_qubits):
    """The Pauli string P and the sign s with M_mask = s P, on n_qubits qubits (sites 0..n_sites-1)."""
    from velkor._accel_core import PauliString

    phase, string = 1, PauliString(0, 0, n_qubits)
    modes = [m for m in range(2 * n_sites) if (mask >> m) & 1]
    for m in modes:
        j = m // 2
        z = (1 << j) - 1 if m % 2 == 0 else (1 << (j + 1)) - 1
        factor, string = string @ PauliString(1 << j, z, n_qubits)
        phase *= factor
    phase *= 1j ** ((len(modes) >> 1) & 1)
    assert abs(phase.imag) < 1e-12 and abs(abs(phase.real) - 1) < 1e-12
    return string, round(phase.real)


def pauli_image(observable, circuit, n_sites):
    """The Pauli observable and circuit of a Majorana observable and circuit, on 2 * n_sites qubits."""
    from kicked_ising import Circuit, Gate
    from velkor._accel_core import PauliTermSum

    terms = {}
    for m, c in observable.items():
        string, sign = jordan_wigner(m.modes, n_sites, 2 * n_sites)
        terms[string] = sign * c
    layers = []
    for layer in circuit.layers:
        gates = []
        for g in layer:
            string, sign = jordan_wigner(g.generator.modes, n_sites, 2 * n_sites)
            gates.append(Gate(string, sign * g.angle))
        layers.append(gates)
    return PauliTermSum(terms), Circuit(layers)


def timed(propagator, observable, circuit, state=None):
    import resource

    usage = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit, state)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return result, elapsed, (after.ru_utime + after.ru_stime) - (usage.ru_utime + usage.ru_stime)


def run_fermion_case(case, threads):
    """The Majorana run's figures, and the time of its Jordan-Wigner image in the same process."""
    import fermion_chain
    from velkor._accel_core import CoefficientTruncator, MajoranaPropagator, PauliPropagator, WeightTruncator

    truncation = [CoefficientTruncator(case.cutoff)] + ([WeightTruncator(case.weight)] if case.weight else [])
    n = case.n_sites
    observable = fermion_chain.density_density(n, n // 2 - 1, n // 2)
    circuit = fermion_chain.chain_circuit(n, case.steps, 1.0, 2.0, 0.2)
    state = fermion_chain.half_filled(n)
    pauli_observable, pauli_circuit = pauli_image(observable, circuit, n)
    majorana = MajoranaPropagator(truncation=truncation, n_threads=threads or None)
    pauli = PauliPropagator(truncation=truncation, n_threads=threads or None)
    # Alternated and the faster of two kept for each, so neither kind pays alone for the process's cold
    # start (pool threads, first touches of the allocator's memory).
    runs = [(timed(majorana, observable, circuit, state), timed(pauli, pauli_observable, pauli_circuit, state))
            for _ in range(2)]
    result, elapsed, cpu = min((m for m, _ in runs), key=lambda r: r[1])
    image, image_elapsed, _ = min((p for _, p in runs), key=lambda r: r[1])
    figures = run_figures(result, elapsed, cpu)
    figures["image_seconds"] = image_elapsed
    figures["image_same"] = (image.n_terms == result.n_terms and
                             abs(image.expectation_value - result.expectation_value) < 1e-9)
    return figures


def run_figures(result, elapsed, cpu):
    """The figures of one run: times, term counts after each gate, value and peak resident memory."""
    import resource

    history = result.n_terms
    return {
        "seconds": elapsed,
        "cpu": cpu,
        "gates": len(history),
        "peak": max(history),
        "final": history[-1],
        "work": sum(history),
        "value": result.expectation_value,
        "max_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
    }


def run_case(case, threads):
    """Runs one case in this process and returns its figures."""
    import resource

    if isinstance(case, FermionCase):
        return run_fermion_case(case, threads)

    from kicked_ising import Circuit, Gate
    from velkor._accel_core import (CoefficientTruncator, PauliPropagator, PauliString, PauliTermSum,
                                    WeightTruncator)

    layers = []
    for _ in range(case.steps):
        layers.append([Gate(PauliString(1 << q, 0, case.n), case.theta) for q in range(case.n)])
        for bonds in case.bond_layers:
            layers.append([Gate(PauliString(0, (1 << a) | (1 << b), case.n), -math.pi / 2) for a, b in bonds])
    truncation = [CoefficientTruncator(case.cutoff)]
    if case.weight is not None:
        truncation.append(WeightTruncator(case.weight))
    propagator = PauliPropagator(truncation=truncation, n_threads=threads or None)
    observable = PauliTermSum({PauliString(0, 1 << case.observed, case.n): 1.0})
    circuit = Circuit(layers)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return run_figures(result, elapsed, (after.ru_utime + after.ru_stime) - (usage.ru_utime + usage.ru_stime))


BUSY_LOOP = "x = 0\nfor i in range(%d):\n    x += i * i\n"


def busy_seconds(copies, iterations):
    """The wall time of `copies` concurrent processes each running the same pure-Python loop."""
    code = BUSY_LOOP % iterations
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-S", "-c", code]) for _ in range(copies)]
    for p in procs:
        p.wait()
    return time.perf_counter() - start


def machine_line():
    """The machine's parallel speedup just now (every core busy against one) and its load average."""
    cores = len(os.sched_getaffinity(0))
    iterations = 6_000_000  # about 0.3 s of one core
    one = min(busy_seconds(1, iterations) for _ in range(2))
    every = busy_seconds(cores, iterations)
    load = os.getloadavg()[0]
    text = (f"machine: {cores} copies of a busy loop take {every / one:.2f}x the time of one "
            f"(parallel speedup {cores * one / every:.1f}x), load average {load:.2f}")
    if load > 1:
        text += "  WARNING: load above 1, the machine is not quiet"
    return text


def spawn(case_index, threads, theta, pythonpath):
    """Runs one case in a fresh interpreter with the given module build; returns its figures."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([pythonpath, os.path.join(HERE, "..", "examples")])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", str(case_index), "--threads",
                          str(threads), "--theta", str(theta)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"case {case_index} failed:\n{out.stderr}")
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    for line in out.stderr.splitlines():
        if line.startswith("velkor phase seconds:"):
            figures["phases"] = {k: float(v) for k, v in (p.split("=") for p in line.split(":", 1)[1].split())}
    return figures


def row(label, case, threads, f):
    phases = f.get("phases")
    phase_text = "".join(f"{phases[p]:>11.3f}" for p in PHASES) if phases else "".join(f"{'-':>11}" for _ in PHASES)
    rss_mb = f["max_rss"] / 2**20
    return (f"{label:<8}{case.name:<15}{case.steps:>4}{case.cutoff:>8.0e}{case.weight or '-':>4}{threads:>4}"
            f"{f['seconds']:>9.3f}{f['cpu']:>8.2f}{f['peak']:>10}{f['work'] / f['seconds']:>11.3e}{rss_mb:>9.0f}"
            f"{f['max_rss'] / f['peak']:>7.0f}{phase_text}  {f['value']:.12f} {f['final']}")


def main():
    parser = argparse.ArgumentParser(description="End-to-end propagation benchmark")
    parser.add_argument("--threads", default="0",
                        help="comma-separated worker thread counts (0: the default count)")
    parser.add_argument("--theta", type=float, default=0.3, help="RX angle of the chain and lattice cases")
    parser.add_argument("--quick", action="store_true", help="only the shallow, loosely truncated cases")
    parser.add_argument("--case", action="append", default=[],
                        help="run only the cases whose description contains this text (repeatable)")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a module build to run (its python/ directory); the first is the baseline")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    builds = [tuple(b.split("=", 1)) for b in args.build] or [("", os.environ.get("PYTHONPATH", ""))]
    sys.path.insert(0, builds[0][1])  # the examples' circuit helpers import the module
    all_cases = cases(args.theta)
    if args.worker is not None:
        print(json.dumps(run_case(all_cases[args.worker], int(args.threads))))
        return

    selected = [(i, c) for i, c in enumerate(all_cases)
                if (not args.case or any(s in c.key for s in args.case)) and (not args.quick or quick(c))]
    if args.list:
        for i, c in selected:
            print(f"{i:>3} {c.key}")
        return
    thread_counts = [int(t) for t in args.threads.split(",")]
    print(f"{'build':<8}{'case':<15}{'st':>4}{'cutoff':>8}{'wc':>4}{'thr':>4}{'time s':>9}{'cpu s':>8}{'peak':>10}"
          f"{'terms*g/s':>11}{'RSS MB':>9}{'B/term':>7}" + "".join(f"{p:>11}" for p in PHASES) +
          "  value final")
    for index, case in selected:
        for threads in thread_counts:
            print(machine_line(), flush=True)
            results = []
            for label, path in builds:
                f = spawn(index, threads, args.theta, path)
                results.append(f)
                print(row(label, case, threads, f), flush=True)
                if "image_seconds" in f:
                    print(f"{'':<8}Majorana / Jordan-Wigner image rate: {f['image_seconds'] / f['seconds']:.2f} "
                          f"(term counts {'equal' if f['image_same'] else 'DIFFER'})", flush=True)
            if len(results) > 1:
                base = results[0]
                for (label, _), f in zip(builds[1:], results[1:]):
                    same = f["final"] == base["final"] and f["peak"] == base["peak"]
                    print(f"{'':<8}{label} vs {builds[0][0]}: {base['seconds'] / f['seconds']:.2f}x faster "
                          f"({base['cpu'] / f['cpu']:.2f}x less processor time), "
                          f"{f['max_rss'] / base['max_rss']:.2f}x memory, "
                          f"term counts {'equal' if same else 'DIFFER'}", flush=True)


if __name__ == "__main__":
    main()
