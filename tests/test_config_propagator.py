import gc
import os
import weakref

import numpy as np
import pytest

import velkor._accel_core as core

PauliPropagator = core.PauliPropagator

CLASS_DOC = (
    "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n\nArguments:\n    noise: "
    "Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n    truncation: A list of truncators "
    "(WeightTruncator, CoefficientTruncator, TermBudget), a single such\n        truncator, a legacy TruncationPolicy "
    "(decomposed), or None. The\n        symbolic-only FrequencyTruncator is rejected.\n    schedule: Optional "
    "FlushSchedule controlling the lossless merge cadence.\n    n_threads: Number of worker threads. Defaults to the "
    "system thread count.\n    progress_bar: Display a tqdm progress bar during propagation.\n    logger: Optional "
    "Logger for verbose JSON Lines event logging.")


def test_surface():
    assert PauliPropagator.__text_signature__ == (
        "(noise=None, truncation=None, schedule=None, n_threads=None, progress_bar=False, logger=None)")
    assert PauliPropagator.__doc__ == CLASS_DOC
    assert PauliPropagator.set_noise.__text_signature__ == "($self, noise=None)"
    assert PauliPropagator.set_noise.__doc__ == "Set the noise model for this propagator."
    assert PauliPropagator.set_truncation.__text_signature__ == "($self, truncation=None)"
    assert PauliPropagator.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`); the current "
        "schedule is preserved.")
    assert PauliPropagator.noise.__doc__ == "The noise model used during propagation, if any."
    assert PauliPropagator.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
    assert PauliPropagator.schedule.__doc__ == "The flush/merge schedule."
    with pytest.raises(TypeError):
        type("Sub", (PauliPropagator,), {})
    p = PauliPropagator()
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.noise = None
    with pytest.raises(AttributeError):
        p.truncators = []


def test_defaults():
    p = PauliPropagator()
    assert p.noise is None and p.truncators == []
    s = p.schedule
    assert type(s) is core.FlushSchedule and s.merge_max_terms == 1


def test_schedule_property():
    assert PauliPropagator(schedule=None).schedule.merge_max_terms == 1
    assert PauliPropagator(schedule=core.FlushSchedule(100)).schedule.merge_max_terms == 100
    unset = core.FlushSchedule()
    unset.merge_max_terms = None
    p = PauliPropagator(schedule=unset)
    assert p.schedule.merge_max_terms is None
    unset.merge_max_terms = 3  # a copy was taken
    assert p.schedule.merge_max_terms is None

    a, b = p.schedule, p.schedule
    assert a is not b
    a.merge_max_terms = 9
    assert p.schedule.merge_max_terms is None
    p.schedule = core.FlushSchedule(7)
    assert p.schedule.merge_max_terms == 7
    for value, name in ((None, "NoneType"), (7, "int"), (core.TermBudget(7), "TermBudget")):
        with pytest.raises(TypeError) as e:
            p.schedule = value
        assert str(e.value) == "argument 'schedule': '%s' object cannot be converted to 'FlushSchedule'" % name
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.schedule
    assert p.schedule.merge_max_terms == 7


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"schedule": 5}, TypeError, "argument 'schedule': 'int' object cannot be converted to 'FlushSchedule'"),
    ({"n_threads": -1}, OverflowError, None),
    ({"n_threads": 2**64}, OverflowError, None),
    ({"n_threads": 2.0}, TypeError, "argument 'n_threads': "),
    ({"progress_bar": None}, TypeError, "argument 'progress_bar': 'NoneType' object cannot be converted to 'PyBool'"),
    ({"progress_bar": 1}, TypeError, "argument 'progress_bar': 'int' object cannot be converted to 'PyBool'"),
    ({"logger": "events.jsonl"}, TypeError, "'str' object cannot be converted to 'Logger'"),
    ({"logger": core.FlushSchedule()}, TypeError, "'FlushSchedule' object cannot be converted to 'Logger'"),
    ({"truncation": "x", "logger": "x"}, TypeError, "truncation must be a truncator"),
    ({"truncation": core.Simplify(), "logger": "x"}, ValueError, "FrequencyTruncator/MonomialBudget/Simplify"),
    ({"schedule": 5, "n_threads": -1}, TypeError, "argument 'schedule'"),
    ({"progress_bar": None, "truncation": "x"}, TypeError, "argument 'progress_bar'"),
    ({"nosie": None}, TypeError, None),
])
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as e:
        PauliPropagator(**kwargs)
    assert type(e.value) is exc
    if message:
        assert str(e.value).startswith(message)
        if message.startswith("'"):  # the Logger check has no argument prefix
            assert str(e.value) == message


def test_constructor_releases_what_it_took():
    class Noise:
        pass

    noise = Noise()
    alive = weakref.ref(noise)
    with pytest.raises(TypeError):
        PauliPropagator(noise, None, None, None, False, "not a logger")
    del noise
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("kwargs", [
    {}, {"n_threads": 0}, {"n_threads": None}, {"n_threads": 1}, {"n_threads": 3}, {"n_threads": np.uint8(2)},
    {"progress_bar": True}, {"progress_bar": np.bool_(True)}, {"progress_bar": False},
])
def test_constructor_accepts(kwargs):
    p = PauliPropagator(**kwargs)
    assert p.schedule.merge_max_terms == 1


def test_positional_arguments_and_argument_list_errors(tmp_path):
    logger = core.Logger(str(tmp_path / "never" / "created.jsonl"))
    noise = object()
    p = PauliPropagator(noise, core.WeightTruncator(2), core.FlushSchedule(3), 2, True, logger)
    assert p.noise is noise
    assert [repr(t) for t in p.truncators] == ["WeightTruncator(weight=2)"]
    assert p.schedule.merge_max_terms == 3
    assert os.listdir(tmp_path) == []  # the file is made by the first run, not here
    with pytest.raises(TypeError):
        PauliPropagator(None, None, None, None, False, None, None)
    with pytest.raises(TypeError):
        PauliPropagator(None, noise=None)


def test_noise_is_stored_as_is():
    class Noise:
        pass

    first, second = Noise(), core.UniformNoiseModel(0.2)
    p = PauliPropagator(noise=first)
    assert p.noise is first
    assert p.set_noise(second) is None
    assert p.noise is second
    alive = weakref.ref(first)
    del first
    gc.collect()
    assert alive() is None  # the previous object was released
    p.set_noise()
    assert p.noise is None
    p.set_noise(noise=5)
    assert p.noise == 5
    p.set_noise(None)
    assert p.noise is None
    with pytest.raises(TypeError):
        p.set_noise(1, 2)


def test_release_of_the_propagator_releases_the_noise_object():
    class Noise:
        pass

    noise = Noise()
    alive = weakref.ref(noise)
    p = PauliPropagator(noise=noise)
    del noise, p
    gc.collect()
    assert alive() is None


class Probe:
    """A sequence that runs `action` while the propagator parses it, then acts as an empty list."""

    def __init__(self, action):
        self.action = action
        self.error = None

    def __len__(self):
        return 0

    def __iter__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.error = e
        return iter(())

    def __getitem__(self, i):
        raise IndexError(i)


@pytest.mark.parametrize("action,message", [
    (lambda p: p.schedule, "Already mutably borrowed"),
    (lambda p: p.noise, "Already mutably borrowed"),
    (lambda p: p.truncators, "Already mutably borrowed"),
    (lambda p: p.set_noise(None), "Already borrowed"),
    (lambda p: p.set_truncation(None), "Already borrowed"),
    (lambda p: setattr(p, "schedule", core.FlushSchedule(2)), "Already borrowed"),
])
def test_borrow_conflicts_while_set_truncation_runs(action, message):
    p = PauliPropagator(truncation=core.WeightTruncator(1), schedule=core.FlushSchedule(5))
    probe = Probe(lambda: action(p))
    p.set_truncation(probe)
    assert type(probe.error) is RuntimeError and str(probe.error) == message
    assert p.truncators == [] and p.schedule.merge_max_terms == 5
