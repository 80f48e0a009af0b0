#include "core/src/soa/partition_index.h"

#include <immintrin.h>
#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/pool.h"
#include "core/src/soa/survivors.h"
#include "core/src/tasks.h"

namespace velkor {

namespace {

/// The smallest power of two, at least `size`, that holds `entries` within the load limit.
uint64_t partition_table_size_for(uint64_t entries, uint64_t size = 16) {
  while (!partition_index_within_load(entries, size)) size *= 2;
  return size;
}

/// The home slot, in a table of `mask` + 1 slots, of the entry `e` found at slot `at` of that table: its
/// slot less its distance, or from its row's hash when it lies too far to tell.
uint64_t home_of(uint64_t e, uint64_t at, uint64_t mask, const RowHasher& hasher) {
  const uint64_t distance = PartitionIndex::distance_of(e);
  return distance < PartitionIndex::kFar ? (at - distance) & mask : hasher(PartitionIndex::row_of(e)) & mask;
}

}  // namespace

/// Places every live entry of `old` (a table of `old.size()` slots) into the table's slots, all free
/// and no larger than `old` (a power of two in size); returns how many it placed. An entry's home in
/// the smaller table is its old home's low bits.
uint64_t PartitionIndex::place_entries(const AlignedVec<uint64_t>& old, const RowHasher& hasher) {
  const uint64_t mask = slots_.size() - 1, old_mask = old.size() - 1;
  uint64_t placed = 0;
  for (uint64_t j = 0; j < old.size(); ++j) {
    const uint64_t e = old[j];
    if (e >= PartitionIndex::kRemoved) continue;
    place_from_home(slots_.data(), mask, home_of(e, j, old_mask, hasher), e);
    ++placed;
  }
  return placed;
}

/// Reclaims the removed slots of a table without a second buffer. The walk starts after a free slot
/// and goes once round the table, lifting every live entry and placing it again from its home slot:
/// the home lies between that free slot and the entry (its probe run had no free slot), every slot in
/// between has been walked already, and the lifted slot is free, so each entry lands at or before its
/// old place and the runs of the entries placed earlier stay unbroken.
void PartitionIndex::rebuild_in_place(const RowHasher& hasher) {
  const uint64_t size = slots_.size(), mask = size - 1;
  uint64_t* s = slots_.data();
  uint64_t free_slot = 0;
  while (free_slot < size && s[free_slot] != PartitionIndex::kEmpty) ++free_slot;
  if (free_slot == size) throw InternalFault("partition index: no free slot");
  for (uint64_t k = 1; k <= size; ++k) {
    const uint64_t i = (free_slot + k) & mask;
    const uint64_t e = s[i];
    if (e == PartitionIndex::kEmpty) continue;
    s[i] = PartitionIndex::kEmpty;
    if (e == PartitionIndex::kRemoved) continue;
    place_from_home(s, mask, home_of(e, i, mask, hasher), e);
  }
}

/// Grows a table to `size` slots (a larger power of two) over its own buffer, so that the old and the
/// new table are never resident side by side. The buffer is extended (a large one by moving its
/// pages), the entries of the run that wraps into slot 0 are lifted, then the old slots after the first
/// free one f are walked once in order, each live entry lifted and placed again from its new home, and
/// the lifted run is placed last. An entry at slot i whose new home is in the old range probes from its
/// old home, which lies in (f, i] (its run holds no free slot): it lands at or before i. One whose home
/// is in the added range probes slots only the walk has filled, and if it wraps round the new end,
/// slots [0, i], of which i is free. So no probe passes a slot that is lifted later. Returns the live
/// entries.
uint64_t PartitionIndex::grow_in_place(uint64_t size, const RowHasher& hasher) {
  const uint64_t old_size = slots_.size();
  slots_.resize(size);
  uint64_t* s = slots_.data();
  std::fill(s + old_size, s + size, PartitionIndex::kEmpty);
  const uint64_t mask = size - 1;
  uint64_t first_free = 0;
  while (first_free < old_size && s[first_free] != PartitionIndex::kEmpty) ++first_free;
  if (first_free == old_size) throw InternalFault("partition index: no free slot");
  std::vector<uint64_t> wrapped;
  for (uint64_t i = 0; i < first_free; ++i) {
    if (s[i] != PartitionIndex::kRemoved) wrapped.push_back(s[i]);
    s[i] = PartitionIndex::kEmpty;
  }
  uint64_t live = wrapped.size();
  constexpr uint64_t kAhead = 16;
  for (uint64_t i = first_free + 1; i < old_size; ++i) {
    if (i + kAhead < old_size && s[i + kAhead] < PartitionIndex::kRemoved)
      hasher.prefetch(PartitionIndex::row_of(s[i + kAhead]));
    const uint64_t e = s[i];
    if (e == PartitionIndex::kEmpty) continue;
    s[i] = PartitionIndex::kEmpty;
    if (e == PartitionIndex::kRemoved) continue;
    ++live;
    place_from_home(s, mask, hasher(PartitionIndex::row_of(e)), e);
  }
  for (uint64_t e : wrapped) place_from_home(s, mask, hasher(PartitionIndex::row_of(e)), e);
  return live;
}

void PartitionIndex::clear(uint64_t expected) {
  const uint64_t target = partition_table_size_for(expected);
  // A table too small for the rows about to be inserted is sized for them now, while empty: growing it
  // by doubling during the merge would re-place its entries at every step.
  if (slots_.size() > 4 * target || slots_.size() < target) {
    check_memory_growth(column_growth_bytes(slots_.size(), target, sizeof(uint64_t)), expected);
    slots_.reallocate_for_overwrite(target);
  }
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  count_ = 0;
  removed_ = 0;
}

void PartitionIndex::reset(uint64_t slots) {
  if (!std::has_single_bit(slots)) throw InternalFault("partition index: size not a power of two");
  check_memory_growth(column_growth_bytes(slots_.size(), slots, sizeof(uint64_t)), 0);
  slots_.reallocate_for_overwrite(slots);
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  count_ = 0;
  removed_ = 0;
}

PartitionIndex PartitionIndex::clone() const {
  PartitionIndex out;
  out.slots_.reallocate_for_overwrite(slots_.size());
  std::copy(slots_.begin(), slots_.end(), out.slots_.begin());
  out.count_ = count_;
  out.removed_ = removed_;
  out.merged_by_ = merged_by_;
  return out;
}

void PartitionIndex::insert_new(uint64_t row, uint64_t hash) {
  if (count_ >= slots_.size()) throw InternalFault("partition index: insertion without a free slot");
  Probe p(hash, slots_.size() - 1);
  while (slots_[p.at] < kRemoved) p.next();
  if (slots_[p.at] == kRemoved) --removed_;
  slots_[p.at] = slot_of(row, hash, p.distance);
  ++count_;
}

bool PartitionIndex::erase(uint64_t row, uint64_t hash) {
  if (slots_.empty()) return false;
  for (Probe p(hash, slots_.size() - 1);; p.next()) {
    const uint64_t e = slots_[p.at];
    if (e == kEmpty) return false;
    if (e != kRemoved && row_of(e) == row) {
      slots_[p.at] = kRemoved;
      --count_;
      ++removed_;
      return true;
    }
  }
}

void PartitionIndex::rehash(const RowHasher& hasher, uint64_t room, uint64_t terms) {
  const uint64_t needed = count_ + room;
  const uint64_t capacity = slots_.size();
  const uint64_t target = partition_table_size_for(needed);
  uint64_t size;
  if (capacity > 4 * target) {
    size = target;
  } else if (capacity != 0 && needed <= capacity / 2) {
    size = capacity;
  } else {
    size = partition_table_size_for(needed, std::max<uint64_t>(16, capacity * 2));
  }
  if (size == capacity) {
    rebuild_in_place(hasher);
  } else if (size > capacity && capacity != 0) {
    check_memory_growth(column_growth_bytes(capacity, size, sizeof(uint64_t)), terms);
    if (grow_in_place(size, hasher) != count_)
      throw InternalFault("partition index: live entry count out of step");
  } else {
    check_memory_growth(column_growth_bytes(capacity, size, sizeof(uint64_t)), terms);
    // A new buffer: the entries are placed from the old one directly, and counted meanwhile (a
    // separate pass over the old table to check the count first would read it twice).
    AlignedVec<uint64_t> old;
    old.swap(slots_);
    slots_.reallocate_for_overwrite(size);
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    if (place_entries(old, hasher) != count_)
      throw InternalFault("partition index: live entry count out of step");
  }
  removed_ = 0;
}

namespace {

/// The first free slot at or after `from` (wrapping), or the table's size when it has none.
uint64_t next_free_slot(const uint64_t* s, uint64_t size, uint64_t from) {
  for (uint64_t k = 0; k < size; ++k) {
    const uint64_t i = (from + k) & (size - 1);
    if (s[i] == PartitionIndex::kEmpty) return i;
  }
  return size;
}

/// Four 64-bit population counts: per byte from a table of nibbles, the bytes of each lane summed.
inline __m256i popcount_lanes(__m256i v) {
  const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2,
                                           2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i counts =
      _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
                      _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  return _mm256_sad_epu8(counts, _mm256_setzero_si256());
}

/// The renumbering of a whole batch of 64 slots, four at a time: what the slot-by-slot loop of
/// `renumber_slots` computes, for every slot (a free one gets a value that the rewrite never keeps),
/// from the survivor blocks as words (`blocks`: bits at 2k, rank at 2k + 1).
void renumber_batch(const uint64_t* slots, const uint64_t* blocks, uint64_t* renumbered, uint64_t& live,
                    uint64_t& survivors) {
  const __m256i row_mask = _mm256_set1_epi64x(static_cast<long long>(PartitionIndex::kRowMask));
  const __m256i removed = _mm256_set1_epi64x(static_cast<long long>(PartitionIndex::kRemoved));
  const __m256i empty = _mm256_set1_epi64x(-1);
  const __m256i one = _mm256_set1_epi64x(1), low6 = _mm256_set1_epi64x(63);
  uint64_t live_bits = 0, survivor_bits = 0;
  for (uint64_t g = 0; g < 64; g += 4) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + g));
    // Live: neither free nor removed; other slots read row 0, as the loop does for a removed one.
    const __m256i is_live = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpeq_epi64(e, removed), _mm256_cmpeq_epi64(e, empty)), empty);
    const __m256i r = _mm256_and_si256(_mm256_and_si256(e, row_mask), is_live);
    // Each lane's block (bits and rank, 16 bytes) in one load, from the row computed in a scalar
    // register: gathers cost more than four loads and two shuffles.
    const auto block_of = [&](uint64_t i) {
      const uint64_t v = slots[g + i];
      const uint64_t row = (v & PartitionIndex::kRowMask) & (0 - uint64_t{v < PartitionIndex::kRemoved});
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 2 * (row >> 6)));
    };
    const __m256i b02 = _mm256_inserti128_si256(_mm256_castsi128_si256(block_of(0)), block_of(2), 1);
    const __m256i b13 = _mm256_inserti128_si256(_mm256_castsi128_si256(block_of(1)), block_of(3), 1);
    const __m256i bits = _mm256_unpacklo_epi64(b02, b13);
    const __m256i rank = _mm256_unpackhi_epi64(b02, b13);
    const __m256i shift = _mm256_and_si256(r, low6);
    const __m256i below = _mm256_and_si256(bits, _mm256_sub_epi64(_mm256_sllv_epi64(one, shift), one));
    const __m256i number = _mm256_add_epi64(rank, popcount_lanes(below));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(renumbered + g),
                        _mm256_or_si256(_mm256_andnot_si256(row_mask, e), number));
    const __m256i survives = _mm256_and_si256(
        _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_srlv_epi64(bits, shift), one), one), is_live);
    live_bits |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(is_live))) << g;
    survivor_bits |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(survives))) << g;
  }
  live = live_bits;
  survivors = survivor_bits;
}

