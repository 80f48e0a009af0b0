/*
 * Checks Bitset through its word sequences, so a result that was not trimmed fails even when its
 * bits are right. Helper B builds a set from words and W copies the words back out for comparison.
 * The cases sit on word boundaries, on the four-word inline limit, and on operands of unequal
 * length.
 */
#include "core/src/bitset.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor {
namespace {

std::vector<uint64_t> W(const Bitset& b) { return {b.words().begin(), b.words().end()}; }
Bitset B(std::vector<uint64_t> w) { return Bitset::from_words(w); }

TEST(Bitset, FullSetsAndInlineBoundary) {
  EXPECT_TRUE(Bitset::full(0).empty());
  EXPECT_EQ(W(Bitset::full(64)), (std::vector<uint64_t>{~0ull}));
  EXPECT_EQ(W(Bitset::full(65)), (std::vector<uint64_t>{~0ull, 1}));
  EXPECT_TRUE(Bitset::full(256).is_inline());
  // 257 bits need (257 + 63) / 64 = 5 words, one more than fits inline.
  Bitset big = Bitset::full(257);
  EXPECT_EQ(big.size(), 5u);
  EXPECT_FALSE(big.is_inline());
}

TEST(Bitset, FromBytesTrimsAndPads) {
  // The ninth byte starts word 1, and the zero word below it must stay because only trailing zero
  // words are trimmed.
  std::vector<uint8_t> nine = {0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(W(Bitset::from_le_bytes(nine)), (std::vector<uint64_t>{0, 7}));
  std::vector<uint8_t> zeros(16, 0);
  EXPECT_TRUE(Bitset::from_le_bytes(zeros).empty());
  EXPECT_TRUE(Bitset::from_le_bytes({}).empty());
  std::vector<uint8_t> wide(40, 0xff);
  Bitset heap = Bitset::from_le_bytes(wide);
  EXPECT_EQ(heap.size(), 5u);
  EXPECT_EQ(heap.to_le_bytes(), wide);
}

TEST(Bitset, SetOperationsTrim) {
  struct Case {
    char op;
    std::vector<uint64_t> a, b, want;
  };
  // The cases cover full cancellation to the empty set, a tail taken from the longer operand, and
  // AND results whose upper words vanish.
  std::vector<Case> cases = {
      {'^', {1, 2, 3}, {1, 2, 3}, {}},      {'^', {1, 2, 3}, {1, 2}, {0, 0, 3}}, {'|', {1}, {0, 0, 5}, {1, 0, 5}},
      {'&', {3}, {1, 7, 9}, {1}},           {'&', {1, 6}, {2, 6}, {0, 6}},       {'&', {1, 6}, {2, 1}, {}},
  };
  for (const Case& c : cases) {
    Bitset a = B(c.a), b = B(c.b);
    Bitset r = c.op == '^' ? (a ^ b) : c.op == '|' ? (a | b) : (a & b);
    EXPECT_EQ(W(r), c.want) << c.op;
    EXPECT_EQ(W(a), W(B(c.a)));  // operands untouched
  }
}

TEST(Bitset, ExtractModeBits) {
  // Site 0 holds bits 0b10 and site 1 holds 0b11. The even bits are therefore 0 and 1, packed as
  // 0b10, and the odd bits are 1 and 1, packed as 0b11.
  Bitset mask = B({0b1110});
  EXPECT_EQ(W(extract_mode_bits(mask, 2, 0)), (std::vector<uint64_t>{0b10}));
  EXPECT_EQ(W(extract_mode_bits(mask, 2, 1)), (std::vector<uint64_t>{0b11}));
  // Two input words feed one output word: site 32 is bit 64/65 of the mask.
  Bitset high = B({0, 0b10});
  EXPECT_EQ(W(extract_mode_bits(high, 33, 1)), (std::vector<uint64_t>{1ull << 32}));
}

TEST(Bitset, ZeroedRowPairIsNotTrimmed) {
  auto [x, z] = zeroed_row_pair(5);
  EXPECT_EQ(x.size(), 5u);
  EXPECT_EQ(z.size(), 5u);
  for (uint64_t w : x) EXPECT_EQ(w, 0u);
}

TEST(Bitset, BitLength) {
  EXPECT_EQ(Bitset().bit_length(), 0u);
  // One full lower word plus bit 0 of word 1 puts the highest set bit at index 64.
  EXPECT_EQ(B({0, 1}).bit_length(), 65u);
}

}  // namespace
}  // namespace velkor
