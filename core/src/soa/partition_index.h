// The index of a merged map: per merge partition, an open-addressing set of row numbers.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/aligned_vec.h"
#include "core/src/fault.h"

namespace velkor {

/// Merge partitions for a pool of `threads`: the next power of two at or above it, 1 below 2 threads.
inline uint64_t merge_partition_count(uint64_t threads) { return threads < 2 ? 1 : std::bit_ceil(threads); }

/// A row's partition: (hash >> 32) AND (P − 1). Within its table the slot comes from the low bits.
inline uint64_t merge_partition_of(uint64_t hash, uint64_t partitions) {
  return (hash >> 32) & (partitions - 1);
}

/// Tables of at least this many slots (4 MiB) are filled further before they grow.
inline constexpr uint64_t kDenseTableSlots = uint64_t{1} << 19;

/// Whether a table of `slots` slots may hold `entries` occupied slots (live plus removed). Large tables
/// are kept at most 7/8 full: they are a large part of a store's memory, and probes pass over other keys
/// by the hash bits in their slots. Smaller ones, whose memory matters little, at most 3/4 full: their
/// shorter probe runs make the merge faster.
inline bool partition_index_within_load(uint64_t entries, uint64_t slots) {
  return slots >= kDenseTableSlots ? entries * 8 <= slots * 7 : entries * 4 <= slots * 3;
}

/// The hash of an indexed row, computed from its words: the store keeps hashes for the outbox rows of a
/// flush only, so every compaction moves one column fewer, and the table upkeep that needs a map row's
/// hash (growth, entries too far from home to tell it from their slot, holes) hashes the row again, from
/// lines it often finds in cache.
class RowHasher {
 public:
  using Hash = uint64_t (*)(const uint64_t* x, const uint64_t* z, size_t w);
  RowHasher(const uint64_t* x, const uint64_t* z, size_t w, Hash hash) : x_(x), z_(z), w_(w), hash_(hash) {}
  uint64_t operator()(uint64_t row) const { return hash_(x_ + row * w_, z_ + row * w_, w_); }
  /// Starts loading the words of `row`.
  void prefetch(uint64_t row) const {
    __builtin_prefetch(x_ + row * w_);
    __builtin_prefetch(z_ + row * w_);
  }

 private:
  const uint64_t* x_;
  const uint64_t* z_;
  size_t w_;
  Hash hash_;
};

class SurvivorRanks;

/// An entry that a renumbering lifted and did not place again: it lies too far from home to tell it
/// from its slot. `table` is its table's place among the tables, `entry` its renumbered slot value.
struct FarEntry {
  uint64_t table;
  uint64_t entry;
};

/// A set of row numbers, open addressing with linear probes from the home slot that the low bits of a
/// row's hash give; it holds no keys, so the caller's equality test compares a probe with the key at a
/// row. A slot keeps the row number in its low 40 bits, above them the entry's distance from its home
/// slot (255 standing for 255 or more), and above that the top 16 bits of the row's hash, which no home
/// of a realistic table uses. A probe passes over the slots of other keys by these bits alone, without
/// reading their rows: an entry of another home shows another distance, one of the same home other hash
/// bits (but for 1 in 2^16). An entry's home is its slot less its distance, so rebuilding and
/// renumbering place entries again without hashing the row; only entries 255 or more slots from home,
/// and growth (which needs hash bits beyond the old home), hash it (`RowHasher`).
///
/// Every operation walks the same probe sequence (`Probe`): from the home, one slot on at a time,
/// wrapping round the end.
class PartitionIndex {
 public:
  static constexpr unsigned kRowBits = 40;
  static constexpr unsigned kDistanceBits = 8;
  static constexpr uint64_t kRowMask = (uint64_t{1} << kRowBits) - 1;
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static constexpr uint64_t kRemoved = ~uint64_t{0} - 1;
  /// Row numbers below this never collide with the two markers, whatever their other bits.
  static constexpr uint64_t kMaxRows = kRowMask - 1;
  /// The distance a slot records for entries this far from home or farther.
  static constexpr uint64_t kFar = (uint64_t{1} << kDistanceBits) - 1;
  /// The bits above the row number of an entry of hash `hash`, `distance` slots from its home.
  static uint64_t tag_of(uint64_t hash, uint64_t distance) {
    return ((hash >> (kRowBits + kDistanceBits)) << kDistanceBits) | std::min(distance, kFar);
  }
  /// The slot of `row`, whose hash is `hash`, placed `distance` slots from its home.
  static uint64_t slot_of(uint64_t row, uint64_t hash, uint64_t distance) {
    return (tag_of(hash, distance) << kRowBits) | row;
  }
  static uint64_t row_of(uint64_t slot) { return slot & kRowMask; }
  /// The distance from home a live slot records (kFar for kFar or more).
  static uint64_t distance_of(uint64_t slot) { return (slot >> kRowBits) & kFar; }
  /// A live slot's entry moved to `distance` slots from its home.
  static uint64_t moved_to(uint64_t slot, uint64_t distance) {
    return (slot & ~(kFar << kRowBits)) | (std::min(distance, kFar) << kRowBits);
  }
  /// Whether a live slot `distance` slots from the home of `hash` may hold the key of that hash (its
  /// recorded distance and hash bits agree).
  static bool may_match(uint64_t slot, uint64_t hash, uint64_t distance) {
    return (slot >> kRowBits) == tag_of(hash, distance);
  }

