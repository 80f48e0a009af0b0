// Worker pools: every propagator owns one; work that belongs to no propagator uses the process-wide one.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/src/engine_tuning.h"
#include "core/src/task_errors.h"

namespace velkor {

/// Largest worker count a pool accepts; larger requests are capped.
inline constexpr uint64_t kMaxPoolThreads = 65535;

/// A fixed-size pool of worker threads (a TBB arena). Work passed to `run` executes inside the arena;
/// TBB's parallel algorithms called from there use its threads. The calling thread joins the arena
/// while it waits, so a pool of n threads uses n - 1 TBB workers plus the caller.
class WorkerPool {
 public:
  explicit WorkerPool(uint32_t n_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  uint32_t n_threads() const { return n_threads_; }

  /// Runs f inside the pool and returns its result; exceptions thrown by f or by any of its parallel
  /// pieces propagate to the caller. What f throws is carried out of the arena by a TaskErrors: when
  /// the calling thread finds no free slot, f runs as a task of a worker instead. f works with the
  /// calling thread's `current_tuning()`.
  template <typename F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    TaskErrors errors;
    const EngineTuning* const tuning = tuning_to_carry();
    if constexpr (std::is_void_v<R>) {
      arena_.execute([&] {
        const UseTuning use(tuning);
        errors.run(f);
      });
      errors.rethrow();
    } else {
      std::optional<R> out;
      arena_.execute([&] {
        const UseTuning use(tuning);
        auto body = [&] { out.emplace(f()); };
        errors.run(body);
      });
      errors.rethrow();
      return std::move(*out);
    }
  }

 private:
  uint32_t n_threads_;
  tbb::task_arena arena_;
};

using PoolRef = std::shared_ptr<WorkerPool>;

/// The default pool size: VELKOR_NUM_THREADS (0 means the processor count), else OMP_NUM_THREADS when
/// above 0, else the processor count; capped at kMaxPoolThreads.
uint32_t default_pool_size();

/// Parses a thread-count variable's text: digits with an optional leading '+', fitting 64 bits.
std::optional<uint64_t> parse_thread_count(const char* text);

/// The pool size for an `n_threads` request: the request when above 0, else the default; capped.
uint32_t resolve_pool_size(std::optional<uint64_t> requested);

/// Builds a pool of `n` threads (already capped).
PoolRef make_pool(uint32_t n);

/// The process-wide pool for work that belongs to no propagator, built on first use.
WorkerPool& global_pool();

/// Runs f once on the calling thread and once on each of the process's worker threads (those that join
/// within a tenth of a second: a worker busy elsewhere may be missed). Call outside any pool's work.
void run_on_every_worker(const std::function<void()>& f);

/// Thread count of the pool the calling thread is working in (the process-wide default outside any).
uint32_t current_concurrency();

}  // namespace velkor
