#include "core/src/soa/merge.h"

#include <algorithm>

namespace velkor {

namespace {

/// Places every entry of `entries` into `slots` (all free, a power of two in size) by its hash.
void place_entries(AlignedVec<uint64_t>& slots, const std::vector<uint64_t>& entries,
                   const uint64_t* row_hashes) {
  const uint64_t mask = slots.size() - 1;
  constexpr size_t kAhead = 16;
  for (size_t j = 0; j < entries.size(); ++j) {
    if (j + kAhead < entries.size()) __builtin_prefetch(row_hashes + entries[j + kAhead]);
    const uint64_t r = entries[j];
    uint64_t s = row_hashes[r] & mask;
    while (slots[s] != PartitionIndex::kEmpty) s = (s + 1) & mask;
    slots[s] = r;
  }
}

}  // namespace

void clear_partition_index(PartitionIndex& table) {
  std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  table.count = 0;
  table.removed = 0;
}

void rehash_partition_index(PartitionIndex& table, const uint64_t* row_hashes, uint64_t room) {
  std::vector<uint64_t> live;
  live.reserve(table.count);
  for (uint64_t e : table.slots)
    if (e < PartitionIndex::kRemoved) live.push_back(e);
  if (live.size() != table.count) throw InternalFault("partition index: live entry count out of step");
  const uint64_t needed = table.count + room;
  const uint64_t capacity = table.slots.size();
  if (capacity != 0 && needed <= capacity / 2) {
    std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  } else {
    // Smallest power of two at least twice the old size that stays at most half full.
    uint64_t grown = std::max<uint64_t>(16, capacity * 2);
    while (needed * 2 > grown) grown *= 2;
    table.slots.reallocate_for_overwrite(grown);
    std::fill(table.slots.begin(), table.slots.end(), PartitionIndex::kEmpty);
  }
  table.removed = 0;
  place_entries(table.slots, live, row_hashes);
}

void renumber_partition_index(PartitionIndex& table, const uint64_t* offsets, uint64_t n, uint64_t kept) {
  uint64_t* slots = table.slots.data();
  const size_t size = table.slots.size();
  constexpr size_t kAhead = 64;
  uint64_t dropped = 0;
  // Branch-free: most slots are free, and which ones are is random; a free slot reads offsets[0].
  for (size_t j = 0; j < size; ++j) {
    if (j + kAhead < size) {
      const uint64_t ahead = slots[j + kAhead];
      __builtin_prefetch(offsets + (ahead < PartitionIndex::kRemoved ? ahead : 0));
    }
    const uint64_t e = slots[j];
    const bool live = e < PartitionIndex::kRemoved;
    const uint64_t r = live ? e : 0;
    const uint64_t offset = offsets[r];
    const uint64_t next = r + 1 < n ? offsets[r + 1] : kept;
    const bool survives = next != offset;
    slots[j] = live ? (survives ? offset : PartitionIndex::kRemoved) : e;
    dropped += live & !survives;
  }
  table.count -= dropped;
  table.removed += dropped;
}

}  // namespace velkor
