/*
 * Checks the Pauli algebra on plain C++ values, with no Python objects involved: hashes against
 * fixed constants, products against a one-qubit table, and key bytes against literal arrays. Where
 * an operation has both a string form and a row form, or a full-row form and a one-word form, both
 * run on the same input and must agree. A change of phase sign, operand order or padding rule in
 * just one of them therefore fails here.
 */
#include "pauli/src/string.h"

#include <gtest/gtest.h>

#include <random>

#include "pauli/src/kind.h"

namespace velkor {
namespace {

// `n` only sets `n_qubits`, which equality ignores, so expected values can be written with n = 0.
PauliString ps(uint64_t x, uint64_t z, uint64_t n) {
  return PauliString(Bitset::from_words(std::span<const uint64_t>(&x, 1)),
                     Bitset::from_words(std::span<const uint64_t>(&z, 1)), n);
}

TEST(PauliStringHash, WorkedValues) {
  EXPECT_EQ(pauli_string_hash(ps(0, 0, 0)), 0x25785f09ca3e27a6ull);
  EXPECT_EQ(pauli_string_hash(ps(1, 0, 1)), 0xa7c8983865dd753bull);
  // The row form hashes the trimmed string, whatever the padding.
  uint64_t x[4] = {1, 0, 0, 0}, z[4] = {0, 0, 0, 0};
  // The hash includes each row's word count, so the three padding words would change the result if
  // they were not trimmed first.
  EXPECT_EQ(pauli_rows_hash(x, z), 0xa7c8983865dd753bull);
  EXPECT_TRUE(pauli_string_equals_rows(ps(1, 0, 9), x, z));
  EXPECT_FALSE(pauli_string_equals_rows(ps(1, 1, 9), x, z));
}

TEST(PauliStringProduct, SingleQubitTableBothForms) {
  struct Case {
    uint64_t ax, az, bx, bz;  // a·b
    Phase phase;
    uint64_t rx, rz;
  };
  const Phase one{1, 0}, i{0, 1}, minus_i{0, -1};
  const Case cases[] = {
      {1, 0, 0, 1, minus_i, 1, 1},  // X·Z = -iY
      {0, 1, 1, 0, i, 1, 1},        // Z·X = iY
      {1, 1, 1, 1, one, 0, 0},      // Y·Y = I
      {1, 0, 1, 1, i, 0, 1},        // X·Y = iZ
  };
  for (const Case& c : cases) {
    // The operands get different qubit counts, 5 and 9, so that the `n_qubits` check below can
    // tell which factor the product inherits from.
    auto [phase, r] = pauli_string_product(ps(c.ax, c.az, 5), ps(c.bx, c.bz, 9));
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(r, ps(c.rx, c.rz, 0));
    EXPECT_EQ(r.n_qubits, 5u);
    // Row form: the second pair stands on the left, so pass b as the term and a as the generator.
    uint64_t ox = 0, oz = 0;
    Phase rp = pauli_product_rows({&c.bx, 1}, {&c.bz, 1}, {&c.ax, 1}, {&c.az, 1}, {&ox, 1}, {&oz, 1});
    EXPECT_EQ(rp, c.phase);
    EXPECT_EQ(ox, c.rx);
    EXPECT_EQ(oz, c.rz);
  }
}

TEST(PauliKindTest, LocalWordAgreesWithFullRows) {
  // The fixed seed makes every run test the same 2000 pairs.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    uint64_t px[3], pz[3], gx[3] = {0, 0, 0}, gz[3] = {0, 0, 0};
    for (int w = 0; w < 3; ++w) px[w] = rng(), pz[w] = rng();
    size_t at = rng() % 3;
    gx[at] = rng() & rng();
    gz[at] = rng() & rng();
    auto local = PauliKind::local_word(gx, gz);
    if (!gx[at] && !gz[at]) {
      EXPECT_FALSE(local);
      continue;
    }
    ASSERT_TRUE(local);
    EXPECT_EQ(local->index, at);
    uint64_t nx[3], nz[3];
    Phase full = PauliKind::product(px, pz, gx, gz, nx, nz);
    uint64_t wx, wz;
    Phase one = PauliKind::product_at_word(px[at], pz[at], gx[at], gz[at], wx, wz);
    EXPECT_EQ(full, one);
    EXPECT_EQ(nx[at], wx);
    EXPECT_EQ(nz[at], wz);
    EXPECT_EQ(PauliKind::commutes(px, pz, gx, gz),
              PauliKind::commutes_at_word(px[at], pz[at], gx[at], gz[at]));
    // Anticommuting pairs have an odd phase exponent (+-i).
    EXPECT_EQ(full.re == 0.0, !PauliKind::commutes(px, pz, gx, gz));
  }
  uint64_t two_x[2] = {1, 1}, two_z[2] = {0, 0};
  // Both words of the x row are non-zero, so there is no single local word.
  EXPECT_FALSE(PauliKind::local_word(two_x, two_z));
  uint64_t zx[2] = {0, 0}, zz[2] = {0, 4};
  auto only_z = PauliKind::local_word(zx, zz);
  ASSERT_TRUE(only_z);
  EXPECT_EQ(only_z->index, 1u);
  EXPECT_EQ(only_z->row0, 0u);
  EXPECT_EQ(only_z->row1, 4u);
}

TEST(PauliKindTest, ProductRefusesShortRows) {
  uint64_t a[1] = {1}, b[2] = {1, 0}, out[2];
  // The two-word output sets the count to 2, and the one-word term rows fail the length check
  // before anything is written.
  EXPECT_THROW(PauliKind::product(a, a, b, b, out, out), InternalFault);
}

TEST(PauliKeyCodec, CutsPadsAndDecodes) {
  auto key = encode_term_key(ps(8, 0, 2));
  // Two qubits need one byte per set. The cut is by bytes, not bits, so bit 3 survives although it
  // lies past the second qubit.
  EXPECT_EQ(key, (std::vector<uint8_t>{0x08, 0x00}));
  // Here bit 8 falls in the second byte, which an 8-qubit key does not have, so it is dropped.
  EXPECT_EQ(encode_term_key(ps(0x100, 0, 8)), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(encode_term_key(ps(1, 1, 9)).size(), 4u);
  EXPECT_TRUE(encode_term_key(ps(1, 1, 0)).empty());
  std::vector<uint8_t> longer = {0x05, 0x00, 0x03, 0x00, 0xff};  // a fifth byte past 2k is ignored
  PauliString back = decode_term_key(std::span<const uint8_t>(longer).first(4), 9);
  EXPECT_EQ(back, ps(5, 3, 0));
  EXPECT_EQ(back.n_qubits, 9u);
  EXPECT_EQ(back.weight, 3u);
  EXPECT_EQ(decode_term_key(longer, 16), ps(5, 3, 0));
  // A key that ends early stands for one whose missing bytes are zero.
  EXPECT_EQ(decode_term_key(std::span<const uint8_t>(longer).first(3), 9), ps(5, 3, 0));
  // With k = 2 and one byte present, x gets that byte and the z half is empty.
  EXPECT_EQ(decode_term_key(std::span<const uint8_t>(longer).first(1), 9), ps(5, 0, 0));
  EXPECT_EQ(decode_term_key({}, 9), ps(0, 0, 0));
}

}  // namespace
}  // namespace velkor
