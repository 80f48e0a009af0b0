// Execution rules shared by every kernel: serial below 512 rows, otherwise split over the current pool.
#pragma once

#include <oneapi/tbb/blocked_range.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/engine_tuning.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"

namespace velkor {

/// Row counts above this run in parallel; at or below it a kernel stays on the calling thread.
inline constexpr uint64_t kSerialRows = 511;

/// Row-range kernel: body(begin, end) over [0, n), serially in order for n <= 511, otherwise split in
/// halves by the current pool's parallel loop. Each piece is processed in increasing row order.
template <typename Body>
void for_row_ranges(uint64_t n, Body&& body) {
  if (n == 0) return;
  if (n <= kSerialRows) {
    body(uint64_t{0}, n);
    return;
  }
  tasks::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256),
                      [&](const tbb::blocked_range<uint64_t>& r) { body(r.begin(), r.end()); });
}

/// Whether a pass over n rows of `row_bytes` bytes each is worth splitting over the pool: above 511
/// rows and moving at least the run's `pass_bytes` (kParallelPassBytes by default).
inline bool worth_splitting(uint64_t n, uint64_t row_bytes) {
  return n > kSerialRows && n * row_bytes >= current_tuning().pass_bytes;
}

/// Whether `bytes` fit a core's own cache with room to spare (half of a 1 MiB L2).
inline bool fits_core_cache(uint64_t bytes) { return bytes <= (uint64_t{512} << 10); }

/// Whether `bytes` of data fit, with room to spare, in the share of the last-level cache a core can
/// count on: random reads there cost less than the work of requesting them ahead.
inline bool fits_shared_cache(uint64_t bytes) { return bytes <= (uint64_t{16} << 20); }

/// `for_row_ranges` for a pass that moves `row_bytes` bytes a row: on the calling thread, in one
/// piece, when the pass is not worth splitting.
template <typename Body>
void for_row_ranges(uint64_t n, uint64_t row_bytes, Body&& body) {
  if (n == 0) return;
  if (!worth_splitting(n, row_bytes)) {
    body(uint64_t{0}, n);
    return;
  }
  for_row_ranges(n, std::forward<Body>(body));
}

/// Chunk size for chunked kernels: ceil(n / max(1, T)) with T the current pool's thread count.
inline uint64_t chunk_size_for(uint64_t n) {
  uint64_t t = current_concurrency();
  return (n + t - 1) / t;
}

/// Chunked kernel: body(k, begin, end) for chunk k of size ceil(n / T), one worker per chunk.
template <typename Body>
void for_chunks(uint64_t n, uint64_t chunk, Body&& body) {
  uint64_t m = (n + chunk - 1) / chunk;
  tasks::parallel_for(uint64_t{0}, m, [&](uint64_t k) {
    uint64_t begin = k * chunk, end = std::min(n, begin + chunk);
    body(k, begin, end);
  });
}

/// A number of the calling thread, never 0 and distinct among the process's threads: a pass records
/// which worker last wrote a piece of data, so that a later pass can give that piece to the same worker,
/// whose cache holds it, instead of moving its lines to another core.
inline uint64_t worker_tag() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t tag = next.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

}  // namespace velkor
