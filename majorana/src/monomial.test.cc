/*
 * Checks Majorana monomials against small worked numbers: parity and weight, products,
 * commutation, Fock values, hashes, byte keys and store rows. mono() builds a monomial from a
 * one-word mask, computing its parity and weight but taking the number-preserving flag as passed,
 * true by default even when a site is half filled. Several cases set mode bits at or above
 * n_modes, because the mask keeps such bits while the derived fields look only at the site words
 * that n_modes calls for. Product fields are compared with a monomial built afresh from the
 * expected mask.
 */
#include "majorana/src/monomial.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velkor {
namespace {

Bitset bits(std::vector<uint64_t> words) { return Bitset::from_words(words); }

MajoranaMonomial mono(uint64_t mask, uint64_t n_modes, bool flag = true) {
  return make_majorana_monomial(bits({mask}), n_modes, flag);
}

TEST(MajoranaMonomial, WorkedFieldsOnFourModes) {
  struct Case {
    uint64_t modes, parity;
    uint32_t weight;
  };
  // Modes 2k and 2k+1 share site k, so four modes are two sites, and parity bit k is the XOR of
  // all modes up to 2k+1. For 0b101 each site holds one mode, giving 1 and then 1^1 = 0, hence
  // 0b01. Mask 0b100 is a Z on site 0 and a Pauli on site 1, so its weight is 2 with one parity
  // bit set.
  const Case cases[] = {{0b1, 0b11, 1}, {0b100, 0b10, 2}, {0b101, 0b01, 2}, {0b11, 0, 1}, {0b1111, 0, 2}};
  for (const Case& c : cases) {
    MajoranaMonomial m = mono(c.modes, 4);
    EXPECT_EQ(m.jw_parity, bits({c.parity})) << c.modes;
    EXPECT_EQ(m.weight, c.weight) << c.modes;
  }
}

TEST(MajoranaMonomial, FewModesOddCountsAndBitsAboveTheSites) {
  // Below two modes there is no site at all, so the mask's bits cannot affect parity, weight or
  // pairing, and the trace is the empty product 1.0.
  for (uint64_t n : {0, 1}) {
    MajoranaMonomial m = mono(0b111, n);
    EXPECT_TRUE(m.jw_parity.empty());
    EXPECT_EQ(m.weight, 0u);
    EXPECT_EQ(majorana_trace_with_fock_state(m, bits({5})), 1.0);
    EXPECT_EQ(majorana_product(m, mono(1, n)).second.weight, 0u);
    EXPECT_TRUE(majorana_product(m, mono(1, n)).second.is_number_preserving);
  }
  // Key length follows n_modes alone, 0 bytes and 1 byte here. The cut falls on whole bytes, so
  // bits 1 to 7 survive in a one-mode key.
  EXPECT_TRUE(encode_majorana_key(mono(0x1ff, 0)).empty());
  EXPECT_EQ(encode_majorana_key(mono(0x1ff, 1)), std::vector<uint8_t>{0xff});
  // Mode 4 of a 5-mode system sits on no site below s = 2, but inside the first site word.
  MajoranaMonomial odd = mono(0b10000, 5);
  // Site 2 is at s, so it keeps its own XOR instead of the running parity. It still adds to the
  // weight, but the trace ignores it, so the lone mode does not force 0.0.
  EXPECT_EQ(odd.jw_parity, bits({0b100}));
  EXPECT_EQ(odd.weight, 3u);
  EXPECT_EQ(majorana_trace_with_fock_state(odd, bits({0b111})), 1.0);
  EXPECT_EQ(encode_majorana_key(odd), std::vector<uint8_t>{0x10});
  EXPECT_EQ(mono(0b10000, 4).weight, 3u);
  // Mode bits from 128 up are past the site words of a 4-mode system.
  MajoranaMonomial far = make_majorana_monomial(bits({0b11, 0, 1}), 4, true);
  EXPECT_EQ(far.jw_parity, bits({0}));
  EXPECT_EQ(far.weight, 1u);
  EXPECT_EQ(majorana_length(far), 3u);
  EXPECT_EQ(majorana_trace_with_fock_state(far, Bitset()), -1.0);
}

TEST(MajoranaMonomial, ProductPhasesAndFields) {
  struct Case {
    uint64_t a, b;
    Phase phase;
    uint64_t product;
  };
  // These phases fix the convention that a two-mode monomial is i times the ordered product of its
  // modes: {0} times {1} is -i M({0, 1}), and swapping them gives +i. A monomial times itself is
  // the identity with phase 1.
  const Phase one{1, 0}, i{0, 1}, minus_i{0, -1};
  const Case cases[] = {{0b1, 0b10, minus_i, 0b11}, {0b10, 0b1, i, 0b11},         {0b11, 0b1, minus_i, 0b10},
                        {0b1, 0b11, i, 0b10},       {0b1, 0b100, minus_i, 0b101}, {0b1011, 0b1011, one, 0}};
  for (const Case& c : cases) {
    auto [phase, p] = majorana_product(mono(c.a, 8), mono(c.b, 8));
    EXPECT_EQ(phase, c.phase) << c.a << " " << c.b;
    EXPECT_EQ(p.modes, bits({c.product}));
    MajoranaMonomial fresh = mono(c.product, 8);
    EXPECT_EQ(p.jw_parity, fresh.jw_parity);
    EXPECT_EQ(p.weight, fresh.weight);
    EXPECT_EQ(p.n_modes, 8u);
  }
  auto [phase, p] = majorana_product(mono(1, 4), mono(0, 4));
  EXPECT_EQ(phase, one);
  EXPECT_FALSE(p.is_number_preserving);  // computed, whatever the operands said
  // {1, 2} times itself leaves no modes, so no site is half filled and the flag comes out true
  // although both operands say false.
  EXPECT_TRUE(majorana_product(mono(0b110, 4, false), mono(0b110, 4, false)).second.is_number_preserving);
}

TEST(MajoranaMonomial, ProductOfOperandsWithOtherModeCountsRecomputesTheParity) {
  // {0} on 4 modes times {1} on 8 modes is M({0, 1}) on 4 modes: Z on site 0, weight 1. The 8-mode
  // parity of {1} covers sites the 4-mode system does not have.
  auto [phase, p] = majorana_product(mono(0b1, 4), mono(0b10, 8));
  EXPECT_EQ(phase, (Phase{0, -1}));
  EXPECT_EQ(p.n_modes, 4u);
  EXPECT_EQ(p.jw_parity, mono(0b11, 4).jw_parity);
  EXPECT_EQ(p.weight, 1u);
  EXPECT_EQ(majorana_resulting_weight(mono(0b1, 4), mono(0b10, 8)), 1u);
  // A wide operand on a narrow one.
  auto [phase2, q] = majorana_product(mono(0b1, 8), mono(0b100, 240));
  // On 240 modes the parity of {2} fills sites 1 to 119 across two words. The product keeps the
  // left operand's 8 modes, where {0, 2} has parity 0b0001.
  EXPECT_EQ(q.jw_parity, mono(0b101, 8).jw_parity);
  EXPECT_EQ(q.weight, 2u);
}

TEST(MajoranaMonomial, CommutationOverlapAndFockValues) {
  // Two monomials commute when the product of their lengths plus their overlap is even: {0} and
  // {1} give 1 + 0, {0, 1} and {0} give 2 + 1, both odd.
  EXPECT_FALSE(majorana_commutes(mono(0b1, 4), mono(0b10, 4)));
  EXPECT_FALSE(majorana_commutes(mono(0b11, 4), mono(0b1, 4)));
  EXPECT_TRUE(majorana_commutes(mono(0b11, 4), mono(0b1100, 4)));
  EXPECT_TRUE(majorana_commutes(mono(0b101, 4), mono(0b1010, 4)));
  EXPECT_TRUE(majorana_commutes(mono(0b1, 4), mono(0b1, 8)));
  EXPECT_EQ(majorana_overlap(mono(0b1011, 4), make_majorana_monomial(bits({0b110, 1}), 4, true)), 1u);
  struct Fock {
    uint64_t modes, state;
    double value;
  };
  // One pair reads -1 on an empty site and +1 on an occupied one. Two empty pairs read -1, not
  // (-1)(-1) = 1, because the four-mode phase convention brings a further sign. A half-filled site
  // gives 0.0.
  const Fock cases[] = {{0b11, 0, -1.0},   {0b11, 1, 1.0}, {0b1111, 0, -1.0}, {0b1111, 1, 1.0},
                        {0b1111, 3, -1.0}, {0b1, 0, 0.0},  {0b1, 3, 0.0},     {0b1101, 1, 0.0}};
  for (const Fock& c : cases)
    EXPECT_EQ(majorana_trace_with_fock_state(mono(c.modes, 4), bits({c.state})), c.value) << c.modes;
}

TEST(MajoranaMonomial, HashValuesEqualityAndRowForms) {
  // Exact values are pinned, so a change in mixing, word order or word count shows up here.
  EXPECT_EQ(majorana_monomial_hash(mono(0, 4)), 0xf456d26876d72d91ull);
  EXPECT_EQ(majorana_monomial_hash(mono(1, 4)), 0x7ce7e52570f5c536ull);
  EXPECT_EQ(majorana_monomial_hash(mono(3, 4)), 0x5d21e7016ae59b24ull);
  EXPECT_EQ(majorana_monomial_hash(make_majorana_monomial(bits({1, 1}), 200, true)), 0x032a8b95b7ba723bull);
  EXPECT_EQ(majorana_monomial_hash(make_majorana_monomial(bits({1, 2, 3}), 200, true)),
            0x73a9dd1af232fd4dull);
  // Equality looks at the modes only, not at n_modes or the flag, which agrees with the hash.
  EXPECT_EQ(mono(3, 4), mono(3, 8, false));
  uint64_t row[4] = {3, 0, 0, 0};
  EXPECT_EQ(majorana_mode_row_hash(row), majorana_monomial_hash(mono(3, 4)));
  EXPECT_TRUE(majorana_equals_mode_row(mono(3, 4), row));
  EXPECT_FALSE(majorana_equals_mode_row(mono(1, 4), row));
  // Byte form: cut or zero-padded to ceil(n_modes / 8) bytes.
  EXPECT_EQ(encode_majorana_key(mono(0x1ff, 12)), (std::vector<uint8_t>{0xff, 0x01}));
  EXPECT_EQ(encode_majorana_key(mono(0x1ff, 4)), std::vector<uint8_t>{0xff});
  EXPECT_EQ(encode_majorana_key(mono(1, 24)), (std::vector<uint8_t>{1, 0, 0}));
  std::vector<uint8_t> key(17, 0);
  key[0] = 0x0f;
  key[16] = 0x03;  // modes 128 and 129: past the site words of 8 modes
  MajoranaMonomial back = decode_majorana_key(key, 8);
  EXPECT_EQ(back.modes, bits({0x0f, 0, 0x03}));  // every key byte is kept
  EXPECT_TRUE(back.is_number_preserving);
  EXPECT_EQ(back.weight, mono(0x0f, 8).weight);
}

TEST(MajoranaMonomial, RowsRoundTripAndParityRecomputedForTheStore) {
  MajoranaMonomial m = mono(0b0110, 8, false);
  uint64_t mode_row[2], parity_row[2];
  majorana_monomial_to_rows(m, 8, mode_row, parity_row);
  EXPECT_EQ(mode_row[0], 0b0110u);
  EXPECT_EQ(parity_row[0], m.jw_parity.word(0));
  EXPECT_EQ(mode_row[1], 0u);
  MajoranaMonomial back = majorana_monomial_from_rows(mode_row, parity_row, 8);
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.weight, m.weight);
  EXPECT_FALSE(back.is_number_preserving);
  // A {0} built for 120 modes carries 60 parity bits; placed in an 8-mode store it gets the store's four.
  MajoranaMonomial wide = mono(0b1, 120);
  EXPECT_EQ(wide.weight, 1u);
  majorana_monomial_to_rows(wide, 8, mode_row, parity_row);
  EXPECT_EQ(parity_row[0], 0b1111u);
  EXPECT_EQ(majorana_monomial_from_rows(mode_row, parity_row, 8).weight, 1u);
  EXPECT_TRUE(majorana_monomial_fits(wide, 1));
  EXPECT_FALSE(majorana_monomial_fits(make_majorana_monomial(bits({0, 0, 1}), 8, true), 2));
}

