// The parallel algorithms every kernel uses, with the exceptions of their tasks carried to the thread
// that waits for them, and the caller's tuning carried to the tasks.
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <type_traits>
#include <utility>

#include "core/src/engine_tuning.h"
#include "core/src/task_errors.h"

namespace velkor {

/// TBB's algorithms with every task's exceptions carried by a TaskErrors: the same arguments, and an
/// exception of any task is thrown from the call once all of them have returned. Every task works with
/// the calling thread's `current_tuning()`.
namespace tasks {

/// tbb::parallel_for over a range object (blocked_range and the like), with an optional partitioner.
template <typename Range, typename Body, typename... Partitioner>
requires(!std::is_integral_v<Range>) void parallel_for(const Range& range, const Body& body,
                                                       Partitioner&&... partitioner) {
  TaskErrors errors;
  const EngineTuning* const tuning = tuning_to_carry();
  tbb::parallel_for(
      range,
      [&](const Range& r) {
        const UseTuning use(tuning);
        errors.run(body, r);
      },
      std::forward<Partitioner>(partitioner)...);
  errors.rethrow();
}

/// tbb::parallel_for over the indices [first, last).
template <typename Index, typename Body>
void parallel_for(Index first, Index last, const Body& body) {
  TaskErrors errors;
  const EngineTuning* const tuning = tuning_to_carry();
  tbb::parallel_for(first, last, [&](Index i) {
    const UseTuning use(tuning);
    errors.run(body, i);
  });
  errors.rethrow();
}

/// tbb::parallel_invoke of two functions.
template <typename A, typename B>
void parallel_invoke(const A& a, const B& b) {
  TaskErrors errors;
  const EngineTuning* const tuning = tuning_to_carry();
  tbb::parallel_invoke(
      [&] {
        const UseTuning use(tuning);
        errors.run(a);
      },
      [&] {
        const UseTuning use(tuning);
        errors.run(b);
      });
  errors.rethrow();
}

namespace detail {
/// Runs `reduce` (one of TBB's reductions) with the body and join guarded as the other algorithms
/// are: once a task has failed, joins keep the identity and the failure is thrown at the end.
template <typename Reduce, typename Range, typename T, typename Body, typename Join>
T guarded_reduce(const Reduce& reduce, const Range& range, const T& identity, const Body& body,
                 const Join& join) {
  TaskErrors errors;
  const EngineTuning* const tuning = tuning_to_carry();
  T out = reduce(
      range, identity,
      [&](const Range& r, T acc) {
        const UseTuning use(tuning);
        return errors.reduce(body, std::move(acc), r);
      },
      [&](T a, T b) { return errors.failed() ? identity : join(std::move(a), std::move(b)); });
  errors.rethrow();
  return out;
}
}  // namespace detail

/// tbb::parallel_reduce with a body `body(range, acc)` and a join `join(a, b)`.
template <typename Range, typename T, typename Body, typename Join>
T parallel_reduce(const Range& range, const T& identity, const Body& body, const Join& join) {
  return detail::guarded_reduce(
      [](auto&&... args) { return tbb::parallel_reduce(std::forward<decltype(args)>(args)...); }, range,
      identity, body, join);
}

/// tbb::parallel_deterministic_reduce, likewise.
template <typename Range, typename T, typename Body, typename Join>
T parallel_deterministic_reduce(const Range& range, const T& identity, const Body& body, const Join& join) {
  return detail::guarded_reduce(
      [](auto&&... args) {
        return tbb::parallel_deterministic_reduce(std::forward<decltype(args)>(args)...);
      },
      range, identity, body, join);
}

}  // namespace tasks

}  // namespace velkor
