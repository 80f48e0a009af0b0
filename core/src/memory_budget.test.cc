/*
 * Pins how much growth the memory check allows by fixing the available bytes through an
 * environment variable. Each test sets or clears that variable first, and the fixture clears it
 * afterwards, so a figure from one test cannot leak into the next.
 */
#include "core/src/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/src/fault.h"

namespace velkor {
namespace {

constexpr const char* kStandIn = "VELKOR_MEMORY_AVAILABLE_BYTES";

class MemoryBudget : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kStandIn); }
};

TEST_F(MemoryBudget, TheMachineSaysHowMuchIsLeft) {
  ::unsetenv(kStandIn);
  std::optional<uint64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());  // MemAvailable exists on every kernel this runs on
  EXPECT_NO_THROW(check_memory_growth(kMemoryCheckFloor, 10));
}

TEST_F(MemoryBudget, AGrowthBeyondTheStandInFailsWithTheTermCount) {
  ::setenv(kStandIn, std::to_string(8 * kMemoryCheckFloor).c_str(), 1);
  EXPECT_EQ(available_memory_bytes(), 8 * kMemoryCheckFloor);
  // The limit is inclusive: with 8 MiB available, a growth of 8388608 bytes passes and one of
  // 8388609 throws.
  EXPECT_NO_THROW(check_memory_growth(8 * kMemoryCheckFloor, 5));
  try {
    check_memory_growth(8 * kMemoryCheckFloor + 1, 1234);
    FAIL() << "no MemoryError";
  } catch (const MemoryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "not enough memory to grow past 1234 terms: " + std::to_string(8 * kMemoryCheckFloor + 1) +
                  " more bytes needed, " + std::to_string(8 * kMemoryCheckFloor) + " available");
  }
}

TEST_F(MemoryBudget, SmallGrowthsAreNotChecked) {
  ::setenv(kStandIn, "0", 1);
  // With nothing available, 1048575 bytes still pass because they are under the floor; 1048576 is
  // checked and fails.
  EXPECT_NO_THROW(check_memory_growth(kMemoryCheckFloor - 1, 1));
  EXPECT_THROW(check_memory_growth(kMemoryCheckFloor, 1), MemoryError);
}

}  // namespace
}  // namespace velkor
