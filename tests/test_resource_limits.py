"""Builds and evaluations that outgrow the memory or threads the process can get. Each ends with MemoryError
or RuntimeError, the objects they used unchanged and usable; the next build on the same propagator gives
the model it gives in a fresh process. Each case runs in a fresh interpreter with a time limit, since before
their fixes these aborted the interpreter, or ate the machine's memory until the kernel killed it."""
import os
import subprocess
import sys
import textwrap

import pytest

from fresh_interpreter import run_fresh

TIMEOUT_S = 120

PRELUDE = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__)) + """
import math, os, resource
import velkor._accel_core as core

STAND_IN = "VELKOR_MEMORY_AVAILABLE_BYTES"

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def address_space_limit(gib):
    resource.setrlimit(resource.RLIMIT_AS, (int(gib * 2**30), int(gib * 2**30)))

from reference.circuits import SurrogateCircuit as Circuit, SurrogateGate as Gate

def kicked_ising(n=10, steps=4):
    # Per step RX(theta_s) on every qubit, RZZ(phi_s) on even then odd bonds, a fixed RY(0.37) on qubit 3;
    # then RY(p) on every qubit: 9 parameters, and a model of 300 terms and 2,158,517 monomials.
    P = lambda x, z: core.PauliString(x, z, n)
    layers, k = [], 0
    for _ in range(steps):
        layer = [Gate(P(1 << q, 0), k) for q in range(n)]
        layer += [Gate(P(0, 3 << q), k + 1) for start in (0, 1) for q in range(start, n - 1, 2)]
        layer.append(Gate(P(8, 8), None, 0.37))
        layers.append(layer)
        k += 2
    layers.append([Gate(P(1 << q, 1 << q), k) for q in range(n)])
    return Circuit(layers, k + 1)

def kicked_ising_observable(n=10):
    terms = {core.PauliString(0, 1 << q, n): 0.1 for q in range(n)}
    terms[core.PauliString(0, 3 << 4, n)] = 0.5
    terms[core.PauliString(1, 0, n)] = 0.25
    return core.PauliTermSum(terms)

def brickwork(kind, n=10):
    # Four repetitions of [RX(p) on every site, a fixed two-site rotation on every bond, RY(p) on every
    # site, another fixed one on every bond], in one layer; the Majorana brickwork alike.
    if kind == "Pauli":
        one = [lambda q: core.PauliString(1 << q, 0, n), lambda q: core.PauliString(1 << q, 1 << q, n)]
        two = [lambda q: core.PauliString(0, 3 << q, n), lambda q: core.PauliString(3 << q, 0, n)]
        observable = core.PauliTermSum({core.PauliString(0, 1 << (n // 2), n): 1.0})
    else:
        # On-site pairs; across each bond a hopping pair and the interaction of both sites' pairs.
        one = [lambda q: core.MajoranaMonomial(3 << 2 * q, 2 * n)] * 2
        two = [lambda q: core.MajoranaMonomial(6 << 2 * q, 2 * n), lambda q: core.MajoranaMonomial(15 << 2 * q, 2 * n)]
        observable = core.MajoranaTermSum({core.MajoranaMonomial(3 << 2 * (n // 2), 2 * n): 1.0})
    layer, k = [], 0
    for _ in range(4):
        for sites, angle in ((one[0], None), (two[0], 0.7), (one[1], None), (two[1], 0.42)):
            for q in range(n if angle is None else n - 1):
                layer.append(Gate(sites(q), k, 0.0) if angle is None else Gate(sites(q), None, angle))
                k += angle is None
    return observable, Circuit([layer], k)

def expect_memory_error(run, *starts):
    try:
        run()
    except MemoryError as e:
        text = str(e)
    else:
        raise AssertionError("no MemoryError")
    assert text.startswith(starts), text
    return text

THETA = [0.3 + 0.1 * k for k in range(9)]

# Under an address-space limit, the allocations themselves fail; on a loaded machine, the memory it has
# left may run out first, and the growth is refused before it is tried.
REFUSED = ("not enough memory ", "out of memory ")
"""

