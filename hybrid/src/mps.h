// Expectation values of Pauli term sums in a matrix-product state: the MPS copy, its left and right
// environments, and the per-term contraction over each term's own support.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor {

class WorkerPool;

using Complex = std::complex<double>;

/// One site: elements in row-major order over (left bond, physical, right bond), so element [a, s, b]
/// sits at (a * physical_dim + s) * chi_r + b.
struct MpsTensor {
  std::vector<Complex> data;
  uint64_t chi_l = 0;
  uint64_t physical_dim = 0;
  uint64_t chi_r = 0;
};

/// Sites in qubit order: site j carries qubit j.
struct Mps {
  std::vector<MpsTensor> sites;
  uint64_t n_sites() const { return sites.size(); }
};

/// A chi x chi matrix in row-major order; the row index belongs to the ket, the column to the bra.
using Environment = std::vector<Complex>;

/// left[j] contracts sites [0, j) of ket and bra, right[j] sites [j, n); n + 1 of each, the outer ones
/// the 1 x 1 matrix [1]. A right environment is kept with its largest part in [0.5, 1): the contraction
/// it stands for is right[j] * 2^right_exp[j].
struct MpsEnvironments {
  std::vector<Environment> left;
  std::vector<Environment> right;
  std::vector<int64_t> right_exp;
};

/// A one-site operator as the matrix <s|M|t>, row-major (m00, m01, m10, m11).
using SiteMatrix = std::array<Complex, 4>;

/// The f64 rows of a Pauli term store as the contraction reads them: qubit j of row i is bit j % 64 of
/// word i * words_per_term + j / 64 of `x` (and of `z`); x and z set is Y, x alone X, z alone Z.
struct PauliRows {
  std::span<const uint64_t> x;
  std::span<const uint64_t> z;
  std::span<const double> coeffs;
  uint64_t words_per_term = 1;
  uint64_t len() const { return coeffs.size(); }
};

/// Copies a (chi_l, physical, chi_r) array of complex128 read through byte strides (any sign, zero,
/// unaligned) from the address of its element [0, 0, 0], into row-major order.
MpsTensor tensor_from_strided(const unsigned char* base, const std::array<uint64_t, 3>& shape,
                              const std::array<int64_t, 3>& byte_strides);

/// The first reason why `mps` is not a chain of qubit sites for `n_qubits` qubits, in the order the
/// checks are made (site count, boundary bonds, per site physical dimension then bond match, qubit
/// count); none when it is one.
std::optional<std::string> mps_validation_error(const Mps& mps, uint64_t n_qubits);

/// Every left and right environment of a valid `mps`, after scaling each of its sites by a power of two
/// so that every left environment has its largest part in [0.5, 2). Products of millions of sites
/// then neither overflow nor underflow, and, since such a scaling is exact, every value computed from the
/// scaled sites is the unscaled one times a power of two, to the bit (short of subnormals). The factor
/// the state changes by cancels from every ratio of its expectation values.
MpsEnvironments build_environments(Mps& mps);

/// The environment after `site`: new[b][b'] = sum over a, a', s of e[a][a'] A'[a, s, b] conj(A[a', s, b'])
/// where A' is the site with `m` applied to its physical index (A' = A without it).
Environment transfer_environment(const Environment& e, const MpsTensor& site, const SiteMatrix* m);

/// c_i <psi|P_i|psi> of row `row` for the state of `mps` as `build_environments` scaled it, not divided by
/// the norm (left[n][0]). Factors on qubits at or above the site count count as the identity.
Complex term_expectation(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows, uint64_t row);

/// The sum of term_expectation over every row: in row order below 512 rows, otherwise in parallel on
/// `pool` over fixed blocks of rows whose partial sums are added in block order, so the result does not
/// depend on the pool's size.
Complex sum_term_expectations(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows,
                              WorkerPool& pool);

/// Re(sum_i c_i <psi|P_i|psi> / <psi|psi>) of the rows of an observable on `n_qubits` qubits, for any
/// norm the sites multiply to (even one past the range of a double). Throws ValueError when the MPS does
/// not fit the observable. A zero state gives NaN.
double hybrid_expectation_impl(Mps mps, const PauliRows& rows, uint64_t n_qubits, WorkerPool& pool);

}  // namespace velkor
