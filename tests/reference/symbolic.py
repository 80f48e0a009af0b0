"""A symbolic reference for surrogate propagation, independent of the module under test.

A coefficient is a polynomial in cos θ_k and sin θ_k. It is kept as its expansion before like monomials
are combined (a list of (monomial, factor) pairs), which fixes the monomial count, the magnitude bound
and the frequency range; `combined()` gives the polynomial itself, a dict from monomial to float. A
monomial is a sorted tuple of (k, cos power, sin power) entries with a non-zero power. None is the zero
coefficient (a null slot). A `Node` keeps a coefficient as a graph instead, the form whose bounds the
magnitude truncation (`truncate_node`) reads; SymbolicTerms builds either form.

Terms are Pauli strings (bit masks x, z; per qubit (1,0) X, (0,1) Z, (1,1) Y) or Majorana monomials
(bit mask of modes; M(A) = i^b(|A|) γ(a1)···γ(am), b(m) = bit 1 of m). Products and phases are
computed from single-qubit tables and by sorting Majorana operators, not from the module's formulas. A
rotation by θ about generator G maps a term P that anticommutes with G to cos θ·P + i·sin θ·G·P.
"""

import math

import numpy as np

NEGLIGIBLE = 1e-9


class Coeff:
    """The expansion of one coefficient: (monomial, factor) pairs, like monomials not combined."""

    def __init__(self, terms):
        self.terms = list(terms)

    @staticmethod
    def const(v):
        return Coeff([((), float(v))])

    def scale(self, f):
        return Coeff([(m, f * c) for m, c in self.terms])

    def trig(self, k, sine):
        out = []
        for m, c in self.terms:
            d = {p: [a, b] for p, a, b in m}
            d.setdefault(k, [0, 0])[1 if sine else 0] += 1
            out.append((tuple((p, a, b) for p, (a, b) in sorted(d.items())), c))
        return Coeff(out)

    def add(self, other):
        return Coeff(self.terms + other.terms)

    # The three summaries every node carries.
    def monomials(self):
        return len(self.terms)

    def bound(self):
        b = None
        for _, c in self.terms:
            a = abs(c)
            if b is None or a > b or (math.isnan(b) and not math.isnan(a)):
                b = a
        return b

    def freq_range(self):
        f = [sum(a + b for _, a, b in m) for m, _ in self.terms]
        return min(f), max(f)

    def combined(self):
        out = {}
        for m, c in self.terms:
            out[m] = out.get(m, 0.0) + c
        return out

    def value(self, theta):
        total = 0.0
        for m, c in self.terms:
            v = c
            for k, a, b in m:
                v *= math.cos(theta[k]) ** a * math.sin(theta[k]) ** b
            total += v
        return total


_U32 = 0xFFFFFFFF
_U128 = (1 << 128) - 1
_I32 = (-(1 << 31), (1 << 31) - 1)


