/*
 * Checks how a truncation pipeline folds into one record and which terms the keep rule then
 * accepts. The fold tests push stages into a pipeline, pass it to fold_truncators and read the
 * fields of the result. The rule tests construct TruncationRule directly from cutoffs or a
 * plug-in, so they do not depend on the fold.
 */
#include "core/src/truncation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace velkor {
namespace {

TEST(FoldTruncators, EmptyPipelineLeavesEverythingUnset) {
  ResolvedTruncation r = fold_truncators({});
  EXPECT_FALSE(r.min_monomials || r.max_monomials || r.max_frequency || r.coeff_cutoff || r.min_terms ||
               r.max_terms || r.weight_cutoff);
  EXPECT_EQ(r.native, nullptr);
  EXPECT_FALSE(r.simplify);
}

// A later stage replaces both budget fields rather than filling in the ones it sets: {10, 4}
// followed by {unset, 2} leaves max_terms unset, not 10, and min_terms 2.
TEST(FoldTruncators, LastStageOfEachKindWinsUnsetIncluded) {
  TruncatorPipeline p;
  p.push_back(truncator::Weight{3});
  p.push_back(truncator::Coefficient{1e-3});
  p.push_back(truncator::TermBudget{10, 4});
  p.push_back(truncator::Weight{5});
  p.push_back(truncator::Coefficient{std::nullopt});
  p.push_back(truncator::TermBudget{std::nullopt, 2});
  ResolvedTruncation r = fold_truncators(p);
  EXPECT_EQ(r.weight_cutoff, 5u);
  EXPECT_FALSE(r.coeff_cutoff.has_value());
  EXPECT_FALSE(r.max_terms.has_value());
  EXPECT_EQ(r.min_terms, 2u);
}

TEST(FoldTruncators, KindsDoNotInterfere) {
  // All 128 bits set, so narrowing the budget anywhere on its way to the record would change the
  // value and fail the comparison.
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
  // Stops the test here if the cutoff is unset, since the next line dereferences it; isnan is
  // needed there because NaN never compares equal, even to itself.
  ASSERT_TRUE(r.coeff_cutoff.has_value());
  EXPECT_TRUE(std::isnan(*r.coeff_cutoff));
}

TEST(FoldTruncators, NativeShareIsTakenForTheLastNativeStage) {
  auto first = std::make_shared<NativeTruncatorPlugin>();
  auto second = std::make_shared<NativeTruncatorPlugin>();
  TruncatorPipeline p;
  p.push_back(truncator::Native{first});
  p.push_back(truncator::Native{second});
  {
    // The record lives in its own block so that its share of the plug-in is released before the
    // counts after the block are read.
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

TEST(TruncationRule, CutoffsKeepEqualValuesAndDropNaN) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<uint32_t> weight_cutoff;
    double coeff_cutoff;
    uint32_t weight;
    double magnitude;
    bool kept;
  } cases[] = {
      {"no cutoffs", std::nullopt, 0.0, 99, 0.0, true},
      {"NaN, no cutoffs", std::nullopt, 0.0, 1, kNaN, false},
      {"NaN, weight cutoff only", 4, 0.0, 1, kNaN, false},
      {"weight equal to the cutoff", 4, 0.0, 4, 1.0, true},
      {"weight above the cutoff", 4, 0.0, 5, 1.0, false},
      {"largest weight, no weight cutoff", std::nullopt, 0.0, UINT32_MAX, 1.0, true},
      {"magnitude equal to the cutoff", std::nullopt, 0.5, 0, 0.5, true},
      {"magnitude below the cutoff", std::nullopt, 0.5, 0, std::nextafter(0.5, 0.0), false},
      {"NaN cutoff", std::nullopt, kNaN, 0, 1.0, false},
      {"infinite magnitude", 4, 1e300, 4, HUGE_VAL, true},
  };
  for (const Case& c : cases) {
    const TruncationRule rule(c.weight_cutoff, c.coeff_cutoff);
    int weights_read = 0;
    // The comma expression counts each request for the weight before returning it.
    const bool kept = rule.keeps([&] { return ++weights_read, c.weight; }, c.magnitude);
    EXPECT_EQ(kept, c.kept) << c.name;
    // The separate branch-free tests must give the same verdict as keeps, also without a weight
    // cutoff, where the limit is UINT32_MAX and weight 99 passes.
    EXPECT_EQ((rule.weight_passes(c.weight) & rule.magnitude_passes(c.magnitude)) != 0, c.kept) << c.name;
    EXPECT_EQ(weights_read, c.weight_cutoff ? 1 : 0) << c.name;
  }
}

// Returns 1 for odd weights and 0 for even ones, but -1 when the other arguments are not the
// expected ones. As any nonzero verdict means keep, a wrong magnitude or mode count would keep
// weight 2 and fail the test.
int32_t keep_odd_weights(void* state, uint32_t weight, double magnitude, uint32_t active_modes) {
  auto* calls = static_cast<int*>(state);
  ++*calls;
  return active_modes == 0 && magnitude == 2.0 ? static_cast<int32_t>(weight & 1) : -1;
}

TEST(TruncationRule, PluginAloneDecides) {
  int calls = 0;
  NativeTruncatorPlugin plugin;
  plugin.keep = &keep_odd_weights;
  plugin.state = &calls;
  // The cutoffs, which would drop both terms, are not applied.
  const TruncationRule rule(0, 5.0, &plugin);
  EXPECT_TRUE(rule.keeps([] { return 3u; }, 2.0));
  EXPECT_FALSE(rule.keeps([] { return 2u; }, 2.0));
  // One call for each keeps, so the plug-in is not asked twice about a term.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velkor
