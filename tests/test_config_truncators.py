import math

import numpy as np
import pytest

import velkor._accel_core as core

INT_SETTINGS = [  # class, setting, width in bits
    (core.WeightTruncator, "weight", 32),
    (core.FrequencyTruncator, "frequency", 64),
    (core.TermBudget, "max_terms", 64),
    (core.TermBudget, "min_terms", 64),
    (core.MonomialBudget, "max_monomials", 128),
    (core.MonomialBudget, "min_monomials", 128),
]

CLASSES = [  # class, text signature, default repr, docstring start (None: empty)
    (core.WeightTruncator, "(weight=None)", "WeightTruncator(weight=None)",
     "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\nApplies to both propagators."),
    (core.CoefficientTruncator, "(coefficient=None)", "CoefficientTruncator(coefficient=None)", None),
    (core.FrequencyTruncator, "(frequency=None)", "FrequencyTruncator(frequency=None)", None),
    (core.TermBudget, "(max_terms=None, min_terms=None)", "TermBudget(max_terms=None, min_terms=None)",
     "Term-count budget: `max_terms` triggers a flush-and-truncate once the live\nterm count"),
    (core.MonomialBudget, "(max_monomials=None, min_monomials=None)",
     "MonomialBudget(max_monomials=None, min_monomials=None)", None),
    (core.Simplify, "(enabled=True)", "Simplify(enabled=true)", None),
]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("cls,signature,default_repr,doc", CLASSES)
def test_class_surface(cls, signature, default_repr, doc):
    assert cls.__module__ == "velkor._accel_core"
    assert cls.__text_signature__ == signature
    if doc is None:
        assert cls.__doc__ in (None, "")
    else:
        assert cls.__doc__.startswith(doc)
    assert repr(cls()) == default_repr
    # Subclasses are accepted wherever the base is.
    sub = type("Sub", (cls,), {})
    assert isinstance(sub(), cls)


def test_full_docstrings():
    assert core.WeightTruncator.__doc__ == (
        "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\nApplies to both propagators.\n\n"
        "A term with weight `w` is exponentially unlikely in `w` to\ncontribute to the final state, which is why "
        "this is a useful \ntruncation criterion for larger circuits!\n")
    assert core.TermBudget.__doc__ == (
        "Term-count budget: `max_terms` triggers a flush-and-truncate once the live\nterm count reaches it; "
        "`min_terms` is the count below which the lossy\noperators are suppressed (only lossless dedup/merge runs). "
        "Applies to both\npropagators. Either field `None` disables that bound.")


@pytest.mark.parametrize("cls,name,bits", INT_SETTINGS)
def test_integer_settings(cls, name, bits):
    top = 2**bits - 1
    for value in (0, 1, 7, top):
        obj = cls(**{name: value})
        assert getattr(obj, name) == value and type(getattr(obj, name)) is int
        assert name + "=" + str(value) in repr(obj)
    assert getattr(cls(**{name: True}), name) == 1
    assert getattr(cls(**{name: Index(5)}), name) == 5
    assert getattr(cls(**{name: None}), name) is None
    assert getattr(cls(), name) is None

    obj = cls(**{name: 3})
    setattr(obj, name, top)
    assert getattr(obj, name) == top
    setattr(obj, name, None)
    assert getattr(obj, name) is None


@pytest.mark.parametrize("cls,name,bits", INT_SETTINGS)
def test_integer_setting_refusals(cls, name, bits):
    with pytest.raises(OverflowError):
        cls(**{name: -1})
    with pytest.raises(OverflowError) as e:
        cls(**{name: 2**bits})
    if bits == 32:
        assert str(e.value) == "out of range integral type conversion attempted"
    with pytest.raises(OverflowError) as e:
        cls(**{name: 2**128 if bits < 128 else 2**200})
    assert "out of range integral type conversion attempted" not in str(e.value)
    for bad in (2.0, "3", [1]):
        with pytest.raises(TypeError) as e:
            cls(**{name: bad})
        assert str(e.value).startswith("argument '%s': " % name)
        assert isinstance(e.value.__cause__, TypeError)
        assert str(e.value) == "argument '%s': %s" % (name, e.value.__cause__)

    obj = cls(**{name: 4})
    for bad, exc in ((-3, OverflowError), (2**bits, OverflowError), (1.5, TypeError)):
        with pytest.raises(exc):
            setattr(obj, name, bad)
        assert getattr(obj, name) == 4  # a failed write leaves the value
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)
    assert getattr(obj, name) == 4


