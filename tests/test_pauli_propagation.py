"""PauliPropagator.propagate and expectation_value against an exact dense simulation and against a model
of the loop's flush and truncation rules."""
import math
import re
import os
import signal
import threading

import numpy as np
import pytest

import velkor._accel_core as core
from reference import dense
from reference.loop_model import LoopModel
from reference.circuits import Circuit, Gate
from propagation_cases import (NOISE_KINDS, TRUNCATIONS, assert_terms_close, fake_tqdm, model_settings,
                               noise_case, schedule_for, truncation_objects)


def make_circuit(layers, n):
    """Gate objects for layers of (x, z, angle[, is_intermediate]) tuples."""
    return Circuit([[Gate(core.PauliString(g[0], g[1], n), g[2], len(g) > 3 and g[3]) for g in layer]
                    for layer in layers])


def make_sum(terms, n, dtype="float64"):
    return core.PauliTermSum({core.PauliString(x, z, n): c for (x, z), c in terms.items()}, dtype)


def as_dict(term_sum):
    return {(p.x, p.z): c for p, c in term_sum.items()}


CASES = [(seed, n) for seed, n in enumerate([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])]


@pytest.mark.parametrize("dtype,tol", [("float64", 1e-12), ("float32", 1e-5)])
@pytest.mark.parametrize("seed,n", CASES)
def test_expectation_value_matches_statevector(seed, n, dtype, tol):
    rng = np.random.default_rng(seed)
    layers = dense.random_circuit(rng, n, n_layers=3, gates_per_layer=3 if n > 6 else 5, special_angles=0.25)
    terms = dense.random_observable(rng, n, 4)
    state = int(rng.integers(0, 1 << n))
    result = core.PauliPropagator().expectation_value(make_sum(terms, n, dtype), make_circuit(layers, n), state)
    want = dense.expectation(terms, layers, n, state)
    assert abs(result.expectation_value - want) <= tol * max(1.0, sum(abs(c) for c in terms.values()))
    assert len(result.n_terms) == sum(len(layer) for layer in layers)


@pytest.mark.parametrize("seed,n", [(11, 1), (12, 2), (13, 3), (14, 4), (15, 5), (16, 6)])
def test_propagate_equals_dense_heisenberg_operator(seed, n):
    rng = np.random.default_rng(seed)
    layers = dense.random_circuit(rng, n, n_layers=3, gates_per_layer=4, special_angles=0.3)
    terms = dense.random_observable(rng, n, 3)
    observable = make_sum(terms, n)
    evolved = core.PauliPropagator().propagate(observable, make_circuit(layers, n))
    assert type(evolved) is core.PauliTermSum and evolved.dtype == "float64"
    got = as_dict(evolved)
    assert len(got) == len(evolved)  # the final flush leaves distinct terms
    assert_terms_close(got, dense.heisenberg_terms(terms, layers, n), 1e-12)
    assert as_dict(observable) == terms  # the observable is untouched


@pytest.mark.parametrize("threads", [1, 3])
def test_gates_outside_the_terms_reach_every_site_the_terms_spread_to(threads):
    # Z0 spreads by every way a rotation can give terms new sites: a fused Clifford table (X0, then Z0Z1),
    # an in-place run (X1X2, Z3Z4), an appending rotation (Z2X3). Each is followed by a rotation that
    # meets the term only at the sites it just gained; X4 and Y4 meet no term at all.
    h = math.pi / 2
    processing = [
        [(0b1, 0, h), (0, 0b11, h)],
        [(0b10, 0, 0.7)],
        [(0b110, 0, h), (0, 0b11000, h)],
        [(0b1000, 0b100, 0.4)],
        [(0, 0b1000, 0.9)],
        [(0b10000, 0, 0.5), (0b10000, 0b10000, 0.3)],
    ]
    layers = [list(reversed(step)) for step in reversed(processing)]
    n = 5
    terms = {(0, 1): 1.0}
    got = as_dict(core.PauliPropagator(n_threads=threads).propagate(make_sum(terms, n), make_circuit(layers, n)))
    want = dense.heisenberg_terms(terms, layers, n)
    assert any(x >> 3 & 1 for (x, z) in want)  # the last spread reached site 3
    assert_terms_close(got, want, 1e-12)


