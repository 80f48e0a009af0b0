"""Exact dense simulation of Pauli rotation circuits with NumPy.

Qubit q is bit q of a basis-state index. A Pauli term is a pair of integer bit masks (x, z) denoting
i^popcount(x & z) X^x Z^z; a rotation with generator G and angle a is U = exp(-i a G / 2); circuits are
lists of layers in circuit order, each a list of gates (x, z, angle, ...), so the state after the circuit
is U_last ... U_first |s> and the evolved observable is U^dagger O U.
"""
import numpy as np


def popcount(a):
    a = np.asarray(a, dtype=np.uint64)
    count = np.zeros(a.shape, dtype=np.int64)
    while np.any(a):
        count += (a & np.uint64(1)).astype(np.int64)
        a = a >> np.uint64(1)
    return count


def apply_pauli(psi, x, z, n):
    """P psi for P = i^popcount(x & z) X^x Z^z, on axis 0 of psi (a vector or a matrix of columns)."""
    idx = np.arange(1 << n, dtype=np.uint64)
    sign = 1 - 2 * (popcount(idx & np.uint64(z)) & 1)
    phase = 1j ** (bin(x & z).count("1") % 4)
    out = np.empty_like(psi, dtype=np.complex128)
    shape = (-1,) + (1,) * (psi.ndim - 1)
    out[(idx ^ np.uint64(x)).astype(np.int64)] = sign.reshape(shape) * psi
    return phase * out


def apply_rotation(psi, x, z, angle, n):
    """exp(-i angle G / 2) psi with G = the Pauli term (x, z)."""
    return np.cos(angle / 2) * psi - 1j * np.sin(angle / 2) * apply_pauli(psi, x, z, n)


def gates_in_circuit_order(layers):
    for layer in layers:
        for gate in layer:
            yield gate


def final_state(layers, n, initial_state=0):
    psi = np.zeros(1 << n, dtype=np.complex128)
    psi[initial_state] = 1.0
    for g in gates_in_circuit_order(layers):
        psi = apply_rotation(psi, g[0], g[1], g[2], n)
    return psi


def expectation(terms, layers, n, initial_state=0):
    """<s| U^dagger O U |s> by statevector simulation; terms maps (x, z) to a real coefficient."""
    psi = final_state(layers, n, initial_state)
    value = 0.0 + 0.0j
    for (x, z), c in terms.items():
        value += c * np.vdot(psi, apply_pauli(psi, x, z, n))
    assert abs(value.imag) < 1e-9
    return value.real


def unitary(layers, n):
    u = np.eye(1 << n, dtype=np.complex128)
    for g in gates_in_circuit_order(layers):
        u = apply_rotation(u, g[0], g[1], g[2], n)
    return u


def operator(terms, n):
    m = np.zeros((1 << n, 1 << n), dtype=np.complex128)
    eye = np.eye(1 << n, dtype=np.complex128)
    for (x, z), c in terms.items():
        m += c * apply_pauli(eye, x, z, n)
    return m


def pauli_decomposition(m, n, tol=1e-13):
    """The real Pauli coefficients of a Hermitian matrix: {(x, z): Tr(P m) / 2^n}, dropping |c| <= tol."""
    dim = 1 << n
    idx = np.arange(dim, dtype=np.uint64)
    walsh = 1 - 2 * (popcount(idx[:, None] & idx[None, :]) & 1)
    out = {}
    for x in range(dim):
        diag = m[idx.astype(np.int64), (idx ^ np.uint64(x)).astype(np.int64)]
        sums = walsh @ diag
        for z in range(dim):
            c = (1j ** (bin(x & z).count("1") % 4)) * sums[z] / dim
            assert abs(c.imag) < 1e-9
            if abs(c.real) > tol:
                out[(x, z)] = c.real
    return out


def heisenberg_terms(terms, layers, n, tol=1e-13):
    """The Pauli terms of U^dagger O U, from dense matrices."""
    u = unitary(layers, n)
    return pauli_decomposition(u.conj().T @ operator(terms, n) @ u, n, tol)


def random_pauli(rng, n, weight):
    qubits = rng.choice(n, size=weight, replace=False)
    x = z = 0
    for q in qubits:
        kind = int(rng.integers(1, 4))  # 1 X, 2 Z, 3 Y
        if kind & 1:
            x |= 1 << int(q)
        if kind & 2:
            z |= 1 << int(q)
    return x, z


def random_circuit(rng, n, n_layers, gates_per_layer, max_weight=3, special_angles=0.0):
    """Layers of rotations with random weight-1..max_weight generators and random angles; with
    probability `special_angles` an angle is a multiple of pi/2 (Clifford-like gates)."""
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(gates_per_layer):
            x, z = random_pauli(rng, n, int(rng.integers(1, min(max_weight, n) + 1)))
            if rng.random() < special_angles:
                angle = float(rng.integers(-4, 5)) * np.pi / 2
            else:
                angle = float(rng.uniform(-np.pi, np.pi))
            layer.append((x, z, angle))
        layers.append(layer)
    return layers


def random_observable(rng, n, n_terms, max_weight=3):
    terms = {}
    while len(terms) < n_terms:
        w = int(rng.integers(0, min(max_weight, n) + 1))
        key = random_pauli(rng, n, w) if w else (0, 0)
        terms[key] = float(rng.uniform(-1, 1))
    return terms
