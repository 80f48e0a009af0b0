"""MajoranaTermSum: the points where it differs from PauliTermSum (the shared class template is covered by
the Pauli suite): monomial keys, Jordan-Wigner weights, mode counts, texts."""
import math

import numpy as np
import pytest

import velkor._accel_core as core
from reference import majorana_dense as mdense

M = core.MajoranaMonomial
S = core.MajoranaTermSum


def f32(v):
    return float(np.float32(v))


def listed(s):
    return [(m.modes, m.n_modes, m.weight, m.is_number_preserving, c) for m, c in s.items()]


class Recorder:
    def __init__(self, verdict=False):
        self.calls, self.verdict = [], verdict

    def should_truncate(self, weight, abs_coeff):
        self.calls.append((weight, abs_coeff))
        return self.verdict

    def damping_factor(self, term_weight, active_modes):
        self.calls.append((term_weight, active_modes))
        return 1.0


def test_empty_sum_and_errors():
    s = S()
    assert len(s) == 0 and s.dtype == "float64" and s[M(1, 4)] == 0.0
    for call, message in [
        (lambda: S({"x": 1.0}), "'str' object cannot be converted to 'MajoranaMonomial'"),
        (lambda: S({core.PauliString(1, 0, 1): 1.0}), "'PauliString' object cannot be converted to 'MajoranaMonomial'"),
        (lambda: s[1], "argument 'term': 'int' object cannot be converted to 'MajoranaMonomial'"),
        (lambda: s.__setitem__(1, 1.0), "argument 'term': 'int' object cannot be converted to 'MajoranaMonomial'"),
        (lambda: s.add(core.PauliString(1, 0, 1), 1.0),
         "argument 'term': 'PauliString' object cannot be converted to 'MajoranaMonomial'"),
        (lambda: s.merge(core.PauliTermSum()),
         "argument 'other': 'PauliTermSum' object cannot be converted to 'MajoranaTermSum'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^argument 'coeff': "):
        s.add(M(1, 4), "1")
    with pytest.raises(ValueError, match="^unknown dtype: f64$"):
        S(dtype="f64")
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del s[M(1, 4)]
    with pytest.raises(TypeError):
        core.PauliTermSum().merge(S())
    assert len(s) == 0


def test_keys_are_mode_masks_and_the_sum_keeps_its_mode_count():
    s = S()
    s.add(M(3, 4), 1.0)
    s.add(M(3, 8, False), 1.0)
    assert listed(s) == [(3, 4, 1, True, 2.0)]
    s[M(0b0101, 100)] = 0.5
    assert s[M(0b0101, 6)] == 0.5
    # Listed with the sum's mode count and weighed with it, not with the 100 modes it was added with.
    assert listed(s)[1] == (0b0101, 4, mdense.jw_weight(0b0101, 2), False, 0.5)


def test_geometry_and_too_wide_monomials():
    s = S()
    s.add(M(1, 100), 1.0)  # two words per row
    s.add(M(1 << 70 | 1 << 3, 8), 2.0)
    assert [(m.modes, m.n_modes) for m, _ in s.items()] == [(1, 100), (1 << 70 | 1 << 3, 100)]
    with pytest.raises(ValueError):
        s.add(M(1 << 130, 200), 1.0)
    with pytest.raises(ValueError):
        s[M(1 << 130, 8)] = 1.0
    assert len(s) == 2 and s[M(1 << 130, 200)] == 0.0
    # A monomial declared with a large mode count but holding low modes fits a narrow sum.
    narrow = S({M(0b11, 8): 1.0})
    narrow.add(M(0b1100, 200), 1.0)
    assert listed(narrow) == [(0b11, 8, 1, True, 1.0), (0b1100, 8, 1, True, 1.0)]


@pytest.mark.parametrize("n_sites", [2, 3, 4])
def test_monomials_of_other_mode_counts_get_the_sums_weights(n_sites):
    # The parity a monomial carries is the one for its own mode count; in a sum of another count every
    # weight must still be the Jordan-Wigner weight on the sum's sites.
    n = 2 * n_sites
    s = S({M(0, n): 0.0})
    rng = np.random.default_rng(n_sites)
    masks = [int(m) for m in rng.choice(np.arange(1, 4**n_sites), size=12, replace=False)]
    for i, mask in enumerate(masks):
        s.add(M(mask, (4, 8, 120, 2)[i % 4]), 1.0)
    got = {m.modes: m.weight for m, _ in s.items()}
    assert got == {mask: mdense.jw_weight(mask, n_sites) for mask in [0] + masks}
    seen = []
    s.truncate(Recorder())
    s.apply_damping(type("N", (), {"damping_factor": lambda self, w, a: seen.append(w) or 1.0})(), 0)
    assert seen == [mdense.jw_weight(mask, n_sites) for mask in [0] + masks]
    # Merging sums of other mode counts, and products taken from them, agree too.
    other = S({M(mask, 120): 1.0 for mask in masks})
    target = S({M(0, n): 0.0})
    target.merge(other)
    assert {m.modes: m.weight for m, _ in target.items()} == got
    first, second = target.items()[1][0], M(masks[1], 2 * n)
    assert (first @ second)[1].weight == mdense.jw_weight(masks[0] ^ masks[1], n_sites)


def test_truncate():
    s = S({M(0b0101, 4): 1.0, M(0b0011, 4): 1.0})
    s.truncate(core.TruncationPolicy(weight_cutoff=1, coeff_cutoff=0.0))
    assert listed(s) == [(0b0011, 4, 1, True, 1.0)]
    s = S({M(0b1, 4): -0.5, M(0b1111, 4): 0.25}, "float32")
    policy = Recorder()
    s.truncate(policy)
    assert policy.calls == [(1, 0.5), (2, 0.25)]
    s.truncate(Recorder(verdict=True))
    assert len(s) == 0 and s.dtype == "float32"


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_apply_damping(dtype):
    s = S({M(0b0101, 4): 1.0, M(0b11, 4): 1.0}, dtype)
    s.apply_damping(core.UniformNoiseModel(0.5), 0)
    want = [math.exp(-1.0), math.exp(-0.5)]
    assert [c for _, c in s.items()] == (want if dtype == "float64" else [f32(w) for w in want])
    for n in (0, 1):
        few = S({M(0b111, n): 1.0}, dtype)
        few.apply_damping(core.UniformNoiseModel(0.5), 0)
        assert few.items()[0][1] == 1.0 and few.items()[0][0].weight == 0


def test_merge_copy_and_items():
    a = S({M(1, 4): 1.0, M(2, 4): 2.0})
    a.merge(S({M(2, 8): 0.5, M(12, 8): 4.0}))
    assert listed(a) == [(1, 4, 1, False, 1.0), (2, 4, 1, False, 2.5), (12, 4, 1, True, 4.0)]
    with pytest.raises(ValueError, match="^cannot merge MajoranaTermSums with different dtypes$"):
        a.merge(S({M(1, 4): 1.0}, "float32"))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.merge(a)
    # `items` reports the pairing of each mask, whatever flag the monomial was added with.
    flags = S({M(3, 4, False): 1.0, M(1, 4, True): 1.0})
    assert [m.is_number_preserving for m, _ in flags.items()] == [True, False]

    class Mine(S):
        pass

    m = Mine({M(1, 4): 1.0}, dtype="float32")
    assert type(m) is Mine and type(m.copy()) is S and m.copy().dtype == "float32"
    c = m.copy()
    c.add(M(1, 4), 1.0)
    assert m[M(1, 4)] == 1.0 and c[M(1, 4)] == 2.0


def test_class_surface():
    assert S.__text_signature__ == "(terms=None, dtype=None)"
    assert S.__doc__ == ("A mutable, weighted sum of Majorana monomials with real coefficients.\n\nArguments:\n"
                         "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
                         "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".")
    assert S.add.__doc__ == "Add *coeff* * *term* to the sum, accumulating if the monomial is already present."
    assert S.truncate.__doc__ == "Deduplicate and remove terms according to *policy*."
    assert S.truncate.__text_signature__ == "($self, policy)"
    assert S.merge.__doc__ == "Add all terms from *other* into this sum. Both sums must share the same dtype."
    assert S.from_file.__doc__.startswith("Load a MajoranaTermSum from a gzip-compressed binary file saved by")
    assert S.merge_from_file.__doc__.endswith("A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().")
    assert S.save.__doc__ == core.PauliTermSum.save.__doc__
    assert S.dtype.__doc__ == 'Coefficient precision: "float64" or "float32".'
