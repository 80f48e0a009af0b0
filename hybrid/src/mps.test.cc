/*
 * Checks the strided copy, the environments and the Pauli term sums against index sums,
 * whole-chain transfers or the same sum taken another way. Seeded generators feed random_mps and
 * random_rows, which supply the inputs beyond the strided test. Where environments are used
 * directly, build_environments runs first, because it rescales the sites in place and later
 * contractions must read those scaled sites. Tolerances absorb rounding where the order of
 * arithmetic differs, while results across pool sizes must agree bit for bit.
 */
#include "hybrid/src/mps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "core/src/fault.h"
#include "core/src/pool.h"

namespace velkor {
namespace {

// Neighbouring entries of `bonds` become the two bonds of a site, so n + 1 entries give n sites
// and adjacent sites always match. The chain passes validation only if the outer entries are 1;
// {3, 2} gives a lone open site.
Mps random_mps(std::mt19937_64& rng, const std::vector<uint64_t>& bonds) {
  std::normal_distribution<double> normal;
  Mps mps;
  for (size_t j = 0; j + 1 < bonds.size(); ++j) {
    MpsTensor t{{}, bonds[j], 2, bonds[j + 1]};
    t.data.resize(bonds[j] * 2 * bonds[j + 1]);
    for (Complex& v : t.data) v = Complex(normal(rng), normal(rng));
    mps.sites.push_back(std::move(t));
  }
  return mps;
}

Complex at(const MpsTensor& t, uint64_t a, uint64_t s, uint64_t b) {
  return t.data[(a * 2 + s) * t.chi_r + b];
}

TEST(TensorFromStrided, ReadsNegativeZeroAndUnalignedStrides) {
  // Elements e(a, s, b) = (100a + 10s + b, -b) laid out reversed along a, repeated along s (zero
  // stride), at an odd address.
  const uint64_t chi_l = 3, chi_r = 4;
  // The extra byte lets the data start one past the allocation, which puts the doubles off their
  // natural alignment; hence the memcpy below.
  std::vector<unsigned char> buffer(chi_l * chi_r * 16 + 1);
  unsigned char* origin = buffer.data() + 1;
  for (uint64_t a = 0; a < chi_l; ++a)
    for (uint64_t b = 0; b < chi_r; ++b) {
      double parts[2] = {100.0 * a + b, -static_cast<double>(b)};
      std::memcpy(origin + ((chi_l - 1 - a) * chi_r + b) * 16, parts, 16);
    }
  // A negative stride needs the address of element [0, 0, 0], not the lowest one: with a = 0
  // stored last, that is 2 * 4 * 16 = 128 bytes past origin.
  const unsigned char* first = origin + (chi_l - 1) * chi_r * 16;
  MpsTensor t = tensor_from_strided(first, {chi_l, 2, chi_r}, {-static_cast<int64_t>(chi_r) * 16, 0, 16});
  ASSERT_EQ(t.data.size(), chi_l * 2 * chi_r);
  for (uint64_t a = 0; a < chi_l; ++a)
    for (uint64_t s = 0; s < 2; ++s)
      for (uint64_t b = 0; b < chi_r; ++b) EXPECT_EQ(at(t, a, s, b), Complex(100.0 * a + b, -double(b)));
}

TEST(TransferEnvironment, MatchesTheIndexSum) {
  std::mt19937_64 rng(1);
  Mps mps = random_mps(rng, {3, 2});
  const MpsTensor& site = mps.sites[0];
  // A random, non-Hermitian environment and unequal bonds (3 and 2) expose a swap of ket and bra
  // indices that a symmetric input would hide.
  Environment e(9);
  std::normal_distribution<double> normal;
  for (Complex& v : e) v = Complex(normal(rng), normal(rng));
  const SiteMatrix y = {Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)};
  for (const SiteMatrix* m : {static_cast<const SiteMatrix*>(nullptr), &y}) {
    Environment got = transfer_environment(e, site, m);
    ASSERT_EQ(got.size(), 4u);
    for (uint64_t b = 0; b < 2; ++b)
      for (uint64_t bb = 0; bb < 2; ++bb) {
        Complex want = 0;
        for (uint64_t a = 0; a < 3; ++a)
          for (uint64_t aa = 0; aa < 3; ++aa)
            for (uint64_t s = 0; s < 2; ++s) {
              // Row s of the operator mixes the two physical slices of the ket; for Y and s = 1
              // this is i * A[a, 0, b]. The bra stays without the operator.
              Complex ket = m ? (*m)[2 * s] * at(site, a, 0, b) + (*m)[2 * s + 1] * at(site, a, 1, b)
                              : at(site, a, s, b);
              want += e[3 * a + aa] * ket * std::conj(at(site, aa, s, bb));
            }
        EXPECT_NEAR(std::abs(got[2 * b + bb] - want), 0.0, 1e-12);
      }
  }
}

TEST(BuildEnvironments, BothSidesGiveTheNorm) {
  std::mt19937_64 rng(2);
  Mps mps = random_mps(rng, {1, 3, 4, 2, 1});
  MpsEnvironments envs = build_environments(mps);
  ASSERT_EQ(envs.left.size(), 5u);
  ASSERT_EQ(envs.right.size(), 5u);
  EXPECT_EQ(envs.left[2].size(), 16u);
  EXPECT_EQ(envs.right[2].size(), 16u);
  // Also on a chain whose partial norms leave the range of a double many times over: site factors of
  // 1e3 and 1e-5 in turn over 3000 sites.
  std::vector<uint64_t> bonds(3001, 2);
  bonds.front() = bonds.back() = 1;
  Mps long_chain = random_mps(rng, bonds);
  // Two neighbouring sites scale the state by 1e-2 and its norm by 1e-4, so 1500 pairs contribute
  // 1e-6000, far below the smallest double.
  for (size_t j = 0; j < long_chain.sites.size(); ++j)
    for (Complex& v : long_chain.sites[j].data) v *= j % 2 ? 1e3 : 1e-5;
  for (Mps* m : {&mps, &long_chain}) {
    MpsEnvironments e = build_environments(*m);
    const uint64_t n = m->n_sites();
    const Complex norm = e.left[n][0];
    const Complex right_norm = e.right[0][0] * std::ldexp(1.0, static_cast<int>(e.right_exp[0]));
    // Scaling leaves the left norm's largest part in [0.5, 2), so 0.1 is a loose floor. It also
    // fails on NaN and keeps the relative tolerances below positive.
    ASSERT_GT(norm.real(), 0.1);
    EXPECT_NEAR(std::abs(norm - right_norm), 0.0, 1e-10 * norm.real());
    EXPECT_NEAR(norm.imag(), 0.0, 1e-10 * norm.real());
  }
}

// Owns the storage that view() only spans, so it must outlive the view and not grow while one is
// in use. One word per term limits it to 64 qubits.
struct Rows {
  std::vector<uint64_t> x, z;
  std::vector<double> c;
  PauliRows view() const { return {x, z, c, 1}; }
};

// The mask keeps bits below n_qubits, for example 31 for 5 qubits; n_qubits must stay under 64,
// since a shift by 64 is undefined. Independent x and z bits make I, X, Y and Z equally likely on
// a qubit.
Rows random_rows(std::mt19937_64& rng, uint64_t n, uint64_t n_qubits) {
  Rows r;
  std::normal_distribution<double> normal;
  for (uint64_t i = 0; i < n; ++i) {
    r.x.push_back(rng() & ((uint64_t{1} << n_qubits) - 1));
    r.z.push_back(rng() & ((uint64_t{1} << n_qubits) - 1));
    r.c.push_back(normal(rng));
  }
  return r;
}

TEST(TermExpectation, MatchesTransfersOverTheWholeChain) {
  std::mt19937_64 rng(5);
  Mps mps = random_mps(rng, {1, 2, 3, 4, 2, 1});
  MpsEnvironments envs = build_environments(mps);
  // Ordered X, Z, Y to match code - 1 below; code 0 is the identity and passes no operator.
  const SiteMatrix pauli[3] = {{Complex(0, 0), Complex(1, 0), Complex(1, 0), Complex(0, 0)},
                               {Complex(1, 0), Complex(0, 0), Complex(0, 0), Complex(-1, 0)},
                               {Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)}};
  Rows rows = random_rows(rng, 200, 5);
  for (uint64_t i = 0; i < rows.c.size(); ++i) {
    Environment e = {Complex(1, 0)};
    for (uint64_t j = 0; j < 5; ++j) {
      const int code = int((rows.x[i] >> j) & 1) + 2 * int((rows.z[i] >> j) & 1);  // X 1, Z 2, Y 3
      e = transfer_environment(e, mps.sites[j], code ? &pauli[code - 1] : nullptr);
    }
    const Complex want = rows.c[i] * e[0];
    EXPECT_NEAR(std::abs(term_expectation(mps, envs, rows.view(), i) - want), 0.0,
                1e-12 * std::abs(envs.left[5][0]));
  }
}