class Node:
    """A coefficient kept as the engine keeps it: a graph of Const, Add, Scale, Cos and Sin nodes.

    Each node carries three summaries, fixed when it is made: the monomial count of its expansion, the
    magnitude bound (the largest |factor| among the expansion's monomials, before like ones combine; a
    cos or sin factor counts as at most 1, so Cos and Sin keep their child's bound and an Add takes the
    larger of its two sides) and the frequency range. The bound is a property of the graph, not of the
    polynomial: the magnitude truncation below is decided from it. The methods scale, trig and add make
    the nodes a gate or a merge makes, so SymbolicTerms builds these graphs as it builds Coeff lists.
    """

    __slots__ = ("kind", "value_", "k", "a", "b", "monomials_", "bound_", "lo", "hi")

    def __init__(self, kind, value_=None, k=None, a=None, b=None):
        self.kind, self.value_, self.k, self.a, self.b = kind, value_, k, a, b
        if kind == "const":
            self.monomials_, self.bound_, self.lo, self.hi = 1, abs(value_), 0, 0
        elif kind == "add":
            self.monomials_ = min(a.monomials_ + b.monomials_, _U128)
            bound = a.bound_ if a.bound_ > b.bound_ else b.bound_
            self.bound_ = a.bound_ if math.isnan(bound) else bound  # a NaN side is ignored
            self.lo, self.hi = min(a.lo, b.lo), max(a.hi, b.hi)
        elif kind == "scale":
            self.monomials_, self.bound_, self.lo, self.hi = a.monomials_, abs(value_) * a.bound_, a.lo, a.hi
        else:  # cos, sin
            self.monomials_, self.bound_ = a.monomials_, a.bound_
            self.lo, self.hi = min(a.lo, _U32 - 1) + 1, min(a.hi, _U32 - 1) + 1

    @staticmethod
    def const(v):
        return Node("const", float(v))

    def scale(self, f):
        return Node("scale", float(f), a=self)

    def trig(self, k, sine):
        return Node("sin" if sine else "cos", k=k, a=self)

    def add(self, other):
        return Node("add", a=self, b=other)

    def monomials(self):
        return self.monomials_

    def bound(self):
        return self.bound_

    def freq_range(self):
        return self.lo, self.hi

    def value(self, theta, memo=None):
        memo = {} if memo is None else memo
        key = id(self)
        if key not in memo:
            if self.kind == "const":
                v = self.value_
            elif self.kind == "add":
                v = self.a.value(theta, memo) + self.b.value(theta, memo)
            elif self.kind == "scale":
                v = self.value_ * self.a.value(theta, memo)
            elif self.kind == "cos":
                v = math.cos(theta[self.k]) * self.a.value(theta, memo)
            else:
                v = math.sin(theta[self.k]) * self.a.value(theta, memo)
            memo[key] = v
        return memo[key]


def _log2(b):
    if math.isnan(b):
        return math.nan
    return -math.inf if b == 0.0 else math.inf if math.isinf(b) else math.log2(b)


def _scale_exponent(g):
    """ceil(log2 |g|) as a signed 32-bit number: NaN gives 0, 0 the lowest value."""
    a = abs(g)
    if math.isnan(a):
        return 0
    if a == 0.0:
        return _I32[0]
    if math.isinf(a):
        return _I32[1]
    return max(_I32[0], min(_I32[1], math.ceil(math.log2(a))))


def truncate_node(root, freq_limit=None, cutoff=None):
    """The lossy cut of one coefficient graph; None when nothing is left.

    Walking down from the root, f counts the Cos and Sin nodes passed and s adds ceil(log2 |g|) for each
    Scale factor g passed. A sub-graph N is cut when f + N's lowest frequency exceeds the limit, or when
    the cutoff exceeds N's bound times 2^s; so a monomial is cut only when its factor lies below the
    cutoff, but not every such monomial is cut. Without a cutoff, a sub-graph whose every monomial is
    within the frequency limit is kept whole. Parents of changed children are rebuilt; an Add left with
    one side becomes that side.
    """
    if freq_limit is None and cutoff is None:
        return root
    if root is None:
        return None
    freq_on = freq_limit is not None
    limit = min(freq_limit, _U32) if freq_on else 0
    mag_req = cutoff is not None
    mag_on = mag_req and not cutoff <= 0.0
    level = math.log2(cutoff) if mag_on else None
    memo = {}

    def visit(node, f, s):
        key = (id(node), f, s)
        if key in memo:
            return memo[key]
        if (freq_on and min(f + node.lo, _U32) > limit) or (mag_on and level > _log2(node.bound_) + s):
            out = None
        elif not mag_req and min(f + node.hi, _U32) <= limit:
            out = node
        elif node.kind == "const":
            out = node
        elif node.kind == "add":
            ra, rb = visit(node.a, f, s), visit(node.b, f, s)
            if ra is None or rb is None:
                out = rb if ra is None else ra
            else:
                out = node if (ra is node.a and rb is node.b) else ra.add(rb)
        elif node.kind == "scale":
            s2 = max(_I32[0], min(_I32[1], s + _scale_exponent(node.value_))) if mag_req else 0
            rx = visit(node.a, f, s2)
            out = None if rx is None else node if rx is node.a else rx.scale(node.value_)
        else:
            rx = visit(node.a, min(f + 1, _U32) if freq_on else 0, s)
            out = None if rx is None else node if rx is node.a else rx.trig(node.k, node.kind == "sin")
        memo[key] = out
        return out

    return visit(root, 0, 0)