  /// The probe sequence: slot `at`, `distance` slots on from the home of a hash in a table of
  /// `mask` + 1 slots.
  struct Probe {
    uint64_t at, distance, mask;
    Probe(uint64_t home, uint64_t mask) : at(home & mask), distance(0), mask(mask) {}
    void next() {
      at = (at + 1) & mask;
      ++distance;
    }
  };
  /// The first free slot of `slots` (`mask` + 1 of them) on the probe sequence from `home`.
  static Probe first_free(const uint64_t* slots, uint64_t mask, uint64_t home) {
    Probe p(home, mask);
    while (slots[p.at] != kEmpty) p.next();
    return p;
  }

  PartitionIndex() = default;
  PartitionIndex(PartitionIndex&&) noexcept = default;
  PartitionIndex& operator=(PartitionIndex&&) noexcept = default;
  PartitionIndex(const PartitionIndex&) = delete;
  PartitionIndex& operator=(const PartitionIndex&) = delete;
  /// An independent copy of the table.
  PartitionIndex clone() const;

  /// Slots: zero or a power of two.
  uint64_t slot_count() const { return slots_.size(); }
  /// Live entries (slots below kRemoved).
  uint64_t count() const { return count_; }
  /// Slots marked kRemoved, reclaimed when the table is rebuilt.
  uint64_t removed() const { return removed_; }
  std::span<const uint64_t> slots() const { return {slots_.data(), slots_.size()}; }
  /// The `worker_tag` of the thread that merged into the table last (0: none).
  uint64_t merged_by() const { return merged_by_; }
  void set_merged_by(uint64_t tag) { merged_by_ = tag; }

  /// Whether `room` more entries fit in the free slots within the load limit.
  bool has_room(uint64_t room) const {
    return partition_index_within_load(count_ + removed_ + room, slots_.size());
  }

  /// Empties the table, sized for about `expected` entries: its storage is kept unless it is more than
  /// four times as large as that needs (every flush scans whole tables, so an oversized one costs on
  /// every gate) or too small to hold them within the load limit.
  void clear(uint64_t expected = 0);
  /// Empties the table to exactly `slots` slots (a power of two), whatever the load limit asks.
  void reset(uint64_t slots);

  /// Makes room for `room` more insertions (1 when no free slot is left): rebuilt in place, reclaiming
  /// removed slots, when the live entries plus `room` fit in half of its capacity and the capacity is at
  /// most four times what they need; otherwise reallocated to the smallest power of two (at least 16)
  /// that holds them within the load limit, at least twice the old size when it grows. Entries are
  /// re-placed from the homes their slots record, or for growth and far entries from their rows'
  /// hashes (`hasher`). `terms`, the term count reached, is for the MemoryError of a growth that does
  /// not fit.
  void rehash(const RowHasher& hasher, uint64_t room = 1, uint64_t terms = 0);
  /// Room for `entries` live entries in all without growing.
  void reserve(uint64_t entries, const RowHasher& hasher) {
    if (entries > count_ && !has_room(entries - count_)) rehash(hasher, entries - count_, entries);
  }

