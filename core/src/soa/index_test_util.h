// Partition tables for tests: rows filed under chosen hashes, taken out, renumbered, and checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/soa/partition_index.h"
#include "core/src/soa/survivors.h"

namespace velkor::testing {

/// A hasher that gives row r the hash `hashes[r]` (the vector must outlive it and keep its buffer).
inline RowHasher hasher_of(const std::vector<uint64_t>& hashes) {
  return RowHasher(hashes.data(), hashes.data(), 1,
                   [](const uint64_t* x, const uint64_t*, size_t) { return *x; });
}

/// Places row r of `hashes` for every r in `rows` by linear probing from its home, as a merge would.
inline void insert_rows(PartitionIndex& t, const std::vector<uint64_t>& hashes,
                        const std::vector<uint64_t>& rows) {
  for (uint64_t r : rows) t.insert_new(r, hashes[r]);
}

/// Takes the rows for which `drop(row)` holds out of the table (their slots marked removed); returns
/// the rows left, in slot order.
template <typename Drop>
std::vector<uint64_t> remove_rows(PartitionIndex& t, const std::vector<uint64_t>& hashes, Drop&& drop) {
  const std::vector<uint64_t> before(t.slots().begin(), t.slots().end());
  std::vector<uint64_t> left;
  for (uint64_t e : before) {
    if (e >= PartitionIndex::kRemoved) continue;
    const uint64_t r = PartitionIndex::row_of(e);
    if (drop(r)) {
      EXPECT_TRUE(t.erase(r, hashes[r])) << "row " << r;
    } else {
      left.push_back(r);
    }
  }
  return left;
}

/// One table renumbered after a compaction by `ranks`, its far entries placed from `hasher`.
inline void renumber_table(PartitionIndex& t, const SurvivorRanks& ranks, const RowHasher& hasher) {
  std::vector<PartitionIndex> tables(1);
  tables[0] = std::move(t);
  std::vector<FarEntry> far;
  renumber_partition_indexes(tables, ranks, false, far);
  place_far_entries(tables, far, hasher);
  t = std::move(tables[0]);
}

/// The rows a table holds, sorted, after checking that no slot is removed (unless `removed_allowed`),
/// that every entry keeps the hash bits of `hash_of_row[row]` and records its distance from home, and
/// that it is reached from its home slot before any free slot.
inline std::vector<uint64_t> reachable_rows(const PartitionIndex& t, const std::vector<uint64_t>& hash_of_row,
                                            bool removed_allowed = false) {
  const std::span<const uint64_t> slots = t.slots();
  const uint64_t size = slots.size(), mask = size - 1;
  std::vector<uint64_t> found;
  for (uint64_t j = 0; j < size; ++j) {
    const uint64_t e = slots[j];
    if (!removed_allowed) {
      EXPECT_NE(e, PartitionIndex::kRemoved) << "slot " << j;
    }
    if (e == PartitionIndex::kEmpty || e == PartitionIndex::kRemoved) continue;
    const uint64_t r = PartitionIndex::row_of(e);
    EXPECT_EQ(e, PartitionIndex::slot_of(r, hash_of_row[r], (j - hash_of_row[r]) & mask)) << "slot " << j;
    for (uint64_t s = hash_of_row[r] & mask; s != j; s = (s + 1) & mask)
      EXPECT_NE(slots[s], PartitionIndex::kEmpty) << "row " << r;
    found.push_back(r);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace velkor::testing
