// Compaction: the survivors of a flush moved to the front of the store in their order, or the dropped
// rows left as holes, and the index renumbered. How the rows move is chosen in one place
// (`plan_compaction`) from the store's size, its holes, the pool and the memory available.
#pragma once

#include <immintrin.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/engine_tuning.h"
#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/phase_timers.h"
#include "core/src/pool.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/partition_index.h"
#include "core/src/soa/row_moves.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/soa/survivors.h"
#include "core/src/tasks.h"
#include "core/src/truncation.h"

namespace velkor {

/// Whether the removed slots of a table would make it grow while it takes its share of `outbox` rows,
/// which it would hold without them (the share allowing for an uneven split).
template <TermKind Kind, typename Coeff>
bool removed_slots_crowd(const TermStore<Kind, Coeff>& store, uint64_t outbox, uint64_t partitions) {
  const uint64_t mean = outbox / partitions;
  const uint64_t share = mean + 4 * static_cast<uint64_t>(std::sqrt(static_cast<double>(mean))) + 64;
  for (uint64_t p = 0; p < partitions && p < store.partitions.size(); ++p) {
    const PartitionIndex& t = store.partitions[p];
    if (!t.has_room(share) && partition_index_within_load(t.count() + share, t.slot_count())) return true;
  }
  return false;
}

namespace compaction_detail {

/// Makes holes of the rows of [begin, end) marked in `dropped_bits` (`begin` a multiple of 64; two
/// words a block, as `mark_survivors` fills them): the indexed ones leave their partition table (the
/// slot marked removed, counted in `removed`, one counter per partition), and every new hole gets zero
/// key rows and a zero coefficient. Calls for disjoint row ranges may run at
/// once on the same tables: each writes only the slots of its own rows, and a probe passes a slot
/// whether it holds another row or a removed mark, so slots are read and written as relaxed atomics.
template <TermKind Kind, size_t kW, typename Coeff>
void make_holes(TermStore<Kind, Coeff>& store, const uint64_t* dropped_bits, uint64_t begin, uint64_t end,
                uint64_t partitions, uint64_t* removed) {
  const size_t w = kW ? kW : store.words_per_term();
  uint64_t* const x = store.x.data();
  uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  const RowHasher hasher = row_hasher(store);
  PartitionIndex* const tables = store.partitions.data();
  // The indexed rows go in batches: their hashes are computed in row order first (before the rows are
  // zeroed), from loads that do not wait on one another, so that the probes can request a home slot
  // many places ahead with no miss in their way.
  constexpr uint64_t kBatch = 1024, kAhead = 16;
  std::vector<std::pair<uint64_t, uint64_t>> batch;
  batch.reserve(kBatch);
  const auto take_out = [&] {
    const uint64_t m = batch.size();
    for (uint64_t j = 0; j < m; ++j) {
      if (j + kAhead < m) {
        const uint64_t h = batch[j + kAhead].second;
        tables[merge_partition_of(h, partitions)].prefetch_home(h);
      }
      const auto [r, h] = batch[j];
      const uint64_t p = merge_partition_of(h, partitions);
      tables[p].remove_shared(r, h);
      ++removed[p];
    }
    batch.clear();
  };
  for (uint64_t k = begin / 64; k < (end + 63) / 64; ++k) {
    if (batch.size() + 64 > kBatch) take_out();
    for (uint64_t bits = dropped_bits[2 * k]; bits != 0; bits &= bits - 1) {
      const uint64_t r = k * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      batch.emplace_back(r, hasher(r));
    }
    for (uint64_t bits = dropped_bits[2 * k + 1]; bits != 0; bits &= bits - 1) {
      const uint64_t r = k * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      std::fill_n(x + r * w, w, uint64_t{0});
      std::fill_n(z + r * w, w, uint64_t{0});
      c[r] = Coeff{};
    }
  }
  take_out();
}

/// The survivor marks and the compaction of rows [0, n) in one walk, on the calling thread: each
/// row's flag is decided (rows before `start` are map rows) and a survivor is moved straight to its
/// place, which is never after the row itself, so rows not yet walked are intact. Every row is
/// written to the next place, and only a survivor advances it: no branch per row, and the rows
/// before the first dropped one are written onto themselves. Fills `ranks`; returns the survivors.
template <TermKind Kind, size_t kW, typename Coeff, typename Keep>
uint64_t mark_and_compact_serially(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t start,
                                   const Keep& keep, SurvivorRanks& ranks) {
  const size_t w = kW ? kW : store.words_per_term();
  uint64_t* const x = store.x.data();
  uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  const uint8_t* const flags = store.flags.data();
  ranks.resize(n);
  uint64_t d = 0;
  for (uint64_t block = 0; block < n; block += 64) {
    const uint64_t last = std::min(n, block + 64);
    uint64_t bits = 0;
    for (uint64_t i = block; i < last; ++i) {
      const uint32_t f = i < start ? keep.map_row(i) : keep.outbox_row(flags[i], i);
      copy_row<kW>(x + d * w, x + i * w, w);
      copy_row<kW>(z + d * w, z + i * w, w);
      c[d] = c[i];
      bits |= uint64_t{f} << (i - block);
      d += f;
    }
    ranks.set_bits(block / 64, bits);
  }
  if (ranks.rank_blocks() != d) throw InternalFault("compaction: survivor count out of step with the bits");
  return d;
}

/// The survivor marks of rows [0, n) (rows before `start` are map rows; `row_bytes` read and written a
/// row) in one pass with the moves: blocks of rows are claimed in order, each marked (its survivor bits
/// decided, `Keep` being free of effects, as a block may be marked twice) and, once the survivors of the
/// blocks before it are counted, `move(base, bits, d)` called for each of its 64-row pieces (from row
/// base, survivors `bits`, the first to place d) while its rows are still in the core's cache, then
/// `after_block()`. Fills `ranks`; returns the survivors.
template <typename Keep, typename Move, typename AfterBlock>
uint64_t mark_and_move_in_order(const uint8_t* flags, uint64_t n, uint64_t start, uint64_t row_bytes,
                                const Keep& keep, SurvivorRanks& ranks, const Move& move,
                                const AfterBlock& after_block) {
  ranks.resize(n);
  const kernel_detail::AppendBlocks blocks(n, row_bytes, 64);
  // A block's list holds the survivor bits of its 64-row pieces, four 16-bit places each.
  auto mark = [&](uint64_t k, uint16_t* list) {
    uint64_t count = 0;
    for (uint64_t b = blocks.begin(k), j = 0; b < blocks.end(k); b += 64, j += 4) {
      const uint64_t bits = survivor_bits(flags, b, std::min(blocks.end(k), b + 64), start, keep);
      std::memcpy(list + j, &bits, sizeof bits);
      count += static_cast<uint64_t>(std::popcount(bits));
    }
    return count;
  };
  auto move_block = [&](uint64_t k, uint64_t d, const uint16_t* list, uint64_t) {
    for (uint64_t b = blocks.begin(k), j = 0; b < blocks.end(k); b += 64, j += 4) {
      uint64_t bits;
      std::memcpy(&bits, list + j, sizeof bits);
      ranks.set_bits(b / 64, bits);
      move(b, bits, d);
      d += static_cast<uint64_t>(std::popcount(bits));
    }
    after_block();
  };
  const kernel_detail::BlockScan scan = kernel_detail::scan_blocks_in_order(blocks, n, mark, move_block);
  for (uint8_t written : scan.written)
    if (!written) throw InternalFault("compaction: a block of survivors was not moved");
  const uint64_t kept = scan.ends.back();
  if (ranks.rank_blocks() != kept)
    throw InternalFault("compaction: survivor count out of step with the bits");
  return kept;
}

/// The survivor marks and the parallel compaction of a small store (`compacts_in_one_pass`) in one
/// pass over the rows (`mark_and_move_in_order`): each block's survivors go to their places in a spare
/// of every column; then the spares take the columns' places. The flags are not written (they matter
/// only while a store holds holes). Fills `ranks`; returns the survivors.
template <TermKind Kind, size_t kW, typename Coeff, typename Keep>
uint64_t mark_and_compact_in_one_pass(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t start,
                                      const Keep& keep, SurvivorRanks& ranks) {
  fit_all_spares(store, std::max<uint64_t>(store.capacity(), n));
  const uint64_t kept = mark_and_move_in_order(
      store.flags.data(), n, start, store.row_bytes(), keep, ranks,
      [&](uint64_t base, uint64_t bits, uint64_t d) { move_block_to_spares<kW>(store, base, bits, d); },
      [] {});
  swap_in_all_spares(store);
  return kept;
}

/// The survivor marks and the move of the coefficients of a parallel compaction through spares
/// (`compact_into_spares`) in one pass over the rows (`mark_and_move_in_order`): the truncation test
/// has just read a block's coefficients, so they are moved while still in the core's cache instead of
/// being read again from memory by a pass of their own. The spares are fitted first (a MemoryError
/// leaves the store as it was); the coefficient spare then takes the coefficients' place, and
/// `compact_into_spares` with `coeffs_moved` moves the other columns. The flags are not written.
/// Fills `ranks`; returns the survivors.
template <TermKind Kind, size_t kW, typename Coeff, typename Keep>
uint64_t mark_and_move_coeffs(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t start, const Keep& keep,
                              SurvivorRanks& ranks) {
  fit_compaction_spares(store, std::max<uint64_t>(store.capacity(), n));
  Coeff* const coeffs = store.coeffs.data();
  Coeff* const target = coeff_spare_of(store);
  const uint8_t* const flags = store.flags.data();
  const uint64_t row_bytes = 1 + sizeof(Coeff);
  const uint64_t kept = streams_compaction(n, store.row_bytes())
                            ? mark_and_move_in_order(
                                  flags, n, start, row_bytes, keep, ranks,
                                  [&](uint64_t base, uint64_t bits, uint64_t d) {
                                    scatter_block_cells<Coeff, true>(target, coeffs, base, bits, d);
                                  },
                                  [] { _mm_sfence(); })
                            : mark_and_move_in_order(
                                  flags, n, start, row_bytes, keep, ranks,
                                  [&](uint64_t base, uint64_t bits, uint64_t d) {
                                    scatter_block_cells<Coeff>(target, coeffs, base, bits, d);
                                  },
                                  [] {});
  swap_in_coeff_spare(store);
  return kept;
}

/// Whether a compaction of n rows runs in place on the calling thread: unless the passes of the
/// parallel compaction, one column each, are worth splitting.
inline bool compacts_serially(uint64_t n) {
  return !worth_splitting(n, sizeof(uint64_t)) || current_concurrency() < 2;
}

/// Renumbers the partition index after a compaction of rows [0, n), over the pool when its tables are
/// large enough, but for the far entries it appends to `far` (`renumber_partition_indexes`).
template <TermKind Kind, typename Coeff>
void renumber_index(TermStore<Kind, Coeff>& store, uint64_t n, const SurvivorRanks& ranks,
                    std::vector<FarEntry>& far) {
  uint64_t slots = 0;
  for (const PartitionIndex& t : store.partitions) slots += t.slot_count();
  renumber_partition_indexes(store.partitions, ranks,
                             n > kSerialRows && worth_splitting(slots, 2 * sizeof(uint64_t)), far);
}

/// After the survivors of rows [0, n) moved to the front: sets len to `kept`, and when `map_len` (the
/// map length before the compaction) is not 0, renumbers the partition index (unless `renumbered`: done
/// already beside the moves, leaving `far` to place) and sets the new map length.
template <TermKind Kind, typename Coeff>
void finish_compaction(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept, const SurvivorRanks& ranks,
                       uint64_t map_len, bool renumbered = false, std::vector<FarEntry> far = {}) {
  store.set_len(kept);
  if (map_len != 0) {
    if (!renumbered) renumber_index(store, n, ranks, far);
    if (!far.empty()) place_far_entries(store.partitions, far, row_hasher(store));
    store.set_map_len(map_len < n ? ranks.rank(map_len) : kept);
  }
}

/// `compact_into_spares` of rows [0, n), the first dropped one h, with the index renumbered beside the
/// moves when there is one and the survivors are scattered (`map_len`, the map length before the
/// compaction, is not 0); returns whether it was, the far entries left to place in `far`.
/// `coeffs_moved` as for `compact_into_spares`.
template <TermKind Kind, size_t kW, typename Coeff>
bool compact_and_renumber(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept,
                          const SurvivorRanks& ranks, uint64_t h, uint64_t map_len,
                          std::vector<FarEntry>& far, bool coeffs_moved = false) {
  if (map_len == 0 || gathers_survivors(n, h)) {
    compact_into_spares<Kind, kW>(store, n, kept, ranks, h, coeffs_moved);
    return false;
  }
  // The moves are bound by memory traffic, the index walk mostly by its arithmetic: side by side they
  // overlap. The walk reads no row; the entries it cannot place without one's hash wait for the moves.
  compact_into_spares<Kind, kW>(store, n, kept, ranks, h, coeffs_moved,
                                [&] { renumber_index(store, n, ranks, far); });
  return true;
}

}  // namespace compaction_detail

/// Moves the rows of [0, n) whose flag is 1 to the front, in order: the flag column marks the survivors
/// and `kept` is their count. In place on the calling thread below 512 rows or on a pool of one thread;
/// otherwise over the pool, into spare columns as large as the store while memory allows, else in place
/// window by window. Renumbers the partition index and sets len to
/// `kept`; `ranks`, when given, are the survivor ranks of the same flags (else they are built here).
template <TermKind Kind, typename Coeff>
void compact_rows(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept,
                  const SurvivorRanks* ranks = nullptr) {
  const uint64_t map_len = store.map_len();
  if (kept == n) {
    store.set_len(kept);
    return;
  }
  SurvivorRanks built;
  if (ranks == nullptr) {
    if (built.build(store.flags.data(), n) != kept)
      throw InternalFault("compact_rows: survivor count out of step with the flags");
    ranks = &built;
  }
  bool renumbered = false;
  std::vector<FarEntry> far;
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    constexpr size_t kW = decltype(width)::value;
    const size_t w = kW ? kW : store.words_per_term();
    const uint8_t* flags = store.flags.data();
    if (compaction_detail::compacts_serially(n)) {
      uint64_t h = 0;
      while (h < n && flags[h] != 0) ++h;
      if (h == n) throw InternalFault("total < n implies a hole");
      uint64_t* x = store.x.data();
      uint64_t* z = store.z.data();
      Coeff* c = store.coeffs.data();
      for (uint64_t j = h + 1; j < n; ++j) {
        if (flags[j] == 0) continue;
        copy_row<kW>(x + h * w, x + j * w, w);
        copy_row<kW>(z + h * w, z + j * w, w);
        using std::swap;
        swap(c[h], c[j]);
        ++h;
      }
    } else {
      const uint64_t h = ranks->first_dropped(n);
      if (h == n) throw InternalFault("total < n implies a hole");
      if (compaction_detail::full_spares_fit(store, std::max<uint64_t>(store.capacity(), kept))) {
        renumbered =
            compaction_detail::compact_and_renumber<Kind, kW>(store, n, kept, *ranks, h, map_len, far);
      } else {
        compaction_detail::compact_in_windows<Kind, kW>(store, n, kept, *ranks, h);
      }
    }
  });
  compaction_detail::finish_compaction(store, n, kept, *ranks, map_len, renumbered, std::move(far));
}

