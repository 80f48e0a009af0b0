// Exceptions of pool tasks, carried to the thread that waits for them.
#pragma once

#include <atomic>
#include <exception>
#include <utility>

namespace velkor {

/// The first exception thrown by the tasks of one parallel call, kept for the thread that waits for
/// them and thrown there once every task has returned. TBB carries an exception itself, but in a block
/// it allocates as the task fails: after a failed allocation that block can fail too, and the call then
/// returns as if cancelled, its work half done and no error raised. Keeping the exception here allocates
/// nothing (the thrown object is shared, not copied); tasks that start after a failure return at once.
class TaskErrors {
 public:
  TaskErrors() = default;
  TaskErrors(const TaskErrors&) = delete;
  TaskErrors& operator=(const TaskErrors&) = delete;

  /// Runs f(args...) unless a task has failed already, keeping what it throws.
  template <typename F, typename... A>
  void run(F& f, A&&... args) noexcept {
    if (failed()) return;
    try {
      f(std::forward<A>(args)...);
    } catch (...) {
      keep();
    }
  }

  /// f(acc, args...)'s value, or `acc` unchanged once a task has failed (a reduction's partial sums are
  /// thrown away with the error).
  template <typename T, typename F, typename... A>
  T reduce(F& f, T acc, A&&... args) noexcept {
    if (failed()) return acc;
    try {
      return f(std::forward<A>(args)..., std::move(acc));
    } catch (...) {
      keep();
      return T{};
    }
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  /// Throws the kept exception, if any. Call on the waiting thread, after the parallel call returned.
  void rethrow() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

 private:
  void keep() noexcept {
    bool expected = false;
    if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      first_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }

  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr first_;
};

}  // namespace velkor
