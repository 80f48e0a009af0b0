#include "core/src/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/src/fault.h"
#include "core/src/pool.h"

namespace velkor {
namespace {

using Range = tbb::blocked_range<uint64_t>;
constexpr uint64_t kN = 100000;

/// Throws std::bad_alloc in the piece holding `at`, as a worker whose allocation fails would.
void fail_at(uint64_t begin, uint64_t end, uint64_t at) {
  if (begin <= at && at < end) throw std::bad_alloc();
}

// Every algorithm carries the exception of one failing task to the thread that waits, its type kept,
// and the pool runs the next call as usual. Failures at the first, a middle and the last piece.
TEST(Tasks, FailingTaskReachesTheWaitingThread) {
  WorkerPool pool(4);
  const std::vector<std::pair<std::string, std::function<void(uint64_t)>>> algorithms = {
      {"range loop",
       [](uint64_t at) {
         tasks::parallel_for(Range(0, kN, 64), [at](const Range& r) { fail_at(r.begin(), r.end(), at); });
       }},
      {"index loop",
       [](uint64_t at) {
         tasks::parallel_for(uint64_t{0}, kN, [at](uint64_t i) { fail_at(i, i + 1, at); });
       }},
      {"invoke",
       [](uint64_t at) {
         tasks::parallel_invoke([at] { fail_at(0, kN / 2, at); }, [at] { fail_at(kN / 2, kN, at); });
       }},
      {"reduce",
       [](uint64_t at) {
         tasks::parallel_reduce(
             Range(0, kN, 64), uint64_t{0},
             [at](const Range& r, uint64_t acc) {
               fail_at(r.begin(), r.end(), at);
               return acc + r.size();
             },
             std::plus<uint64_t>());
       }},
      {"deterministic reduce",
       [](uint64_t at) {
         tasks::parallel_deterministic_reduce(
             Range(0, kN, 64), uint64_t{0},
             [at](const Range& r, uint64_t acc) {
               fail_at(r.begin(), r.end(), at);
               return acc + r.size();
             },
             std::plus<uint64_t>());
       }},
      {"pool work", [&pool](uint64_t at) { pool.run([at] { fail_at(0, kN, at); }); }},
  };
  for (const auto& [name, run] : algorithms) {
    for (uint64_t at : {uint64_t{0}, kN / 2 + 3, kN - 1}) {
      SCOPED_TRACE(name + " failing at " + std::to_string(at));
      EXPECT_THROW(pool.run([&] { run(at); }), std::bad_alloc);
      EXPECT_NO_THROW(pool.run([&] { run(kN); }));
    }
  }
  EXPECT_EQ(pool.run([] {
    return tasks::parallel_reduce(
        Range(0, kN, 64), uint64_t{0}, [](const Range& r, uint64_t acc) { return acc + r.size(); },
        std::plus<uint64_t>());
  }),
            kN);
}

// Of several failing tasks, one exception arrives; pieces that start after it return at once.
TEST(Tasks, ManyFailuresGiveOneException) {
  WorkerPool pool(4);
  std::atomic<uint64_t> ran{0};
  try {
    pool.run([&] {
      tasks::parallel_for(uint64_t{0}, kN, [&](uint64_t i) {
        ran.fetch_add(1);
        throw InternalFault("piece " + std::to_string(i));
      });
    });
    FAIL() << "no exception";
  } catch (const InternalFault& e) {
    EXPECT_EQ(std::string(e.what()).rfind("piece ", 0), 0u);
  }
  EXPECT_LT(ran.load(), kN);
}

}  // namespace
}  // namespace velkor
