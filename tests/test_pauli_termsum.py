import math
import random
import struct

import numpy as np
import pytest

import velkor._accel_core as core

P = core.PauliString
S = core.PauliTermSum


def f32(v):
    return float(np.float32(v))


def as_dict(s):
    return {(p.x, p.z): c for p, c in s.items()}


def test_empty_sum():
    s = S()
    assert len(s) == 0 and s.dtype == "float64" and s[P(1, 0, 1)] == 0.0
    assert S({}, "float32").dtype == "float32"
    assert S(terms=None, dtype=None).dtype == "float64"


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"terms": [(P(1, 0, 1), 1.0)]}, TypeError, "argument 'terms': 'list' object cannot be converted to 'PyDict'"),
        ({"dtype": 64}, TypeError, "argument 'dtype': 'int' object cannot be converted to 'PyString'"),
        ({"dtype": "Float64"}, ValueError, "unknown dtype: Float64"),
        ({"terms": {"X": 1.0}}, TypeError, "'str' object cannot be converted to 'PauliString'"),
        ({"terms": {P(1, 0, 1): "1"}}, TypeError, None),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        S(**kwargs)
    if message:
        assert str(info.value) == message


def test_constructor_values_and_order():
    terms = {P(3, 0, 2): 1.5, P(0, 1, 2): True, P(1, 1, 2): 2}
    s = S(terms)
    assert s.items() == [(P(3, 0, 2), 1.5), (P(0, 1, 2), 1.0), (P(1, 1, 2), 2.0)]
    assert all(type(c) is float for _, c in s.items())

    class D(dict):
        pass

    assert len(S(D(terms))) == 3


def test_dict_changed_during_iteration_is_a_runtime_error():
    class Sneaky:
        def __init__(self, d, action):
            self.d, self.action = d, action

        def __float__(self):
            self.action(self.d)
            return 1.0

    d = {}
    d[P(1, 0, 1)] = Sneaky(d, lambda d: d.__setitem__(P(2, 0, 2), 1.0))
    d[P(0, 1, 1)] = 2.0
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        S(d)

    d = {}
    d[P(1, 0, 1)] = Sneaky(d, lambda d: (d.pop(P(1, 0, 1)), d.__setitem__(P(2, 0, 2), 3.0)))
    d[P(0, 1, 1)] = 2.0
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        S(d)


def test_add_set_and_item_errors():
    s = S()
    x = P(1, 0, 1)
    s.add(x, 1.0)
    s.add(term=x, coeff=-1.0)
    assert len(s) == 1 and s[x] == 0.0
    s.add(x, 1.0)
    s[x] = 2.0
    assert s[x] == 2.0
    s[P(0, 1, 1)] = 0.0
    assert len(s) == 2
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del s[x]
    with pytest.raises(TypeError, match="^argument 'term': 'int' object cannot be converted to 'PauliString'$"):
        s[1]
    with pytest.raises(TypeError, match="^argument 'term': 'int' object cannot be converted to 'PauliString'$"):
        s[1] = 1.0
    with pytest.raises(TypeError, match="^argument 'coeff': "):
        s.add(x, "1")
    with pytest.raises(TypeError, match="^argument 'term': "):
        s.add(None, 1.0)
    with pytest.raises(AttributeError):
        s.dtype = "float32"
    assert len(s) == 2 and s[x] == 2.0


def test_random_operations_match_a_dict_model():
    rng = random.Random(3)
    s, model = S(), {}
    for _ in range(2000):
        key = (rng.randrange(16), rng.randrange(16))
        value = rng.choice([0.5, -1.25, 3.0, 0.0])
        if rng.random() < 0.7:
            s.add(P(*key, 4), value)
            model[key] = model.get(key, 0.0) + value
        else:
            s[P(*key, rng.randrange(1, 9))] = value
            model[key] = value
    assert as_dict(s) == model
    assert list(as_dict(s)) == list(model)  # first-addition order
    for key, value in model.items():
        assert s[P(*key, 2)] == value