/// Compacts the rows of [0, n) whose flag is 1 (`compact_rows`); returns how many there are.
template <TermKind Kind, typename Coeff>
uint64_t compact_flagged(TermStore<Kind, Coeff>& store, uint64_t n) {
  SurvivorRanks ranks;
  const uint64_t kept = ranks.build(store.flags.data(), n);
  compact_rows(store, n, kept, &ranks);
  return kept;
}

/// Compacts a store's holes away: the live rows move to the front in order (the outbox after the map),
/// the index is renumbered. Kernels that rewrite rows in place, noise and whoever reads the rows as
/// terms need a store without holes.
template <TermKind Kind, typename Coeff>
void compact_holes(TermStore<Kind, Coeff>& store) {
  if (store.holes() == 0) return;
  const PhaseScope timed(EnginePhase::kCompaction);
  const uint64_t n = store.len();
  store.resize_scratch(n);
  std::fill(store.flags.data() + store.map_len(), store.flags.data() + n, uint8_t{1});
  store.set_holes(0);
  compact_flagged(store, n);
}

/// How a flush's survivors reach their places. When the rows move, one of: marked and moved in one walk
/// on the calling thread; marked and moved, every column, in one parallel pass through spares of all
/// columns (small stores); marked while the coefficients move through their spare, the other columns
/// following; or marked first, the rows then moved through spares as large as the store or window by
/// window (`compact_rows`).
enum class CompactionMove : uint8_t { kSerial, kOnePass, kCoeffsWithMarks, kAfterMarks };