def test_float32_result_keeps_its_dtype_and_rounding():
    n = 3
    rng = np.random.default_rng(5)
    layers = dense.random_circuit(rng, n, 2, 4)
    terms = dense.random_observable(rng, n, 3)
    evolved = core.PauliPropagator().propagate(make_sum(terms, n, "float32"), make_circuit(layers, n))
    assert evolved.dtype == "float32"
    got = as_dict(evolved)
    assert all(np.float32(c) == c for c in got.values())
    assert_terms_close(got, dense.heisenberg_terms(terms, layers, n), 1e-5)


@pytest.mark.parametrize("spec", TRUNCATIONS, ids=[str(s) for s in TRUNCATIONS])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_truncated_run_matches_loop_model(spec, seed):
    n = 7
    rng = np.random.default_rng(100 + seed)
    layers = dense.random_circuit(rng, n, n_layers=4, gates_per_layer=5, special_angles=0.3)
    if spec.get("intermediate"):
        layers = [[g + (bool(rng.random() < spec["intermediate"]),) for g in layer] for layer in layers]
    terms = dense.random_observable(rng, n, 5)
    schedule, _ = schedule_for(spec)
    propagator = core.PauliPropagator(truncation=truncation_objects(spec), schedule=schedule)
    model = LoopModel(terms, **model_settings(spec))
    history = model.run(layers)
    state = int(rng.integers(0, 1 << n))
    result = propagator.expectation_value(make_sum(terms, n), make_circuit(layers, n), state)
    assert result.n_terms == history
    assert abs(result.expectation_value - model.expectation(state)) <= 1e-12
    evolved = as_dict(propagator.propagate(make_sum(terms, n), make_circuit(layers, n)))
    want = model.terms()
    assert set(evolved) == set(want)
    assert_terms_close(evolved, want, 1e-12)


@pytest.mark.parametrize("kind", NOISE_KINDS)
def test_noise_matches_loop_model(kind):
    n = 5
    rng = np.random.default_rng(7)
    layers = dense.random_circuit(rng, n, 3, 4)
    layers.insert(1, [])  # an empty layer is still damped
    terms = dense.random_observable(rng, n, 4)
    noise, model_noise, inner = noise_case(kind)
    propagator = core.PauliPropagator(noise=noise, truncation=core.CoefficientTruncator(0.01))
    model = LoopModel(terms, coeff_cutoff=0.01, noise=model_noise)
    history = model.run(layers)
    result = propagator.expectation_value(make_sum(terms, n), make_circuit(layers, n))
    assert result.n_terms == history
    assert abs(result.expectation_value - model.expectation(0)) <= 1e-12
    if kind != "uniform":
        assert all(a == 0 for _, a in inner.calls)


def test_python_noise_failure_ends_the_run():
    class Broken:
        def damping_factor(self, w, a):
            return "not a number"

    terms = {(0, 1): 1.0}
    propagator = core.PauliPropagator(noise=Broken())
    with pytest.raises(TypeError):
        propagator.expectation_value(make_sum(terms, 1), make_circuit([[(1, 0, 0.3)]], 1))
    propagator.set_noise(None)
    assert propagator.expectation_value(make_sum(terms, 1), make_circuit([[(1, 0, 0.3)]], 1)).n_terms == [2]


def test_results_do_not_depend_on_the_thread_count():
    # Big enough for every kernel to run in parallel (512 rows and more).
    n = 12
    rng = np.random.default_rng(3)
    layers = dense.random_circuit(rng, n, n_layers=6, gates_per_layer=6, max_weight=2, special_angles=0.2)
    terms = dense.random_observable(rng, n, 40, max_weight=4)
    circuit = make_circuit(layers, n)
    results = []
    for threads in (1, 3, 8):
        propagator = core.PauliPropagator(truncation=core.CoefficientTruncator(1e-7), n_threads=threads)
        value = propagator.expectation_value(make_sum(terms, n), circuit, 0b1011)
        evolved = propagator.propagate(make_sum(terms, n), circuit)
        results.append((value, [(p.x, p.z, c) for p, c in evolved.items()]))
    assert max(results[0][0].n_terms) > 2000
    for value, items in results[1:]:
        assert value.n_terms == results[0][0].n_terms
        assert value.expectation_value == results[0][0].expectation_value  # the same bits
        assert items == results[0][1]  # rows, order and coefficient bits


