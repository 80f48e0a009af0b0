import pytest

import velkor._accel_core as core

BAD_TRUNCATION = (
    "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
    "MonomialBudget/Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None")
SURROGATE_ONLY = (
    "FrequencyTruncator/MonomialBudget/Simplify only apply to surrogate propagation; use WeightTruncator / "
    "CoefficientTruncator / TermBudget with the numerical propagator")


def stages(truncation):
    """The reprs of the pipeline a propagator builds from `truncation`."""
    return [repr(t) for t in core.PauliPropagator(truncation=truncation).truncators]


@pytest.mark.parametrize("truncation,expected", [
    (None, []),
    ([], []),
    ((), []),
    (range(0), []),
    (core.WeightTruncator(3), ["WeightTruncator(weight=3)"]),
    ((core.WeightTruncator(3), core.TermBudget(10, 2)),
     ["WeightTruncator(weight=3)", "TermBudget(max_terms=10, min_terms=2)"]),
    ([core.CoefficientTruncator(1e-3), core.CoefficientTruncator(None), core.WeightTruncator()],
     ["CoefficientTruncator(coefficient=0.001)", "CoefficientTruncator(coefficient=None)",
      "WeightTruncator(weight=None)"]),
    (core.TruncationPolicy(weight_cutoff=3, coeff_cutoff=1e-6, truncation_range=(100, 5000)),
     ["WeightTruncator(weight=3)", "CoefficientTruncator(coefficient=0.000001)",
      "TermBudget(max_terms=5000, min_terms=100)"]),
    (core.TruncationPolicy(), ["TermBudget(max_terms=10000000, min_terms=None)"]),
    (core.TruncationPolicy(weight_cutoff=3), ["WeightTruncator(weight=3)", "TermBudget(max_terms=10000000, min_terms=None)"]),
    (core.TruncationPolicy(coeff_cutoff=-1.0, truncation_range=(None, None)), []),
    (core.TruncationPolicy(coeff_cutoff=float("nan"), truncation_range=(5, None)),
     ["TermBudget(max_terms=None, min_terms=5)"]),
    (type("P", (core.TruncationPolicy,), {})(weight_cutoff=1, truncation_range=(None, None)),
     ["WeightTruncator(weight=1)"]),
    ([type("W", (core.WeightTruncator,), {})(7)], ["WeightTruncator(weight=7)"]),
])
def test_accepted_forms(truncation, expected):
    assert stages(truncation) == expected


class FailingSequence:
    """A sequence whose iteration fails after yielding one good truncator."""

    def __init__(self, first):
        self.first = first

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return self.first
        raise RuntimeError("iteration failed")


@pytest.mark.parametrize("truncation", [
    "", "weight", b"x", {}, {core.WeightTruncator(1): 1}, set(), (t for t in [core.WeightTruncator(1)]), 5, 1.0,
    [[core.WeightTruncator(1)]], [core.TruncationPolicy()], [core.WeightTruncator(1), 1], [None], object(),
    range(3), range(10**18), core.FlushSchedule(), core.UniformNoiseModel(0.1),
    FailingSequence(core.WeightTruncator(1)),
])
def test_refused_forms(truncation):
    with pytest.raises(TypeError) as e:
        core.PauliPropagator(truncation=truncation)
    assert str(e.value) == BAD_TRUNCATION
    p = core.PauliPropagator(truncation=core.WeightTruncator(2))
    with pytest.raises(TypeError) as e:
        p.set_truncation(truncation)
    assert str(e.value) == BAD_TRUNCATION
    assert [repr(t) for t in p.truncators] == ["WeightTruncator(weight=2)"]


