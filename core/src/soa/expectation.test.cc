/*
 * Checks `expectation_value` on Pauli and Majorana stores against two references: the diagonal of
 * a dense 16 x 16 matrix, and a plain sum over the rows in order. The dense tests build the store
 * and the matrix from the same random draws, then compare them at all 16 basis states. The other
 * tests pin what a tolerance would hide: the sign of a zero sum, NaN, states shorter than a row,
 * and bit-equal results across thread pools and tunings.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/src/soa/dense_test_util.h"
#include "core/src/soa/kernel_test_util.h"
#include "core/src/soa/kernels.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using V = std::vector<uint64_t>;

TEST(Expectation, PauliEqualsTheDenseDiagonal) {
  // Four qubits at bits 0, 5, 64 and 100 of two-word rows; the state's bits at the same places.
  const std::vector<uint64_t> bits = {0, 5, 64, 100};
  // Maps a 4-bit number onto the four scattered qubits. For c = 0b0110, bit 1 goes to bit 5 of
  // word 0 and bit 2 to bit 0 of word 1, giving {32, 1}.
  auto spread = [&](uint64_t c) {
    V row(2, 0);
    for (size_t j = 0; j < 4; ++j)
      if ((c >> j) & 1) row[bits[j] / 64] |= uint64_t{1} << (bits[j] % 64);
    return row;
  };
  std::mt19937_64 rng(37);
  for (int trial = 0; trial < 50; ++trial) {
    TermStore<PauliKind, double> s(128);
    testing::Mat o = testing::Mat::Zero(16, 16);
    for (int t = 0; t < 12; ++t) {
      // Only strings with x = 0 reach the diagonal, so x is forced to 0 in about three of four
      // draws; the rest must contribute nothing.
      const uint64_t x = rng() % 4 == 0 ? rng() % 16 : 0, z = rng() % 16;
      const double c = std::uniform_real_distribution<double>(-1, 1)(rng);
      s.push_term(spread(x), spread(z), c);
      o += c * testing::pauli_matrix(x, z, 4);
    }
    for (uint64_t state = 0; state < 16; ++state)
      EXPECT_NEAR(expectation_value<PauliKind>(s, spread(state)), o(state, state).real(), 1e-12);
  }
}

TEST(Expectation, MajoranaEqualsTheDenseDiagonal) {
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 50; ++trial) {
    TermStore<MajoranaKind, float> s(8);
    testing::Mat o = testing::Mat::Zero(16, 16);
    for (int t = 0; t < 12; ++t) {
      const uint64_t mask = rng() % 256;
      // Rounded to float before use, so that the store and the dense sum hold the same value and
      // 1e-12 stays a fair bound.
      const float c = static_cast<float>(std::uniform_real_distribution<double>(-1, 1)(rng));
      // The second column of a Majorana row is derived from its mode mask, so it has to come from
      // the same mask as the first.
      s.push_term(V{mask}, testing::jw_parity_row(V{mask}, 8, 1), c);
      o += static_cast<double>(c) * testing::majorana_matrix(mask, 4);
    }
    for (uint64_t state = 0; state < 16; ++state)
      EXPECT_NEAR(expectation_value<MajoranaKind>(s, V{state}), o(state, state).real(), 1e-12);
  }
}

TEST(Expectation, SignedZerosNonFiniteValuesAndShortStates) {
  TermStore<PauliKind, double> empty(4);
  // An empty sum is -0.0, the value that leaves every addend unchanged, even -0.0. EXPECT_EQ
  // treats both zeros as equal, hence the separate sign check.
  EXPECT_TRUE(std::signbit(expectation_value<PauliKind>(empty, V{})));
  EXPECT_EQ(expectation_value<PauliKind>(empty, V{}), 0.0);

  struct Case {
    const char* name;
    V x, z;
    double c;
    V state;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"identity", {0}, {0}, 2.5, {7}, 2.5},
      {"Z3, bit 3 clear", {0}, {1 << 3}, 1.0, {0b10111}, 1.0},
      {"Z3, bit 3 set", {0}, {1 << 3}, 1.0, {1 << 3}, -1.0},
      {"Z3 Z5, both set", {0}, {(1 << 3) | (1 << 5)}, 1.0, {(1 << 3) | (1 << 5)}, 1.0},
      {"X factor times inf", {1}, {0}, inf, {0}, std::nan("")},
  };
  for (const Case& c : cases) {
    TermStore<PauliKind, double> s(8);
    s.push_term(c.x, c.z, c.c);
    const double got = expectation_value<PauliKind>(s, c.state);
    // NaN differs from itself, so EXPECT_EQ could not match it. The case arises because an X row
    // counts as 0 times its coefficient instead of being skipped, and 0 * inf is NaN.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }

  TermStore<PauliKind, double> zeros(4);
  zeros.push_term(V{0}, V{0}, -0.0);
  EXPECT_TRUE(std::signbit(expectation_value<PauliKind>(zeros, V{})));
  // -0.0 + 0.0 is +0.0, so one positive zero clears the sign.
  zeros.push_term(V{0}, V{0}, 0.0);
  EXPECT_FALSE(std::signbit(expectation_value<PauliKind>(zeros, V{})));

  // A one-word state against two-word rows: Z on qubit 70 sees a clear bit.
  TermStore<PauliKind, double> wide(128);
  // Bit 6 of word 1 is qubit 64 + 6 = 70. Reusing the state's only word, all ones, for word 1
  // would give -1.
  wide.push_term(V{0, 0}, V{0, 1 << 6}, 1.0);
  EXPECT_EQ(expectation_value<PauliKind>(wide, V{~uint64_t{0}}), 1.0);
  // Majorana: one mode of a site gives 0; the empty monomial gives its coefficient.
  TermStore<MajoranaKind, double> m(4);
  m.push_term(V{0b01}, V{0b1}, 3.0);
  m.push_term(V{0}, V{0}, 0.25);
  EXPECT_EQ(expectation_value<MajoranaKind>(m, V{}), 0.25);
}

TEST(Expectation, EveryPoolAndSizeAgreesWithTheRowOrderSum) {
  std::mt19937_64 rng(43);
  // 6000 rows are two blocks, summed on the calling thread under the machine's pass rule.
  for (uint64_t rows : {511u, 512u, 6000u, 20000u, 300000u}) {
    TermStore<PauliKind, float> s32(128);
    TermStore<PauliKind, double> s64(128);
    for (uint64_t i = 0; i < rows; ++i) {
      V x = rng() % 3 ? V{0, 0} : testing::random_row(rng, 2, 128, 20);
      V z = testing::random_row(rng, 2, 128, 4);
      // Each double coefficient is a widened float, so both stores hold equal values and their
      // sums can be compared bit for bit.
      const float c = static_cast<float>(std::uniform_real_distribution<double>(-1, 1)(rng));
      s32.push_term(x, z, c);
      s64.push_term(x, z, static_cast<double>(c));
    }
    const V state = {rng(), rng()};
    double serial = -0.0;
    for (uint64_t i = 0; i < rows; ++i)
      serial = serial + PauliKind::basis_value(s64.x_row(i), s64.z_row(i), 128, state) * s64.coeffs[i];
    // Set once per row count, outside the tuning and pool loops, so that every later run is held
    // to the first one.
    std::optional<double> first64;
    for (const uint64_t pass_bytes : {uint64_t{0}, kParallelPassBytes}) {
      EngineTuning tuning = current_tuning();
      tuning.pass_bytes = pass_bytes;
      const UseTuning rule(tuning);
      for (const PoolRef& pool : testing::test_pools()) {
        for (int repeat = 0; repeat < 3; ++repeat) {
          const double v32 = pool->run([&] { return expectation_value<PauliKind>(s32, state); });
          const double v64 = pool->run([&] { return expectation_value<PauliKind>(s64, state); });
          // Up to 511 rows the result must equal the row-order sum exactly. From 512 on the
          // additions may be grouped differently and round differently, so the tolerance grows
          // with the rows: 3e-7 at 300000.
          if (rows <= 511) {
            EXPECT_EQ(v32, serial);
            EXPECT_EQ(v64, serial);
          } else {
            EXPECT_NEAR(v32, serial, 1e-12 * rows);
            EXPECT_NEAR(v64, serial, 1e-12 * rows);
          }
          // The grouping depends on the row count only: every pool and every repeat gives the same bits.
          if (!first64) first64 = v64;
          EXPECT_EQ(std::bit_cast<uint64_t>(v64), std::bit_cast<uint64_t>(*first64)) << rows;
          EXPECT_EQ(std::bit_cast<uint64_t>(v32), std::bit_cast<uint64_t>(*first64)) << rows;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor
