"""Dense Jordan-Wigner matrices of Majorana monomials, independent of the module under test.

Site j is bit j of a basis-state index (site 0 least significant); bit j set means site j is occupied,
where Z_j is -1. Mode 2j is gamma_2j = Z_0 ... Z_(j-1) X_j and mode 2j+1 is gamma_2j+1 = Z_0 ... Z_(j-1) Y_j.
A mode mask A stands for M_A = i^((|A| >> 1) & 1) times the product of the gammas of A in ascending order.
Rotations are exp(-i angle G / 2) with G the generator's matrix, as in reference.dense.
"""
import numpy as np

from reference.pauli_dense import pauli_matrix


def gamma(mode, n):
    """The 2^n x 2^n matrix of Majorana operator `mode` on n sites."""
    j = mode // 2
    z_below = (1 << j) - 1
    if mode % 2 == 0:
        return pauli_matrix(1 << j, z_below, n)  # X on site j
    return pauli_matrix(1 << j, z_below | (1 << j), n)  # Y on site j


def modes_of(mask):
    out, m = [], 0
    while mask >> m:
        if (mask >> m) & 1:
            out.append(m)
        m += 1
    return out


def monomial_matrix(mask, n):
    modes = modes_of(mask)
    assert all(m < 2 * n for m in modes), "the mask reaches past the sites"
    out = np.eye(2**n, dtype=complex)
    for m in modes:
        out = out @ gamma(m, n)
    return (1j ** ((len(modes) >> 1) & 1)) * out


def product_phase(a, b, n):
    """c with M_a M_b = c M_(a ^ b), read off the matrices."""
    prod = monomial_matrix(a, n) @ monomial_matrix(b, n)
    c = np.trace(monomial_matrix(a ^ b, n) @ prod) / 2**n
    assert np.allclose(prod, c * monomial_matrix(a ^ b, n), atol=1e-12)
    return complex(np.round(c.real, 12), np.round(c.imag, 12))


def commutes(a, b, n):
    ma, mb = monomial_matrix(a, n), monomial_matrix(b, n)
    return bool(abs(ma @ mb - mb @ ma).max() < 1e-12)


def jw_weight(mask, n):
    """The number of sites on which M fails to commute with X_j or with Z_j."""
    m = monomial_matrix(mask, n)
    count = 0
    for j in range(n):
        for p in (pauli_matrix(1 << j, 0, n), pauli_matrix(0, 1 << j, n)):
            if abs(m @ p - p @ m).max() > 1e-12:
                count += 1
                break
    return count


def fock_value(mask, n, state):
    return monomial_matrix(mask, n)[state, state].real


def number_operator(n):
    return sum((np.eye(2**n) - pauli_matrix(0, 1 << j, n)) / 2 for j in range(n))


def preserves_number(mask, n):
    m, total = monomial_matrix(mask, n), number_operator(n)
    return bool(abs(m @ total - total @ m).max() < 1e-12)


def operator(terms, n):
    """The matrix of {mask: coefficient}."""
    out = np.zeros((2**n, 2**n), dtype=complex)
    for mask, c in terms.items():
        out += c * monomial_matrix(mask, n)
    return out


def unitary(layers, n):
    """U = U_last ... U_first for layers of (mask, angle, ...) gates in circuit order."""
    u = np.eye(2**n, dtype=complex)
    for layer in layers:
        for g in layer:
            rot = np.cos(g[1] / 2) * np.eye(2**n) - 1j * np.sin(g[1] / 2) * monomial_matrix(g[0], n)
            u = rot @ u
    return u


def heisenberg_operator(terms, layers, n):
    u = unitary(layers, n)
    return u.conj().T @ operator(terms, n) @ u


def decompose(matrix, n, tol=1e-13):
    """The real Majorana coefficients {mask: Tr(M_mask matrix) / 2^n} of a Hermitian matrix."""
    out = {}
    for mask in range(4**n):
        c = np.sum(monomial_matrix(mask, n).T * matrix) / 2**n  # Tr(M matrix)
        assert abs(c.imag) < 1e-9
        if abs(c.real) > tol:
            out[mask] = c.real
    return out


def heisenberg_terms(terms, layers, n, tol=1e-13):
    """The monomials of U^dagger O U."""
    return decompose(heisenberg_operator(terms, layers, n), n, tol)


def expectation(terms, layers, n, state=0):
    """<state| U^dagger O U |state> for a Fock basis state given as an integer."""
    value = heisenberg_operator(terms, layers, n)[state, state]
    assert abs(value.imag) < 1e-9
    return value.real


def random_mask(rng, n, weight):
    """A mask of `weight` distinct modes on n sites."""
    mask = 0
    for m in rng.choice(2 * n, size=weight, replace=False):
        mask |= 1 << int(m)
    return mask


def random_circuit(rng, n, n_layers, gates_per_layer, weights=(2, 4), special_angles=0.0):
    """Layers of rotations by Hermitian generators of even weight (i gamma_a gamma_b and four-mode
    terms); with probability `special_angles` an angle is a multiple of pi/2."""
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(gates_per_layer):
            w = int(rng.choice([w for w in weights if w <= 2 * n]))
            if rng.random() < special_angles:
                angle = float(rng.integers(-4, 5)) * np.pi / 2
            else:
                angle = float(rng.uniform(-np.pi, np.pi))
            layer.append((random_mask(rng, n, w), angle))
        layers.append(layer)
    return layers


def random_observable(rng, n, n_terms, max_weight=4):
    terms = {}
    while len(terms) < n_terms:
        terms[random_mask(rng, n, int(rng.integers(0, min(max_weight, 2 * n) + 1)))] = float(rng.uniform(-1, 1))
    return terms