/// What a flush's compaction does: whether it may leave the rows it drops as holes (at most
/// `hole_limit` of them), and how the rows move otherwise.
struct CompactionPlan {
  bool leave_holes = false;
  uint64_t hole_limit = 0;
  CompactionMove move = CompactionMove::kAfterMarks;
};

/// The plan for the compaction of a merged store of n rows (its holes and `duplicates` known to go),
/// from its size, the pool (`compacts_serially`), the memory available for spares and the run's hole
/// rule. With `may_leave_holes` the dropped rows may stay as holes when those known to go already stay
/// within the rule's limit; a plug-in's test (`asks_plugin`) must be asked once about each term, which
/// the passes that may mark a block twice do not promise.
template <TermKind Kind, typename Coeff>
CompactionPlan plan_compaction(const TermStore<Kind, Coeff>& store, uint64_t n, uint64_t duplicates,
                               bool may_leave_holes, bool asks_plugin) {
  using namespace compaction_detail;
  const HoleRule rule = current_tuning().hole_rule;
  const uint64_t holes = store.holes(), merged = n - holes - duplicates;
  CompactionPlan plan;
  plan.hole_limit =
      may_leave_holes ? static_cast<uint64_t>(static_cast<double>(n) * rule.max_hole_fraction) : 0;
  // With the memory guard, holes must leave room in the row capacity for the next gate, which may
  // append a product of every term (the outbox sizes of successive gates vary too much to go by the
  // last one): the merged terms bound those that truncation keeps.
  plan.leave_holes = may_leave_holes && holes + duplicates <= plan.hole_limit &&
                     (!rule.guard_memory || n + merged <= store.capacity());
  // Holes are left when the rows known to go stay within the limit; if truncation then takes the store
  // past it, the rows move after the marks after all.
  if (plan.leave_holes) return plan;
  const uint64_t rows = std::max<uint64_t>(store.capacity(), n);
  if (compacts_serially(n)) {
    plan.move = CompactionMove::kSerial;
  } else if (!asks_plugin && compacts_in_one_pass(store, n, rows)) {
    plan.move = CompactionMove::kOnePass;
  } else if (!asks_plugin && full_spares_fit(store, rows)) {
    plan.move = CompactionMove::kCoeffsWithMarks;
  }
  return plan;
}

