"""What the propagation suites of both term kinds share: truncation settings with the loop model's
equivalents, term comparisons, and a stand-in for tqdm."""
import pytest

import velkor._accel_core as core


def assert_terms_close(got, want, tol):
    keys = set(got) | set(want)
    for k in keys:
        assert abs(got.get(k, 0.0) - want.get(k, 0.0)) <= tol, (k, got.get(k), want.get(k))


def truncation_objects(spec):
    out = []
    if spec.get("coeff") is not None:
        out.append(core.CoefficientTruncator(spec["coeff"]))
    if spec.get("weight") is not None:
        out.append(core.WeightTruncator(spec["weight"]))
    if spec.get("max_terms") is not None or spec.get("min_terms") is not None:
        out.append(core.TermBudget(spec.get("max_terms"), spec.get("min_terms")))
    return out


def schedule_for(spec):
    """The FlushSchedule of a truncation case (cadence None: no merge cadence) and the cadence itself."""
    cadence = spec.get("cadence", 1)
    schedule = core.FlushSchedule(cadence) if cadence is not None else core.FlushSchedule()
    if cadence is None:
        schedule.merge_max_terms = None
    return schedule, cadence


def model_settings(spec):
    """The LoopModel keywords of a truncation case."""
    return dict(weight_cutoff=spec.get("weight"), coeff_cutoff=spec.get("coeff"), max_terms=spec.get("max_terms"),
                min_terms=spec.get("min_terms"), merge_cadence=spec.get("cadence", 1))


TRUNCATIONS = [
    dict(coeff=0.05),
    dict(weight=2),
    dict(coeff=0.02, weight=3),
    dict(coeff=0.05, max_terms=12, cadence=None),
    dict(weight=2, max_terms=8, min_terms=6, cadence=4),
    dict(coeff=0.01, cadence=None),
    dict(coeff=0.03, cadence=7, intermediate=0.4),
]


class WeightNoise:
    """A Python noise object: damping by a weight-dependent factor."""

    def __init__(self, rate):
        self.rate = rate
        self.calls = []

    def damping_factor(self, term_weight, active_modes):
        self.calls.append((term_weight, active_modes))
        return 1.0 / (1.0 + self.rate * term_weight)


NOISE_KINDS = ["uniform", "python", "gate"]


def noise_case(kind):
    """A propagator's noise object of one kind, the loop model's equivalent, and the Python object the
    run calls (None for the uniform model)."""
    if kind == "uniform":
        return core.UniformNoiseModel(0.2), ("uniform", 0.2), None
    inner = WeightNoise(0.3)
    noise = inner if kind == "python" else core.GateNoiseModel(inner)
    return noise, ("python", lambda w: 1.0 / (1.0 + 0.3 * w)), inner


class FakeBar:
    calls = []
    fail_update = False

    def __init__(self, **kwargs):
        FakeBar.calls.append(("tqdm", kwargs))

    def set_postfix(self, **kwargs):
        FakeBar.calls.append(("set_postfix", kwargs))

    def update(self, *args):
        if FakeBar.fail_update:
            raise RuntimeError("update failed")
        FakeBar.calls.append(("update", args))

    def close(self):
        FakeBar.calls.append(("close",))


@pytest.fixture
def fake_tqdm(monkeypatch):
    import sys
    import types

    module = types.ModuleType("tqdm.auto")
    module.tqdm = FakeBar
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    FakeBar.calls = []
    FakeBar.fail_update = False
    return FakeBar
