"""MajoranaPropagator.propagate and expectation_value against dense Jordan-Wigner matrices and against the
model of the loop's flush and truncation rules."""
import math
import os

import numpy as np
import pytest

import velkor._accel_core as core
from propagation_cases import (NOISE_KINDS, TRUNCATIONS, assert_terms_close, fake_tqdm, model_settings,
                               noise_case, schedule_for, truncation_objects)
from reference import majorana_dense as mdense
from reference.circuits import Circuit, Gate
from reference.loop_model import LoopModel, MajoranaRows

M = core.MajoranaMonomial
Propagator = core.MajoranaPropagator


def make_circuit(layers, n_sites, declared=None):
    """Gate objects for layers of (mask, angle[, is_intermediate]); generators declared with `declared`
    modes (default: the observable's)."""
    n_modes = 2 * n_sites if declared is None else declared
    return Circuit([[Gate(M(g[0], n_modes), g[1], len(g) > 2 and g[2]) for g in layer] for layer in layers])


def make_sum(terms, n_sites, dtype="float64"):
    return core.MajoranaTermSum({M(mask, 2 * n_sites): c for mask, c in terms.items()}, dtype)


def as_dict(term_sum):
    return {m.modes: c for m, c in term_sum.items()}


def model_layers(layers):
    """The loop model's gate rows: (mask, 0, angle[, is_intermediate])."""
    return [[(g[0], 0) + tuple(g[1:]) for g in layer] for layer in layers]


def random_case(seed, n_sites, n_layers=3, gates_per_layer=4, n_terms=4, special_angles=0.25):
    rng = np.random.default_rng(seed)
    layers = mdense.random_circuit(rng, n_sites, n_layers, gates_per_layer, special_angles=special_angles)
    terms = mdense.random_observable(rng, n_sites, n_terms)
    return rng, layers, terms


@pytest.mark.parametrize("dtype,tol", [("float64", 1e-12), ("float32", 1e-5)])
@pytest.mark.parametrize("seed,n_sites", [(s, n) for s, n in enumerate([2, 3, 4, 5, 6, 2, 3, 4, 5, 6])])
def test_expectation_value_matches_the_dense_heisenberg_picture(seed, n_sites, dtype, tol):
    rng, layers, terms = random_case(seed, n_sites)
    state = int(rng.integers(0, 1 << n_sites))
    result = Propagator().expectation_value(make_sum(terms, n_sites, dtype), make_circuit(layers, n_sites), state)
    want = mdense.expectation(terms, layers, n_sites, state)
    assert abs(result.expectation_value - want) <= tol * max(1.0, sum(abs(c) for c in terms.values()))
    assert len(result.n_terms) == sum(len(layer) for layer in layers)


@pytest.mark.parametrize("seed,n_sites", [(20, 2), (21, 3), (22, 4), (23, 5)])
def test_propagate_equals_the_dense_heisenberg_operator_term_by_term(seed, n_sites):
    _, layers, terms = random_case(seed, n_sites, special_angles=0.3)
    observable = make_sum(terms, n_sites)
    evolved = Propagator().propagate(observable, make_circuit(layers, n_sites))
    assert type(evolved) is core.MajoranaTermSum and evolved.dtype == "float64"
    got = as_dict(evolved)
    assert len(got) == len(evolved)
    assert_terms_close(got, mdense.heisenberg_terms(terms, layers, n_sites), 1e-12)
    assert all(m.n_modes == 2 * n_sites and m.weight == mdense.jw_weight(m.modes, n_sites) for m, _ in evolved.items())
    assert as_dict(observable) == terms


def test_float32_results_and_their_files(tmp_path):
    _, layers, terms = random_case(5, 3)
    path = str(tmp_path / "r.bin")
    evolved = Propagator().propagate(make_sum(terms, 3, "float32"), make_circuit(layers, 3), path)
    assert evolved.dtype == "float32"
    got = as_dict(evolved)
    assert all(np.float32(c) == c for c in got.values())
    assert_terms_close(got, mdense.heisenberg_terms(terms, layers, 3), 1e-5)
    loaded = core.MajoranaTermSum.from_file(path)
    assert loaded.dtype == "float64"
    assert [(m.modes, m.n_modes, c) for m, c in loaded.items()] == [(m.modes, m.n_modes, c) for m, c in evolved.items()]
    path2 = str(tmp_path / "v.bin")
    Propagator().expectation_value(make_sum(terms, 3, "float32"), make_circuit(layers, 3), None, path2)
    assert as_dict(core.MajoranaTermSum.from_file(path2)) == got