def test_float32_rounding():
    s = S(dtype="float32")
    x = P(1, 0, 1)
    s[x] = 0.1
    assert s[x] == 0.10000000149011612
    s.add(x, 0.2)
    assert s[x] == f32(np.float32(0.1) + np.float32(0.2))
    s[P(0, 1, 1)] = 1e40
    assert s[P(0, 1, 1)] == math.inf
    t = S({x: 1.0}, "float32")
    t.scale(1 / 3)
    assert t[x] == f32(np.float32(1 / 3) * np.float32(1.0))
    t.scale(3.0)
    assert t[x] == f32(np.float32(f32(1 / 3)) * np.float32(3.0))


def test_geometry():
    s = S()
    s.add(P(1, 0, 10), 1.0)
    assert s[P(1, 0, 3)] == 1.0
    assert s.items()[0][0].n_qubits == 10

    s = S()
    s.add(P(1, 0, 70), 1.0)
    s.add(P(1 << 100, 0, 200), 2.0)
    assert [p.n_qubits for p, _ in s.items()] == [70, 70]
    with pytest.raises(ValueError):
        s.add(P(1 << 130, 0, 200), 1.0)
    with pytest.raises(ValueError):
        s[P(0, 1 << 130, 200)] = 1.0
    assert len(s) == 2 and s[P(1 << 130, 0, 200)] == 0.0

    # A first term too wide for its own qubit count is refused and leaves the sum as it was.
    s = S()
    s.add(P(1, 0, 5), 1.0)
    s.truncate(DropAll())
    with pytest.raises(ValueError):
        s.add(P(1 << 64, 0, 3), 1.0)
    s.add(P(2, 0, 9), 1.0)  # re-made for 9 qubits only now
    assert s.items() == [(P(2, 0, 9), 1.0)] and s.items()[0][0].n_qubits == 9
    with pytest.raises(ValueError):
        S({P(1 << 64, 0, 3): 1.0})
    with pytest.raises(MemoryError):
        S().add(P(1, 0, 2**63), 1.0)


class DropAll:
    def should_truncate(self, weight, abs_coeff):
        return True


class Recorder:
    def __init__(self, verdicts):
        self.calls, self.verdicts = [], verdicts

    def should_truncate(self, weight, abs_coeff):
        self.calls.append((weight, abs_coeff))
        return self.verdicts[len(self.calls) - 1]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_truncate_with_a_python_policy(dtype):
    s = S({P(1, 0, 3): -0.5, P(7, 0, 3): 2.0, P(0, 3, 3): 0.25}, dtype)
    policy = Recorder([False, True, np.bool_(False)])
    s.truncate(policy)
    assert policy.calls == [(1, 0.5), (3, 2.0), (2, 0.25)]
    assert all(type(w) is int and type(c) is float for w, c in policy.calls)
    assert s.items() == [(P(1, 0, 3), -0.5), (P(0, 3, 3), 0.25)]
    assert s.dtype == dtype
    s.add(P(7, 0, 3), 1.0)  # the index was rebuilt with the survivors
    assert s[P(1, 0, 3)] == -0.5 and len(s) == 3


def test_truncate_failures_leave_the_sum_unchanged():
    s = S({P(1, 0, 2): 1.0, P(2, 0, 2): 2.0})
    before = s.items()
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyBool'$"):
        s.truncate(Recorder([False, 1]))
    with pytest.raises(AttributeError):
        s.truncate(None)

    class Boom:
        def should_truncate(self, w, c):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        s.truncate(Boom())
    assert s.items() == before
    S().truncate(None)  # an empty sum calls nothing

    s.truncate(DropAll())
    assert len(s) == 0
    s.add(P(1, 0, 2), 1.0)
    assert s.items()[0][0].n_qubits == 2


