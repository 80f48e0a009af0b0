#include "core/src/soa/merge.h"

#include <algorithm>

namespace velkor {

namespace {

/// Places every entry of `entries` into `slots` (all free, a power of two in size) by its hash.
void place_entries(std::vector<uint64_t>& slots, const std::vector<uint64_t>& entries,
                   const uint64_t* row_hashes) {
  const uint64_t mask = slots.size() - 1;
  for (uint64_t r : entries) {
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
    // Smallest power of two at least twice the old size that stays at most 7/8 full.
    uint64_t grown = std::max<uint64_t>(16, capacity * 2);
    while (needed * 8 > grown * 7) grown *= 2;
    table.slots.assign(grown, PartitionIndex::kEmpty);
  }
  table.removed = 0;
  place_entries(table.slots, live, row_hashes);
}

void renumber_partition_index(PartitionIndex& table, const uint32_t* flags, const uint64_t* offsets) {
  for (uint64_t& e : table.slots) {
    if (e >= PartitionIndex::kRemoved) continue;
    if (flags[e]) {
      e = offsets[e];
    } else {
      e = PartitionIndex::kRemoved;
      --table.count;
      ++table.removed;
    }
  }
}

}  // namespace velkor