/// The survivor marks of a flush: the ranks of every row and, where holes may be left, which rows go.
struct FlushMarks {
  SurvivorRanks ranks;
  uint64_t chunk = 0;
  std::vector<uint64_t> dropped_bits;  // two words a 64-row block (`mark_survivors`)
  std::vector<uint64_t> removed;       // slots removed per chunk and partition
};

/// Decides the survivors of rows [0, n) by `keep` (map rows before `start`) in one walk, moving them
/// too where the plan moves rows with the marks; returns the survivor count.
template <TermKind Kind, size_t kW, typename Coeff, typename Keep>
uint64_t mark_flush_survivors(TermStore<Kind, Coeff>& store, const CompactionPlan& plan, uint64_t n,
                              uint64_t start, const Keep& keep, FlushMarks& marks) {
  using namespace compaction_detail;
  if (plan.leave_holes)
    return mark_survivors(store.flags.data(), n, start, marks.chunk, marks.ranks, keep,
                          marks.dropped_bits.data(), start);
  switch (plan.move) {
    case CompactionMove::kSerial:
      return mark_and_compact_serially<Kind, kW>(store, n, start, keep, marks.ranks);
    case CompactionMove::kOnePass:
      return mark_and_compact_in_one_pass<Kind, kW>(store, n, start, keep, marks.ranks);
    case CompactionMove::kCoeffsWithMarks:
      return mark_and_move_coeffs<Kind, kW>(store, n, start, keep, marks.ranks);
    case CompactionMove::kAfterMarks:
      break;
  }
  return mark_survivors(store.flags.data(), n, start, marks.chunk, marks.ranks, keep);
}