def test_filename_result_loads_equal(tmp_path):
    n = 4
    rng = np.random.default_rng(9)
    layers = dense.random_circuit(rng, n, 3, 4)
    terms = dense.random_observable(rng, n, 3)
    for dtype in ("float64", "float32"):
        path = str(tmp_path / f"result-{dtype}.bin")
        evolved = core.PauliPropagator().propagate(make_sum(terms, n, dtype), make_circuit(layers, n), path)
        loaded = core.PauliTermSum.from_file(path)
        assert loaded.dtype == "float64"
        assert [(p.x, p.z, c) for p, c in loaded.items()] == [(p.x, p.z, c) for p, c in evolved.items()]
        path2 = str(tmp_path / f"value-{dtype}.bin")
        core.PauliPropagator().expectation_value(make_sum(terms, n, dtype), make_circuit(layers, n), None, path2)
        assert as_dict(core.PauliTermSum.from_file(path2)) == as_dict(evolved)


def test_unwritable_result_file_raises_oserror(tmp_path):
    with pytest.raises(OSError) as err:
        core.PauliPropagator().propagate(make_sum({(0, 1): 1.0}, 1), Circuit([]), str(tmp_path / "no" / "f.bin"))
    assert type(err.value) is OSError and "(os error 2)" in str(err.value)


def test_empty_circuit_and_basis_states():
    z0 = make_sum({(0, 1): 1.0}, 1)
    p = core.PauliPropagator()
    r = p.expectation_value(z0, Circuit([]))
    assert r.expectation_value == 1.0 and r.n_terms == []
    assert p.expectation_value(z0, Circuit([]), 1).expectation_value == -1.0
    assert p.expectation_value(make_sum({(1, 0): 1.0}, 1), Circuit(())).expectation_value == 0.0
    # State bits beyond the store's words are ignored.
    assert p.expectation_value(z0, Circuit([]), 1 << 64).expectation_value == 1.0
    empty = p.expectation_value(core.PauliTermSum(), make_circuit([[(1, 0, 0.2), (0, 1, 0.4)]], 1))
    assert math.copysign(1.0, empty.expectation_value) == -1.0 and empty.n_terms == [0, 0]
    with pytest.raises(OverflowError):
        p.expectation_value(z0, Circuit([]), -1)


def test_generator_too_wide_for_the_observable_is_refused():
    p = core.PauliPropagator()
    wide = Circuit([[Gate(core.PauliString(1, 0, 3), 0.3)], [Gate(core.PauliString(1 << 64, 0, 65), 0.3)]])
    with pytest.raises(ValueError):
        p.propagate(make_sum({(0, 1): 1.0}, 3), wide)
    # Set bits decide, not n_qubits: a 200-qubit generator acting on qubit 0 fits a 3-qubit observable.
    fits = Circuit([[Gate(core.PauliString(1, 0, 200), 0.3)]])
    assert len(p.propagate(make_sum({(0, 1): 1.0}, 3), fits)) == 2


class CountingCircuit:
    def __init__(self, layers):
        self._layers = layers
        self.reads = 0

    @property
    def layers(self):
        self.reads += 1
        return self._layers


