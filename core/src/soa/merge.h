// The merge of a flush: folds every outbox row whose key already occurs earlier into that first row,
// the coefficients by their type's `merge_coeff_into`, and indexes the others. The outbox is bucketed by
// partition and each partition's rows merged in order, the partitions scheduled over the pool.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/soa/partition_index.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/tasks.h"

namespace velkor {

/// Folds a duplicate row's coefficient into the first row of its key: numeric coefficients add. Other
/// coefficient types provide their own overload beside the type (found by argument-dependent lookup).
template <NumericCoeff Coeff>
inline void merge_coeff_into(Coeff& first, const Coeff& duplicate) {
  first = first + duplicate;
}

/// A coefficient type the merge can fold: `merge_coeff_into(first, duplicate)` is found for it.
template <typename Coeff>
concept MergeableCoeff = requires(Coeff& first, const Coeff& duplicate) {
  merge_coeff_into(first, duplicate);
};

namespace merge_detail {

/// The rows of one partition's bucket, in increasing order (numbered from the outbox's first row), and
/// the outbox's hashes (numbered the same way).
struct BucketRows {
  const uint32_t* rows;
  uint64_t start;
  const uint64_t* hashes;
  uint64_t row(uint64_t j) const { return start + rows[j]; }
  const uint64_t* hash_cell(uint64_t j) const { return hashes + rows[j]; }
  uint64_t hash(uint64_t j) const { return hashes[rows[j]]; }
};

/// The outbox rows start, start + 1, … when there is one partition: no bucketing needed.
struct ConsecutiveRows {
  uint64_t start;
  const uint64_t* hashes;
  uint64_t row(uint64_t j) const { return start + j; }
  const uint64_t* hash_cell(uint64_t j) const { return hashes + j; }
  uint64_t hash(uint64_t j) const { return hashes[j]; }
};

/// The outbox hash column with room for `m` rows (numbered from the outbox's first row); kept from
/// flush to flush, like the bucket column, so that it is not faulted in anew each time.
template <TermKind Kind, typename Coeff>
uint64_t* outbox_hash_column(TermStore<Kind, Coeff>& store, uint64_t m) {
  if (store.outbox_hashes.size() < m) {
    check_memory_growth(column_growth_bytes(store.outbox_hashes.size(), m, sizeof(uint64_t)), store.len());
    store.outbox_hashes.resize_for_overwrite(m);
  }
  return store.outbox_hashes.data();
}

/// The compaction's word spare lent to the outbox hashes for one merge of more rows than their column
/// holds (every row, after a gate that rewrote the rows in place) when the spare is that large: the
/// spare is unused until the compaction and its pages are resident already, where a hash column grown
/// to the whole store would stay resident beside it from then on.
template <TermKind Kind, typename Coeff>
class HashColumnLoan {
 public:
  HashColumnLoan(TermStore<Kind, Coeff>& store, uint64_t m)
      : store_(store), lent_(store.outbox_hashes.size() < m && store.spare_x.size() >= m) {
    if (lent_) store_.outbox_hashes.swap(store_.spare_x);
  }
  ~HashColumnLoan() {
    if (lent_) store_.outbox_hashes.swap(store_.spare_x);
  }
  HashColumnLoan(const HashColumnLoan&) = delete;
  HashColumnLoan& operator=(const HashColumnLoan&) = delete;

