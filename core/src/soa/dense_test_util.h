// Dense-matrix references for the kernel tests: Pauli strings and Majorana monomials as 2^n x 2^n
// complex matrices (qubit j is bit j of the basis index), and the Heisenberg rotation U^dagger O U.
#pragma once

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace velkor::testing {

using Mat = Eigen::MatrixXcd;
using cplx = std::complex<double>;

inline cplx i_pow(int k) {
  static const cplx table[4] = {cplx(1, 0), cplx(0, 1), cplx(-1, 0), cplx(0, -1)};
  return table[((k % 4) + 4) % 4];
}

/// The Hermitian Pauli string i^|x AND z| X^x Z^z on n qubits.
inline Mat pauli_matrix(uint64_t x, uint64_t z, int n) {
  const uint64_t dim = uint64_t{1} << n;
  Mat m = Mat::Zero(dim, dim);
  const cplx phase = i_pow(std::popcount(x & z));
  for (uint64_t b = 0; b < dim; ++b) {
    const double sign = (std::popcount(z & b) & 1) ? -1.0 : 1.0;
    m(b ^ x, b) = phase * sign;
  }
  return m;
}

/// The Jordan-Wigner image of γ(j): Z on the sites below j/2, then X (j even) or Y (j odd) on site j/2.
inline Mat majorana_gamma(int j, int n_sites) {
  const int k = j / 2;
  uint64_t x = uint64_t{1} << k, z = (uint64_t{1} << k) - 1;
  if (j & 1) z |= uint64_t{1} << k;
  return pauli_matrix(x, z, n_sites);
}

/// M(A) = i^b(m) γ(a1)···γ(am) for the mode set `mask` (ascending modes), b(m) = bit 1 of m.
inline Mat majorana_matrix(uint64_t mask, int n_sites) {
  const uint64_t dim = uint64_t{1} << n_sites;
  Mat m = Mat::Identity(dim, dim);
  int count = 0;
  for (int j = 0; j < 2 * n_sites; ++j)
    if ((mask >> j) & 1) {
      m = m * majorana_gamma(j, n_sites);
      ++count;
    }
  return i_pow((count >> 1) & 1) * m;
}

/// U^dagger O U with U = exp(-i a G / 2) = cos(a/2) I - i sin(a/2) G for an involutory G.
inline Mat heisenberg_rotate(const Mat& o, const Mat& g, double a) {
  const Mat id = Mat::Identity(o.rows(), o.cols());
  const Mat u = std::cos(a / 2) * id - cplx(0, 1) * std::sin(a / 2) * g;
  return u.adjoint() * o * u;
}

inline double max_abs(const Mat& m) { return m.cwiseAbs().maxCoeff(); }

}  // namespace velkor::testing