/// Rewrites a whole batch of 64 slots: a renumbered entry where its bit of `stays` is set, else free.
void rewrite_batch(uint64_t* slots, const uint64_t* renumbered, uint64_t stays) {
  const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
  for (uint64_t g = 0; g < 64; g += 4) {
    const __m256i bit = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(stays >> g)), lane_bits);
    const __m256i leaves = _mm256_cmpeq_epi64(bit, _mm256_setzero_si256());
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(renumbered + g));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + g), _mm256_or_si256(e, leaves));
  }
}

}  // namespace

/// Renumbers the `length` slots after the free slot `free_slot` (wrapping round the table's end), the
/// walk of `rebuild_in_place`: a dropped row's slot is freed, and a surviving entry stays in its slot
/// while no slot of its run (the occupied slots since the last free one) has been freed so far, its
/// probe from home still passing only occupied slots; the others are lifted and placed again from
/// their home, at or before their old slot. So no removed marks are left behind and the runs stay
/// unbroken. Entries never move out of the walked slots when the slot after them is free too, which
/// lets several walks share a table. An entry to place again that lies too far from home to tell it
/// from its slot is appended to `far` instead (renumbered), its slot left free: the walk reads no row,
/// and the entries after it in its run are placed again anyway. Returns the entries dropped.
///
/// The walk goes in batches of 64 slots: every entry is renumbered without a branch and without
/// waiting on the one before it, its survival one bit of a mask; which entries stay and which are
/// placed again follows from the masks alone; the slots are rewritten, then the entries to place again
/// are placed, in slot order. Each lands at or before its old slot, which the rewrite freed, and every
/// slot from its home up to there is already in its final state or freed, so the table comes out as a
/// slot-by-slot walk would leave it. A whole batch is renumbered and rewritten four slots at a time
/// (`renumber_batch`, `rewrite_batch`).
uint64_t PartitionIndex::renumber_slots(uint64_t free_slot, uint64_t length, const SurvivorRanks& ranks,
                                        std::vector<uint64_t>& far) {
  uint64_t* const s = slots_.data();
  const uint64_t mask = slots_.size() - 1;
  constexpr uint64_t kBatch = 64;
  uint64_t renumbered[kBatch];
  uint64_t homes[kBatch];
  uint64_t freed_in_run = 0;  // the run reaching the batch has a freed slot
  uint64_t dropped = 0;
  for (uint64_t k = 1; k <= length;) {
    // A batch of consecutive slots that does not wrap round the table's end.
    const uint64_t first = (free_slot + k) & mask;
    const uint64_t batch = std::min({kBatch, length + 1 - k, mask + 1 - first});
    uint64_t* const slots = s + first;
    k += batch;
    // The occupied slots of the batch, one bit each: the walk visits only those.
    uint64_t occupied = 0;
    for (uint64_t j = 0; j < batch; ++j) occupied |= uint64_t{slots[j] != PartitionIndex::kEmpty} << j;
    // Every entry renumbered, and the live and surviving ones marked, with no step waiting on another.
    uint64_t live = 0, survivors = 0;
    if (batch == kBatch) {
      renumber_batch(slots, ranks.block_words(), renumbered, live, survivors);
    } else {
      for (uint64_t bits = occupied; bits != 0; bits &= bits - 1) {
        const uint64_t j = static_cast<uint64_t>(std::countr_zero(bits));
        const uint64_t e = slots[j];
        const uint64_t is_live = e != PartitionIndex::kRemoved;
        const uint64_t r = PartitionIndex::row_of(e) & (0 - is_live);
        renumbered[j] = (e & ~PartitionIndex::kRowMask) | ranks.rank(r);
        live |= is_live << j;
        survivors |= (is_live & ranks.survives(r)) << j;
      }
    }
    // A survivor is placed again when a slot before it in its run is freed (a removed slot or a
    // dropped row): adding the freed slots to the occupied ones carries a bit from each of them up to
    // the end of its run, and the run reaching the batch carries in.
    const uint64_t freed = occupied & ~survivors;
    const uint64_t reached = (((occupied + freed + freed_in_run) ^ occupied) | freed) & occupied;
    const uint64_t lift = survivors & reached;
    const uint64_t stays = survivors & ~reached;
    freed_in_run = (reached >> (batch - 1)) & 1;
    dropped += static_cast<uint64_t>(std::popcount(live & ~survivors));
    // Homes of the entries placed again, read from their slots before those are rewritten.
    uint64_t near = lift;
    for (uint64_t bits = lift; bits != 0; bits &= bits - 1) {
      const uint64_t j = static_cast<uint64_t>(std::countr_zero(bits));
      const uint64_t distance = PartitionIndex::distance_of(slots[j]);
      homes[j] = (first + j - distance) & mask;
      if (distance == PartitionIndex::kFar) {
        near &= ~(uint64_t{1} << j);
        far.push_back(renumbered[j]);
      }
    }
    if (batch == kBatch) {
      rewrite_batch(slots, renumbered, stays);
    } else {
      for (uint64_t bits = occupied; bits != 0; bits &= bits - 1) {
        const uint64_t j = static_cast<uint64_t>(std::countr_zero(bits));
        slots[j] = renumbered[j] | (((stays >> j) & 1) - 1);  // kEmpty unless it stays
      }
    }
    for (uint64_t bits = near; bits != 0; bits &= bits - 1) {
      const uint64_t j = static_cast<uint64_t>(std::countr_zero(bits));
      place_from_home(s, mask, homes[j], renumbered[j]);
    }
  }
  return dropped;
}

