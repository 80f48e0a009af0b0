// The MPS copy, its environments and the span-limited contraction of each Pauli term.
// Parallelism comes from the pool over terms; Eigen's own threading would oversubscribe it.
#define EIGEN_DONT_PARALLELIZE
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "core/src/aligned_vec.h"
#include "core/src/fault.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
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

/// The largest magnitude of a real or imaginary part in `values`.
double largest_part(std::span<const Complex> values) {
  double m = 0.0;
  for (const Complex& v : values) m = std::max({m, std::abs(v.real()), std::abs(v.imag())});
  return m;
}

/// e with m = f * 2^e, f in [0.5, 1); 0 for a zero or non-finite m, which no scaling helps.
int binary_exponent(double m) {
  if (m == 0.0 || !std::isfinite(m)) return 0;
  int e;
  std::frexp(m, &e);
  return e;
}

/// Multiplies every part of `values` by 2^e: exact short of subnormals.
void scale_parts(std::span<Complex> values, int e) {
  if (e == 0) return;
  for (Complex& v : values) v = Complex(std::ldexp(v.real(), e), std::ldexp(v.imag(), e));
}

/// a * b, refusing (as an allocation failure) a size no buffer could have.
uint64_t checked_product(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out) || out > (uint64_t{1} << 59)) throw std::bad_alloc();
  return out;
}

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

using RealMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRealView = Eigen::Map<const RealMatrix>;
using RealView = Eigen::Map<RealMatrix>;

/// The ket A (chi_l x 2chi_r) as the real block [[Re A, Im A], [-Im A, Re A]] (2chi_l x 4chi_r): an
/// environment's stacked planes, transposed, times this block give [Re P | Im P] of P = E^T A in one
/// real product. Real products run several times faster than complex ones in Eigen.
void fill_ket_block(const Complex* a, uint64_t chi_l, uint64_t chi_r, double* out) {
  const uint64_t cols = 2 * chi_r, width = 4 * chi_r;
  for (uint64_t r = 0; r < chi_l; ++r) {
    double* top = out + r * width;
    double* bottom = out + (chi_l + r) * width;
    for (uint64_t k = 0; k < cols; ++k) {
      const Complex v = a[r * cols + k];
      top[k] = v.real();
      top[cols + k] = v.imag();
      bottom[k] = -v.imag();
      bottom[cols + k] = v.real();
    }
  }
}

/// One site in the real forms the term contraction multiplies with. A product P = E^T A' of an environment
/// and the site's ket (chi_l x 2chi_r complex) is held as [Re P | Im P], chi_l x 4chi_r, which read as
/// 4chi_l x chi_r has rows (a, part, s).
struct PlanarSite {
  const MpsTensor* tensor;
  std::vector<double> ket;  // the ket block of the site without an operator
  // Rows matching P's so that Re(new) = P^T bra_re and Im(new) = P^T bra_im, conj(A) included:
  // bra_re rows (a, 0, s) = Re A[a, s, :], (a, 1, s) = Im A[a, s, :];
  // bra_im rows (a, 0, s) = -Im A[a, s, :], (a, 1, s) = Re A[a, s, :].
  std::vector<double> bra_re, bra_im;
  // left[j]^T A in P's form. A term whose support starts here mixes its physical halves by the
  // operator instead of multiplying: E^T (M A) = M (E^T A) on the physical index, exactly for Pauli M.
  std::vector<double> opening;
  // conj(A) right[j + 1]^T in P's form. A term whose support ends here takes the elementwise sum
  // of P times this instead of the last product and the sum against right[j + 1]:
  // sum new[b][b'] right[b][b'] = sum P[(a, s), b] conj(A[(a, s), b']) right[b][b'].
  std::vector<double> closing;
  int closing_exp = 0;  // the power of two right[j + 1] was scaled by, which the closed sum gets back
};