def test_circuit_reader_errors():
    p = core.PauliPropagator()
    obs = make_sum({(0, 1): 1.0}, 2)
    x0 = core.PauliString(1, 0, 2)

    class NoLayers:
        pass

    class G:
        pass

    def gate(**attrs):
        g = G()
        for k, v in attrs.items():
            setattr(g, k, v)
        return g

    cases = [
        (NoLayers(), AttributeError, None),
        (Circuit("ab"), TypeError, "Can't extract `str` to `Vec`"),
        (Circuit([["a"]]), AttributeError, None),
        (Circuit([[]] + ["xy"]), TypeError, "Can't extract `str` to `Vec`"),
        (Circuit({1: 2}), TypeError, "'dict' object cannot be converted to 'Sequence'"),
        (Circuit([(g for g in [])]), TypeError, "'generator' object cannot be converted to 'Sequence'"),
        (Circuit([[gate(generator=1, angle=0.1, is_intermediate=False)]]), TypeError,
         "'int' object cannot be converted to 'PauliString'"),
        (Circuit([[gate(angle=0.1)]]), AttributeError, "generator"),
        (Circuit([[gate(generator=x0, angle="a", is_intermediate=False)]]), TypeError, None),
        (Circuit([[gate(generator=x0, angle=0.1, is_intermediate=1)]]), TypeError,
         "'int' object cannot be converted to 'PyBool'"),
        (Circuit([[gate(generator=x0, angle=0.1)]]), AttributeError, "is_intermediate"),
    ]
    for circuit, exc, text in cases:
        with pytest.raises(exc) as err:
            p.propagate(obs, circuit)
        if text:
            assert text in str(err.value), (text, str(err.value))

    # Accepted forms: tuples, ints and float subclasses as angles, numpy bools, odd qiskit indices.
    class F(float):
        pass

    ok = Circuit(((gate(generator=x0, angle=1, is_intermediate=np.bool_(False), qiskit_gate_idx=-1),
                   gate(generator=x0, angle=F(-1.0), is_intermediate=False, qiskit_gate_idx=3.0)),
                  (gate(generator=core.PauliString(0, 0, 2), angle=0.5, is_intermediate=False),)))
    got = as_dict(p.propagate(make_sum({(0, 1): 1.0}, 2), ok))
    # Two X rotations on qubit 0 by 1 and -1 cancel; the identity generator changes nothing.
    assert_terms_close(got, {(0, 1): 1.0}, 1e-15)


def test_reentrant_access_during_a_run_is_refused():
    seen = []

    class Probe:
        def damping_factor(self, w, a):
            for f in (lambda: propagator.noise, lambda: propagator.set_noise(None),
                      lambda: observable.add(core.PauliString(1, 0, 1), 1.0)):
                try:
                    f()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1.0

    propagator = core.PauliPropagator(noise=Probe())
    observable = make_sum({(0, 1): 1.0}, 1)
    propagator.expectation_value(observable, make_circuit([[(1, 0, 0.3)]], 1))
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already borrowed"]
    assert observable[core.PauliString(0, 1, 1)] == 1.0


def test_keyboard_interrupt_stops_the_run():
    n = 12
    rng = np.random.default_rng(1)
    terms = dense.random_observable(rng, n, 2000, max_weight=6)
    observable = make_sum(terms, n)
    # Angle pi: every gate scales the anticommuting terms, so each gate costs a pass without growth.
    gate = Gate(core.PauliString(0b11, 0b101, n), math.pi)
    circuit = Circuit([[gate] * 1000] * 400)
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            core.PauliPropagator(n_threads=2).expectation_value(observable, circuit)
    finally:
        timer.join()
    assert as_dict(observable) == terms


def test_progress_bar_steps_once_per_gate(fake_tqdm):
    layers = [[(1, 0, 0.3), (2, 0, 0.4), (0, 3, 0.5)], [(3, 0, 0.6), (0, 1, 0.7)]]
    p = core.PauliPropagator(progress_bar=True)
    result = p.expectation_value(make_sum({(0, 1): 1.0}, 2), make_circuit(layers, 2))
    assert fake_tqdm.calls[0] == ("tqdm", {"total": 5, "desc": "Propagating through gates"})
    steps = fake_tqdm.calls[1:-1]
    assert steps == [c for t in result.n_terms for c in (("set_postfix", {"terms": t}), ("update", ()))]
    assert fake_tqdm.calls[-1] == ("close",)

    fake_tqdm.calls = []
    p.propagate(make_sum({(0, 1): 1.0}, 2), Circuit([]))
    assert fake_tqdm.calls == [("tqdm", {"total": 0, "desc": "Propagating through gates"}), ("close",)]

    fake_tqdm.calls = []
    fake_tqdm.fail_update = True
    with pytest.raises(RuntimeError, match="update failed"):
        p.propagate(make_sum({(0, 1): 1.0}, 2), make_circuit(layers, 2))
    assert ("close",) not in fake_tqdm.calls


