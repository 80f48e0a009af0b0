/*
 * Computes offsets in two parallel passes over the same chunks: the first sums each chunk, a
 * serial loop turns the sums into chunk starts, and the second writes offsets from them.
 */
#include "core/src/parallel.h"

#include <vector>

#include "core/src/fault.h"

namespace velkor {

uint64_t exclusive_prefix_sum(std::span<const uint32_t> flags, std::span<uint64_t> offsets) {
  const uint64_t n = flags.size();
  if (offsets.size() < n) throw InternalFault("exclusive_prefix_sum: offsets shorter than flags");
  if (n <= kSerialRows) {
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) {
      offsets[i] = s;
      s += flags[i];
    }
    return s;
  }
  // Both passes must share c, so that starts[k] belongs to the rows chunk k writes. Flags 1,0,1,1
  // with c = 2 would give sums 1,2, starts 0,1 and offsets 0,1,1,2.
  const uint64_t c = chunk_size_for(n);
  const uint64_t m = (n + c - 1) / c;
  std::vector<uint64_t> sums(m);
  for_chunks(n, c, [&](uint64_t k, uint64_t begin, uint64_t end) {
    uint64_t s = 0;
    for (uint64_t i = begin; i < end; ++i) s += flags[i];
    sums[k] = s;
  });
  std::vector<uint64_t> starts(m);
  uint64_t total = 0;
  for (uint64_t k = 0; k < m; ++k) {
    starts[k] = total;
    total += sums[k];
  }
  for_chunks(n, c, [&](uint64_t k, uint64_t begin, uint64_t end) {
    uint64_t s = starts[k];
    for (uint64_t i = begin; i < end; ++i) {
      offsets[i] = s;
      s += flags[i];
    }
  });
  return total;
}

}  // namespace velkor