# Single-qubit Pauli products: (p, q) -> (phase, r) with p·q = phase·r; 0 I, 1 X, 2 Z, 3 Y by (x + 2z).
_SINGLE = {
    0: np.eye(2, dtype=complex),
    1: np.array([[0, 1], [1, 0]], dtype=complex),
    2: np.array([[1, 0], [0, -1]], dtype=complex),
    3: np.array([[0, -1j], [1j, 0]], dtype=complex),
}


def _single_product(p, q):
    m = _SINGLE[p] @ _SINGLE[q]
    for r, s in _SINGLE.items():
        for phase in (1, 1j, -1, -1j):
            if np.allclose(m, phase * s):
                return phase, r
    raise AssertionError("not a Pauli product")


_PRODUCTS = {(p, q): _single_product(p, q) for p in range(4) for q in range(4)}


class PauliAlgebra:
    one_site_table = True

    @staticmethod
    def product(g, p, n):
        """G·P = phase·N for row pairs g = (x, z), p = (x, z)."""
        phase, nx, nz = 1, 0, 0
        for q in range(n):
            gi = ((g[0] >> q) & 1) + 2 * ((g[1] >> q) & 1)
            pi = ((p[0] >> q) & 1) + 2 * ((p[1] >> q) & 1)
            ph, r = _PRODUCTS[(gi, pi)]
            phase *= ph
            nx |= (r & 1) << q
            nz |= (r >> 1) << q
        return phase, (nx, nz)

    @staticmethod
    def anticommutes(g, p, n):
        phase_gp, _ = PauliAlgebra.product(g, p, n)
        phase_pg, _ = PauliAlgebra.product(p, g, n)
        return phase_gp == -phase_pg

    @staticmethod
    def weight(p, n):
        return bin(p[0] | p[1]).count("1")

    @staticmethod
    def basis_value(p, n, state):
        if p[0]:
            return 0.0
        return -1.0 if bin(p[1] & state).count("1") % 2 else 1.0


def _b(m):
    return (m >> 1) & 1


class MajoranaAlgebra:
    """Terms are mode masks; n is the mode count."""

    one_site_table = False

    @staticmethod
    def _gamma_product(first, second):
        """γ(first)·γ(second) = sign·γ(N), both sorted mode lists; sorts by adjacent swaps."""
        seq = list(first) + list(second)
        sign = 1
        for i in range(len(seq)):
            for j in range(len(seq) - 1 - i):
                if seq[j] > seq[j + 1]:
                    seq[j], seq[j + 1] = seq[j + 1], seq[j]
                    sign = -sign
        out = []
        for a in seq:
            if out and out[-1] == a:
                out.pop()  # γ(a)² = 1
            else:
                out.append(a)
        return sign, out

    @staticmethod
    def modes(mask):
        return [i for i in range(mask.bit_length()) if (mask >> i) & 1]

    @staticmethod
    def product(g, p, n):
        a, b = MajoranaAlgebra.modes(g), MajoranaAlgebra.modes(p)
        sign, out = MajoranaAlgebra._gamma_product(a, b)
        k = _b(len(a)) + _b(len(b)) - _b(len(out))
        mask = sum(1 << i for i in out)
        return sign * (1j ** (k % 4)), mask

    @staticmethod
    def anticommutes(g, p, n):
        ph_gp, _ = MajoranaAlgebra.product(g, p, n)
        ph_pg, _ = MajoranaAlgebra.product(p, g, n)
        return abs(ph_gp + ph_pg) < 1e-12

    @staticmethod
    def basis_value(mask, n, state):
        """<state| M(A) |state> with dense Jordan-Wigner matrices γ(2k) = Z..Z X_k, γ(2k+1) = Z..Z Y_k."""
        sites = n // 2
        if sites == 0:
            return 1.0
        mask &= (1 << (2 * sites)) - 1
        x = np.array([[0, 1], [1, 0]], dtype=complex)
        y = np.array([[0, -1j], [1j, 0]], dtype=complex)
        z = np.array([[1, 0], [0, -1]], dtype=complex)

        def gamma(mode):
            k, odd = divmod(mode, 2)
            m = np.ones((1, 1), dtype=complex)
            for q in reversed(range(sites)):  # qubit q is bit q of the basis index
                f = z if q < k else (y if odd else x) if q == k else np.eye(2)
                m = np.kron(m, f)
            return m

        modes = MajoranaAlgebra.modes(mask)
        m = np.eye(2**sites, dtype=complex) * (1j ** _b(len(modes)))
        for a in modes:
            m = m @ gamma(a)
        v = m[state & ((1 << sites) - 1), state & ((1 << sites) - 1)]
        assert abs(v.imag) < 1e-12
        return float(v.real)