  /// The row of the key of hash `hash` for which `eq(row)` holds.
  template <typename Eq>
  std::optional<uint64_t> find(uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return std::nullopt;
    for (Probe p(hash, slots_.size() - 1);; p.next()) {
      const uint64_t e = slots_[p.at];
      if (e == kEmpty) return std::nullopt;
      if (e != kRemoved && may_match(e, hash, p.distance) && eq(row_of(e))) return row_of(e);
    }
  }
  /// Adds `row`, whose key is absent, in the first free or removed slot of its probe sequence; the
  /// table must have room (`has_room`).
  void insert_new(uint64_t row, uint64_t hash);
  /// Points the key of hash `hash` for which `eq` holds at `row`, adding it when absent (a present key
  /// keeps its slot); grows as needed.
  template <typename Eq>
  void assign(uint64_t row, uint64_t hash, Eq&& eq, const RowHasher& hasher) {
    if (!slots_.empty()) {
      for (Probe p(hash, slots_.size() - 1);; p.next()) {
        uint64_t& e = slots_[p.at];
        if (e == kEmpty) break;
        if (e != kRemoved && may_match(e, hash, p.distance) && eq(row_of(e))) {
          e = (e & ~kRowMask) | row;
          return;
        }
      }
    }
    if (!has_room(1)) rehash(hasher, 1, count_ + 1);
    insert_new(row, hash);
  }
  /// Marks the slot of `row` removed; returns whether the row was indexed.
  bool erase(uint64_t row, uint64_t hash);

  /// The insertions of a merge into one table. The counts live in the inserter (in registers, once
  /// inlined) until `finish`: the tables sit side by side in one vector, so counting in the table would
  /// bounce its cache line between the workers of neighbouring partitions at every insertion, and each
  /// store to a slot would make the compiler reload them.
  class Inserter {
   public:
    explicit Inserter(PartitionIndex& table)
        : table_(table),
          slots_(table.slots_.data()),
          mask_(table.slots_.size() - 1),
          count_(table.count_),
          removed_(table.removed_) {}
    /// Requests the slots of the home of `hash` and the line after.
    void prefetch_home(uint64_t hash) const {
      const uint64_t home = hash & mask_;
      __builtin_prefetch(slots_ + home);
      __builtin_prefetch(slots_ + std::min(home + 8, mask_));
    }
    /// The row of the first entry among the first 8 slots of the probe sequence of `hash` whose bits
    /// agree with it, kEmpty when there is none. A value rather than a callback: GCC drops a loop whose
    /// only effect is a prefetch in a callback, which left the merge's rows unrequested.
    uint64_t first_candidate(uint64_t hash) const {
      Probe p(hash, mask_);
      for (; p.distance < 8; p.next()) {
        const uint64_t e = slots_[p.at];
        if (e == kEmpty) return kEmpty;
        if (e != kRemoved && may_match(e, hash, p.distance)) return row_of(e);
      }
      return kEmpty;
    }
    /// The row holding the key of hash `hash` for which `eq(row)` holds; when there is none, `row` is
    /// added (in the first removed slot of the probe sequence, else at its end, the table grown first
    /// when that would pass the load limit; `terms` as for `rehash`) and nullopt returned.
    template <typename Eq>
    std::optional<uint64_t> find_or_insert(uint64_t row, uint64_t hash, Eq&& eq, const RowHasher& hasher,
                                           uint64_t terms) {
      Probe p(hash, mask_);
      uint64_t free_slot = kEmpty, free_distance = 0;
      for (;; p.next()) {
        const uint64_t e = slots_[p.at];
        if (e == kEmpty) break;
        if (e == kRemoved) {
          if (free_slot == kEmpty) {
            free_slot = p.at;
            free_distance = p.distance;
          }
        } else if (may_match(e, hash, p.distance) && eq(row_of(e))) {
          return row_of(e);
        }
      }
      if (free_slot != kEmpty) {
        slots_[free_slot] = slot_of(row, hash, free_distance);
        --removed_;
        ++count_;
        return std::nullopt;
      }
      if (!partition_index_within_load(count_ + removed_ + 1, mask_ + 1)) {
        finish();
        table_.rehash(hasher, 1, terms);
        slots_ = table_.slots_.data();
        mask_ = table_.slots_.size() - 1;
        count_ = table_.count_;
        removed_ = table_.removed_;
        p = first_free(slots_, mask_, hash);
      }
      slots_[p.at] = slot_of(row, hash, p.distance);
      ++count_;
      return std::nullopt;
    }
    /// Writes the counts back to the table.
    void finish() {
      table_.count_ = count_;
      table_.removed_ = removed_;
    }

