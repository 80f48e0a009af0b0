"""Dense NumPy matrices of Pauli strings, independent of the module under test.

Qubit q is bit q of a basis-state index, so a basis state given as an integer is the column of that index.
Per qubit, bits (x, z) stand for i^(x z) X^x Z^z: (1, 0) is X, (0, 1) is Z, (1, 1) is Y.
"""

import itertools

import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)
SINGLE = {(0, 0): I2, (1, 0): X, (0, 1): Z, (1, 1): Y}


def pauli_matrix(x, z, n):
    """The 2^n x 2^n matrix of the string with bit masks x and z on n qubits."""
    m = np.ones((1, 1), dtype=complex)
    for q in reversed(range(n)):
        m = np.kron(m, SINGLE[((x >> q) & 1, (z >> q) & 1)])
    return m


def term_sum_matrix(terms, n):
    """Matrix of an iterable of ((x, z), coefficient) pairs."""
    m = np.zeros((2**n, 2**n), dtype=complex)
    for (x, z), c in terms:
        m += c * pauli_matrix(x, z, n)
    return m


def decompose(matrix, n, tol=1e-12):
    """Pauli coefficients {(x, z): c} of a matrix, dropping those below tol in magnitude."""
    out = {}
    for x, z in itertools.product(range(2**n), repeat=2):
        c = np.trace(pauli_matrix(x, z, n) @ matrix) / 2**n
        if abs(c) > tol:
            out[(x, z)] = c
    return out


def basis_expectation(matrix, state):
    """<state| M |state> for a computational-basis state given as an integer."""
    return matrix[state, state]


def product_phase(a, b, r, n):
    """The phase c with P_a P_b = c P_r, checked on the matrices; None when no such c exists."""
    prod = pauli_matrix(*a, n) @ pauli_matrix(*b, n)
    p = pauli_matrix(*r, n)
    c = np.trace(p.conj().T @ prod) / 2**n
    if not np.allclose(prod, c * p, atol=1e-12):
        return None
    return complex(c)