TEST(MajoranaMonomial, PrefixParityAcrossWordsMatchesASiteWalk) {
  std::mt19937_64 rng(11);
  // The counts straddle the word edges: 126, 128 and 130 modes are 63, 64 and 65 sites, so the
  // carry between words starts to matter. At 511 modes the parity needs more mode words than the
  // five in the mask, and the absent ones read as zero.
  for (uint64_t n_modes : {2, 3, 126, 128, 130, 200, 256, 258, 511}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint64_t> mask = {rng() & rng(), rng() & rng(), rng() & rng(), rng() & rng(),
                                    rng() & rng()};
      Bitset parity = majorana_jw_parity(mask, n_modes);
      const uint64_t s = n_modes / 2, words = (s + 63) / 64;
      auto bit = [&](uint64_t j) { return j / 64 < mask.size() ? (mask[j / 64] >> (j % 64)) & 1 : 0; };
      unsigned p = 0;
      for (uint64_t k = 0; k < 64 * words; ++k) {
        const unsigned own = static_cast<unsigned>(bit(2 * k) ^ bit(2 * k + 1));
        p ^= own;
        ASSERT_EQ(parity.test(k), k < s ? p : own) << n_modes << " " << k;
      }
      ASSERT_LE(parity.size(), words);
    }
  }
}

TEST(MajoranaMonomial, HugeModeCountsFailAsAllocationFailures) {
  // Here s is 2^63 - 1, which needs 2^57 words and exceeds the 2^56 limit, so the throw comes
  // before any allocation.
  EXPECT_THROW(mono(1, ~uint64_t{0}), std::bad_alloc);
  // Walks that follow the mask stay cheap.
  MajoranaMonomial m;
  // Fields are set by hand because make_majorana_monomial would compute the parity and throw.
  m.modes = bits({0b11});
  m.n_modes = ~uint64_t{0};
  EXPECT_EQ(majorana_trace_with_fock_state(m, Bitset()), -1.0);
  EXPECT_TRUE(majorana_fully_paired(m.modes.words(), m.n_modes));
}

}  // namespace
}  // namespace velkor
