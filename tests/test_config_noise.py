import math

import numpy as np
import pytest

import velkor._accel_core as core

UniformNoiseModel = core.UniformNoiseModel
GateNoiseModel = core.GateNoiseModel


def test_surfaces():
    assert UniformNoiseModel.__text_signature__ == "(damping)"
    assert UniformNoiseModel.__doc__ == (
        "Exponential damping noise: each term of weight w is scaled by $\\exp(-\\gamma w)$, where $w$ is the "
        "term's Pauli weight.\n\nArguments:\n    damping: Damping rate $\\gamma$.")
    assert UniformNoiseModel.damping_factor.__text_signature__ == "($self, term_weight, active_modes)"
    assert UniformNoiseModel.damping_factor.__doc__ == (
        "Return $\\exp(-\\gamma w)$: the multiplicative factor applied to a term's coefficient.\n\nArguments:\n"
        "    term_weight: Pauli weight of the term.\n    active_modes: Unused for uniform noise; present for API "
        "compatibility.")
    assert UniformNoiseModel.apply_noise.__text_signature__ == "($self, term_sum)"
    assert UniformNoiseModel.apply_noise.__doc__ == (
        "Apply uniform damping to all terms in *term_sum* in-place.\n\nArguments:\n    term_sum: A MajoranaTermSum "
        "or PauliTermSum to damp in-place.")
    assert GateNoiseModel.__text_signature__ == "(inner)"
    assert GateNoiseModel.__doc__ == (
        "Noise model that delegates to an inner Python object's damping_factor and apply_noise.\n\nArguments:\n"
        "    inner: Python object exposing damping_factor(weight, active_modes) -> float\n           and "
        "apply_noise(term_sum) methods.")
    assert GateNoiseModel.inner.__doc__ == "The wrapped Python noise model object."
    assert GateNoiseModel.damping_factor.__doc__ == "Delegate to the wrapped model's `damping_factor` method."
    assert GateNoiseModel.apply_noise.__doc__ == "Delegate to the wrapped model's `apply_noise` method."
    assert repr(UniformNoiseModel(0.1)).startswith("<velkor._accel_core.UniformNoiseModel object at ")
    type("U", (UniformNoiseModel,), {})(0.1)
    type("G", (GateNoiseModel,), {})(None)


@pytest.mark.parametrize("damping,weight,modes,expected", [
    (0.0, 5, 0, 1.0),
    (0.1, 0, 7, 1.0),
    (0.5, 2, 0, math.exp(-1.0)),
    (-0.5, 2, 0, math.exp(1.0)),
    (0.01, 2**32 - 1, 2**32 - 1, math.exp(-0.01 * (2**32 - 1))),
])
def test_uniform_damping_factor(damping, weight, modes, expected):
    m = UniformNoiseModel(damping)
    assert m.damping_factor(weight, modes) == expected
    assert m.damping_factor(term_weight=weight, active_modes=modes) == expected


def test_uniform_values_and_refusals():
    assert math.isnan(UniformNoiseModel(float("nan")).damping_factor(1, 0))
    m = UniformNoiseModel(1)
    assert type(m.damping) is float and m.damping == 1.0
    m.damping = 0.25
    assert m.damping == 0.25
    with pytest.raises(TypeError, match="^argument 'damping': "):
        m.damping = None
    with pytest.raises(TypeError, match="^argument 'damping': "):
        UniformNoiseModel("0.1")
    with pytest.raises(TypeError):
        UniformNoiseModel()
    assert m.damping == 0.25
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.damping
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        m.damping_factor(2**32, 0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        m.damping_factor(0, 2**32)
    with pytest.raises(OverflowError):
        m.damping_factor(-1, 0)
    with pytest.raises(TypeError, match="^argument 'term_weight': "):
        m.damping_factor(1.5, 0)
    with pytest.raises(TypeError, match="^argument 'active_modes': "):
        m.damping_factor(1, None)


def test_uniform_apply_noise_calls_apply_damping():
    calls = []

    class Sum:
        def apply_damping(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "ignored"

    class Sub(UniformNoiseModel):
        pass

    assert Sub(0.3).apply_noise(Sum()) is None
    (args, kwargs), = calls
    assert kwargs == {} and args[1] == 0 and type(args[1]) is int
    assert type(args[0]) is UniformNoiseModel and args[0].damping == 0.3
    with pytest.raises(AttributeError):
        UniformNoiseModel(0.1).apply_noise(object())

    class Failing:
        def apply_damping(self, model, modes):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        UniformNoiseModel(0.1).apply_noise(Failing())


class Inner:
    def __init__(self, result=0.5):
        self.result = result
        self.calls = []

    def damping_factor(self, *args, **kwargs):
        self.calls.append(("damping_factor", args, kwargs))
        return self.result

    def apply_noise(self, *args, **kwargs):
        self.calls.append(("apply_noise", args, kwargs))
        return 42


@pytest.mark.parametrize("result,expected", [(0.5, 0.5), (1, 1.0), (np.float64(0.25), 0.25), (True, 1.0)])
def test_gate_noise_model_delegates(result, expected):
    inner = Inner(result)
    g = GateNoiseModel(inner)
    assert g.inner is inner
    value = g.damping_factor(3, 2)
    assert type(value) is float and value == expected
    sentinel = object()
    assert g.apply_noise(sentinel) is None
    assert inner.calls == [("damping_factor", (3, 2), {}), ("apply_noise", (sentinel,), {})]


def test_gate_noise_model_errors():
    g = GateNoiseModel(None)
    assert g.inner is None
    with pytest.raises(AttributeError):
        g.damping_factor(1, 0)
    with pytest.raises(AttributeError):
        g.apply_noise(object())
    with pytest.raises(TypeError):
        GateNoiseModel(Inner("0.5")).damping_factor(1, 0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        GateNoiseModel(Inner()).damping_factor(2**32, 0)
    with pytest.raises(TypeError, match="^argument 'term_weight': "):
        GateNoiseModel(Inner()).damping_factor("1", 0)
    with pytest.raises(AttributeError):
        GateNoiseModel(Inner()).inner = Inner()
