/*
 * Runs fold_truncators on small hand-built pipelines and reads the record it returns: the defaults
 * of an empty pipeline, replacement by later stages of the same kind, independence of different
 * kinds, and the share count of native plug-ins. Settings pass through unchecked, so extreme and
 * NaN values serve as inputs too.
 */
#include "core/src/truncation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor {
namespace {

TEST(FoldTruncators, EmptyPipelineLeavesEverythingUnset) {
  ResolvedTruncation r = fold_truncators({});
  EXPECT_FALSE(r.min_monomials || r.max_monomials || r.max_frequency || r.coeff_cutoff || r.min_terms ||
               r.max_terms || r.weight_cutoff);
  EXPECT_EQ(r.native, nullptr);
  EXPECT_FALSE(r.simplify);
}

TEST(FoldTruncators, LastStageOfEachKindWinsUnsetIncluded) {
  TruncatorPipeline p;
  p.push_back(truncator::Weight{3});
  p.push_back(truncator::Coefficient{1e-3});
  p.push_back(truncator::TermBudget{10, 4});
  p.push_back(truncator::Weight{5});
  p.push_back(truncator::Coefficient{std::nullopt});
  // A budget replaces both bounds at once: after {10, 4}, this stage clears the maximum of 10 and
  // lowers the minimum from 4 to 2.
  p.push_back(truncator::TermBudget{std::nullopt, 2});
  ResolvedTruncation r = fold_truncators(p);
  EXPECT_EQ(r.weight_cutoff, 5u);
  EXPECT_FALSE(r.coeff_cutoff.has_value());
  EXPECT_FALSE(r.max_terms.has_value());
  EXPECT_EQ(r.min_terms, 2u);
}

TEST(FoldTruncators, KindsDoNotInterfere) {
  // All 128 bits set, so a copy narrowed to 64 bits on the way would fail the comparison below.
  unsigned __int128 big = ~static_cast<unsigned __int128>(0);
  TruncatorPipeline p;
  p.push_back(truncator::TermBudget{10, std::nullopt});
  p.push_back(truncator::Weight{2});
  p.push_back(truncator::MonomialBudget{big, 7});
  p.push_back(truncator::Frequency{9});
  p.push_back(truncator::Simplify{true});
  p.push_back(truncator::Coefficient{std::numeric_limits<double>::quiet_NaN()});
  ResolvedTruncation r = fold_truncators(p);
  EXPECT_EQ(r.max_terms, 10u);
  EXPECT_FALSE(r.min_terms.has_value());
  EXPECT_EQ(r.weight_cutoff, 2u);
  EXPECT_TRUE(r.max_monomials == big);
  EXPECT_TRUE(r.min_monomials == static_cast<unsigned __int128>(7));
  EXPECT_EQ(r.max_frequency, 9u);
  EXPECT_TRUE(r.simplify);
  ASSERT_TRUE(r.coeff_cutoff.has_value());
  // NaN never equals itself, so an equality check could not confirm that it arrived.
  EXPECT_TRUE(std::isnan(*r.coeff_cutoff));
}

TEST(FoldTruncators, NativeShareIsTakenForTheLastNativeStage) {
  auto first = std::make_shared<NativeTruncatorPlugin>();
  auto second = std::make_shared<NativeTruncatorPlugin>();
  TruncatorPipeline p;
  p.push_back(truncator::Native{first});
  p.push_back(truncator::Native{second});
  {
    // The inner scope ends the record's life, so the count of second drops from 3 to 2 before the
    // pipeline is cleared.
    ResolvedTruncation r = fold_truncators(p);
    EXPECT_EQ(r.native, second);
    EXPECT_EQ(first.use_count(), 2);   // this test and the pipeline
    EXPECT_EQ(second.use_count(), 3);  // plus the record
  }
  EXPECT_EQ(second.use_count(), 2);
  p.clear();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace velkor
