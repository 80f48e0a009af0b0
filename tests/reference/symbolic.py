"""A symbolic reference for surrogate propagation, independent of the module under test.

A coefficient is a polynomial in cos θ_k and sin θ_k. It is kept as its expansion before like monomials
are combined (a list of (monomial, factor) pairs), which fixes the monomial count, the magnitude bound
and the frequency range; `combined()` gives the polynomial itself, a dict from monomial to float. A
monomial is a sorted tuple of (k, cos power, sin power) entries with a non-zero power. None is the zero
coefficient (a null slot).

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
        """One rotation: a fixed `angle`, or parameter index `param`."""
        alg, n = self.algebra, self.n
        if param is None:
            s, c = math.sin(angle), math.cos(angle)
            if abs(s) < NEGLIGIBLE and abs(c - 1.0) < NEGLIGIBLE:
                return
            if abs(s) < NEGLIGIBLE:
                self.rows = [(t, co.scale(c) if co and alg.anticommutes(gen, t, n) else co) for t, co in self.rows]
                return
        new_rows = []
        kept = []
        in_place = param is None and abs(math.cos(angle)) < NEGLIGIBLE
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
                new = co.trig(param, True).scale(f) if co else None
                cos_part = co.trig(param, False) if co else None
            if in_place:
                kept.append((prod, new))
            else:
                kept.append((t, cos_part))
                new_rows.append((prod, new))
        self.rows = kept + new_rows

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

    def value(self, state, theta):
        """Σ basis_value(term) · coefficient(θ)."""
        return sum(
            self.algebra.basis_value(t, self.n, state) * co.value(theta) for t, co in self.rows if co is not None
        )