def test_kicked_ising_example_matches_statevector():
    import importlib.util

    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "kicked_ising.py")
    spec = importlib.util.spec_from_file_location("kicked_ising", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    rows, cols, steps, theta = 3, 3, 2, 0.7
    n = rows * cols
    circuit, n_gates = example.kicked_ising_circuit(rows, cols, steps, theta)
    assert n_gates == steps * (n + len(example.lattice_bonds(rows, cols)))
    layers = [[(g.generator.x, g.generator.z, g.angle) for g in layer] for layer in circuit.layers]
    middle = 4
    value = core.PauliPropagator().expectation_value(make_sum({(0, 1 << middle): 1.0}, n), circuit).expectation_value
    assert abs(value - dense.expectation({(0, 1 << middle): 1.0}, layers, n)) < 1e-12


def test_run_method_signatures_and_argument_errors(tmp_path):
    P = core.PauliPropagator
    assert P.propagate.__text_signature__ == "($self, observable, circuit, filename=None)"
    assert P.expectation_value.__text_signature__ == "($self, observable, circuit, initial_state=None, filename=None)"
    assert P.propagate.__doc__.startswith("Back-propagate *circuit* through *observable*, returning the evolved")
    assert P.expectation_value.__doc__.endswith("save the final terms to a gzip-compressed binary file at this path.")
    p = P()
    obs = make_sum({(0, 1): 1.0}, 1)
    with pytest.raises(TypeError, match=r"^argument 'observable': 'int' object cannot be converted to 'PauliTermSum'$"):
        p.propagate(3, Circuit([]))
    with pytest.raises(TypeError, match=r"^argument 'filename': 'PosixPath' object cannot be converted to 'PyString'$"):
        p.propagate(obs, Circuit([]), tmp_path / "f.bin")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'circuit'"):
        p.expectation_value(obs)
    with pytest.raises(AttributeError):
        p.expectation_value(obs, Circuit([]), initial_state="0")
    cut = str(tmp_path / "f.bin")
    with pytest.raises(ValueError, match="embedded null byte"):
        p.propagate(obs, Circuit([]), cut + "\0.txt")
    with pytest.raises(OSError, match="NUL"):
        P(logger=core.Logger(cut + "\0.jsonl")).propagate(obs, Circuit([]))
    assert not list(tmp_path.iterdir())

    class Sub(core.PauliTermSum):
        pass

    evolved = p.propagate(Sub({core.PauliString(0, 1, 1): 2.0}), make_circuit([[(1, 0, 0.3)]], 1))
    assert type(evolved) is core.PauliTermSum
    r = p.expectation_value(observable=obs, circuit=Circuit([]), initial_state=True, filename=None)
    assert r.expectation_value == -1.0


@pytest.mark.parametrize("noise_plugin", ["noise", "noise_no_batch", "noise_batch_fails"])
def test_native_plugins_in_a_run(plugin_path, tmp_path, noise_plugin):
    """A truncation plug-in keeping weight <= 2 and |c| >= 0.05 and a noise plug-in damping by
    exp(-0.2 w) give the run of the equivalent built-in truncators and uniform noise."""
    n = 6
    rng = np.random.default_rng(21)
    layers = dense.random_circuit(rng, n, 3, 5, special_angles=0.2)
    terms = dense.random_observable(rng, n, 4)
    circuit = make_circuit(layers, n)
    rate = 0.2 if noise_plugin != "noise_batch_fails" else 0.1  # that variant takes no config
    runs = []
    for native in (True, False):
        log = str(tmp_path / f"{native}.jsonl")
        if native:
            truncation = core.NativeTruncator(plugin_path("truncator"), "2 0.05")
            config = "0.2" if noise_plugin != "noise_batch_fails" else None
            noise = core.NativeNoiseModel(plugin_path(noise_plugin), config)
        else:
            truncation = [core.WeightTruncator(2), core.CoefficientTruncator(0.05)]
            noise = core.UniformNoiseModel(rate)
        p = core.PauliPropagator(noise=noise, truncation=truncation, logger=core.Logger(log), n_threads=2)
        result = p.expectation_value(make_sum(terms, n), circuit)
        with open(log) as f:
            events = [re.sub(r'"(weight_cutoff|coeff_cutoff|elapsed_ms|avg_ms_per_gate)":[^,}]*', "", line)
                      for line in f]
        runs.append((result.n_terms, result.expectation_value, events))
    assert runs[0] == runs[1]
    assert any('"terms_discarded":0' not in e for e in runs[0][2] if '"truncation"' in e)