 private:
  TermStore<Kind, Coeff>& store_;
  bool lent_;
};

/// Folds the partition's rows (increasing row order) into its table: a row whose key is stored adds its
/// coefficient to that row and loses its flag; any other row is inserted. Returns the duplicates.
///
/// Probes read a row only where a slot's distance from home and hash bits agree with the probe's (the
/// table holds row numbers and those bits, never keys), so a miss touches no row. Lookups run a three-stage
/// software pipeline: the hash of a row some places ahead is fetched (a bucket's rows, and so their hashes,
/// are spread over the outbox), then its home slot, then, where a slot agrees, the row that slot points at
/// and the probing row's own key and coefficient; the random reads of one row overlap with the work on the
/// others, and a row whose key is new reads nothing but the table.
/// A table that grows places its entries again from the hashes `hasher` gives.
template <TermKind Kind, size_t kW, typename Coeff, typename Rows>
uint64_t merge_partition(PartitionIndex& table, const Rows rows, uint64_t m, TermStore<Kind, Coeff>& store,
                         const RowHasher& hasher) {
  if (m == 0) return 0;
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t* const x = store.x.data();
  const uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  uint8_t* const flags = store.flags.data();
  // The table grows on demand only: reserving for the whole outbox up front would size it for rows
  // that turn out to be duplicates, and every flush scans whole tables.
  if (!table.has_room(1)) table.rehash(hasher, 1, store.len());
  PartitionIndex::Inserter index(table);
  constexpr uint64_t kFar = 64, kAhead = 32, kNear = 16;
  // A store and table that fit the core's cache with room to spare are probed without the pipeline:
  // its look-ahead probes would only repeat work on lines that are there already.
  const uint64_t working_set =
      store.len() * (store.row_bytes() + sizeof(uint64_t) + 1) + table.slot_count() * sizeof(uint64_t);
  const bool pipelined = !fits_core_cache(working_set);
  // The candidate rows are requested only from beyond the shared cache: finding them repeats the probe,
  // which costs more than reading rows that are in that cache.
  const bool fetch_candidates = !fits_shared_cache(working_set);
  uint64_t duplicates = 0;
  auto merge_row = [&](uint64_t j) {
    const uint64_t i = rows.row(j), h = rows.hash(j);
    const auto xi = row_view<kW>(x, i, w), zi = row_view<kW>(z, i, w);
    const std::optional<uint64_t> first = index.find_or_insert(
        i, h,
        [&](uint64_t r) { return Kind::rows_equal(row_view<kW>(x, r, w), row_view<kW>(z, r, w), xi, zi); },
        hasher, store.len());
    if (first) {
      merge_coeff_into(c[*first], c[i]);
      flags[i] = 0;
      ++duplicates;
    }
  };
  // One loop for each case: the pipeline's probes, even skipped, cost the loop without them registers
  // and scheduling. The requests are written in the loop itself: GCC takes a function whose only
  // effects are prefetches for one without effects and drops its calls, so a lambda holding them left
  // the merge with no request at all.
  auto merge_rows = [&](auto with_pipeline) {
    for (uint64_t j = 0; j < m; ++j) {
      if constexpr (decltype(with_pipeline)::value) {
        if (j + kFar < m) __builtin_prefetch(rows.hash_cell(j + kFar));
        // Runs reach past the home's cache line in tables near their fill limit: its successor too.
        if (j + kAhead < m) index.prefetch_home(rows.hash(j + kAhead));
        if (fetch_candidates && j + kNear < m) {
          const uint64_t r = index.first_candidate(rows.hash(j + kNear));
          if (r != PartitionIndex::kEmpty) {
            const uint64_t i = rows.row(j + kNear);
            __builtin_prefetch(x + r * w);
            if constexpr (Kind::kKeyHasRow1) __builtin_prefetch(z + r * w);
            __builtin_prefetch(c + r, 1);
            __builtin_prefetch(x + i * w);
            if constexpr (Kind::kKeyHasRow1) __builtin_prefetch(z + i * w);
            __builtin_prefetch(c + i);
            __builtin_prefetch(flags + i, 1);
          }
        }
      }
      merge_row(j);
    }
  };
  if (pipelined) {
    merge_rows(std::true_type{});
  } else {
    merge_rows(std::false_type{});
  }
  index.finish();
  return duplicates;
}

/// Rows of a partition's bucket merged in one go by the pool: several pieces per partition let the
/// workers take turns at the partitions, so that P = 2^k partitions on fewer threads do not end in a
/// second round that leaves most workers idle, and a table that grows holds up only its own partition.
inline uint64_t partition_piece_rows(uint64_t bucket) {
  constexpr uint64_t kPiecesPerPartition = 8, kMinPieceRows = 1024;
  return std::max(kMinPieceRows, (bucket + kPiecesPerPartition - 1) / kPiecesPerPartition);
}

/// merge(p, begin, end) over the pool for every partition p, on consecutive pieces [begin, end) of its
/// bucket (bucket p holds positions bucket_start[p] to bucket_start[p + 1]). A partition's pieces run
/// one after another in order, never two at once. A worker keeps its partition while no other waits;
/// otherwise, after each piece, it puts its partition at the back of the queue and takes the one in
/// front, so that more partitions than workers share the workers evenly.
template <typename Merge>
void for_partition_pieces(const std::vector<uint64_t>& bucket_start, Merge&& merge) {
  const uint64_t partitions = bucket_start.size() - 1;
  std::vector<uint64_t> done(partitions, 0);
  tbb::concurrent_queue<uint64_t> waiting;
  for (uint64_t p = 0; p < partitions; ++p)
    if (bucket_start[p + 1] > bucket_start[p]) waiting.push(p);
  const uint64_t workers = std::min<uint64_t>(partitions, current_concurrency());
  tasks::parallel_for(
      tbb::blocked_range<uint64_t>(0, workers, 1),
      [&](const tbb::blocked_range<uint64_t>&) {
        uint64_t p;
        if (!waiting.try_pop(p)) return;
        for (;;) {
          const uint64_t bucket = bucket_start[p + 1] - bucket_start[p];
          const uint64_t begin = done[p], end = std::min(bucket, begin + partition_piece_rows(bucket));
          merge(p, begin, end);
          done[p] = end;
          if (end == bucket) {
            if (!waiting.try_pop(p)) return;
          } else if (!waiting.empty()) {
            waiting.push(p);
            if (!waiting.try_pop(p)) return;
          }
        }
      },
      tbb::simple_partitioner());
}

/// Bytes the merge's hashing walk moves per outbox row of `w` words: it reads the row's words and writes
/// its hash and flag.
inline uint64_t outbox_hash_row_bytes(size_t w) { return 2 * w * sizeof(uint64_t) + sizeof(uint64_t) + 1; }

/// Buckets the outbox rows [start, n) by partition, stably, into the store's bucket column
/// (`outbox_order`, numbered from the outbox's first row; at most 2^32 rows): each bucket lists its rows
/// in increasing order, so every partition folds its rows exactly as a walk over the whole outbox would.
/// `partition_of_row(i)` gives row i's partition, called once a row, in increasing order within each of
/// the chunks that run in parallel with `parallel`; the hashes of the rows (`hashes`, from the outbox's
/// first) are read after. Returns where each bucket starts, and the total at the end.
template <TermKind Kind, typename Coeff, typename PartitionOf>
std::vector<uint64_t> bucket_outbox(TermStore<Kind, Coeff>& store, uint64_t start, uint64_t n,
                                    uint64_t partitions, const uint64_t* const hashes, bool parallel,
                                    const PartitionOf& partition_of_row) {
  const uint64_t m = n - start;
  // The bucket column is kept from flush to flush, so it is not faulted in anew each time.
  if (store.outbox_order.size() < m) {
    check_memory_growth(column_growth_bytes(store.outbox_order.size(), m, sizeof(uint32_t)), n);
    store.outbox_order.resize_for_overwrite(m);
  }
  uint32_t* const bucketed = store.outbox_order.data();
  std::vector<uint64_t> bucket_start(partitions + 1, 0);
  uint64_t chunks = 1;
  if (parallel) {
    const uint64_t by_size = (m + 4095) / 4096;
    const uint64_t by_threads = uint64_t{4} * current_concurrency();
    const uint64_t by_memory = std::max<uint64_t>(1, (uint64_t{1} << 20) / partitions);
    chunks = std::max<uint64_t>(1, std::min({by_size, by_threads, by_memory}));
  }
  const uint64_t chunk = (m + chunks - 1) / chunks;
  chunks = (m + chunk - 1) / chunk;
  std::vector<uint64_t> cursor(chunks * partitions, 0);  // counts, then write positions
  // Each chunk counts and places with counters of its own on the worker's stack: counters in `cursor`
  // would share cache lines with the neighbouring chunks', and the stores to the hash column would
  // make the compiler reload them at every row.
  constexpr uint64_t kStackPartitions = 64;
  auto count_chunk = [&](uint64_t k) {
    uint64_t on_stack[kStackPartitions] = {};
    std::vector<uint64_t> on_heap(partitions > kStackPartitions ? partitions : 0, 0);
    uint64_t* const counts = partitions > kStackPartitions ? on_heap.data() : on_stack;
    const uint64_t b = start + k * chunk, e = std::min(n, b + chunk);
    for (uint64_t i = b; i < e; ++i) ++counts[partition_of_row(i)];
    std::copy(counts, counts + partitions, cursor.data() + k * partitions);
  };
  auto fill_chunk = [&](uint64_t k) {
    uint64_t on_stack[kStackPartitions];
    std::vector<uint64_t> on_heap(partitions > kStackPartitions ? partitions : 0, 0);
    uint64_t* const pos = partitions > kStackPartitions ? on_heap.data() : on_stack;
    std::copy(cursor.data() + k * partitions, cursor.data() + (k + 1) * partitions, pos);
    const uint64_t b = start + k * chunk, e = std::min(n, b + chunk);
    for (uint64_t i = b; i < e; ++i) {
      const uint64_t h = hashes[i - start];
      bucketed[pos[merge_partition_of(h, partitions)]++] = static_cast<uint32_t>(i - start);
    }
  };
  if (parallel) {
    tasks::parallel_for(uint64_t{0}, chunks, count_chunk);
  } else {
    count_chunk(0);
  }
  uint64_t total = 0;
  for (uint64_t p = 0; p < partitions; ++p) {
    bucket_start[p] = total;
    for (uint64_t k = 0; k < chunks; ++k) {
      uint64_t& slot = cursor[k * partitions + p];
      const uint64_t count = slot;
      slot = total;
      total += count;
    }
  }
  bucket_start[partitions] = total;
  if (parallel) {
    tasks::parallel_for(uint64_t{0}, chunks, fill_chunk);
  } else {
    fill_chunk(0);
  }
  return bucket_start;
}

/// Merges the outbox rows [start, n) into the partition tables; returns the duplicates found. With
/// `kHashOutbox` the outbox rows are hashed and their flags set to 1 here, in the pass that counts the
/// rows of each partition (one walk over the rows instead of two); otherwise the caller did both. The
/// hashes of rows [start, n) are cells [0, n - start) of `outbox_hashes` (sized by the caller).
template <TermKind Kind, size_t kW, typename Coeff, bool kHashOutbox = false>
uint64_t merge_outbox(TermStore<Kind, Coeff>& store, uint64_t start, uint64_t n, uint64_t partitions,
                      uint64_t* const hashes) {
  const uint64_t m = n - start;
  const RowHasher hasher = row_hasher(store);
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t* const x = store.x.data();
  const uint64_t* const z = store.z.data();
  uint8_t* const flags = store.flags.data();
  const uint64_t hash_row_bytes = outbox_hash_row_bytes(w);
  auto hash_row = [&](uint64_t i) {
    const uint64_t h = Kind::row_hash(row_view<kW>(x, i, w), row_view<kW>(z, i, w));
    hashes[i - start] = h;
    flags[i] = 1;
    return h;
  };
  if (partitions == 1) {
    if constexpr (kHashOutbox) {
      for_row_ranges(m, hash_row_bytes, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = start + begin; i < start + end; ++i) hash_row(i);
      });
    }
    return merge_partition<Kind, kW>(store.partitions[0], ConsecutiveRows{start, hashes}, m, store, hasher);
  }
  // Bucket entries number rows from the outbox's first in 32 bits: a larger outbox is merged in
  // consecutive pieces, which folds every partition's rows in the same order.
  constexpr uint64_t kPiece = uint64_t{1} << 32;
  if (m > kPiece) {
    uint64_t duplicates = 0;
    for (uint64_t b = start; b < n; b += kPiece)
      duplicates += merge_outbox<Kind, kW, Coeff, kHashOutbox>(store, b, std::min(n, b + kPiece), partitions,
                                                               hashes + (b - start));
    return duplicates;
  }
  const bool parallel = worth_splitting(m, hash_row_bytes);
  const std::vector<uint64_t> bucket_start =
      bucket_outbox(store, start, n, partitions, hashes, parallel, [&](uint64_t i) {
        if constexpr (kHashOutbox) {
          return merge_partition_of(hash_row(i), partitions);
        } else {
          return merge_partition_of(hashes[i - start], partitions);
        }
      });
  const uint32_t* const bucketed = store.outbox_order.data();