@pytest.mark.parametrize("spec", TRUNCATIONS, ids=[str(s) for s in TRUNCATIONS])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_truncated_run_matches_loop_model(spec, seed):
    n_sites = 5
    rng, layers, terms = random_case(100 + seed, n_sites, n_layers=4, gates_per_layer=5, n_terms=5,
                                     special_angles=0.3)
    if spec.get("intermediate"):
        layers = [[g + (bool(rng.random() < spec["intermediate"]),) for g in layer] for layer in layers]
    schedule, _ = schedule_for(spec)
    propagator = Propagator(truncation=truncation_objects(spec), schedule=schedule)
    model = LoopModel({(mask, 0): c for mask, c in terms.items()}, kind=MajoranaRows(n_sites), **model_settings(spec))
    history = model.run(model_layers(layers))
    state = int(rng.integers(0, 1 << n_sites))
    result = propagator.expectation_value(make_sum(terms, n_sites), make_circuit(layers, n_sites), state)
    assert result.n_terms == history
    assert abs(result.expectation_value - model.expectation(state)) <= 1e-12
    evolved = as_dict(propagator.propagate(make_sum(terms, n_sites), make_circuit(layers, n_sites)))
    want = {a: c for (a, _), c in model.terms().items()}
    assert set(evolved) == set(want)
    assert_terms_close(evolved, want, 1e-12)


@pytest.mark.parametrize("kind", NOISE_KINDS)
def test_noise_damps_by_jordan_wigner_weight(kind):
    n_sites = 4
    _, layers, terms = random_case(7, n_sites, n_layers=3, gates_per_layer=4)
    layers.insert(1, [])  # an empty layer is still damped
    noise, model_noise, _ = noise_case(kind)
    propagator = Propagator(noise=noise, truncation=core.CoefficientTruncator(0.01))
    model = LoopModel({(mask, 0): c for mask, c in terms.items()}, coeff_cutoff=0.01, noise=model_noise,
                      kind=MajoranaRows(n_sites))
    history = model.run(model_layers(layers))
    result = propagator.expectation_value(make_sum(terms, n_sites), make_circuit(layers, n_sites))
    assert result.n_terms == history
    assert abs(result.expectation_value - model.expectation(0)) <= 1e-12


def test_generators_declared_with_other_mode_counts():
    # The generator's parity row is made for the observable's mode count: a {0, 1} rotation declared
    # with 120 modes or with 4 acts on an 8-mode observable as one declared with 8.
    n_sites = 4
    _, layers, terms = random_case(8, n_sites, n_layers=3, gates_per_layer=4)
    reference = Propagator().propagate(make_sum(terms, n_sites), make_circuit(layers, n_sites))
    for declared in (120, 4, 2):
        evolved = Propagator().propagate(make_sum(terms, n_sites), make_circuit(layers, n_sites, declared))
        assert [(m.modes, m.weight, c) for m, c in evolved.items()] == [
            (m.modes, m.weight, c) for m, c in reference.items()]
    # Weights the truncation reads come out right too: a weight cutoff keeps what the dense weights say.
    wide = Propagator(truncation=core.WeightTruncator(2)).propagate(
        make_sum(terms, n_sites), make_circuit(layers, n_sites, 120))
    assert all(mdense.jw_weight(m.modes, n_sites) <= 2 for m, _ in wide.items())


def test_results_do_not_depend_on_the_thread_count():
    # Big enough for every kernel to run in parallel (512 rows and more).
    n_sites = 8
    rng = np.random.default_rng(3)
    layers = mdense.random_circuit(rng, n_sites, n_layers=4, gates_per_layer=6, special_angles=0.2)
    terms = mdense.random_observable(rng, n_sites, 20)
    circuit = make_circuit(layers, n_sites)
    results = []
    for threads in (1, 3, 8):
        propagator = Propagator(truncation=core.CoefficientTruncator(1e-7), n_threads=threads)
        value = propagator.expectation_value(make_sum(terms, n_sites), circuit, 0b1011)
        evolved = propagator.propagate(make_sum(terms, n_sites), circuit)
        results.append((value, [(m.modes, c) for m, c in evolved.items()]))
    assert max(results[0][0].n_terms) > 2000
    for value, items in results[1:]:
        assert value.n_terms == results[0][0].n_terms
        assert math.isclose(value.expectation_value, results[0][0].expectation_value, rel_tol=1e-12, abs_tol=1e-14)
        assert items == results[0][1]


def test_empty_circuits_and_fock_states():
    p = Propagator()
    pair = make_sum({0b11: 1.0}, 2)
    r = p.expectation_value(pair, Circuit([]))
    assert r.expectation_value == -1.0 and r.n_terms == []
    assert p.expectation_value(pair, Circuit([]), 1).expectation_value == 1.0
    for state in (None, 0, 1, 3):
        assert p.expectation_value(make_sum({0b1: 1.0}, 2), Circuit([]), state).expectation_value == 0.0
    assert p.expectation_value(pair, Circuit([]), 1 << 200 | 1).expectation_value == 1.0
    few = core.MajoranaTermSum({M(0b1, 1): 2.0})
    assert p.expectation_value(few, Circuit([]), 0).expectation_value == 2.0
    empty = p.expectation_value(core.MajoranaTermSum(), make_circuit([[(0b11, 0.2)]], 1))
    assert math.copysign(1.0, empty.expectation_value) == -1.0 and empty.n_terms == [0]
    with pytest.raises(OverflowError):
        p.expectation_value(pair, Circuit([]), -1)


