import math

import numpy as np
import pytest

import velkor._accel_core as core

TruncationPolicy = core.TruncationPolicy
FlushSchedule = core.FlushSchedule

POLICY_DOC = (
    "Controls when and how terms are discarded during propagation.\n\nArguments:\n    weight_cutoff: Discard terms "
    "with Pauli weight strictly greater than this value.\n        None disables weight-based truncation.\n    "
    "coeff_cutoff: Discard terms with |coefficient| strictly less than this value.\n    truncation_range: "
    "(min_terms, max_terms) pair. Truncation fires when the term\n        count reaches max_terms and will not "
    "reduce it below min_terms.\n        Defaults to (None, $10^7$).")

SCHEDULE_DOC = (
    "When to do the finer lossless merge. \n\n`merge_max_terms`: once this many terms accumulate in the outboxes "
    "since the\nlast flush, collapse duplicate Pauli/Majorana strings into the maps without\ntruncating. `None` "
    "disables the finer cadence (merging then happens only at\ntruncation flushes).")


def test_policy_surface():
    assert TruncationPolicy.__text_signature__ == "(weight_cutoff=None, coeff_cutoff=0.0, truncation_range=None)"
    assert TruncationPolicy.__doc__ == POLICY_DOC
    assert TruncationPolicy.truncation_range.__doc__ == (
        "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.")
    assert TruncationPolicy.weight_cutoff.__doc__ is None
    assert TruncationPolicy.should_truncate.__text_signature__ == "($self, weight, abs_coeff)"
    assert TruncationPolicy.should_truncate.__doc__ == (
        "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded.")
    p = TruncationPolicy()
    assert repr(p).startswith("<velkor._accel_core.TruncationPolicy object at ")
    type("Sub", (TruncationPolicy,), {})()


@pytest.mark.parametrize("kwargs,expected", [
    ({}, (None, 0.0, (None, 10000000))),
    ({"truncation_range": None}, (None, 0.0, (None, 10000000))),
    ({"truncation_range": (None, None)}, (None, 0.0, (None, None))),
    ({"truncation_range": (100, 5000)}, (None, 0.0, (100, 5000))),
    ({"truncation_range": (2**64 - 1, 0)}, (None, 0.0, (2**64 - 1, 0))),
    ({"coeff_cutoff": 1}, (None, 1.0, (None, 10000000))),
    ({"weight_cutoff": 2**32 - 1, "coeff_cutoff": -0.5}, (2**32 - 1, -0.5, (None, 10000000))),
    ({"weight_cutoff": None}, (None, 0.0, (None, 10000000))),
])
def test_policy_construction(kwargs, expected):
    p = TruncationPolicy(**kwargs)
    assert (p.weight_cutoff, p.coeff_cutoff, p.truncation_range) == expected
    assert type(p.coeff_cutoff) is float and type(p.truncation_range) is tuple
    assert p.truncation_range is not p.truncation_range


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"coeff_cutoff": None}, TypeError, "argument 'coeff_cutoff': "),
    ({"coeff_cutoff": "0.1"}, TypeError, "argument 'coeff_cutoff': "),
    ({"weight_cutoff": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"weight_cutoff": -1}, OverflowError, ""),
    ({"weight_cutoff": 1.0}, TypeError, "argument 'weight_cutoff': "),
    ({"truncation_range": [1, 2]}, TypeError,
     "argument 'truncation_range': 'list' object cannot be converted to 'PyTuple'"),
    ({"truncation_range": (1, 2, 3)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"truncation_range": ()}, ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ({"truncation_range": (-1, 5)}, OverflowError, ""),
    ({"truncation_range": (1, 2**64)}, OverflowError, ""),
    ({"truncation_range": (1, "2")}, TypeError, "argument 'truncation_range': "),
])
def test_policy_construction_refusals(kwargs, exc, message):
    with pytest.raises(exc) as e:
        TruncationPolicy(**kwargs)
    assert type(e.value) is exc and str(e.value).startswith(message)