  std::vector<uint64_t> duplicates(partitions, 0);
  auto merge_rows = [&](uint64_t p, uint64_t begin, uint64_t end) {
    duplicates[p] += merge_partition<Kind, kW>(store.partitions[p],
                                               BucketRows{bucketed + bucket_start[p] + begin, start, hashes},
                                               end - begin, store, hasher);
    store.partitions[p].set_merged_by(worker_tag());
  };
  if (parallel) {
    for_partition_pieces(bucket_start, merge_rows);
  } else {
    for (uint64_t p = 0; p < partitions; ++p) merge_rows(p, 0, bucket_start[p + 1] - bucket_start[p]);
  }
  uint64_t sum = 0;
  for (uint64_t d : duplicates) sum += d;
  return sum;
}

/// Empties every table before a merge that indexes all rows afresh, one table per task.
inline void clear_tables(std::vector<PartitionIndex>& tables, uint64_t n, uint64_t partitions) {
  const uint64_t expected = n / partitions;
  if (n <= kSerialRows) {
    for (auto& t : tables) t.clear(expected);
    return;
  }
  tasks::parallel_for(
      tbb::blocked_range<size_t>(0, tables.size(), 1),
      [&](const tbb::blocked_range<size_t>& r) {
        for (size_t t = r.begin(); t < r.end(); ++t) tables[t].clear(expected);
      },
      tbb::simple_partitioner());
}

}  // namespace merge_detail