def test_argument_errors_and_wrong_kinds():
    p = Propagator()
    obs = make_sum({0b11: 1.0}, 2)
    with pytest.raises(TypeError,
                       match=r"^argument 'observable': 'PauliTermSum' object cannot be converted to 'MajoranaTermSum'$"):
        p.propagate(core.PauliTermSum(), Circuit([]))
    with pytest.raises(TypeError,
                       match=r"^argument 'observable': 'MajoranaTermSum' object cannot be converted to 'PauliTermSum'$"):
        core.PauliPropagator().expectation_value(obs, Circuit([]))
    pauli_circuit = Circuit([[Gate(M(0b11, 4), 0.3)], [Gate(core.PauliString(1, 0, 2), 0.3)]])
    with pytest.raises(TypeError, match=r"^'PauliString' object cannot be converted to 'MajoranaMonomial'$"):
        p.propagate(obs, pauli_circuit)
    wide = Circuit([[Gate(M(0b11, 4), 0.3)], [Gate(M(1 << 70 | 1, 200), 0.3)]])
    with pytest.raises(ValueError, match="beyond the 64 modes"):
        p.expectation_value(obs, wide)
    fits = Circuit([[Gate(M(0b0110, 200), 0.3)]])
    assert len(p.propagate(obs, fits)) == 2
    with pytest.raises(ValueError) as refused:
        Propagator(truncation=core.MonomialBudget(10))
    with pytest.raises(ValueError) as pauli_refused:
        core.PauliPropagator(truncation=core.MonomialBudget(10))
    assert str(refused.value) == str(pauli_refused.value)

    class Sub(core.MajoranaTermSum):
        pass

    evolved = p.propagate(Sub({M(0b11, 4): 1.0}), make_circuit([[(0b0110, 0.3)]], 2))
    assert type(evolved) is core.MajoranaTermSum


def test_progress_bar(fake_tqdm):
    layers = [[(0b0110, 0.3), (0b1001, 0.4)], [(0b0011, 0.6)]]
    p = Propagator(progress_bar=True)
    result = p.expectation_value(make_sum({0b0011: 1.0}, 2), make_circuit(layers, 2))
    assert fake_tqdm.calls[0] == ("tqdm", {"total": 3, "desc": "Propagating through gates"})
    assert fake_tqdm.calls[1:-1] == [c for t in result.n_terms for c in (("set_postfix", {"terms": t}), ("update", ()))]
    assert fake_tqdm.calls[-1] == ("close",)


def test_class_surface():
    P = Propagator
    assert P.__text_signature__ == (
        "(noise=None, truncation=None, schedule=None, n_threads=None, progress_bar=False, logger=None)")
    assert P.__doc__.startswith(
        "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n\nArguments:\n"
        "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators\n        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n")
    assert P.propagate.__text_signature__ == "($self, observable, circuit, filename=None)"
    assert P.expectation_value.__text_signature__ == "($self, observable, circuit, initial_state=None, filename=None)"
    assert "observable: The Majorana observable to back-propagate." in P.propagate.__doc__
    assert "initial_state: Fock state as a bitstring integer." in P.expectation_value.__doc__
    assert P.set_noise.__text_signature__ == "($self, noise=None)" and not P.set_noise.__doc__
    assert not P.noise.__doc__
    assert P.set_truncation.__doc__ == core.PauliPropagator.set_truncation.__doc__
    assert P.truncators.__doc__ == core.PauliPropagator.truncators.__doc__
    with pytest.raises(TypeError):
        type("Sub", (P,), {})
    p = P(noise=core.UniformNoiseModel(0.1), n_threads=2)
    assert isinstance(p.noise, core.UniformNoiseModel)
    p.set_noise(None)
    assert p.noise is None
    with pytest.raises(AttributeError):
        del p.schedule


def test_fermionic_chain_example_matches_the_dense_reference():
    import importlib.util

    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "fermion_chain.py")
    spec = importlib.util.spec_from_file_location("fermion_chain", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    n_sites, steps = 4, 2
    circuit = example.chain_circuit(n_sites, steps, hopping=0.3, interaction=0.5)
    layers = [[(g.generator.modes, g.angle) for g in layer] for layer in circuit.layers]
    observable = example.density_density(n_sites, 1, 2)
    state = example.half_filled(n_sites)
    terms = {m.modes: c for m, c in observable.items()}
    value = Propagator().expectation_value(observable, circuit, state).expectation_value
    assert abs(value - mdense.expectation(terms, layers, n_sites, state)) < 1e-12