@pytest.mark.parametrize("truncation", [
    core.Simplify(), core.Simplify(False), core.FrequencyTruncator(3), core.MonomialBudget(10),
    [core.WeightTruncator(2), core.Simplify()], (core.TermBudget(5), core.FrequencyTruncator()),
])
def test_surrogate_only_stages_are_refused(truncation):
    with pytest.raises(ValueError) as e:
        core.PauliPropagator(truncation=truncation)
    assert str(e.value) == SURROGATE_ONLY
    p = core.PauliPropagator(truncation=[core.TermBudget(9)], schedule=core.FlushSchedule(4))
    with pytest.raises(ValueError, match="^FrequencyTruncator/MonomialBudget/Simplify only apply"):
        p.set_truncation(truncation)
    assert [repr(t) for t in p.truncators] == ["TermBudget(max_terms=9, min_terms=None)"]
    assert p.schedule.merge_max_terms == 4


def test_a_failed_sequence_releases_the_stages_it_took(plugin_path, tmp_path, monkeypatch):
    log = tmp_path / "log"
    monkeypatch.setenv("VELKOR_TEST_PLUGIN_LOG", str(log))
    t = core.NativeTruncator(plugin_path("truncator"))
    for bad in ([t, t, 5], FailingSequence(t)):
        with pytest.raises(TypeError):
            core.PauliPropagator(truncation=bad)
    with pytest.raises(ValueError):
        core.PauliPropagator(truncation=[t, core.Simplify()])
    del t, bad
    # Only the object's own share was left: the plug-in is destroyed with it.
    assert log.read_text().splitlines() == ["create truncator null", "destroy truncator [null]"]


def test_settings_are_copied():
    w = core.WeightTruncator(3)
    policy = core.TruncationPolicy(weight_cutoff=2)
    p = core.PauliPropagator(truncation=[w])
    q = core.PauliPropagator(truncation=policy)
    w.weight = 9
    policy.weight_cutoff = 8
    first, second = p.truncators, p.truncators
    assert first is not second and first[0] is not second[0] and first[0] is not w
    assert repr(first[0]) == repr(second[0]) == "WeightTruncator(weight=3)"
    first[0].weight = 1
    first.append(core.Simplify())
    assert stages(p.truncators) == ["WeightTruncator(weight=3)"]
    assert stages(q.truncators)[0] == "WeightTruncator(weight=2)"
    assert [type(t) for t in core.PauliPropagator(truncation=[type("W", (core.WeightTruncator,), {})(1)]).truncators] == [
        core.WeightTruncator]


def test_round_trip_of_every_numerical_stage():
    big = core.TermBudget(2**64 - 1, 0)
    p = core.PauliPropagator(truncation=[core.CoefficientTruncator(float("-inf")), core.WeightTruncator(2**32 - 1), big])
    assert stages(p.truncators) == ["CoefficientTruncator(coefficient=-inf)", "WeightTruncator(weight=4294967295)",
                                    "TermBudget(max_terms=18446744073709551615, min_terms=0)"]


@pytest.mark.parametrize("schedule,expected", [(None, 1), (core.FlushSchedule(), 1), (core.FlushSchedule(50), 50),
                                               ("unset", None)])
def test_set_truncation_keeps_the_cadence(schedule, expected):
    if schedule == "unset":
        schedule = core.FlushSchedule()
        schedule.merge_max_terms = None
    p = core.PauliPropagator(truncation=core.TruncationPolicy(), schedule=schedule)
    assert p.schedule.merge_max_terms == expected
    assert p.set_truncation([core.WeightTruncator(1)]) is None
    assert p.schedule.merge_max_terms == expected
    p.set_truncation()
    assert p.truncators == [] and p.schedule.merge_max_terms == expected
    p.set_truncation(core.WeightTruncator(2))
    p.set_truncation(None)
    assert p.truncators == []
    p.set_truncation(truncation=core.TermBudget(3))
    p.schedule = core.FlushSchedule(6)
    assert stages(p.truncators) == ["TermBudget(max_terms=3, min_terms=None)"]
    with pytest.raises(TypeError):
        p.set_truncation(core.TermBudget(3), None)