/// Makes holes of the rows the marks drop, when they are few enough; returns whether it did. Rows
/// become holes only once the flush knows it leaves them: where truncation takes the store past the
/// limit, zeroing the dropped rows and taking them out of the tables would be work the compaction
/// throws away.
template <TermKind Kind, typename Coeff>
bool leave_dropped_rows_as_holes(TermStore<Kind, Coeff>& store, const CompactionPlan& plan, uint64_t n,
                                 uint64_t start, uint64_t kept, uint64_t partitions, FlushMarks& marks) {
  using namespace compaction_detail;
  if (!plan.leave_holes || n - kept > plan.hole_limit) return false;
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    for_survivor_chunks(n, marks.chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
      make_holes<Kind, decltype(width)::value>(store, marks.dropped_bits.data(), begin, end, partitions,
                                               marks.removed.data() + k * partitions);
    });
  });
  for (uint64_t k = 0; k < marks.removed.size(); ++k)
    store.partitions[k % partitions].account_removed(marks.removed[k]);
  // The tables' removed slots must leave room for an outbox twice as large as this flush's.
  if (current_tuning().hole_rule.guard_memory && removed_slots_crowd(store, 2 * (n - start), partitions))
    return false;
  store.set_holes(n - kept);
  return true;
}

/// Moves the survivors of rows [0, n) that the marks left in place (the plan's moves done with the
/// marks need only their index renumbered) and renumbers the index.
template <TermKind Kind, typename Coeff>
void move_flush_survivors(TermStore<Kind, Coeff>& store, const CompactionPlan& plan, uint64_t n,
                          uint64_t kept, const SurvivorRanks& ranks) {
  using namespace compaction_detail;
  store.set_holes(0);
  const bool moved = !plan.leave_holes && plan.move != CompactionMove::kAfterMarks;
  if (moved && plan.move != CompactionMove::kCoeffsWithMarks) {
    finish_compaction(store, n, kept, ranks, store.map_len());
  } else if (moved) {
    const uint64_t map_len = store.map_len();
    std::vector<FarEntry> far;
    const bool renumbered = dispatch_row_width(store.words_per_term(), [&](auto width) {
      constexpr size_t kW = decltype(width)::value;
      return compact_and_renumber<Kind, kW>(store, n, kept, ranks, ranks.first_dropped(n), map_len, far,
                                            true);
    });
    finish_compaction(store, n, kept, ranks, map_len, renumbered, std::move(far));
  } else {
    compact_rows(store, n, kept, &ranks);
  }
}

}  // namespace velkor
