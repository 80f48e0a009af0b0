/*
 * Checks the sizes a TermStore gives its columns and what survives growth, cloning and refused
 * appends.
 */
#include "core/src/soa/store.h"

#include <gtest/gtest.h>

#include <vector>

#include "pauli/src/kind.h"

namespace velkor {
namespace {

TEST(TermStore, WordsPerTermFollowsPowerOfTwoSites) {
  struct Case {
    uint64_t sites, words;
  };
  // 65 sites round up to 128, hence two words; 129 round up to 256, hence four, not three.
  for (Case c : std::vector<Case>{
           {0, 1}, {1, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 4}, {200, 4}, {256, 4}, {257, 8}, {513, 16}}) {
    EXPECT_EQ((TermStore<PauliKind, double>(c.sites).words_per_term()), c.words) << c.sites;
  }
}

TEST(TermStore, GrowthRule) {
  TermStore<PauliKind, double> s(70);
  s.reserve_rows(1);
  EXPECT_EQ(s.capacity(), 16u);
  // 70 sites take two words per row, so 16 rows need 32 words.
  EXPECT_EQ(s.x.size(), 32u);
  // One row past the capacity of 16 gives max(16, 2 * 17) = 34.
  s.reserve_rows(17);
  EXPECT_EQ(s.capacity(), 34u);
  s.reserve_rows(20);  // already room
  EXPECT_EQ(s.capacity(), 34u);
}

TEST(TermStore, PushGrowsOnSeventeenthRowAndZeroFills) {
  TermStore<PauliKind, float> s(3);
  std::vector<uint64_t> x = {5}, z = {6};
  for (int i = 0; i < 16; ++i) s.push_term(x, z, static_cast<float>(i));
  EXPECT_EQ(s.capacity(), 16u);
  s.push_term(x, z, 16.0f);
  EXPECT_EQ(s.capacity(), 34u);
  EXPECT_EQ(s.len(), 17u);
  EXPECT_EQ(s.map_len(), 0u);
  EXPECT_EQ(s.coeffs[16], 16.0f);
  // Row 20 lies past len but within capacity, where growth left zeros.
  EXPECT_EQ(s.coeffs[20], 0.0f);
  EXPECT_EQ(s.x[20], 0u);
  EXPECT_EQ(s.z_row(3)[0], 6u);
}

TEST(TermStore, PushRefusesRowsOfTheWrongLength) {
  TermStore<PauliKind, double> s(100);
  std::vector<uint64_t> one = {1};
  // 100 sites need two words per row, so one-word rows throw before anything is stored.
  EXPECT_THROW(s.push_term(one, one, 1.0), InternalFault);
  EXPECT_EQ(s.len(), 0u);
}

TEST(TermStore, CloneHoldsExactlyTheLiveRows) {
  TermStore<PauliKind, double> s(10);
  for (uint64_t i = 0; i < 5; ++i) {
    std::vector<uint64_t> x = {i}, z = {i + 1};
    s.push_term(x, z, 0.5 * i);
  }
  s.set_map_len(5);
  TermStore<PauliKind, double> c = s.clone();
  EXPECT_EQ(c.capacity(), 5u);
  EXPECT_EQ(c.len(), 5u);
  // The clone carries no index, so its rows all count as outbox.
  EXPECT_EQ(c.map_len(), 0u);
  EXPECT_EQ(c.n_sites(), 10u);
  EXPECT_EQ(c.x_row(4)[0], 4u);
  EXPECT_EQ(c.coeffs[4], 2.0);
  EXPECT_TRUE(c.flags.empty());
  EXPECT_EQ(s.map_len(), 5u);
}

TEST(TermStore, ScratchNeverShrinksNorClears) {
  TermStore<PauliKind, double> s(1);
  // No rows are reserved, so flags grow to exactly the count asked for.
  s.resize_scratch(10);
  s.flags[3] = 7;
  s.resize_scratch(4);
  EXPECT_EQ(s.flags.size(), 10u);
  s.resize_scratch(20);
  EXPECT_EQ(s.flags[3], 7u);
  EXPECT_EQ(s.flags.size(), 20u);
}

}  // namespace
}  // namespace velkor
