/*
 * Maintains open-addressed tables of row numbers, probed linearly, as rows are added, dropped and
 * renumbered. Rehashing sheds removed slots and settles the size, while renumbering edits entries
 * where they sit, using ranks that must be built first. The tables hold no keys, so a rehash needs
 * hashes indexed by the same row numbers as the entries.
 */
#include "core/src/soa/merge.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "core/src/memory_budget.h"

namespace velkor {

namespace {

/// Places every entry of `entries` into `slots` (all free, a power of two in size) by its hash.
void place_entries(AlignedVec<uint64_t>& slots, const std::vector<uint64_t>& entries,
                   const uint64_t* row_hashes) {
  const uint64_t mask = slots.size() - 1;
  constexpr size_t kAhead = 16;
  for (size_t j = 0; j < entries.size(); ++j) {
    // Live entries arrive in slot order, so their hashes are read at scattered places and are
    // requested 16 entries early.
    if (j + kAhead < entries.size()) __builtin_prefetch(row_hashes + entries[j + kAhead]);
    const uint64_t r = entries[j];
    // The probe compares no keys, so entries must be distinct; it ends because the callers' sizes
    // leave at least half the slots empty.
    uint64_t s = row_hashes[r] & mask;
    while (slots[s] != PartitionIndex::kEmpty) s = (s + 1) & mask;
    slots[s] = r;
  }
}

}  // namespace

/// The smallest power of two, at least 16, that holds `entries` at most half full.
uint64_t partition_table_size_for(uint64_t entries) {
  // For example, 8 entries give 16 slots and 9 give 32.
  uint64_t size = 16;
  while (entries * 2 > size) size *= 2;
  return size;
}

void clear_partition_index(PartitionIndex& table, uint64_t expected) {
  const uint64_t target = partition_table_size_for(expected);
  // Only shrinks: a table smaller than the target keeps its size and grows later through a rehash.
  if (table.slots.size() > 4 * target) table.slots.reallocate_for_overwrite(target);
  std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  table.count = 0;
  table.removed = 0;
}

void rehash_partition_index(PartitionIndex& table, const uint64_t* row_hashes, uint64_t room,
                            uint64_t terms) {
  // Live entries are copied out first, since every branch below overwrites the slots.
  std::vector<uint64_t> live;
  live.reserve(table.count);
  for (uint64_t e : table.slots)
    if (e < PartitionIndex::kRemoved) live.push_back(e);
  if (live.size() != table.count) throw InternalFault("partition index: live entry count out of step");
  const uint64_t needed = table.count + room;
  const uint64_t capacity = table.slots.size();
  const uint64_t target = partition_table_size_for(needed);
  // With 10 entries needed the target is 32: 256 slots shrink to 32, while 128 are kept and
  // refilled.
  if (capacity > 4 * target) {
    table.slots.reallocate_for_overwrite(target);
    std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  } else if (capacity != 0 && needed <= capacity / 2) {
    std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  } else {
    // Smallest power of two at least twice the old size that stays at most half full.
    uint64_t grown = std::max<uint64_t>(16, capacity * 2);
    while (needed * 2 > grown) grown *= 2;
    // Checked before the slots are touched, so a throw here leaves the table as it was.
    check_memory_growth(column_growth_bytes(capacity, grown, sizeof(uint64_t)), terms);
    table.slots.reallocate_for_overwrite(grown);
    std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  }
  table.removed = 0;
  place_entries(table.slots, live, row_hashes);
}

void SurvivorRanks::build(const uint32_t* flags, const uint64_t* offsets, uint64_t n) {
  // Rounds up: 130 rows take 3 blocks, the last holding 2 rows.
  const uint64_t m = (n + 63) / 64;
  blocks_.resize(m);
  auto fill = [&](uint64_t begin, uint64_t end) {
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t first = k * 64, last = std::min(n, first + 64);
      uint64_t bits = 0;
      for (uint64_t r = first; r < last; ++r) bits |= uint64_t{flags[r] != 0} << (r - first);
      // Each block writes only its own cell, so ranges can run in parallel.
      blocks_[k] = {bits, offsets[first]};
    }
  };
  if (n <= kSerialRows) {
    fill(0, m);
  } else {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, 1024),
                      [&](const tbb::blocked_range<uint64_t>& r) { fill(r.begin(), r.end()); });
  }
}

void renumber_partition_index(PartitionIndex& table, const SurvivorRanks& ranks) {
  uint64_t dropped = 0;
  for (uint64_t& e : table.slots) {
    if (e >= PartitionIndex::kRemoved) continue;
    if (ranks.survives(e)) {
      e = ranks.rank(e);
    } else {
      // Not marked empty, as that would end probes early and hide entries further along the run.
      e = PartitionIndex::kRemoved;
      ++dropped;
    }
  }
  table.count -= dropped;
  // Count plus removed stays the same, because removed slots still take up room until a rehash.
  table.removed += dropped;
}

}  // namespace velkor