def test_callbacks_see_the_borrow():
    s = S({P(1, 0, 2): 1.0})

    class Reentrant:
        def __init__(self, action):
            self.action = action

        def should_truncate(self, w, c):
            self.action()
            return False

        def damping_factor(self, w, m):
            self.action()
            return 1.0

    for action, message in [(lambda: s.add(P(2, 0, 2), 1.0), "Already borrowed"), (lambda: len(s), "Already mutably borrowed"),
                            (lambda: s.items(), "Already mutably borrowed")]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            s.truncate(Reentrant(action))
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            s.apply_damping(Reentrant(action), 0)
    assert s.items() == [(P(1, 0, 2), 1.0)]


def test_apply_damping_with_a_python_noise_object():
    calls = []

    class Noise:
        def damping_factor(self, term_weight, active_modes):
            calls.append((term_weight, active_modes))
            if len(calls) == 3:
                raise ValueError("third")
            return 0.5 if term_weight else 2

    s = S({P(1, 0, 3): 1.0, P(0, 0, 3): 1.0, P(3, 3, 3): 1.0, P(1, 1, 3): 1.0}, "float32")
    with pytest.raises(ValueError, match="third"):
        s.apply_damping(Noise(), 7)
    assert calls == [(1, 7), (0, 7), (2, 7)]
    assert [c for _, c in s.items()] == [0.5, 2.0, 1.0, 1.0]
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        s.apply_damping(Noise(), 2**32)
    with pytest.raises(OverflowError):
        s.apply_damping(Noise(), -1)
    with pytest.raises(TypeError, match="^argument 'active_modes': "):
        s.apply_damping(Noise(), "0")
    with pytest.raises(AttributeError):
        s.apply_damping(object(), 0)
    S().apply_damping(None, 0)


def test_scale_norm_and_items():
    s = S({P(1, 0, 1): 3.0, P(0, 1, 1): 4.0})
    assert s.norm_squared() == 25.0
    assert math.copysign(1.0, S().norm_squared()) == -1.0
    s.scale(0.0)
    assert len(s) == 2 and [c for _, c in s.items()] == [0.0, 0.0]
    s.scale(factor=math.nan)
    assert all(math.isnan(c) for _, c in s.items())
    with pytest.raises(TypeError, match="^argument 'factor': "):
        s.scale("2")
    items = s.items()
    s.add(P(1, 1, 1), 1.0)
    assert len(items) == 2


def test_merge():
    a = S({P(1, 0, 10): 1.0, P(2, 0, 10): 2.0})
    b = S({P(2, 0, 4): 0.5, P(4, 0, 4): 4.0})
    a.merge(b)
    assert as_dict(a) == {(1, 0): 1.0, (2, 0): 2.5, (4, 0): 4.0}
    assert [p.n_qubits for p, _ in a.items()] == [10, 10, 10]
    assert as_dict(b) == {(2, 0): 0.5, (4, 0): 4.0}

    empty = S()
    empty.merge(b)
    assert empty.items() == [(P(2, 0, 4), 0.5), (P(4, 0, 4), 4.0)] and empty.items()[0][0].n_qubits == 4
    before = a.items()
    a.merge(S())
    assert a.items() == before

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.merge(a)
    with pytest.raises(ValueError, match="^cannot merge PauliTermSums with different dtypes$"):
        a.merge(S({P(1, 0, 1): 1.0}, "float32"))
    with pytest.raises(TypeError, match="^argument 'other': 'dict' object cannot be converted to 'PauliTermSum'$"):
        a.merge({})

    # A merge that cannot fit every term changes nothing.
    wide = S({P(8, 0, 200): 1.0, P(1 << 150, 0, 200): 1.0})
    narrow = S({P(8, 0, 3): 5.0})
    with pytest.raises(ValueError):
        narrow.merge(wide)
    assert narrow.items() == [(P(8, 0, 3), 5.0)]

    h = S({P(1, 0, 1): 1.0}, "float32")
    h.merge(S({P(1, 0, 1): 0.1, P(0, 1, 1): 0.2}, "float32"))
    assert h[P(1, 0, 1)] == f32(np.float32(1.0) + np.float32(0.1))