# The reference figures of the kicked-Ising model, from an unconstrained build in a fresh process.
REFERENCE = """
import json
obs = kicked_ising_observable()
model = core.PauliSurrogatePropagator().build(obs, kicked_ising(), 0)
print(json.dumps([model.n_terms, model.n_monomials, model.evaluate(THETA)]))
"""

CASES = {
    # Simplify outgrows what the process may take: the stand-in says how much that is.
    "simplify outgrowing the stand-in": ("hook", """
        obs = kicked_ising_observable()
        before = obs.items()
        p = core.PauliSurrogatePropagator(truncation=core.Simplify())
        os.environ[STAND_IN] = str(256 << 20)
        expect_memory_error(lambda: p.build(obs, kicked_ising(), 0), "not enough memory to simplify: ")
        del os.environ[STAND_IN]
        assert obs.items() == before
        # The same propagator simplifies a smaller build, then builds the whole ansatz without Simplify.
        small = p.build(obs, kicked_ising(steps=1), 0)
        plain = core.PauliSurrogatePropagator().build(obs, kicked_ising(steps=1), 0)
        assert abs(small.evaluate(THETA[:3]) - plain.evaluate(THETA[:3])) < 1e-12
        p.set_truncation(None)
        check(p.build(obs, kicked_ising(), 0))
    """),
    # The same under an address-space limit, where the allocations themselves fail, on any worker: they
    # reach the caller as MemoryError, and what the build took is given back.
    "simplify under an address-space limit": ("limit", """
        address_space_limit(1)
        obs = kicked_ising_observable()
        p = core.PauliSurrogatePropagator(truncation=core.Simplify())
        resident = resident_bytes()
        for _ in range(2):
            expect_memory_error(lambda: p.build(obs, kicked_ising(), 0), *REFUSED)
            assert resident_bytes() < resident + (256 << 20), (resident, resident_bytes())
        p.set_truncation(None)
        check(p.build(obs, kicked_ising(), 0))
    """),
    # A build without merges doubles its rows at every gate: it stops before the growth that does not fit,
    # at the rows and their coefficients' nodes, and the next build on the propagator is whole.
    "loose build outgrowing the stand-in": ("hook", """
        n = 24
        obs = core.PauliTermSum({core.PauliString(0, (1 << n) - 1, n): 1.0})
        circuit = Circuit([[Gate(core.PauliString(1 << q, 0, n), q) for q in range(n)]], n)
        p = core.PauliSurrogatePropagator(schedule=core.FlushSchedule(merge_max_terms=None))
        os.environ[STAND_IN] = str(64 << 20)
        text = expect_memory_error(lambda: p.build(obs, circuit, 0), "not enough memory to grow past ")
        reached = int(text.split()[6])
        assert 2**16 <= reached < 2**20, text
        assert obs.items() == [(core.PauliString(0, (1 << n) - 1, n), 1.0)]
        small = p.build(obs, Circuit([circuit.layers[0][:10]], 10), 0)
        theta = [0.1 * (q + 1) for q in range(10)]
        assert abs(small.evaluate(theta) - math.prod(math.cos(t) for t in theta)) < 1e-12
        del os.environ[STAND_IN]
        check(core.PauliSurrogatePropagator().build(kicked_ising_observable(), kicked_ising(), 0))
    """),
    "loose build under an address-space limit": ("limit", """
        address_space_limit(1.5)
        n = 28
        obs = core.PauliTermSum({core.PauliString(0, (1 << n) - 1, n): 1.0})
        circuit = Circuit([[Gate(core.PauliString(1 << q, 0, n), q) for q in range(n)]], n)
        p = core.PauliSurrogatePropagator(schedule=core.FlushSchedule(merge_max_terms=None))
        for _ in range(2):
            expect_memory_error(lambda: p.build(obs, circuit, 0), *REFUSED)
        p.schedule = core.FlushSchedule()
        check(p.build(kicked_ising_observable(), kicked_ising(), 0))
    """),
    # The brickwork: the store of a failed build is released while the failure unwinds, and releasing
    # its coefficients allocates nothing, on the calling thread or any worker.
    "brickwork under an address-space limit": ("limit", """
        address_space_limit(1)
        for kind in ("Pauli", "Majorana"):
            obs, circuit = brickwork(kind)
            p = getattr(core, kind + "SurrogatePropagator")()
            expect_memory_error(lambda: p.build(obs, circuit, 0), *REFUSED)
            small_obs, small = brickwork(kind, n=3)
            fresh = getattr(core, kind + "SurrogatePropagator")().build(small_obs, small, 0)
            theta = [0.05 * k for k in range(small.n_params)]
            assert p.build(small_obs, small, 0).evaluate(theta) == fresh.evaluate(theta)
        check(core.PauliSurrogatePropagator().build(kicked_ising_observable(), kicked_ising(), 0))
    """),
    # A batch whose copy and results do not fit is refused before anything is evaluated.
    "evaluate_batch outgrowing the stand-in": ("hook", """
        model = core.PauliSurrogatePropagator().build(kicked_ising_observable(), kicked_ising(), 0)
        sets = [THETA] * 300000
        os.environ[STAND_IN] = str(16 << 20)
        expect_memory_error(lambda: model.evaluate_batch(sets), "not enough memory to read 300000 parameter sets")
        assert model.evaluate_batch(sets[:1000]) == [model.evaluate(THETA)] * 1000
        del os.environ[STAND_IN]
        check(model)
    """),
    "evaluate_batch under an address-space limit": ("limit", """
        model = core.PauliSurrogatePropagator().build(kicked_ising_observable(), kicked_ising(), 0)
        sets = [THETA] * 20000000
        address_space_limit(1.5)
        expect_memory_error(lambda: model.evaluate_batch(sets), "")
        del sets
        assert model.evaluate_batch([THETA] * 1000) == [model.evaluate(THETA)] * 1000
        check(model)
    """),
    # Starting 300 worker threads does not fit in 1 GiB of address space: the constructor raises
    # RuntimeError with the system's reason (it used to start them lazily, and a worker that failed to
    # start one ended the process).
    "thread start under an address-space limit": ("limit", """
        obs, circuit = kicked_ising_observable(6), kicked_ising(6, 2)
        fresh = core.PauliSurrogatePropagator(n_threads=2).build(obs, circuit, 0).evaluate(THETA[:5])
        address_space_limit(1)
        for _ in range(3):
            try:
                p = core.PauliSurrogatePropagator(n_threads=300)
            except RuntimeError as e:
                assert str(e) == "Resource temporarily unavailable (os error 11)", e
            else:
                assert p.build(obs, circuit, 0).evaluate(THETA[:5]) == fresh
        assert core.PauliSurrogatePropagator(n_threads=2).build(obs, circuit, 0).evaluate(THETA[:5]) == fresh
    """),
}


@pytest.fixture(scope="module")
def reference():
    proc = subprocess.run([sys.executable, "-c", PRELUDE + REFERENCE], capture_output=True, text=True,
                          timeout=TIMEOUT_S)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.strip()


@pytest.mark.parametrize("name", list(CASES))
def test_resource_limits(name, reference):
    way, body = CASES[name]
    if way == "limit" and os.environ.get("VELKOR_SANITIZED"):
        pytest.skip("the sanitizer's allocator reserves address space beyond any such limit")
    check = """
import json
def check(model):
    figures = json.loads(%r)
    assert [model.n_terms, model.n_monomials] == figures[:2], (model.n_terms, model.n_monomials, figures)
    assert abs(model.evaluate(THETA) - figures[2]) < 1e-12
""" % reference
    code = PRELUDE + check + textwrap.dedent(body)
    # glibc reserves 64 MiB of address space for every malloc arena, and makes up to eight per core as
    # threads contend: under a limit of a GiB or two, how many the workers happened to make would decide
    # whether the build after a failure fits. Two arenas make the case the same on every run and machine.
    env = dict(os.environ, MALLOC_ARENA_MAX="2") if way == "limit" else None
    run_fresh(code, TIMEOUT_S, env)