/// The renumbering walk round a whole table, its far entries appended to `far`.
void PartitionIndex::renumber(const SurvivorRanks& ranks, std::vector<uint64_t>& far) {
  if (count_ + removed_ == 0) return;
  const uint64_t size = slots_.size();
  const uint64_t free_slot = next_free_slot(slots_.data(), size, 0);
  if (free_slot == size) throw InternalFault("partition index: no free slot");
  count_ -= renumber_slots(free_slot, size, ranks, far);
  removed_ = 0;
}

void place_far_entries(std::vector<PartitionIndex>& tables, const std::vector<FarEntry>& far,
                       const RowHasher& hasher) {
  for (const FarEntry& f : far) {
    PartitionIndex& t = tables[f.table];
    PartitionIndex::place_from_home(t.slots_.data(), t.slots_.size() - 1,
                                    hasher(PartitionIndex::row_of(f.entry)), f.entry);
  }
}

/// Tables of at most this many bytes in all are renumbered by the workers that merged into them where
/// they can: their slots are still in those workers' caches.
constexpr uint64_t kCachedTableBytes = uint64_t{16} << 20;

void renumber_partition_indexes(std::vector<PartitionIndex>& tables, const SurvivorRanks& ranks,
                                bool parallel, std::vector<FarEntry>& far) {
  if (!parallel) {
    std::vector<uint64_t> lifted;
    for (size_t t = 0; t < tables.size(); ++t) {
      tables[t].renumber(ranks, lifted);
      for (uint64_t e : lifted) far.push_back({t, e});
      lifted.clear();
    }
    return;
  }
  // Each table is cut into pieces of about kPiece slots that begin after a free slot, so that the
  // walks of one table run side by side: work spreads over the whole pool whatever the table count.
  constexpr uint64_t kPiece = uint64_t{1} << 15;
  struct Piece {
    size_t table;
    uint64_t free_slot, length;
  };
  std::vector<Piece> pieces;
  for (size_t t = 0; t < tables.size(); ++t) {
    PartitionIndex& table = tables[t];
    if (table.count_ + table.removed_ == 0) continue;
    const uint64_t size = table.slots_.size();
    const uint64_t* s = table.slots_.data();
    const uint64_t first = next_free_slot(s, size, 0);
    if (first == size) throw InternalFault("partition index: no free slot");
    // Positions count on past the end (slot = position mod size); the walks end at first + size.
    const uint64_t end = first + size, mask = size - 1;
    for (uint64_t at = first; at < end;) {
      uint64_t cut = at + kPiece;
      while (cut < end && s[cut & mask] != PartitionIndex::kEmpty) ++cut;
      if (cut > end) cut = end;
      pieces.push_back({t, at & mask, cut - at});
      at = cut;
    }
  }
  std::vector<uint64_t> dropped(pieces.size(), 0);
  std::vector<std::vector<uint64_t>> far_of_piece(pieces.size());
  const auto walk = [&](size_t p) {
    PartitionIndex& table = tables[pieces[p].table];
    dropped[p] = table.renumber_slots(pieces[p].free_slot, pieces[p].length, ranks, far_of_piece[p]);
  };
  // Workers take the pieces in order. Where the tables are small, each first walks the pieces of the
  // tables it merged into last, whose slots its cache still holds: a table's lines are not moved to
  // another core when its merging worker is free to walk it.
  uint64_t slots = 0;
  for (const PartitionIndex& t : tables) slots += t.slots_.size();
  const bool by_merger = slots * sizeof(uint64_t) <= kCachedTableBytes;
  std::vector<std::atomic<uint8_t>> taken(pieces.size());
  const auto take = [&](size_t p) {
    if (!taken[p].exchange(1, std::memory_order_relaxed)) walk(p);
  };
  std::atomic<size_t> next{0};
  const uint64_t workers = std::min<uint64_t>(pieces.size(), current_concurrency());
  tasks::parallel_for(
      tbb::blocked_range<uint64_t>(0, workers, 1),
      [&](const tbb::blocked_range<uint64_t>&) {
        if (by_merger) {
          const uint64_t me = worker_tag();
          for (size_t p = 0; p < pieces.size(); ++p)
            if (tables[pieces[p].table].merged_by_ == me) take(p);
        }
        for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces.size();
             p = next.fetch_add(1, std::memory_order_relaxed))
          take(p);
      },
      tbb::simple_partitioner());
  for (size_t p = 0; p < pieces.size(); ++p) {
    tables[pieces[p].table].count_ -= dropped[p];
    for (uint64_t e : far_of_piece[p]) far.push_back({pieces[p].table, e});
  }
  for (auto& t : tables) t.removed_ = 0;
}

}  // namespace velkor