def test_copy_and_subclass():
    class Mine(S):
        pass

    m = Mine({P(1, 0, 1): 1.0}, dtype="float32")
    assert type(m) is Mine and m.dtype == "float32"
    c = m.copy()
    assert type(c) is S and c.dtype == "float32"
    c.add(P(0, 1, 1), 1.0)
    c.add(P(1, 0, 1), 1.0)
    assert m.items() == [(P(1, 0, 1), 1.0)]
    assert c.items() == [(P(1, 0, 1), 2.0), (P(0, 1, 1), 1.0)]
    m.scale(2.0)
    assert c[P(1, 0, 1)] == 2.0


def test_class_surface():
    assert S.__text_signature__ == "(terms=None, dtype=None)"
    assert S.__doc__.startswith("A mutable, weighted sum of Pauli strings with real coefficients.\n\nArguments:")
    assert S.dtype.__doc__ == 'Coefficient precision: "float64" or "float32".'
    assert S.add.__text_signature__ == "($self, term, coeff)"
    assert S.add.__doc__ == "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."
    assert S.truncate.__text_signature__ == "($self, policy)" and not S.truncate.__doc__
    assert S.apply_damping.__text_signature__ == "($self, noise, active_modes)"
    assert S.items.__doc__ == "Return all (monomial, coefficient) pairs."
    assert S.copy.__doc__ == "Return a shallow copy of this term sum."
    assert S.from_file.__text_signature__ == "(path)"
    assert S.save.__text_signature__ == "($self, path)"
    assert S.merge_from_file.__text_signature__ == "($self, streamer)"
    for name in ("__iter__", "__contains__"):
        assert not hasattr(S, name)


def test_truncate_with_a_truncation_policy():
    terms = {P(3, 0, 3): -0.1, P(7, 0, 3): 5.0, P(1, 0, 3): 0.05, P(0, 1, 3): math.nan, P(0, 0, 3): 0.0}
    s = S(terms)
    s.truncate(core.TruncationPolicy(weight_cutoff=2, coeff_cutoff=0.1, truncation_range=(0, 1)))
    assert s.items() == [(P(3, 0, 3), -0.1)]

    class Overridden(core.TruncationPolicy):
        def should_truncate(self, weight, abs_coeff):
            raise AssertionError("not called for a TruncationPolicy")

    s = S(terms)
    s.truncate(Overridden())  # coeff_cutoff 0.0 keeps zeros and drops only NaN
    assert [p for p, _ in s.items()] == [P(3, 0, 3), P(7, 0, 3), P(1, 0, 3), P(0, 0, 3)]
    s.truncate(core.TruncationPolicy(coeff_cutoff=math.nan))
    assert len(s) == 0

    s32 = S({P(1, 0, 1): 0.1, P(0, 1, 1): 0.09}, "float32")
    s32.truncate(core.TruncationPolicy(coeff_cutoff=0.1))  # compared in f64 after widening
    assert s32.items() == [(P(1, 0, 1), float(np.float32(0.1)))]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_apply_damping_with_a_uniform_noise_model(dtype):
    s = S({P(3, 0, 3): 1.0, P(0, 0, 3): 1.0, P(1, 1, 3): -2.0}, dtype)
    s.apply_damping(core.UniformNoiseModel(0.5), active_modes=4294967295)
    expected = [math.exp(-1.0), 1.0, -2.0 * math.exp(-0.5)]
    if dtype == "float32":
        expected = [f32(np.float32(f32(math.exp(-1.0))) * np.float32(1.0)), 1.0,
                    f32(np.float32(f32(math.exp(-0.5))) * np.float32(-2.0))]
    assert [c for _, c in s.items()] == expected
    assert s.items()[0][1] == (0.36787944117144233 if dtype == "float64" else f32(0.36787944117144233))
    core.UniformNoiseModel(0.5).apply_noise(s)
    assert s.items()[1][1] == 1.0

    class Counting:
        calls = 0

        def damping_factor(self, term_weight, active_modes):
            Counting.calls += 1
            return 1.0

    s.apply_damping(core.GateNoiseModel(Counting()), 0)
    assert Counting.calls == 3