/// Buffers of one term's contraction, sized once for the widest site and reused for every term. Each
/// worker has its own; they are aligned alike so that no vectorised loop can take a different path (and
/// round differently) on one worker's buffers than on another's.
struct PlanarWorkspace {
  explicit PlanarWorkspace(const Mps& mps) {
    uint64_t env_size = 1, site = 1;
    for (const MpsTensor& t : mps.sites) {
      env_size = std::max({env_size, checked_product(t.chi_l, t.chi_l), checked_product(t.chi_r, t.chi_r)});
      site = std::max(site, checked_product(checked_product(t.chi_l, 2), t.chi_r));
    }
    env.resize(2 * env_size);
    ket.resize(site);
    ket_block.resize(4 * site);
    product.resize(2 * site);
  }
  AlignedVec<double> env;
  AlignedVec<Complex> ket;
  AlignedVec<double> ket_block, product;
};

/// P = E^T A' into `product`, E given as stacked planes (2chi_l x chi_l), A' the site with `m` applied.
void open_product(const double* e, const PlanarSite& site, const SiteMatrix* m, PlanarWorkspace& w,
                  double* product) {
  const MpsTensor& t = *site.tensor;
  const uint64_t chi_l = t.chi_l, chi_r = t.chi_r;
  const double* ket = site.ket.data();
  if (m) {
    apply_site_matrix(t, *m, w.ket.data());
    fill_ket_block(w.ket.data(), chi_l, chi_r, w.ket_block.data());
    ket = w.ket_block.data();
  }
  RealView(product, idx(chi_l), idx(4 * chi_r)).noalias() =
      ConstRealView(e, idx(2 * chi_l), idx(chi_l)).transpose() *
      ConstRealView(ket, idx(2 * chi_l), idx(4 * chi_r));
}

/// The next environment, as stacked planes (2chi_r x chi_r), from P.
void close_product(const double* product, const PlanarSite& site, double* out) {
  const uint64_t chi_l = site.tensor->chi_l, chi_r = site.tensor->chi_r;
  ConstRealView rows(product, idx(4 * chi_l), idx(chi_r));
  RealView(out, idx(chi_r), idx(chi_r)).noalias() =
      rows.transpose() * ConstRealView(site.bra_re.data(), idx(4 * chi_l), idx(chi_r));
  RealView(out + chi_r * chi_r, idx(chi_r), idx(chi_r)).noalias() =
      rows.transpose() * ConstRealView(site.bra_im.data(), idx(4 * chi_l), idx(chi_r));
}

/// P of the site's opening product with `m` applied on the physical index (any 2 x 2 matrix).
void mix_opening(const PlanarSite& site, const SiteMatrix& m, double* product) {
  const uint64_t chi_l = site.tensor->chi_l, chi_r = site.tensor->chi_r;
  for (uint64_t a = 0; a < chi_l; ++a) {
    const double* q = site.opening.data() + a * 4 * chi_r;
    double* p = product + a * 4 * chi_r;
    for (uint64_t b = 0; b < chi_r; ++b) {
      const Complex q0(q[b], q[2 * chi_r + b]), q1(q[chi_r + b], q[3 * chi_r + b]);
      const Complex p0 = mul(m[0], q0) + mul(m[1], q1), p1 = mul(m[2], q0) + mul(m[3], q1);
      p[b] = p0.real();
      p[chi_r + b] = p1.real();
      p[2 * chi_r + b] = p0.imag();
      p[3 * chi_r + b] = p1.imag();
    }
  }
}

/// sum over (a, s, b) of P times the site's closing form, P and the form in the same layout.
Complex close_with_right(const double* product, const PlanarSite& site) {
  const uint64_t chi_l = site.tensor->chi_l, chi_r = site.tensor->chi_r;
  double re = 0.0, im = 0.0;
  for (uint64_t a = 0; a < chi_l; ++a) {
    const double* p = product + a * 4 * chi_r;
    const double* g = site.closing.data() + a * 4 * chi_r;
    for (uint64_t k = 0; k < 2 * chi_r; ++k) {
      re += p[k] * g[k] - p[2 * chi_r + k] * g[2 * chi_r + k];
      im += p[k] * g[2 * chi_r + k] + p[2 * chi_r + k] * g[k];
    }
  }
  return {re, im};
}

