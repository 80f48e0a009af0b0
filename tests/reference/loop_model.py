"""A plain-Python model of the propagation loop over a list of term rows.

It follows the loop's observable rules, not its code: gates are applied from the last to the first, a
rotation appends the product rows of the anticommuting terms after the existing rows, runs of
Clifford-like gates on one or two qubits of one word are applied together at the run's first gate in
circuit order (Pauli terms only), and the store is flushed (duplicates merged into their first row, then
truncated) at the points where the loop flushes. So a truncated propagation drops exactly the terms the
loop drops, and the remaining terms agree up to rounding.

A row is [a, b, coeff]: a Pauli term's x and z masks, or a Majorana monomial's mode mask and 0. The
algebra of each kind is written out here from its operator rules.
"""
import math

SMALL = 1e-9


def pc(v):
    return bin(v).count("1")


def im_phase(k):
    return (0.0, 1.0, 0.0, -1.0)[k]


class PauliRows:
    fuse = True

    @staticmethod
    def anticommutes(x, z, gx, gz):
        return (pc(gz & x) + pc(gx & z)) & 1 == 1

    @staticmethod
    def product(x, z, gx, gz):
        """G P = i^k N for the term P = (x, z) and the generator G = (gx, gz): returns (k, N)."""
        nx, nz = x ^ gx, z ^ gz
        k = (pc(x & z) + pc(gx & gz) + 2 * pc(x & gz) - pc(nx & nz)) % 4
        return k, nx, nz

    @staticmethod
    def weight(x, z):
        return pc(x | z)

    @staticmethod
    def value(x, z, state):
        return 0.0 if x else (-1.0 if pc(z & state) & 1 else 1.0)


def _half(v):
    return (pc(v) >> 1) & 1


