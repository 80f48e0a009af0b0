#include "core/src/soa/survivors.h"

#include <oneapi/tbb/blocked_range.h>

#include "core/src/parallel.h"
#include "core/src/tasks.h"

namespace velkor {

uint64_t SurvivorRanks::build(const uint8_t* flags, uint64_t n) {
  const uint64_t m = (n + 63) / 64;
  blocks_.resize(m);
  auto bits_of = [&](uint64_t begin, uint64_t end) {
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t first = k * 64, last = std::min(n, first + 64);
      uint64_t bits = 0;
      for (uint64_t r = first; r < last; ++r) bits |= uint64_t{flags[r] != 0} << (r - first);
      blocks_[k].bits = bits;
    }
  };
  if (n <= kSerialRows) {
    bits_of(0, m);
  } else {
    tasks::parallel_for(tbb::blocked_range<uint64_t>(0, m, 1024),
                        [&](const tbb::blocked_range<uint64_t>& r) { bits_of(r.begin(), r.end()); });
  }
  return rank_blocks();
}

uint64_t SurvivorRanks::rank_blocks() {
  // One u64 per 64 rows: a serial walk over the blocks is short next to the walk over the rows.
  uint64_t total = 0;
  for (Block& b : blocks_) {
    b.rank = total;
    total += static_cast<uint64_t>(std::popcount(b.bits));
  }
  return total;
}

uint64_t SurvivorRanks::first_dropped(uint64_t n) const {
  // Blocks before the first hole have rank 64·k: find the last such block, then the hole in it.
  uint64_t lo = 0, hi = blocks_.size();
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (blocks_[mid].rank == mid * 64) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  for (uint64_t r = lo * 64; r < n; ++r)
    if (!survives(r)) return r;
  return n;
}

}  // namespace velkor