def test_policy_writes():
    p = TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.5, truncation_range=(1, 2))
    p.truncation_range = (None, 7)
    assert p.truncation_range == (None, 7)
    p.weight_cutoff = None
    assert p.weight_cutoff is None
    p.coeff_cutoff = 2
    assert p.coeff_cutoff == 2.0

    class TupleSub(tuple):
        pass

    p.truncation_range = TupleSub((4, 5))
    assert p.truncation_range == (4, 5)
    for value, exc, message in [
        (None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyTuple'"),
        ([1, 2], TypeError, "argument 'value': 'list' object cannot be converted to 'PyTuple'"),
        ((1, "x"), TypeError, "argument 'value': "),
        ((1,), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ((-1, 1), OverflowError, ""),
    ]:
        with pytest.raises(exc) as e:
            p.truncation_range = value
        assert str(e.value).startswith(message)
        assert p.truncation_range == (4, 5)
    with pytest.raises(TypeError, match="^argument 'coeff_cutoff': "):
        p.coeff_cutoff = None
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        p.weight_cutoff = 2**32
    assert (p.weight_cutoff, p.coeff_cutoff) == (None, 2.0)
    for name in ("weight_cutoff", "coeff_cutoff", "truncation_range"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(p, name)


@pytest.mark.parametrize("policy,weight,abs_coeff,expected", [
    ({}, 100, 0.0, False),
    ({}, 0, -1.0, True),
    ({}, 0, float("nan"), False),
    ({"weight_cutoff": 3}, 4, 1.0, True),
    ({"weight_cutoff": 3}, 3, 1.0, False),
    ({"weight_cutoff": 3}, 4, float("nan"), True),
    ({"coeff_cutoff": 0.01}, 0, 0.01, False),
    ({"coeff_cutoff": 0.01}, 0, 0.001, True),
    ({"coeff_cutoff": 0.01, "truncation_range": (0, 0)}, 0, 1.0, False),
    ({"weight_cutoff": 0}, 2**32 - 1, 1.0, True),
    ({"coeff_cutoff": float("nan")}, 0, 0.0, False),
])
def test_should_truncate(policy, weight, abs_coeff, expected):
    assert TruncationPolicy(**policy).should_truncate(weight, abs_coeff) is expected
    assert TruncationPolicy(**policy).should_truncate(weight=weight, abs_coeff=abs_coeff) is expected


def test_should_truncate_refusals():
    p = TruncationPolicy()
    with pytest.raises(OverflowError):
        p.should_truncate(-1, 0.5)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        p.should_truncate(2**32, 0.5)
    with pytest.raises(TypeError):
        p.should_truncate(1)
    with pytest.raises(TypeError, match="^argument 'weight': "):
        p.should_truncate(1.5, 0.5)
    with pytest.raises(TypeError, match="^argument 'abs_coeff': "):
        p.should_truncate(1, None)


def test_schedule():
    assert FlushSchedule.__text_signature__ == "(merge_max_terms=None)"
    assert FlushSchedule.__doc__ == SCHEDULE_DOC
    for s, value in ((FlushSchedule(), 1), (FlushSchedule(None), 1), (FlushSchedule(0), 0),
                     (FlushSchedule(merge_max_terms=2**64 - 1), 2**64 - 1), (FlushSchedule(True), 1)):
        assert s.merge_max_terms == value
        assert repr(s) == "FlushSchedule(merge_max_terms=%d)" % value
    s = FlushSchedule(5)
    s.merge_max_terms = None
    assert s.merge_max_terms is None
    assert repr(s) == "FlushSchedule(merge_max_terms=None)"
    with pytest.raises(OverflowError):
        FlushSchedule(-1)
    with pytest.raises(OverflowError):
        s.merge_max_terms = 2**64
    with pytest.raises(TypeError, match="^argument 'merge_max_terms': "):
        FlushSchedule(1.0)
    assert s.merge_max_terms is None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.merge_max_terms
    with pytest.raises(TypeError):
        type("Sub", (FlushSchedule,), {})
