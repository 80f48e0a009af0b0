/*
 * Tests when row loops stay serial or split, how a tuning and an exception travel between threads,
 * and how the pool size is chosen. A global test environment installs a tuning for the whole
 * binary, and tests that need another one put their own UseTuning on the stack, which covers the
 * global one until its scope ends. Code that depends on the current pool runs inside
 * WorkerPool::run, since that is what makes the pool current.
 */
#include "core/src/parallel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/fault.h"

namespace velkor {
namespace {

// The kernel tests use small stores to reach the parallel paths: every pass above 511 rows is split
// for the whole test binary, whatever the bytes it moves (tests of that rule restore it).
class SplitEveryPass : public ::testing::Environment {
 public:
  void SetUp() override {
    // With a threshold of 0 the byte test in worth_splitting holds for any pass, so the row count
    // alone decides.
    tuning_.pass_bytes = 0;
    split_.emplace(tuning_);
  }
  void TearDown() override { split_.reset(); }

 private:
  EngineTuning tuning_;
  // Optional, so that the tuning takes effect in SetUp and ends in TearDown, not with the object's
  // own lifetime.
  std::optional<UseTuning> split_;
};
::testing::Environment* const split_every_pass = ::testing::AddGlobalTestEnvironment(new SplitEveryPass);

TEST(ChunkSize, ChunksOfThreeThreads) {
  WorkerPool pool(3);
  uint64_t chunk = pool.run([] { return chunk_size_for(1000); });
  // (1000 + 2) / 3 = 334, which makes chunks of 334, 334 and 332 rows.
  EXPECT_EQ(chunk, 334u);
  WorkerPool single(1);
  EXPECT_EQ(single.run([] { return chunk_size_for(600); }), 600u);
}

TEST(ForRowRanges, SerialBelowThresholdInOrder) {
  WorkerPool pool(4);
  std::vector<uint64_t> seen;
  pool.run([&] {
    // 511 is the largest count that stays serial. The unlocked push_back relies on this, as the
    // body then runs on one thread.
    for_row_ranges(511, [&](uint64_t b, uint64_t e) {
      for (uint64_t i = b; i < e; ++i) seen.push_back(i);
    });
  });
  ASSERT_EQ(seen.size(), 511u);
  for (uint64_t i = 0; i < 511; ++i) EXPECT_EQ(seen[i], i);
}

TEST(EngineTuning, EveryTaskOfARunWorksWithItsTuning) {
  // A run's tuning reaches the tasks of every parallel algorithm on every worker, nested ones too, and
  // a pool run started from a thread with none; once the run's scope ends, the thread has its old one.
  EngineTuning tuning;
  // Differs from the 0 set by the test environment, so a task that saw that tuning instead of the
  // run's would be counted as wrong.
  tuning.pass_bytes = 12345;
  tuning.hole_rule = {0.5, false};
  const uint64_t before = current_tuning().pass_bytes;
  WorkerPool pool(4);
  // Atomic because check runs on several workers at once.
  std::atomic<uint64_t> tasks{0}, wrong{0};
  const auto check = [&] {
    ++tasks;
    if (current_tuning().pass_bytes != 12345 || !(current_tuning().hole_rule == HoleRule{0.5, false}))
      ++wrong;
  };
  {
    const UseTuning use(tuning);
    pool.run([&] {
      check();
      tasks::parallel_for(uint64_t{0}, uint64_t{64}, [&](uint64_t) {
        check();
        tasks::parallel_invoke(check, check);
      });
      tasks::parallel_for(tbb::blocked_range<uint64_t>(0, 4096, 1),
                          [&](const tbb::blocked_range<uint64_t>&) { check(); });
      // The sum of the range sizes is 4096 however the range is split, so the result also shows
      // that each row was counted once.
      const uint64_t sum = tasks::parallel_reduce(
          tbb::blocked_range<uint64_t>(0, 4096, 1), uint64_t{0},
          [&](const tbb::blocked_range<uint64_t>& r, uint64_t acc) {
            check();
            return acc + r.size();
          },
          [](uint64_t a, uint64_t b) { return a + b; });
      EXPECT_EQ(sum, 4096u);
    });
    // Started while the run's tuning is still in force on this thread, which shows that a tuning
    // does not spread to unrelated threads.
    std::thread other([&] {
      // A thread of its own starts with the defaults.
      EXPECT_EQ(current_tuning().pass_bytes, kParallelPassBytes);
    });
    other.join();
  }
  // The first check and the 64 iterations of three checks each already make 193, before the two
  // range loops add theirs.
  EXPECT_GT(tasks.load(), 64u * 3);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(current_tuning().pass_bytes, before);
}

TEST(ForRowRanges, PassesOfFewBytesStayOnTheCallingThread) {
  const EngineTuning defaults;
  // Covers the environment's zero threshold, which would otherwise split the small passes below.
  const UseTuning use(defaults);
  WorkerPool pool(4);
  struct Case {
    uint64_t rows, row_bytes;
    bool split;
  };
  const uint64_t rows_at_limit = kParallelPassBytes / 8;
  // The first three cases sit around the byte threshold: one row short of it, on it, and at half
  // of it. The last two have bytes to spare, so the row limit of 511 decides.
  for (Case c : std::vector<Case>{{rows_at_limit - 1, 8, false},
                                  {rows_at_limit, 8, true},
                                  {rows_at_limit, 4, false},
                                  {600, kParallelPassBytes, true},
                                  {511, kParallelPassBytes, false}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows of " << c.row_bytes << " bytes");
    EXPECT_EQ(worth_splitting(c.rows, c.row_bytes), c.split);
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    std::mutex mutex;
    std::thread::id caller, runner;
    pool.run([&] {
      caller = std::this_thread::get_id();
      for_row_ranges(c.rows, c.row_bytes, [&](uint64_t b, uint64_t e) {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.emplace_back(b, e);
        runner = std::this_thread::get_id();
      });
    });
    // Split pieces may finish in any order. Once sorted, each must begin where the previous one
    // ended, which rules out gaps and overlaps.
    std::sort(pieces.begin(), pieces.end());
    uint64_t next = 0;
    for (auto [b, e] : pieces) {
      EXPECT_EQ(b, next);
      next = e;
    }
    EXPECT_EQ(next, c.rows);
    if (c.split) {
      EXPECT_GT(pieces.size(), 1u);
    } else {
      EXPECT_EQ(pieces.size(), 1u);
      EXPECT_EQ(runner, caller);
    }
  }
}

TEST(ForRowRanges, WorkerFaultReachesCaller) {
  WorkerPool pool(4);
  EXPECT_THROW(pool.run([] {
    for_row_ranges(100000, [](uint64_t b, uint64_t e) {
      // Just one piece contains row 5000, so a single worker throws, and the exception must cross
      // both the loop and pool.run with its type kept.
      if (b <= 5000 && 5000 < e) throw InternalFault("boom");
    });
  }),
               InternalFault);
}

// Sets both thread-count variables for one scope, where a null value unsets the variable so that
// nothing inherited from the shell affects the case. Both are unset at the end.
class EnvGuard {
 public:
  EnvGuard(const char* primary, const char* secondary) {
    set("VELKOR_NUM_THREADS", primary);
    set("OMP_NUM_THREADS", secondary);
  }
  ~EnvGuard() {
    unsetenv("VELKOR_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

TEST(PoolSize, EnvironmentRule) {
  uint32_t cpus = std::thread::hardware_concurrency();
  struct Case {
    const char* primary;
    const char* secondary;
    uint32_t want;
  };
  // A first variable that does not parse ("x", empty, or 2^64, one past the 64-bit range) gives
  // way to the second, while "0" parses and selects the CPU count even when the second is set.
  // Large numbers are capped at 65535.
  std::vector<Case> cases = {
      {"3", nullptr, 3},
      {"+5", "2", 5},
      {"0", "2", cpus},
      {"x", "2", 2},
      {nullptr, "4", 4},
      {nullptr, "0", cpus},
      {nullptr, nullptr, cpus},
      {"-1", nullptr, cpus},
      {"99999999", nullptr, 65535},
      {"18446744073709551616", "6", 6},
      {"", "7", 7},
      {" 3", nullptr, cpus},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.primary, c.secondary);
    EXPECT_EQ(default_pool_size(), c.want)
        << (c.primary ? c.primary : "-") << " / " << (c.secondary ? c.secondary : "-");
  }
  EnvGuard env("2", nullptr);
  // No request and a request of 0 both take the environment's 2, while an explicit size overrides
  // it, under the same cap.
  EXPECT_EQ(resolve_pool_size(std::nullopt), 2u);
  EXPECT_EQ(resolve_pool_size(0), 2u);
  EXPECT_EQ(resolve_pool_size(9), 9u);
  EXPECT_EQ(resolve_pool_size(1u << 20), 65535u);
}

TEST(Pool, RunsWithTheRequestedConcurrency) {
  // The requested size must hold even where 32 exceeds the machine's CPU count.
  for (uint32_t n : {1u, 3u, 32u}) {
    WorkerPool pool(n);
    EXPECT_EQ(pool.run([] { return current_concurrency(); }), n);
  }
}

}  // namespace
}  // namespace velkor