/// The partition count of a flush's index in a pool of `threads`: the pool's (`merge_partition_count`)
/// when the merge of the outbox is split over it; else one for an index built afresh (a merge on the
/// calling thread gains nothing from more tables, and each costs every flush its share of the
/// bucketing and a table to walk); else the count the index has, which a few small flushes are not
/// worth rebuilding it for.
template <TermKind Kind, typename Coeff>
uint64_t flush_partition_count(const TermStore<Kind, Coeff>& store, uint64_t threads) {
  const uint64_t pool = merge_partition_count(threads);
  if (pool == 1) return 1;
  const uint64_t outbox = store.len() - std::min(store.map_len(), store.len());
  if (worth_splitting(outbox, merge_detail::outbox_hash_row_bytes(store.words_per_term()))) return pool;
  if (store.map_len() == 0 || store.partitions.empty()) return 1;
  return store.partitions.size();
}

/// The merge of a flush, for coefficients of any `MergeableCoeff` type: hashes the outbox rows
/// [map_len, len) and flags them 1, and folds every one whose key occurs earlier into that first row (in
/// row order, its flag cleared); the others are indexed in `partitions` tables, built afresh when the
/// store has no map or the index is of another partition count (a store with holes must lose them
/// first). The map rows' flags are left as they are; map_len becomes len. Returns the duplicates. Runs
/// in the current pool.
template <TermKind Kind, MergeableCoeff Coeff>
uint64_t merge_outbox_rows(TermStore<Kind, Coeff>& store, uint64_t partitions) {
  const uint64_t n = store.len();
  if (n > PartitionIndex::kMaxRows)
    throw InternalFault("merge: more rows than the partition index can number");
  if (store.map_len() != 0 && store.partitions.size() != partitions) {
    if (store.holes() != 0) throw InternalFault("merge: holes in an index of another partition count");
    store.set_map_len(0);
  }
  store.resize_scratch(n);
  const uint64_t start = std::min(store.map_len(), n);
  const uint64_t duplicates = dispatch_row_width(store.words_per_term(), [&](auto width) -> uint64_t {
    constexpr size_t kW = decltype(width)::value;
    if (start >= n) return 0;
    if (store.map_len() == 0) {
      store.partitions.resize(partitions);
      merge_detail::clear_tables(store.partitions, n, partitions);
    }
    // The outbox rows are hashed and flagged in the merge's first walk over them.
    const merge_detail::HashColumnLoan loan(store, n - start);
    return merge_detail::merge_outbox<Kind, kW, Coeff, true>(
        store, start, n, partitions, merge_detail::outbox_hash_column(store, n - start));
  });
  store.set_map_len(n);
  return duplicates;
}

}  // namespace velkor