   private:
    PartitionIndex& table_;
    uint64_t* slots_;
    uint64_t mask_;
    uint64_t count_, removed_;
  };

  /// Removals from one table by several threads at once, each of its own rows: a probe passes a slot
  /// whether it holds another row or a removed mark, so slots are read and written as relaxed atomics,
  /// and the counts are left to `account_removed`. Requests the home slot of `hash`.
  void prefetch_home(uint64_t hash) const {
    __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)), 1);
  }
  /// Marks the slot of `row` (hash `hash`) removed, as one of several threads; the row must be indexed.
  void remove_shared(uint64_t row, uint64_t hash) {
    uint64_t* const slots = slots_.data();
    for (Probe p(hash, slots_.size() - 1);; p.next()) {
      std::atomic_ref<uint64_t> slot(slots[p.at]);
      const uint64_t e = slot.load(std::memory_order_relaxed);
      if (e == kEmpty) throw InternalFault("partition index: a dropped row is not indexed");
      if (e != kRemoved && row_of(e) == row) {
        slot.store(kRemoved, std::memory_order_relaxed);
        return;
      }
    }
  }
  /// Counts `n` slots that `remove_shared` marked.
  void account_removed(uint64_t n) {
    count_ -= n;
    removed_ += n;
  }

  friend void renumber_partition_indexes(std::vector<PartitionIndex>& tables, const SurvivorRanks& ranks,
                                         bool parallel, std::vector<FarEntry>& far);
  friend void place_far_entries(std::vector<PartitionIndex>& tables, const std::vector<FarEntry>& far,
                                const RowHasher& hasher);

 private:
  /// Places entry `e` in the first free slot from `home`, recording how far from it the entry lands.
  static void place_from_home(uint64_t* slots, uint64_t mask, uint64_t home, uint64_t e) {
    const Probe p = first_free(slots, mask, home);
    slots[p.at] = moved_to(e, p.distance);
  }
  void rebuild_in_place(const RowHasher& hasher);
  uint64_t grow_in_place(uint64_t size, const RowHasher& hasher);
  uint64_t place_entries(const AlignedVec<uint64_t>& old, const RowHasher& hasher);
  uint64_t renumber_slots(uint64_t free_slot, uint64_t length, const SurvivorRanks& ranks,
                          std::vector<uint64_t>& far);
  void renumber(const SurvivorRanks& ranks, std::vector<uint64_t>& far);

  AlignedVec<uint64_t> slots_;  // kEmpty marks a free slot
  uint64_t count_ = 0;
  uint64_t removed_ = 0;
  uint64_t merged_by_ = 0;
};

/// Renumbers the row indices of every table after a compaction (with `parallel`, each table walked in
/// pieces over the current pool): a surviving row r becomes its rank, a dropped one is removed, leaving
/// no removed slots. Entries to place again that lie too far from home to tell it from their slot are
/// appended to `far` in walk order instead: the walks read no row, so they may run beside the moves of
/// the compaction, and `place_far_entries` places those entries once the rows are in their places.
void renumber_partition_indexes(std::vector<PartitionIndex>& tables, const SurvivorRanks& ranks,
                                bool parallel, std::vector<FarEntry>& far);

/// Places the entries a renumbering left out, in order, from the hashes of their (compacted) rows.
void place_far_entries(std::vector<PartitionIndex>& tables, const std::vector<FarEntry>& far,
                       const RowHasher& hasher);

}  // namespace velkor
