/*
 * Checks the Majorana row operations against results computed another way. Up to four sites, every
 * mode mask is compared with dense matrices; masks of several words are compared with direct bit
 * counts instead. The parity rows come from a plain site-by-site scan, so they do not depend on
 * the code under test. Random cases use fixed seeds, so a failure repeats.
 */
#include "majorana/src/kind.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "core/src/soa/dense_test_util.h"

namespace velkor {
namespace {

using testing::cplx;
using testing::Mat;

/// bit k = XOR over sites j <= k of (bit 2j XOR bit 2j+1), for the sites below n_sites.
std::vector<uint64_t> parity_row(const std::vector<uint64_t>& mask, uint64_t n_sites, size_t words) {
  // Carries a running parity upwards through the sites. Mask 0b0110 on two sites holds modes 1 and
  // 2: the parity is 1 after site 0 and 0 after site 1, giving 0b01.
  std::vector<uint64_t> out(words, 0);
  unsigned p = 0;
  for (uint64_t k = 0; k < n_sites; ++k) {
    auto bit = [&](uint64_t j) -> unsigned {
      return j / 64 < mask.size() ? static_cast<unsigned>((mask[j / 64] >> (j % 64)) & 1) : 0u;
    };
    p ^= bit(2 * k) ^ bit(2 * k + 1);
    if (p) out[k / 64] |= uint64_t{1} << (k % 64);
  }
  return out;
}

std::vector<uint64_t> one_word_parity(uint64_t mask, uint64_t n_sites) {
  return parity_row({mask}, n_sites, 1);
}

TEST(MajoranaKind, ProductAndCommutationMatchDenseOperators) {
  const int n_sites = 3;
  for (uint64_t a = 0; a < 64; ++a) {
    for (uint64_t b = 0; b < 64; ++b) {
      std::vector<uint64_t> ax = {a}, az = one_word_parity(a, n_sites), bx = {b},
                            bz = one_word_parity(b, n_sites);
      std::vector<uint64_t> nx(1), nz(1);
      // The phase belongs to M(B)·M(A), generator on the left, hence mb * ma below. For a = 1, b =
      // 2 the one pair gives k = 0 + 0 - 1 + 2 = 1, a phase of i.
      Phase ph = MajoranaKind::product(ax, az, bx, bz, nx, nz);
      ASSERT_EQ(nx[0], a ^ b);
      ASSERT_EQ(nz, one_word_parity(a ^ b, n_sites)) << "row 1 stays the parity row of row 0";
      const Mat ma = testing::majorana_matrix(a, n_sites), mb = testing::majorana_matrix(b, n_sites);
      const Mat expected = mb * ma;
      const Mat got = cplx(ph.re, ph.im) * testing::majorana_matrix(a ^ b, n_sites);
      ASSERT_LT(testing::max_abs(expected - got), 1e-12) << a << " " << b;
      const bool dense_commutes = testing::max_abs(ma * mb - mb * ma) < 1e-12;
      ASSERT_EQ(MajoranaKind::commutes(ax, az, bx, bz), dense_commutes) << a << " " << b;
    }
  }
}

TEST(MajoranaKind, ProductPhaseAcrossWords) {
  // The pair count crosses words; compare with a direct count of pairs (a in A, g in B, g > a).
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint64_t> a = {rng() & rng(), rng() & rng(), rng() & rng()};
    std::vector<uint64_t> b = {rng() & rng(), rng() & rng(), rng() & rng()};
    // Zero parity rows suffice here because the phase is computed from the mode masks alone.
    std::vector<uint64_t> zero(3, 0), nx(3), nz(3);
    Phase ph = MajoranaKind::product(a, zero, b, zero, nx, nz);
    auto bit = [](const std::vector<uint64_t>& v, int j) { return (v[j / 64] >> (j % 64)) & 1; };
    uint64_t pairs = 0, ca = 0, cb = 0, cn = 0;
    for (int i = 0; i < 192; ++i) {
      ca += bit(a, i);
      cb += bit(b, i);
      cn += bit(a, i) ^ bit(b, i);
      if (bit(a, i))
        for (int g = i + 1; g < 192; ++g) pairs += bit(b, g);
    }
    // The unsigned sum may wrap below zero, but the mask still yields the exponent mod 4: -1
    // becomes 3. Only the parity of the pair count matters, since it is doubled.
    const int k = static_cast<int>(((ca >> 1) & 1) + ((cb >> 1) & 1) - ((cn >> 1) & 1) + 2 * (pairs & 1)) & 3;
    ASSERT_EQ(ph, phase_of(static_cast<unsigned>(k)));
  }
}

TEST(MajoranaKind, WeightCountsTheQubitsOfTheJordanWignerImage) {
  for (int n_sites = 1; n_sites <= 4; ++n_sites) {
    for (uint64_t a = 0; a < (uint64_t{1} << (2 * n_sites)); ++a) {
      const Mat m = testing::majorana_matrix(a, n_sites);
      uint32_t acts = 0;
      for (int q = 0; q < n_sites; ++q) {
        const Mat xq = testing::pauli_matrix(uint64_t{1} << q, 0, n_sites);
        const Mat zq = testing::pauli_matrix(0, uint64_t{1} << q, n_sites);
        // An operator is trivial on qubit q exactly when it commutes with both X and Z there. Mode
        // 2 alone on two sites maps to Z on site 0 and X on site 1, so its weight is 2.
        if (testing::max_abs(m * xq - xq * m) > 1e-12 || testing::max_abs(m * zq - zq * m) > 1e-12) ++acts;
      }
      std::vector<uint64_t> x = {a}, z = one_word_parity(a, n_sites);
      ASSERT_EQ(MajoranaKind::weight(x, z, 2 * n_sites), acts) << n_sites << " " << a;
    }
  }
  std::vector<uint64_t> x = {0b11}, z = {0b1};
  EXPECT_EQ(MajoranaKind::weight(x, z, 0), 0u);
  EXPECT_EQ(MajoranaKind::weight(x, z, 1), 0u);
}

TEST(MajoranaKind, WeightOverTwoWordsOfSites) {
  // 96 sites (modes 0-191): the site bits of mask word 2 land in parity word 1. Site k acts non-trivially
  // when it holds one mode, or when (both or none) XOR (odd number of modes above it) says so.
  std::mt19937_64 rng(5);
  const uint64_t n_sites = 96;
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<uint64_t> mask = {rng() & rng() & rng(), rng() & rng() & rng(), rng() & rng() & rng(), 0};
    auto bit = [&](uint64_t j) { return (mask[j / 64] >> (j % 64)) & 1; };
    uint32_t expected = 0;
    for (uint64_t k = 0; k < n_sites; ++k) {
      uint64_t above = 0;
      for (uint64_t j = 2 * k + 2; j < 2 * n_sites; ++j) above += bit(j);
      const uint64_t own = bit(2 * k) + bit(2 * k + 1);
      // An empty site below an odd number of modes carries a Z and counts. A full site contributes
      // its own Z, which that same string cancels, so it counts only when the number above is
      // even.
      if (own == 1 || ((own == 2) != ((above & 1) == 1))) ++expected;
    }
    // Four words although 96 sites fill two: the zero padding must add nothing to the weight, even
    // when the parity is complemented.
    std::vector<uint64_t> parity = parity_row(mask, n_sites, 4);
    ASSERT_EQ(MajoranaKind::weight(mask, parity, 2 * n_sites), expected);
  }
}

