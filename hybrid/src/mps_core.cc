// The MPS copy, its environments and the span-limited contraction of each Pauli term.
// Parallelism comes from the pool over terms; Eigen's own threading would oversubscribe it.
#define EIGEN_DONT_PARALLELIZE
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "core/src/fault.h"
#include "core/src/pool.h"
#include "hybrid/src/mps.h"

namespace velkor {

namespace {

using RowMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstView = Eigen::Map<const RowMatrix>;
using View = Eigen::Map<RowMatrix>;

/// Terms below this count are summed on the calling thread.
constexpr uint64_t kParallelTerms = 512;
/// Rows per partial sum of the parallel path. Fixed, so that the order of additions, and with it every
/// bit of the result, is the same for every pool size.
constexpr uint64_t kBlockRows = 64;

const SiteMatrix kPauliX = {Complex(0, 0), Complex(1, 0), Complex(1, 0), Complex(0, 0)};
const SiteMatrix kPauliY = {Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)};
const SiteMatrix kPauliZ = {Complex(1, 0), Complex(0, 0), Complex(0, 0), Complex(-1, 0)};

Eigen::Index idx(uint64_t n) { return static_cast<Eigen::Index>(n); }

/// The plain product formula: std::complex's operator* goes through the C99 NaN-recovery routine, which
/// is slow and gives nothing here (the Pauli entries are 0, +-1 and +-i, so the products are exact).
Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// a * b, refusing (as an allocation failure) a size no buffer could have.
uint64_t checked_product(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out) || out > (uint64_t{1} << 59)) throw std::bad_alloc();
  return out;
}

/// Buffers of one term's contraction, sized once for the widest site and reused for every term.
struct Workspace {
  explicit Workspace(const Mps& mps) {
    uint64_t env = 1, site = 1;
    for (const MpsTensor& t : mps.sites) {
      env = std::max({env, checked_product(t.chi_l, t.chi_l), checked_product(t.chi_r, t.chi_r)});
      site = std::max(site, checked_product(checked_product(t.chi_l, 2), t.chi_r));
    }
    env_a.resize(env);
    env_b.resize(env);
    ket.resize(site);
    product.resize(site);
  }
  std::vector<Complex> env_a, env_b, ket, product;
};

/// out[a, s, b] = m[s][0] A[a, 0, b] + m[s][1] A[a, 1, b].
void apply_site_matrix(const MpsTensor& site, const SiteMatrix& m, Complex* out) {
  const uint64_t chi_r = site.chi_r;
  for (uint64_t a = 0; a < site.chi_l; ++a) {
    const Complex* in0 = site.data.data() + a * 2 * chi_r;
    const Complex* in1 = in0 + chi_r;
    Complex* out0 = out + a * 2 * chi_r;
    Complex* out1 = out0 + chi_r;
    for (uint64_t b = 0; b < chi_r; ++b) {
      out0[b] = mul(m[0], in0[b]) + mul(m[1], in1[b]);
      out1[b] = mul(m[2], in0[b]) + mul(m[3], in1[b]);
    }
  }
}

/// transfer_environment into `out` (chi_r x chi_r), which must not overlap `e`. The operator goes onto
/// the ket tensor first, so a site with an operator costs the same two products as one without.
void transfer_into(const Complex* e, const MpsTensor& site, const SiteMatrix* m, Workspace& w, Complex* out) {
  const uint64_t chi_l = site.chi_l, chi_r = site.chi_r;
  const Complex* ket = site.data.data();
  if (m) {
    apply_site_matrix(site, *m, w.ket.data());
    ket = w.ket.data();
  }
  ConstView env(e, idx(chi_l), idx(chi_l));
  ConstView ket_rows(ket, idx(chi_l), idx(2 * chi_r));
  View product(w.product.data(), idx(chi_l), idx(2 * chi_r));
  product.noalias() = env.transpose() * ket_rows;
  ConstView product_cols(w.product.data(), idx(2 * chi_l), idx(chi_r));
  ConstView bra_cols(site.data.data(), idx(2 * chi_l), idx(chi_r));
  View next(out, idx(chi_r), idx(chi_r));
  next.noalias() = product_cols.transpose() * bra_cols.conjugate();
}