/// A complex chi_l x 2chi_r matrix in P's form.
std::vector<double> product_form(const RowMatrix& m) {
  const uint64_t rows = static_cast<uint64_t>(m.rows()), cols = static_cast<uint64_t>(m.cols());
  std::vector<double> out(2 * rows * cols);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < cols; ++k) {
      out[r * 2 * cols + k] = m(idx(r), idx(k)).real();
      out[r * 2 * cols + cols + k] = m(idx(r), idx(k)).imag();
    }
  return out;
}

/// The chain in real form with each site's opening and closing forms, built once per sum.
struct PlanarChain {
  PlanarChain(const Mps& mps, const MpsEnvironments& envs) : norm(envs.left.back()[0]) {
    const uint64_t n = mps.n_sites();
    for (uint64_t j = 0; j < n; ++j) {
      const MpsTensor& t = mps.sites[j];
      PlanarSite p{&t, {}, {}, {}, {}, {}, 0};
      const uint64_t chi_l = t.chi_l, chi_r = t.chi_r, size = checked_product(8 * chi_l, chi_r);
      p.ket.resize(size);
      fill_ket_block(t.data.data(), chi_l, chi_r, p.ket.data());
      p.bra_re.resize(size / 2);
      p.bra_im.resize(size / 2);
      for (uint64_t a = 0; a < chi_l; ++a)
        for (uint64_t s = 0; s < 2; ++s)
          for (uint64_t b = 0; b < chi_r; ++b) {
            const Complex v = t.data[(a * 2 + s) * chi_r + b];
            const uint64_t re_row = a * 4 + s, im_row = a * 4 + 2 + s;
            p.bra_re[re_row * chi_r + b] = v.real();
            p.bra_re[im_row * chi_r + b] = v.imag();
            p.bra_im[re_row * chi_r + b] = -v.imag();
            p.bra_im[im_row * chi_r + b] = v.real();
          }
      ConstView ket_rows(t.data.data(), idx(chi_l), idx(2 * chi_r));
      p.opening = product_form(ConstView(envs.left[j].data(), idx(chi_l), idx(chi_l)).transpose() * ket_rows);
      RowMatrix closing = ConstView(t.data.data(), idx(2 * chi_l), idx(chi_r)).conjugate() *
                          ConstView(envs.right[j + 1].data(), idx(chi_r), idx(chi_r)).transpose();
      p.closing = product_form(Eigen::Map<const RowMatrix>(closing.data(), idx(chi_l), idx(2 * chi_r)));
      // Past this a term's value is 0 or infinite whatever the exponent says; the bound keeps it an int.
      p.closing_exp = static_cast<int>(std::clamp<int64_t>(envs.right_exp[j + 1], -(1 << 20), 1 << 20));
      sites.push_back(std::move(p));
    }
  }
  std::vector<PlanarSite> sites;
  Complex norm;
};

Complex term_value(const PlanarChain& chain, const PauliRows& rows, uint64_t row, PlanarWorkspace& w) {
  const uint64_t n = chain.sites.size(), words = rows.words_per_term;
  const uint64_t* x = rows.x.data() + row * words;
  const uint64_t* z = rows.z.data() + row * words;
  const double c = rows.coeffs[row];
  const auto span = support(x, z, words, n);
  if (!span) return {c * chain.norm.real(), c * chain.norm.imag()};
  const auto [first, last] = *span;
  double* product = w.product.data();
  mix_opening(chain.sites[first], *factor_at(x, z, first), product);
  double* e = w.env.data();
  for (uint64_t k = first + 1; k <= last; ++k) {
    close_product(product, chain.sites[k - 1], e);
    open_product(e, chain.sites[k], factor_at(x, z, k), w, product);
  }
  const Complex s = close_with_right(product, chain.sites[last]);
  const int shift = chain.sites[last].closing_exp;
  return {std::ldexp(c * s.real(), shift), std::ldexp(c * s.imag(), shift)};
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
  const uint64_t chi_l = site.chi_l, chi_r = site.chi_r;
  std::vector<Complex> ket;
  if (m) {
    ket.resize(site.data.size());
    apply_site_matrix(site, *m, ket.data());
  }
  // The operator goes onto the ket tensor first, so a site with an operator costs the same two products.
  RowMatrix product = ConstView(e.data(), idx(chi_l), idx(chi_l)).transpose() *
                      ConstView(m ? ket.data() : site.data.data(), idx(chi_l), idx(2 * chi_r));
  Environment out(checked_product(chi_r, chi_r));
  View(out.data(), idx(chi_r), idx(chi_r)).noalias() =
      ConstView(product.data(), idx(2 * chi_l), idx(chi_r)).transpose() *
      ConstView(site.data.data(), idx(2 * chi_l), idx(chi_r)).conjugate();
  return out;
}