TEST(MajoranaKind, BasisValueIsTheDiagonalOfTheOperator) {
  const int n_sites = 3;
  for (uint64_t a = 0; a < 64; ++a) {
    const Mat m = testing::majorana_matrix(a, n_sites);
    std::vector<uint64_t> x = {a}, z = one_word_parity(a, n_sites);
    for (uint64_t s = 0; s < 8; ++s) {
      std::vector<uint64_t> state = {s};
      ASSERT_EQ(MajoranaKind::basis_value(x, z, 2 * n_sites, state), m(s, s).real()) << a << " " << s;
    }
  }
  // Below two modes every monomial is worth 1; a state shorter than the row counts as clear.
  std::vector<uint64_t> x = {0b1}, z = {0b1}, none;
  // The mode count is tested before the sites; with two modes this half-filled site would give
  // 0.0.
  EXPECT_EQ(MajoranaKind::basis_value(x, z, 1, none), 1.0);
  std::vector<uint64_t> pair = {0b11}, pz = {0};
  // One full site with a clear state bit: clear = 1 is odd and pairs / 2 = 0 is even, so the sign
  // is negative.
  EXPECT_EQ(MajoranaKind::basis_value(pair, pz, 2, none), -1.0);
}

TEST(MajoranaKind, KeyIsTheModeMaskAlone) {
  std::vector<uint64_t> a = {0b1010}, za = {1}, zb = {2};
  EXPECT_TRUE(MajoranaKind::rows_equal(a, za, a, zb));
  EXPECT_EQ(MajoranaKind::row_hash(a, za), MajoranaKind::row_hash(a, zb));
  EXPECT_FALSE(MajoranaKind::local_word(a, za).has_value());
  // Even a mask that fits one word gets no local word, and calling a one-word operation on this
  // kind is an internal fault.
  EXPECT_THROW(MajoranaKind::commutes_at_word(1, 0, 1, 0), InternalFault);
}

}  // namespace
}  // namespace velkor