/// The first and last qubit below `n` on which the row's factor is not the identity, if any.
std::optional<std::pair<uint64_t, uint64_t>> support(const uint64_t* x, const uint64_t* z, uint64_t words,
                                                     uint64_t n) {
  const uint64_t scanned = std::min(words, (n + 63) / 64);
  std::optional<uint64_t> first, last;
  for (uint64_t w = 0; w < scanned; ++w) {
    uint64_t bits = x[w] | z[w];
    if (w == n / 64) bits &= (uint64_t{1} << (n % 64)) - 1;  // qubits n and up count as the identity
    if (!bits) continue;
    if (!first) first = 64 * w + std::countr_zero(bits);
    last = 64 * w + 63 - std::countl_zero(bits);
  }
  if (!first) return std::nullopt;
  return std::make_pair(*first, *last);
}

const SiteMatrix* factor_at(const uint64_t* x, const uint64_t* z, uint64_t q) {
  const bool xb = (x[q / 64] >> (q % 64)) & 1, zb = (z[q / 64] >> (q % 64)) & 1;
  if (xb) return zb ? &kPauliY : &kPauliX;
  return zb ? &kPauliZ : nullptr;
}

Complex term_value(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows, uint64_t row,
                   Workspace& w) {
  const uint64_t n = mps.n_sites(), words = rows.words_per_term;
  const uint64_t* x = rows.x.data() + row * words;
  const uint64_t* z = rows.z.data() + row * words;
  const double c = rows.coeffs[row];
  const auto span = support(x, z, words, n);
  if (!span) {
    const Complex norm = envs.left[n][0];
    return {c * norm.real(), c * norm.imag()};
  }
  const auto [first, last] = *span;
  const Complex* e = envs.left[first].data();
  Complex* out = w.env_a.data();
  Complex* spare = w.env_b.data();
  for (uint64_t k = first; k <= last; ++k) {
    transfer_into(e, mps.sites[k], factor_at(x, z, k), w, out);
    e = out;
    std::swap(out, spare);
  }
  const Environment& right = envs.right[last + 1];
  const uint64_t m = std::min(checked_product(mps.sites[last].chi_r, mps.sites[last].chi_r), right.size());
  Complex s(0.0, 0.0);
  for (uint64_t i = 0; i < m; ++i) s += mul(e[i], right[i]);
  return {c * s.real(), c * s.imag()};
}

}  // namespace

MpsTensor tensor_from_strided(const unsigned char* base, const std::array<uint64_t, 3>& shape,
                              const std::array<int64_t, 3>& byte_strides) {
  MpsTensor t;
  t.chi_l = shape[0];
  t.physical_dim = shape[1];
  t.chi_r = shape[2];
  t.data.resize(checked_product(checked_product(shape[0], shape[1]), shape[2]));
  Complex* out = t.data.data();
  for (uint64_t a = 0; a < shape[0]; ++a) {
    for (uint64_t s = 0; s < shape[1]; ++s) {
      const int64_t offset =
          static_cast<int64_t>(a) * byte_strides[0] + static_cast<int64_t>(s) * byte_strides[1];
      const unsigned char* p = base + offset;
      for (uint64_t b = 0; b < shape[2]; ++b, p += byte_strides[2]) {
        double parts[2];
        std::memcpy(parts, p, sizeof parts);  // views may be unaligned
        *out++ = Complex(parts[0], parts[1]);
      }
    }
  }
  return t;
}

std::optional<std::string> mps_validation_error(const Mps& mps, uint64_t n_qubits) {
  const auto& sites = mps.sites;
  if (sites.empty()) return "Mps must have at least one site";
  if (sites.front().chi_l != 1)
    return "left boundary bond must be 1, got " + std::to_string(sites.front().chi_l);
  if (sites.back().chi_r != 1)
    return "right boundary bond must be 1, got " + std::to_string(sites.back().chi_r);
  for (size_t i = 0; i < sites.size(); ++i) {
    if (sites[i].physical_dim != 2)
      return "site " + std::to_string(i) + " has physical dimension " +
             std::to_string(sites[i].physical_dim) + ", expected 2";
    if (i + 1 < sites.size() && sites[i].chi_r != sites[i + 1].chi_l)
      return "bond mismatch between site " + std::to_string(i) + " (chi_r=" + std::to_string(sites[i].chi_r) +
             ") and site " + std::to_string(i + 1) + " (chi_l=" + std::to_string(sites[i + 1].chi_l) + ")";
  }
  if (sites.size() != n_qubits)
    return "mps_arrays has " + std::to_string(sites.size()) + " sites but observable is defined on " +
           std::to_string(n_qubits) + " qubits";
  return std::nullopt;
}

