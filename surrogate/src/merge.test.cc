// The symbolic merge and truncation pass.
#include "core/src/soa/merge.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "core/src/soa/flush.h"
#include "core/src/soa/kernel_test_util.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"
#include "surrogate/src/kernels.h"
#include "surrogate/src/sym_test_util.h"

namespace velkor {
namespace {

using sym::Add;
using sym::Const;
using sym::Cos;

// Packs a row whose bits all fit in the first word of x and z; the remaining words stay zero. The
// slot is taken by value, so a test that passes a named slot keeps its own handle on the node and
// can compare addresses after the merge.
template <typename Kind>
void push(SymStore<Kind>& s, uint64_t x, uint64_t z, SymCoeffSlot c) {
  std::vector<uint64_t> xr(s.words_per_term(), 0), zr(s.words_per_term(), 0);
  xr[0] = x;
  zr[0] = z;
  s.push_term(xr, zr, std::move(c));
}

// With fewer than two rows the merge returns before hashing or indexing anything, so the row stays
// an outbox row: `map_len` remains 0 and no hash is stored.
TEST(SurrogateMergeTest, SingleRowIsLeftAlone) {
  SymStore<PauliKind> s(4);
  push(s, 1, 0, Const(1.0));
  merge_surrogate_outboxes<PauliKind>(s);
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.map_len(), 0u);
  EXPECT_TRUE(s.outbox_hashes.empty());
}

// Rows arrive as 1, 2, 1, 1. The fold goes in row order and nests to the left, giving Add(Add(c1,
// c2), c3) for term 1, while the unduplicated term 2 keeps its very node. Every test pool must
// build this same shape, since the thread count sets the partition count.
TEST(SurrogateMergeTest, DuplicatesFoldIntoTheFirstRowInRowOrder) {
  for (auto& pool : testing::test_pools()) {
    SymStore<PauliKind> s(4);
    SymCoeffSlot c1 = Const(1.0), c2 = Const(2.0), c3 = Const(3.0), b = Const(4.0);
    push(s, 1, 0, c1);
    push(s, 2, 0, b);
    push(s, 1, 0, c2);
    push(s, 1, 0, c3);
    pool->run([&] { merge_surrogate_outboxes<PauliKind>(s); });
    ASSERT_EQ(s.len(), 2u);
    EXPECT_EQ(s.map_len(), 2u);
    EXPECT_EQ(s.x[0], 1u);
    EXPECT_EQ(s.x[1], 2u);
    EXPECT_EQ(s.coeffs[1].get(), b.get());
    const SymCoeff* a = s.coeffs[0].get();
    ASSERT_EQ(a->tag, SymTag::Add);
    EXPECT_EQ(a->second(), c3.get());
    ASSERT_EQ(a->first()->tag, SymTag::Add);
    EXPECT_EQ(a->first()->first(), c1.get());
    EXPECT_EQ(a->first()->second(), c2.get());
    EXPECT_EQ(a->monomials, u128{3});
  }
}

// Comparing node addresses rather than values shows that no Add is built when either side is null:
// the non-null node is kept or moved as it is.
TEST(SurrogateMergeTest, NullRules) {
  SymStore<PauliKind> s(4);
  SymCoeffSlot x = Cos(0, Const(1.0)), y = Const(5.0);
  push(s, 1, 0, x);
  push(s, 1, 0, SymCoeffSlot());  // null duplicate: the first row keeps x
  push(s, 2, 0, SymCoeffSlot());
  push(s, 2, 0, y);  // null first row: it takes y itself
  merge_surrogate_outboxes<PauliKind>(s);
  ASSERT_EQ(s.len(), 2u);
  EXPECT_EQ(s.coeffs[0].get(), x.get());
  EXPECT_EQ(s.coeffs[1].get(), y.get());
}

// Each doubling shares one node as both children, so 128 nodes stand for 2^127 monomials. The
// first fold already reaches 2^128, one more than a u128 holds, and the third row adds to a count
// that is already saturated.
TEST(SurrogateMergeTest, MergedCountsSaturate) {
  SymCoeffSlot big = Const(1.0);
  for (int i = 0; i < 127; ++i) big = Add(big, big);
  SymStore<PauliKind> s(4);
  push(s, 1, 1, big);
  push(s, 1, 1, big);
  push(s, 1, 1, big);
  merge_surrogate_outboxes<PauliKind>(s);
  ASSERT_EQ(s.len(), 1u);
  EXPECT_EQ(s.coeffs[0]->monomials, kMonomialsMax);
}

/// The row's coefficient as a number, for stores whose coefficients are sums of constants.
double constant_value(const SymCoeffSlot& c) { return c ? sym_testing::evaluate(*c, {}) : 0.0; }

// Feeds identical rows to a symbolic store and to the engine's double store, merges both, and
// requires the same rows at the same positions. This pins the order of surviving rows as well as
// the sums.
template <typename Kind>
void expect_merge_matches_numeric(uint64_t n_sites, bool majorana) {
  std::mt19937_64 rng(21);
  for (auto& pool : testing::test_pools()) {
    for (uint64_t rows : {uint64_t{40}, uint64_t{3000}}) {
      SymStore<Kind> sym(n_sites);
      TermStore<Kind, double> num(n_sites);
      const size_t w = sym.words_per_term();
      // Three rounds: a merge after each batch of appended rows, so later merges find map rows.
      for (int round = 0; round < 3; ++round) {
        for (uint64_t r = 0; r < rows; ++r) {
          std::vector<uint64_t> x = testing::random_row(rng, w, majorana ? n_sites : 10, 3);
          std::vector<uint64_t> z =
              majorana ? testing::jw_parity_row(x, n_sites, w) : testing::random_row(rng, w, 10, 3);
          // Values are whole multiples of 1/128 from -500/128 to 499/128, so every partial sum is
          // exact in a double and a difference in the result cannot come from rounding.
          const double v = std::ldexp(static_cast<double>(rng() % 1000) - 500.0, -7);
          sym.push_term(x, z, Const(v));
          num.push_term(x, z, v);
        }
        if (round == 1) {
          // As after an in-place gate: every row must be rehashed.
          sym.set_map_len(0);
          num.set_map_len(0);
        }
        // Both merges run inside the same pool, so each sees the same thread count.
        pool->run([&] {
          merge_surrogate_outboxes<Kind>(sym);
          compact_store<Kind, double>(num, nullptr);
        });
        ASSERT_EQ(sym.len(), num.len());
        ASSERT_EQ(sym.map_len(), num.map_len());
        for (uint64_t i = 0; i < sym.len(); ++i) {
          for (size_t j = 0; j < w; ++j) {
            ASSERT_EQ(sym.x[i * w + j], num.x[i * w + j]) << i;
            ASSERT_EQ(sym.z[i * w + j], num.z[i * w + j]) << i;
          }
          // Compares bit patterns because == would accept 0.0 for -0.0.
          ASSERT_EQ(std::bit_cast<uint64_t>(constant_value(sym.coeffs[i])),
                    std::bit_cast<uint64_t>(num.coeffs[i]))
              << i;
        }
      }
    }
  }
}

// At one bit per site, 100 sites take more than one 64-bit word, so the merge has to step through
// rows by `words_per_term`.
TEST(SurrogateMergeTest, MatchesTheNumericMergePauli) { expect_merge_matches_numeric<PauliKind>(100, false); }

TEST(SurrogateMergeTest, MatchesTheNumericMergeMajorana) {
  expect_merge_matches_numeric<MajoranaKind>(12, true);
}

TEST(SurrogateMergeTest, AnIndexOfAnotherPartitionCountIsBuiltAfresh) {
  // A map indexed by a pool of 8 threads, merged again by a pool of 1: the earlier rows are found.
  SymStore<PauliKind> s(4);
  for (uint64_t k = 1; k <= 3000; ++k) push(s, k, 0, Const(1.0));
  testing::test_pools()[2]->run([&] { merge_surrogate_outboxes<PauliKind>(s); });
  // Guards the premise: unless the first merge left several partitions, the single-thread merge
  // below would not meet an index of another partition count.
  ASSERT_GT(s.partitions.size(), 1u);
  for (uint64_t k = 1; k <= 3000; ++k) push(s, k, 0, Const(2.0));
  testing::test_pools()[0]->run([&] { merge_surrogate_outboxes<PauliKind>(s); });
  // A map row missed by the second merge would leave its term twice and push the length above
  // 3000.
  ASSERT_EQ(s.len(), 3000u);
  for (uint64_t i = 0; i < s.len(); ++i) ASSERT_EQ(constant_value(s.coeffs[i]), 3.0) << i;
}

// With neither minimum set the pass still counts as lossy, so coefficients go through truncation
// with the frequency and magnitude tests switched off.
ResolvedTruncation nothing() { return {}; }

// A tiny constant and a Cos over zero both survive, as a row is dropped for a null coefficient and
// not for a small or zero value.
TEST(SurrogatePassTest, NothingConfiguredDropsOnlyNullRows) {
  SymStore<PauliKind> s(4);
  push(s, 1, 0, Const(1e-30));
  push(s, 2, 0, SymCoeffSlot());
  push(s, 3, 0, Cos(7, Const(0.0)));
  TruncationPassResult r = truncate_surrogate_terms<PauliKind>(s, nothing(), 0);
  EXPECT_EQ(r.terms_before, 3u);
  EXPECT_EQ(r.terms_after, 2u);
  EXPECT_EQ(r.monomials_after, u128{2});
  EXPECT_EQ(s.x[0], 1u);
  EXPECT_EQ(s.x[1], 3u);
  EXPECT_FALSE(r.max_frequency || r.coeff_cutoff || r.weight_cutoff);
}

// The limits are harsh enough to cut every row, but 9 rows are below `min_terms` 10 in the first
// case, and 8 monomials are below `min_monomials` 100 in the second. The limits are still reported
// as configured.
TEST(SurrogatePassTest, MinimumsMakeThePassLossless) {
  for (int which = 0; which < 2; ++which) {
    SymStore<PauliKind> s(8);
    for (uint64_t i = 1; i <= 9; ++i) push(s, i, 0, i == 5 ? SymCoeffSlot() : Cos(0, Cos(1, Const(1.0))));
    ResolvedTruncation t;
    t.max_frequency = 0;
    t.weight_cutoff = 0;
    t.coeff_cutoff = 10.0;
    if (which == 0) {
      t.min_terms = 10;
    } else {
      t.min_monomials = 100;
    }
    // The monomial total comes from the caller and is not counted beforehand by the pass: eight
    // non-null rows with one monomial each.
    TruncationPassResult r = truncate_surrogate_terms<PauliKind>(s, t, 8);
    EXPECT_EQ(r.terms_after, 8u);  // only the null row goes
    EXPECT_EQ(r.max_frequency, std::optional<uint64_t>(0));
    EXPECT_EQ(r.weight_cutoff, std::optional<uint32_t>(0));
    EXPECT_EQ(r.coeff_cutoff, std::optional<double>(10.0));
  }
}

TEST(SurrogatePassTest, LossyCutsByWeightFrequencyAndMagnitude) {
  SymStore<PauliKind> s(8);
  push(s, 0b11, 0, Const(1.0));                        // weight 2: stays at cutoff 2
  push(s, 0b111, 0, Const(1.0));                       // weight 3: goes
  push(s, 1, 0, Add(Cos(0, Const(1.0)), Const(2.0)));  // loses its Cos branch
  push(s, 2, 0, Const(1e-3));                          // below the coefficient cutoff
  ResolvedTruncation t;
  t.weight_cutoff = 2;
  t.max_frequency = 0;
  t.coeff_cutoff = 1e-2;
  TruncationPassResult r = truncate_surrogate_terms<PauliKind>(s, t, 0);
  ASSERT_EQ(r.terms_after, 2u);
  EXPECT_EQ(s.x[0], 0b11u);
  EXPECT_EQ(s.x[1], 1u);
  // Once the Cos branch is cut, the Add collapses to its remaining child instead of keeping an
  // empty operand.
  EXPECT_EQ(s.coeffs[1]->tag, SymTag::Const);
  EXPECT_EQ(s.coeffs[1]->value(), 2.0);
  EXPECT_EQ(r.monomials_after, u128{2});
}

// The low 32 bits of 2^40 are all zero, so narrowing without first clamping to `kFrequencyMax`
// would turn the limit into 0 and drop the row. The result reports the configured value, not the
// clamped one.
TEST(SurrogatePassTest, HugeFrequencyLimitKeepsEverything) {
  SymStore<PauliKind> s(4);
  push(s, 1, 0, Cos(0, Cos(0, Const(1.0))));
  ResolvedTruncation t;
  t.max_frequency = uint64_t{1} << 40;
  TruncationPassResult r = truncate_surrogate_terms<PauliKind>(s, t, 0);
  EXPECT_EQ(r.terms_after, 1u);
  EXPECT_EQ(r.max_frequency, std::optional<uint64_t>(uint64_t{1} << 40));
}

// An empty store returns early, after the limits have been copied into the result, so they are
// reported even though no row is visited.
TEST(SurrogatePassTest, EmptyStoreAndSimplify) {
  SymStore<PauliKind> empty(4);
  ResolvedTruncation t;
  t.simplify = true;
  t.weight_cutoff = 3;
  TruncationPassResult r = truncate_surrogate_terms<PauliKind>(empty, t, 0);
  EXPECT_EQ(r.terms_before, 0u);
  EXPECT_EQ(r.terms_after, 0u);
  EXPECT_EQ(r.monomials_after, u128{0});
  EXPECT_EQ(r.weight_cutoff, std::optional<uint32_t>(3));

  SymStore<PauliKind> s(4);
  // Expansion reduces 2 + (-1 × 2) to null, which drops the row, and 2 + 2 to the single constant
  // 4.
  push(s, 1, 0, Add(Const(2.0), sym::Scale(-1.0, Const(2.0))));
  push(s, 2, 0, Add(Const(2.0), Const(2.0)));
  t.min_terms = 100;  // not lossy: simplify still runs and the cancelled row still goes
  r = truncate_surrogate_terms<PauliKind>(s, t, 0);
  ASSERT_EQ(r.terms_after, 1u);
  EXPECT_EQ(s.x[0], 2u);
  EXPECT_EQ(s.coeffs[0]->value(), 4.0);
  EXPECT_EQ(r.monomials_after, u128{1});
}

TEST(SurrogatePassTest, MajoranaWeightIsTheJordanWignerWeight) {
  SymStore<MajoranaKind> s(8);
  for (uint64_t mask : {uint64_t{0b11}, uint64_t{0b1111}}) {
    uint64_t xr[1] = {mask};
    s.push_term(xr, testing::jw_parity_row(xr, 8, 1), Const(1.0));
  }
  ResolvedTruncation t;
  // Taking the cutoff from the lighter row's own weight also checks that a weight equal to the
  // cutoff passes.
  t.weight_cutoff = MajoranaKind::weight(s.x_row(0), s.z_row(0), 8);
  ASSERT_LT(*t.weight_cutoff, MajoranaKind::weight(s.x_row(1), s.z_row(1), 8));
  TruncationPassResult r = truncate_surrogate_terms<MajoranaKind>(s, t, 0);
  EXPECT_EQ(r.terms_after, 1u);
  EXPECT_EQ(s.x[0], 0b11u);
}

TEST(SurrogatePassTest, ParallelPassKeepsRowOrder) {
  for (auto& pool : testing::test_pools()) {
    SymStore<PauliKind> s(8);
    for (uint64_t i = 0; i < 5000; ++i)
      push(s, i, 0, i % 7 == 0 ? SymCoeffSlot() : Const(static_cast<double>(i)));
    // The keys are distinct, so nothing folds; the merge is here to turn all 5000 rows into map
    // rows, which lets the last check see that compaction keeps `map_len` in step with the length.
    merge_surrogate_outboxes<PauliKind>(s);
    TruncationPassResult r = pool->run([&] { return truncate_surrogate_terms<PauliKind>(s, nothing(), 0); });
    // Multiples of 7 from 0 to 4998 number 5006 / 7 = 715, leaving 4285 rows.
    ASSERT_EQ(r.terms_after, 5000u - (5000 + 6) / 7);
    uint64_t j = 0;
    for (uint64_t i = 0; i < 5000; ++i) {
      if (i % 7 == 0) continue;
      ASSERT_EQ(s.x[j], i);
      ASSERT_EQ(s.coeffs[j]->value(), static_cast<double>(i));
      ++j;
    }
    EXPECT_EQ(s.map_len(), s.len());
  }
}

}  // namespace
}  // namespace velkor