class SymbolicTerms:
    """Rows of (term, Coeff or None) in the order the engine keeps them."""

    def __init__(self, algebra, n, rows):
        self.algebra = algebra
        self.n = n
        self.rows = [(t, c) for t, c in rows]

    def apply(self, gen, angle=None, param=None):
        """One rotation: a fixed `angle`, or parameter index `param`. Gives the number of rows appended."""
        alg, n = self.algebra, self.n
        if param is None:
            s, c = math.sin(angle), math.cos(angle)
            if abs(s) < NEGLIGIBLE and abs(c - 1.0) < NEGLIGIBLE:
                return 0
            if abs(s) < NEGLIGIBLE:
                self.rows = [(t, co.scale(c) if co and alg.anticommutes(gen, t, n) else co) for t, co in self.rows]
                return 0
        new_rows = []
        kept = []
        in_place = param is None and abs(math.cos(angle)) < NEGLIGIBLE
        if in_place and alg.one_site_table and alg.weight(gen, n) == 1:
            # A quarter turn about a one-qubit generator rewrites every row through a per-qubit table:
            # commuting rows too get a factor node (of 1.0).
            rows = []
            for t, co in self.rows:
                if not alg.anticommutes(gen, t, n):
                    rows.append((t, co.scale(1.0) if co else None))
                    continue
                phase, prod = alg.product(gen, t, n)
                rows.append((prod, co.scale(0.0 - phase.imag * math.sin(angle)) if co else None))
            self.rows = rows
            return 0
        for t, co in self.rows:
            if not alg.anticommutes(gen, t, n):
                kept.append((t, co))
                continue
            phase, prod = alg.product(gen, t, n)
            im = phase.imag
            if param is None:
                f = 0.0 - im * math.sin(angle)
                new = co.scale(f) if co else None
                cos_part = co.scale(math.cos(angle)) if co else None
            else:
                f = 0.0 - im
                # A phase of -i leaves the bare sine: no unit factor node.
                new = (co.trig(param, True) if f == 1.0 else co.trig(param, True).scale(f)) if co else None
                cos_part = co.trig(param, False) if co else None
            if in_place:
                kept.append((prod, new))
            else:
                kept.append((t, cos_part))
                new_rows.append((prod, new))
        self.rows = kept + new_rows
        return len(new_rows)

    def merge(self):
        """Duplicates fold into the first row of their term, in row order."""
        out, where = [], {}
        for t, co in self.rows:
            if t in where:
                i = where[t]
                first = out[i][1]
                if co is not None:
                    out[i] = (t, co if first is None else first.add(co))
            else:
                where[t] = len(out)
                out.append((t, co))
        self.rows = out

    def truncate_frequency(self, limit):
        """Drops every monomial with more than `limit` trigonometric factors, then every null row."""
        out = []
        for t, co in self.rows:
            if co is None:
                continue
            kept = [(m, c) for m, c in co.terms if sum(a + b for _, a, b in m) <= limit]
            if kept:
                out.append((t, Coeff(kept)))
        self.rows = out

    def truncate(self, freq_limit=None, cutoff=None):
        """The lossy pass over Node coefficients: every row's graph is cut, then null rows are dropped."""
        self.rows = [(t, truncate_node(co, freq_limit, cutoff)) for t, co in self.rows]
        self.rows = [(t, co) for t, co in self.rows if co is not None]

    def value(self, state, theta):
        """Σ basis_value(term) · coefficient(θ)."""
        return sum(
            self.algebra.basis_value(t, self.n, state) * co.value(theta) for t, co in self.rows if co is not None
        )