def test_u32_boundary_and_positional_order():
    assert core.WeightTruncator(2**32 - 1).weight == 2**32 - 1
    assert repr(core.TermBudget(1000)) == "TermBudget(max_terms=1000, min_terms=None)"
    b = core.TermBudget(min_terms=10, max_terms=5)  # stored unchanged
    assert (b.max_terms, b.min_terms) == (5, 10)
    m = core.MonomialBudget(2**127, 500)
    assert m.max_monomials == 2**127
    assert repr(m) == "MonomialBudget(max_monomials=170141183460469231731687303715884105728, min_monomials=500)"
    assert repr(core.MonomialBudget(min_monomials=2**128 - 1)) == (
        "MonomialBudget(max_monomials=None, min_monomials=340282366920938463463374607431768211455)")


FLOAT_TEXT = [
    (1.0, "1"), (1, "1"), (0.5, "0.5"), (1e-7, "0.0000001"), (1e6, "1000000"), (-2.5, "-2.5"), (-0.0, "-0"),
    (0.0, "0"), (1e23, "1" + "0" * 23), (1e300, "1" + "0" * 300), (5e-324, "0." + "0" * 323 + "5"),
    (0.1, "0.1"), (123.456, "123.456"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (2**70, "1180591620717411300000"),
]


@pytest.mark.parametrize("value,text", FLOAT_TEXT)
def test_coefficient_values_and_repr(value, text):
    c = core.CoefficientTruncator(value)
    assert type(c.coefficient) is float
    assert c.coefficient == float(value) or (math.isnan(value) and math.isnan(c.coefficient))
    assert math.copysign(1, c.coefficient) == math.copysign(1, float(value))
    assert repr(c) == "CoefficientTruncator(coefficient=%s)" % text


def test_coefficient_conversions():
    class Floaty:
        def __float__(self):
            return 0.25

    assert core.CoefficientTruncator(Floaty()).coefficient == 0.25
    assert core.CoefficientTruncator(Index(3)).coefficient == 3.0
    assert core.CoefficientTruncator(np.float32(0.5)).coefficient == 0.5
    with pytest.raises(OverflowError):
        core.CoefficientTruncator(10**400)
    for bad in ("0.1", None.__class__, [0.1]):
        with pytest.raises(TypeError, match="^argument 'coefficient': "):
            core.CoefficientTruncator(bad)
    c = core.CoefficientTruncator(0.1)
    with pytest.raises(TypeError, match="^argument 'coefficient': "):
        c.coefficient = "x"
    assert c.coefficient == 0.1
    c.coefficient = None
    assert c.coefficient is None


@pytest.mark.parametrize("value,expected", [(True, True), (False, False), (np.bool_(True), True),
                                            (np.bool_(False), False)])
def test_simplify_accepts_bools(value, expected):
    s = core.Simplify(value)
    assert s.enabled is expected
    assert repr(s) == "Simplify(enabled=%s)" % ("true" if expected else "false")
    s.enabled = not expected
    assert s.enabled is (not expected)


@pytest.mark.parametrize("value,type_name", [(0, "int"), (1, "int"), (None, "NoneType"), ("yes", "str"),
                                             (np.int64(1), "int64"), (1.0, "float")])
def test_simplify_refuses_non_bools(value, type_name):
    message = "argument 'enabled': '%s' object cannot be converted to 'PyBool'" % type_name
    with pytest.raises(TypeError) as e:
        core.Simplify(value)
    assert str(e.value) == message
    s = core.Simplify(False)
    with pytest.raises(TypeError) as e:
        s.enabled = value
    assert str(e.value) == message
    assert s.enabled is False
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.enabled


@pytest.mark.parametrize("call", [
    lambda: core.WeightTruncator(1, 2),
    lambda: core.WeightTruncator(wieght=1),
    lambda: core.TermBudget(1, max_terms=2),
    lambda: core.Simplify(True, False),
])
def test_bad_argument_lists(call):
    with pytest.raises(TypeError):
        call()


def test_objects_are_plain_values():
    a, b = core.WeightTruncator(3), core.WeightTruncator(3)
    assert a != b and a == a  # identity equality
    assert hash(a) != hash(b) or a is b
