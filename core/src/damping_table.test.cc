/*
 * Compares the factors with exp computed directly, on both sides of the table's end and for
 * unusual rates.
 */
#include "core/src/damping_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor {
namespace {

TEST(WeightDampingTable, TabulatedAndHeavyWeightsGetTheirOwnFactor) {
  const double gamma = 0.01;
  WeightDampingTable t(gamma);
  ASSERT_EQ(t.entries().size(), 4097u);
  // 4096 is the last tabulated weight and 4097 the first computed one; the final value is the
  // largest a uint32_t can hold.
  for (uint32_t w : {0u, 1u, 3u, 4095u, 4096u, 4097u, 5000u, 100000u, 4294967295u}) {
    EXPECT_EQ(t.factor(w), std::exp(static_cast<double>(w) * -gamma)) << w;
  }
  EXPECT_EQ(t.factor(0), 1.0);
  // The heaviest tabulated weight is not a stand-in for heavier terms.
  EXPECT_LT(t.factor(5000), t.factor(4096));
}

TEST(WeightDampingTable, SpecialRates) {
  WeightDampingTable zero(0.0);
  EXPECT_EQ(zero.factor(7), 1.0);
  EXPECT_EQ(zero.factor(70000), 1.0);
  WeightDampingTable negative(-0.5);
  // A negative rate amplifies: weight 2 at rate -0.5 gives exp(1).
  EXPECT_GT(negative.factor(2), 1.0);
  WeightDampingTable nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan.factor(1)));
  EXPECT_TRUE(std::isnan(nan.factor(9000)));
  WeightDampingTable inf(std::numeric_limits<double>::infinity());
  // 3 * -inf is -inf, whose exponential is exactly 0.
  EXPECT_EQ(inf.factor(3), 0.0);
  EXPECT_TRUE(std::isnan(inf.factor(0)));  // 0 * -inf, as exp(-gamma * w) gives
}

}  // namespace
}  // namespace velkor