MpsEnvironments build_environments(Mps& mps) {
  const uint64_t n = mps.n_sites();
  MpsEnvironments envs;
  envs.left.resize(n + 1);
  envs.right.resize(n + 1);
  envs.right_exp.assign(n + 1, 0);
  envs.left[0] = {Complex(1.0, 0.0)};
  for (uint64_t j = 0; j < n; ++j) {
    MpsTensor& a = mps.sites[j];
    // The site alone first, so that the product cannot overflow; then by the square root of the
    // product's gain, since the environment holds the site twice.
    scale_parts(a.data, -binary_exponent(largest_part(a.data)));
    Environment next = transfer_environment(envs.left[j], a, nullptr);
    const int half = binary_exponent(largest_part(next)) >> 1;  // rounded down: the part lands in [0.5, 2)
    scale_parts(a.data, -half);
    scale_parts(next, -2 * half);
    envs.left[j + 1] = std::move(next);
  }
  // The left chain bounds every product a term contraction makes (each is a Gram matrix of the same
  // partial states twisted by a unitary), but not the right chain, whose gauge may differ: it keeps its
  // own powers of two.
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
    const int e = binary_exponent(largest_part(envs.right[j]));
    scale_parts(envs.right[j], -e);
    envs.right_exp[j] = envs.right_exp[j + 1] + e;
  }
  return envs;
}

Complex term_expectation(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows, uint64_t row) {
  const PlanarChain chain(mps, envs);
  PlanarWorkspace w(mps);
  return term_value(chain, rows, row, w);
}

Complex sum_term_expectations(const Mps& mps, const MpsEnvironments& envs, const PauliRows& rows,
                              WorkerPool& pool) {
  const uint64_t n = rows.len();
  const PlanarChain chain(mps, envs);
  if (n < kParallelTerms) {
    PlanarWorkspace w(mps);
    Complex total(0.0, 0.0);
    for (uint64_t i = 0; i < n; ++i) total += term_value(chain, rows, i, w);
    return total;
  }
  const uint64_t blocks = (n + kBlockRows - 1) / kBlockRows;
  std::vector<Complex> partial(blocks);
  tbb::enumerable_thread_specific<PlanarWorkspace> workspaces([&] { return PlanarWorkspace(mps); });
  pool.run([&] {
    tasks::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, 1),
                        [&](const tbb::blocked_range<uint64_t>& r) {
                          PlanarWorkspace& w = workspaces.local();
                          for (uint64_t b = r.begin(); b < r.end(); ++b) {
                            Complex s(0.0, 0.0);
                            for (uint64_t i = b * kBlockRows, end = std::min(n, i + kBlockRows); i < end; ++i)
                              s += term_value(chain, rows, i, w);
                            partial[b] = s;
                          }
                        });
  });
  Complex total(0.0, 0.0);
  for (const Complex& s : partial) total += s;
  return total;
}

double hybrid_expectation_impl(Mps mps, const PauliRows& rows, uint64_t n_qubits, WorkerPool& pool) {
  if (auto error = mps_validation_error(mps, n_qubits)) throw ValueError(*error);
  const MpsEnvironments envs = build_environments(mps);
  // Both in the scaled state's units: the left chain keeps the norm near 1.
  const Complex s = sum_term_expectations(mps, envs, rows, pool);
  const Complex norm = envs.left[mps.n_sites()][0];
  return (s.real() * norm.real() + s.imag() * norm.imag()) /
         (norm.real() * norm.real() + norm.imag() * norm.imag());
}

}  // namespace velkor
