/*
 * Drives blocking_call with scripted failures instead of real system calls. The hook functions
 * record their use in globals, which the fixture resets before each test, and the fixture puts
 * back whatever hooks were installed earlier. The tests cover retrying, passing errno through, and
 * both ways of giving up.
 */
#include "core/src/blocking.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

int g_runs = 0;
bool g_stop = false;
bool g_asked_may_raise = false;

void counting_run(void (*call)(void*), void* ctx) {
  ++g_runs;
  call(ctx);
}
bool scripted_stop(bool may_raise) {
  g_asked_may_raise = may_raise;
  return g_stop;
}
const BlockingHooks kCountingHooks{counting_run, scripted_stop};

/// A call that fails with EINTR `interrupts` times, then returns 7.
struct Flaky {
  int interrupts;
  int operator()() {
    // The count drops on every attempt, so Flaky{2} fails twice and succeeds on the third call.
    if (interrupts-- > 0) {
      errno = EINTR;
      return -1;
    }
    return 7;
  }
};

class BlockingCall : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = blocking_hooks();
    g_runs = 0;
    g_stop = false;
  }
  void TearDown() override { set_blocking_hooks(saved_); }
  const BlockingHooks* saved_ = nullptr;
};

TEST_F(BlockingCall, RetriesInterruptedCallsWithAndWithoutHooks) {
  set_blocking_hooks(nullptr);
  // Without hooks nobody can ask to stop, so the loop retries until the call succeeds.
  EXPECT_EQ(blocking_call(Flaky{3}), 7);
  set_blocking_hooks(&kCountingHooks);
  EXPECT_EQ(blocking_call(Flaky{2}), 7);
  EXPECT_EQ(g_runs, 3);  // every attempt goes through the hook
}

TEST_F(BlockingCall, OtherFailuresAreReturnedWithTheirErrno) {
  set_blocking_hooks(&kCountingHooks);
  auto fail = [] {
    errno = ENOENT;
    return -1;
  };
  EXPECT_EQ(blocking_call(fail), -1);
  EXPECT_EQ(errno, ENOENT);
  // A failure other than EINTR ends the loop after a single attempt.
  EXPECT_EQ(g_runs, 1);
}

TEST_F(BlockingCall, AStopThrowsOrReportsTheInterruption) {
  set_blocking_hooks(&kCountingHooks);
  g_stop = true;
  EXPECT_THROW(blocking_call(Flaky{1}), Interrupted);
  EXPECT_TRUE(g_asked_may_raise);
  // The same stop request now comes back as a plain failure, with errno still EINTR.
  EXPECT_EQ(blocking_call(Flaky{1}, /*may_raise=*/false), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_FALSE(g_asked_may_raise);
}

}  // namespace
}  // namespace velkor