TEST(SumTermExpectations, EveryPoolSizeGivesTheSameBits) {
  std::mt19937_64 rng(3);
  Mps mps = random_mps(rng, {1, 2, 4, 4, 3, 2, 1});
  MpsEnvironments envs = build_environments(mps);
  // 3001 rows exceed the 512-row threshold and do not divide by 64: 46 full blocks and a last one
  // of 57, so the short final block is covered too.
  Rows rows = random_rows(rng, 3001, 6);
  std::vector<Complex> sums;
  for (uint32_t threads : {1u, 2u, 5u, 8u}) {
    WorkerPool pool(threads);
    sums.push_back(sum_term_expectations(mps, envs, rows.view(), pool));
  }
  for (const Complex& s : sums) {
    EXPECT_EQ(std::bit_cast<uint64_t>(s.real()), std::bit_cast<uint64_t>(sums[0].real()));
    EXPECT_EQ(std::bit_cast<uint64_t>(s.imag()), std::bit_cast<uint64_t>(sums[0].imag()));
  }
  // Adding row by row rounds differently from adding block sums, so this comparison needs a
  // tolerance.
  Complex by_term = 0;
  for (uint64_t i = 0; i < rows.c.size(); ++i) by_term += term_expectation(mps, envs, rows.view(), i);
  EXPECT_NEAR(std::abs(sums[0] - by_term), 0.0, 1e-9 * std::abs(by_term));
}

TEST(HybridExpectationImpl, RefusesAnMpsThatDoesNotFitTheObservable) {
  std::mt19937_64 rng(4);
  Mps mps = random_mps(rng, {1, 2, 1});
  Rows rows = random_rows(rng, 3, 2);
  WorkerPool pool(1);
  // The two-site chain is otherwise valid, so the qubit count alone causes the throw. The MPS is
  // passed by value, leaving `mps` unscaled for the next call.
  EXPECT_THROW(hybrid_expectation_impl(mps, rows.view(), 3, pool), ValueError);
  EXPECT_TRUE(std::isfinite(hybrid_expectation_impl(mps, rows.view(), 2, pool)));
}

}  // namespace
}  // namespace velkor
