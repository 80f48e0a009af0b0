// Execution rules shared by every kernel: serial below 512 rows, otherwise split over the current pool.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/pool.h"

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
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256),
                    [&](const tbb::blocked_range<uint64_t>& r) { body(r.begin(), r.end()); });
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
  tbb::parallel_for(uint64_t{0}, m, [&](uint64_t k) {
    uint64_t begin = k * chunk, end = std::min(n, begin + chunk);
    body(k, begin, end);
  });
}

/// offsets[i] = flags[0] + ... + flags[i - 1] for i < n; returns the total. Identical for any pool size.
uint64_t exclusive_prefix_sum(std::span<const uint32_t> flags, std::span<uint64_t> offsets);

}  // namespace velkor
