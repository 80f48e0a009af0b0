"""Dense state vectors of matrix-product states, independent of the module under test.

Site j of an MPS carries qubit j. Contracting the tensors left to right makes site 0 the most significant
index of the reshaped vector; the vectors here are reordered so that qubit q is bit q of the basis index,
the convention of `pauli_dense`.
"""

import numpy as np

from tests.reference.pauli_dense import pauli_matrix


def state_vector(tensors):
    """The (unnormalised) state of site tensors of shape (chi_l, 2, chi_r), qubit q at bit q."""
    psi = np.ones((1, 1), dtype=complex)
    for t in tensors:
        psi = np.einsum("pa,asb->psb", psi, np.asarray(t, dtype=complex)).reshape(-1, t.shape[2])
    n = len(tensors)
    psi = psi.reshape([2] * n)
    return psi.transpose(list(reversed(range(n)))).reshape(-1)


def expectation(terms, tensors):
    """Re(sum_i c_i <psi|P_i|psi> / <psi|psi>) for an iterable of ((x, z), c) on len(tensors) qubits."""
    psi = state_vector(tensors)
    n = len(tensors)
    total = 0.0
    for (x, z), c in terms:
        total += c * np.vdot(psi, pauli_matrix(x, z, n) @ psi)
    return (total / np.vdot(psi, psi)).real


def random_mps(rng, n, max_bond):
    """n random complex tensors (unnormalised), open boundaries, inner bonds drawn from 1..max_bond."""
    bonds = [1] + [int(rng.integers(1, max_bond + 1)) for _ in range(n - 1)] + [1]
    return [
        rng.normal(size=(bonds[j], 2, bonds[j + 1])) + 1j * rng.normal(size=(bonds[j], 2, bonds[j + 1]))
        for j in range(n)
    ]


def product_state(amplitudes):
    """Site tensors (1, 2, 1) of the product state with the given (a0, a1) amplitudes per qubit."""
    return [np.array([a0, a1], dtype=complex).reshape(1, 2, 1) for a0, a1 in amplitudes]