Environment transfer_environment(const Environment& e, const MpsTensor& site, const SiteMatrix* m) {
  Mps one;
  one.sites.push_back(MpsTensor{{}, site.chi_l, site.physical_dim, site.chi_r});
  Workspace w(one);
  Environment out(checked_product(site.chi_r, site.chi_r));
  transfer_into(e.data(), site, m, w, out.data());
  return out;
}

MpsEnvironments build_environments(const Mps& mps) {
  const uint64_t n = mps.n_sites();
  MpsEnvironments envs;
  envs.left.resize(n + 1);
  envs.right.resize(n + 1);
  envs.left[0] = {Complex(1.0, 0.0)};
  for (uint64_t j = 0; j < n; ++j)
    envs.left[j + 1] = transfer_environment(envs.left[j], mps.sites[j], nullptr);
  envs.right[n] = {Complex(1.0, 0.0)};
  std::vector<Complex> partial;
  for (uint64_t j = n; j-- > 0;) {
    const MpsTensor& a = mps.sites[j];
    const uint64_t chi_l = a.chi_l, chi_r = a.chi_r;
    partial.resize(checked_product(2 * chi_l, chi_r));
    View t(partial.data(), idx(2 * chi_l), idx(chi_r));
    t.noalias() = ConstView(a.data.data(), idx(2 * chi_l), idx(chi_r)) *
                  ConstView(envs.right[j + 1].data(), idx(chi_r), idx(chi_r));
    envs.right[j].resize(checked_product(chi_l, chi_l));
    View r(envs.right[j].data(), idx(chi_l), idx(chi_l));
    r.noalias() = ConstView(partial.data(), idx(chi_l), idx(2 * chi_r)) *
                  ConstView(a.data.data(), idx(chi_l), idx(2 * chi_r)).adjoint();
  }
  return envs;
}

Complex term_expectation(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows, uint64_t row) {
  Workspace w(mps);
  return term_value(mps, envs, rows, row, w);
}

Complex sum_term_expectations(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows,
                              WorkerPool& pool) {
  const uint64_t n = rows.len();
  if (n < kParallelTerms) {
    Workspace w(mps);
    Complex total(0.0, 0.0);
    for (uint64_t i = 0; i < n; ++i) total += term_value(mps, envs, rows, i, w);
    return total;
  }
  const uint64_t blocks = (n + kBlockRows - 1) / kBlockRows;
  std::vector<Complex> partial(blocks);
  tbb::enumerable_thread_specific<Workspace> workspaces([&] { return Workspace(mps); });
  pool.run([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      Workspace& w = workspaces.local();
      for (uint64_t b = r.begin(); b < r.end(); ++b) {
        Complex s(0.0, 0.0);
        for (uint64_t i = b * kBlockRows, end = std::min(n, i + kBlockRows); i < end; ++i)
          s += term_value(mps, envs, rows, i, w);
        partial[b] = s;
      }
    });
  });
  Complex total(0.0, 0.0);
  for (const Complex& s : partial) total += s;
  return total;
}

double hybrid_expectation_impl(const Mps& mps, const PauliRows& rows, uint64_t n_qubits, WorkerPool& pool) {
  if (auto error = mps_validation_error(mps, n_qubits)) throw ValueError(*error);
  const MpsEnvironments envs = build_environments(mps);
  const Complex s = sum_term_expectations(mps, envs, rows, pool);
  const Complex norm = envs.left[mps.n_sites()][0];
  return (s.real() * norm.real() + s.imag() * norm.imag()) /
         (norm.real() * norm.real() + norm.imag() * norm.imag());
}

}  // namespace velkor