class MajoranaRows:
    """Monomials M_A = i^b(|A|) prod gamma_a (a ascending) on n_sites sites."""

    fuse = False

    def __init__(self, n_sites):
        self.n_sites = n_sites

    @staticmethod
    def anticommutes(a, _, g, __):
        return a != g and (pc(a) * pc(g) + pc(a & g)) & 1 == 1

    @staticmethod
    def product(a, _, g, __):
        """M_g M_a = i^k M_(a ^ g): returns (k, a ^ g, 0)."""
        n = a ^ g
        crossings = sum(pc(a & ((1 << m) - 1)) for m in range(g.bit_length()) if (g >> m) & 1)
        return (_half(a) + _half(g) - _half(n) + 2 * crossings) % 4, n, 0

    def weight(self, a, _):
        """Sites whose Jordan-Wigner factor is not the identity: one mode there (X or Y), or no mode and an
        odd number above (Z), or both modes and an even number above (Z)."""
        count = 0
        for k in range(self.n_sites):
            own = ((a >> 2 * k) & 1) + ((a >> (2 * k + 1)) & 1)
            above = pc(a >> (2 * k + 2)) & 1
            if own == 1 or (own == 0 and above) or (own == 2 and not above):
                count += 1
        return count

    def value(self, a, _, state):
        paired = 0
        sign = 1.0
        for k in range(self.n_sites):
            own = ((a >> 2 * k) & 1) + ((a >> (2 * k + 1)) & 1)
            if own == 1:
                return 0.0
            if own == 2:
                paired += 1
                sign *= 1.0 if (state >> k) & 1 else -1.0
        return -sign if (paired // 2) & 1 else sign


def _words(v):
    out = []
    while v:
        out.append(v & 0xFFFFFFFFFFFFFFFF)
        v >>= 64
    return out


def _eligible(gate):
    gx, gz, angle = gate[0], gate[1], gate[2]
    if not (abs(math.cos(angle)) < SMALL or abs(math.sin(angle)) < SMALL):
        return None
    xw, zw = _words(gx), _words(gz)
    n = max(len(xw), len(zw))
    xw += [0] * (n - len(xw))
    zw += [0] * (n - len(zw))
    nonzero = [w for w in range(n) if xw[w] or zw[w]]
    if len(nonzero) != 1:
        return None
    w = nonzero[0]
    mask = xw[w] | zw[w]
    if pc(mask) > 2:
        return None
    return w, mask


def gate_plans(gates):
    """Per gate in processing order: ("rotate",), ("skip",) or ("table", first position of the run)."""
    plans = [("rotate",)] * len(gates)
    i = 0
    while i < len(gates):
        e0 = _eligible(gates[i])
        if e0 is None:
            i += 1
            continue
        w, mask = e0
        e = i + 1
        while e < len(gates):
            ej = _eligible(gates[e])
            if ej is None or ej[0] != w or pc(mask | ej[1]) > 2:
                break
            mask |= ej[1]
            e += 1
        if e - i > 1:
            for p in range(i, e - 1):
                plans[p] = ("skip",)
            plans[e - 1] = ("table", i)
        i = e
    return plans


class LoopModel:
    """rows: list of [x, z, coeff] in store order; `terms` gives the initial rows in order."""

    def __init__(self, terms, weight_cutoff=None, coeff_cutoff=None, max_terms=None, min_terms=None,
                 merge_cadence=1, noise=None, fuse=True, kind=PauliRows):
        self.rows = [[x, z, float(c)] for (x, z), c in terms.items()]
        self.weight_cutoff = weight_cutoff
        self.coeff_cutoff = coeff_cutoff
        self.max_terms = max_terms
        self.min_terms = min_terms
        self.merge_cadence = merge_cadence
        self.noise = noise  # None, ("uniform", gamma) or ("python", factor_of_weight)
        self.kind = kind
        self.fuse = fuse and kind.fuse
        self.flushes = []  # (trigger, gate_idx, layer_idx, merged, kept)

    # -- kernels ----------------------------------------------------------------------------------
    def rotate(self, gate, allow_append=True):
        gx, gz, angle = gate[0], gate[1], gate[2]
        if not self.rows:
            return 0
        s, c = math.sin(angle), math.cos(angle)
        if abs(s) < SMALL and abs(c - 1.0) < SMALL:
            return 0
        cz = abs(c) < SMALL
        appended = []
        for row in self.rows:
            x, z, coeff = row
            if not self.kind.anticommutes(x, z, gx, gz):
                continue
            if abs(s) < SMALL:
                row[2] = c * coeff
                continue
            k, nx, nz = self.kind.product(x, z, gx, gz)
            if cz:
                row[0], row[1], row[2] = nx, nz, -im_phase(k) * (s * coeff)
            else:
                assert allow_append
                appended.append([nx, nz, -im_phase(k) * (s * coeff)])
                row[2] = c * coeff
        self.rows.extend(appended)
        return len(appended)

    def compact(self, truncate):
        first = {}
        merged_rows = []
        for x, z, c in self.rows:
            key = (x, z)
            if key in first:
                first[key][2] = first[key][2] + c
            else:
                row = [x, z, c]
                first[key] = row
                merged_rows.append(row)
        merged = len(merged_rows)
        cutoff_set = self.weight_cutoff is not None or self.coeff_cutoff is not None
        if truncate and cutoff_set and (self.min_terms is None or merged >= self.min_terms):
            cc = self.coeff_cutoff if self.coeff_cutoff is not None else 0.0

            def keep(row):
                if self.weight_cutoff is not None and self.kind.weight(row[0], row[1]) > self.weight_cutoff:
                    return False
                return cc <= abs(row[2])

            merged_rows = [r for r in merged_rows if keep(r)]
        self.rows = merged_rows
        return merged, len(merged_rows)

    def flush(self, trigger, gate_idx, layer_idx, truncate=True):
        merged, kept = self.compact(truncate)
        self.flushes.append((trigger, gate_idx, layer_idx, merged, kept))

    # -- the loop ---------------------------------------------------------------------------------
    def run(self, layers):
        """Back-propagates through `layers` (circuit order, gates (x, z, angle[, is_intermediate]))
        and returns the term count after every gate, in processing order."""
        history = []
        gate_idx = 0
        rows_added = 0
        for layer_idx, layer in enumerate(reversed(layers)):
            if self.noise is not None:
                kind, arg = self.noise
                if kind == "uniform":
                    for row in self.rows:
                        row[2] = math.exp(self.kind.weight(row[0], row[1]) * -arg) * row[2]
                else:
                    self.flush("noise", gate_idx, layer_idx, truncate=False)
                    rows_added = 0
                    for row in self.rows:
                        row[2] = float(arg(self.kind.weight(row[0], row[1]))) * row[2]
            gates = list(reversed(layer))
            plans = gate_plans(gates) if self.fuse else [("rotate",)] * len(gates)
            for pos, gate in enumerate(gates):
                plan = plans[pos]
                appended = 0
                if plan[0] == "rotate":
                    appended = self.rotate(gate)
                elif plan[0] == "table":
                    for g in gates[plan[1]:pos + 1]:
                        self.rotate(g, allow_append=False)
                rows_added += appended
                intermediate_next = pos + 1 < len(gates) and len(gates[pos + 1]) > 3 and gates[pos + 1][3]
                trigger = None
                if intermediate_next:
                    pass
                elif self.max_terms is not None and len(self.rows) >= self.max_terms:
                    trigger = "threshold"
                elif self.merge_cadence is not None and rows_added >= self.merge_cadence:
                    trigger = "merge"
                if trigger:
                    self.flush(trigger, gate_idx, layer_idx)
                    rows_added = 0
                history.append(len(self.rows))
                gate_idx += 1
        self.flush("final", gate_idx, len(layers))
        return history

    def terms(self):
        return {(x, z): c for x, z, c in self.rows}

    def expectation(self, initial_state=0):
        value = -0.0
        for x, z, c in self.rows:
            v = self.kind.value(x, z, initial_state)
            value = value + v * c
        return value
