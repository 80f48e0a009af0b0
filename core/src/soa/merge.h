// Merge and compaction: the kernel behind every flush. Folds the outbox rows whose key already occurs
// earlier into that first row, drops rows by the run's truncation settings, and compacts the survivors
// to the front of the store in their order. Afterwards the whole store is the merged map.
#pragma once

#include <immintrin.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/concurrent_queue.h>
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
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/soa/survivors.h"
#include "core/src/tasks.h"
#include "core/src/truncation.h"

namespace velkor {

/// Row counts after a flush: `merged` after the lossless merge, `kept` after truncation (the new len).
struct CompactCounts {
  uint64_t merged = 0;
  uint64_t kept = 0;
  friend bool operator==(const CompactCounts&, const CompactCounts&) = default;
};

/// The hasher of the rows of `store` as its columns are now (a compaction that swaps columns in
/// afterwards needs a new one).
template <TermKind Kind, typename Coeff>
RowHasher row_hasher(const TermStore<Kind, Coeff>& store) {
  return dispatch_row_width(store.words_per_term(), [&](auto width) {
    constexpr size_t kW = decltype(width)::value;
    const RowHasher::Hash hash = [](const uint64_t* x, const uint64_t* z, size_t w) {
      return Kind::row_hash(row_view<kW>(x, 0, w), row_view<kW>(z, 0, w));
    };
    const RowHasher::Hashes hashes = [](const uint64_t* x, const uint64_t* z, size_t w, uint64_t first,
                                        uint64_t count, uint64_t* out) {
      for (uint64_t k = 0; k < count; ++k)
        out[k] = Kind::row_hash(row_view<kW>(x, first + k, w), row_view<kW>(z, first + k, w));
    };
    return RowHasher(store.x.data(), store.z.data(), store.words_per_term(), hash, hashes);
  });
}

/// Empties a table for about `expected` entries (`PartitionIndex::clear`).
inline void clear_partition_index(PartitionIndex& table, uint64_t expected) { table.clear(expected); }

/// Folds a duplicate row's coefficient into the first row of its key: numeric coefficients add. Other
/// coefficient types provide their own overload beside the type (found by argument-dependent lookup).
template <NumericCoeff Coeff>
inline void merge_coeff_into(Coeff& first, const Coeff& duplicate) {
  first = first + duplicate;
}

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
    store.outbox_hashes.clear();
    store.outbox_hashes.resize(m);
  }
  return store.outbox_hashes.data();
}

/// Whether `bytes` fit a core's own cache with room to spare (half of a 1 MiB L2).
inline bool fits_core_cache(uint64_t bytes) { return bytes <= (uint64_t{512} << 10); }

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
  const bool pipelined = !fits_core_cache(store.len() * (store.row_bytes() + sizeof(uint64_t) + 1) +
                                          table.slot_count() * sizeof(uint64_t));
  uint64_t duplicates = 0;
  for (uint64_t j = 0; j < m; ++j) {
    if (pipelined && j + kFar < m) __builtin_prefetch(rows.hash_cell(j + kFar));
    // Runs reach past the home's cache line in tables near their fill limit: its successor too.
    if (pipelined && j + kAhead < m) index.prefetch_home(rows.hash(j + kAhead));
    if (pipelined && j + kNear < m) {
      index.first_candidate(rows.hash(j + kNear), [&](uint64_t r) {
        const uint64_t i = rows.row(j + kNear);
        __builtin_prefetch(x + r * w);
        if constexpr (Kind::kKeyHasRow1) __builtin_prefetch(z + r * w);
        __builtin_prefetch(c + r, 1);
        __builtin_prefetch(x + i * w);
        if constexpr (Kind::kKeyHasRow1) __builtin_prefetch(z + i * w);
        __builtin_prefetch(c + i);
        __builtin_prefetch(flags + i, 1);
      });
    }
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
  if (worth_splitting(outbox, outbox_hash_row_bytes(store.words_per_term()))) return pool;
  if (store.map_len() == 0 || store.partitions.empty()) return 1;
  return store.partitions.size();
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
  // Bucket the outbox by partition, stably: each bucket lists its rows in increasing order, so every
  // partition folds its rows exactly as a walk over the whole outbox would. The bucket column is kept
  // from flush to flush, so it is not faulted in anew each time.
  if (store.outbox_order.size() < m) {
    check_memory_growth(column_growth_bytes(store.outbox_order.size(), m, sizeof(uint32_t)), n);
    store.outbox_order.clear();
    store.outbox_order.resize(m);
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
    if constexpr (kHashOutbox) {
      for (uint64_t i = b; i < e; ++i) ++counts[merge_partition_of(hash_row(i), partitions)];
    } else {
      for (uint64_t i = b; i < e; ++i) ++counts[merge_partition_of(hashes[i - start], partitions)];
    }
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

/// Grows a spare column to exactly `size` zero cells when it is smaller; its old contents are not
/// kept.
template <typename T>
void grow_spare(AlignedVec<T>& column, size_t size) {
  if (column.size() >= size) return;
  column.clear();
  column.resize(size);
}

/// Grows the three spare columns to `rows` rows of `w` words, after checking that the memory is there.
template <TermKind Kind, typename Coeff>
void grow_spares(TermStore<Kind, Coeff>& store, uint64_t rows, size_t w) {
  check_memory_growth(column_growth_bytes(store.spare_x.size(), rows * w, 2 * sizeof(uint64_t)) +
                          column_growth_bytes(store.spare_coeffs.size(), rows, sizeof(Coeff)),
                      store.len());
  grow_spare(store.spare_x, rows * w);
  grow_spare(store.spare_z, rows * w);
  grow_spare(store.spare_coeffs, rows);
}

/// Copies rows [0, count) of the spare columns onto rows [at, at + count) of the live ones, in parallel.
template <TermKind Kind, size_t kW, typename Coeff>
void copy_back_from_spares(TermStore<Kind, Coeff>& store, uint64_t at, uint64_t count) {
  const size_t w = kW ? kW : store.words_per_term();
  uint64_t* const x = store.x.data();
  uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  const uint64_t* const sx = store.spare_x.data();
  const uint64_t* const sz = store.spare_z.data();
  Coeff* const sc = store.spare_coeffs.data();
  for_row_ranges(count, store.row_bytes(), [&](uint64_t begin, uint64_t end) {
    for (uint64_t d = begin; d < end; ++d) {
      copy_row<kW>(x + (at + d) * w, sx + d * w, w);
      copy_row<kW>(z + (at + d) * w, sz + d * w, w);
      c[at + d] = std::move(sc[d]);
    }
  });
}

/// Rows of the spare columns that the in-place parallel compaction of n rows uses: a window of about
/// 1/32 of the store (at least 16K rows), about 1 byte per row instead of a second copy of every column.
inline uint64_t compaction_spare_rows(uint64_t n) { return std::max<uint64_t>(uint64_t{1} << 14, n / 32); }

/// Whether coefficients move through a spare of words, as numbers of 8 bytes do.
template <typename Coeff>
constexpr bool kCoeffAsWord = std::is_trivially_copyable_v<Coeff> && sizeof(Coeff) == sizeof(uint64_t);

/// Whether the coefficients of `store` move through the word spare of `compact_into_spares`: numbers
/// of 8 bytes in rows of one word, whose spare has a cell a row.
template <TermKind Kind, typename Coeff>
bool coeffs_share_word_spare(const TermStore<Kind, Coeff>& store) {
  return kCoeffAsWord<Coeff> && store.words_per_term() == 1;
}

/// Bytes by which the spare columns of `compact_into_spares` grow for `rows` rows: one column of row
/// width, and unless the coefficients share it (`coeffs_share_word_spare`) one of theirs.
template <TermKind Kind, typename Coeff>
uint64_t spare_growth_bytes(const TermStore<Kind, Coeff>& store, uint64_t rows) {
  const uint64_t w = store.words_per_term();
  return column_growth_bytes(store.spare_x.size(), rows * w, sizeof(uint64_t)) +
         (coeffs_share_word_spare(store)
              ? 0
              : column_growth_bytes(store.spare_coeffs.size(), rows, sizeof(Coeff)));
}

/// Whether spare columns may grow by `growth` bytes: while that takes at most a quarter of the memory
/// still available.
inline bool spare_growth_fits(uint64_t growth) {
  if (growth < kMemoryCheckFloor) return true;
  const std::optional<uint64_t> available = available_memory_bytes();
  return !available || growth <= *available / 4;
}

/// Whether the parallel compaction may go through spare columns as large as the store. That moves
/// every survivor once, where the compaction in place moves most of them twice when few rows are
/// dropped, but holds a spare column beside the store (`spare_growth_fits`), so a store that outgrows
/// the machine goes on in place.
template <TermKind Kind, typename Coeff>
bool full_spares_fit(const TermStore<Kind, Coeff>& store, uint64_t rows) {
  return spare_growth_fits(spare_growth_bytes(store, rows));
}

/// body(base, bits, d) for every 64-row block of rows [from, n), in parallel: base is its first row,
/// bits its survivors at or after `from`, d the place of its first survivor counted from `from`.
/// `row_bytes`: the bytes a row of the column moved. Each piece ends with a store fence, so that the
/// bodies may write with streaming stores.
template <typename Body>
void for_survivor_blocks(uint64_t from, uint64_t n, uint64_t row_bytes, const SurvivorRanks& ranks,
                         Body&& body) {
  const uint64_t first = from / 64, last = (n + 63) / 64;
  for_row_ranges(last - first, 64 * row_bytes, [&](uint64_t begin, uint64_t end) {
    for (uint64_t k = first + begin; k < first + end; ++k) {
      uint64_t bits = ranks.block_bits(k);
      if (k == first) bits &= ~uint64_t{0} << (from & 63);
      body(k * 64, bits, (k == first ? ranks.rank(from) : ranks.block_rank(k)) - from);
    }
    _mm_sfence();
  });
}

/// Whether the moves of a compaction of a store of n rows (`row_bytes` each, and a word a row for the
/// index) stream: from the run's `streaming_store_bytes` on.
inline bool streams_compaction(uint64_t n, uint64_t row_bytes) {
  return n * (row_bytes + sizeof(uint64_t)) >= current_tuning().streaming_store_bytes;
}

/// `count` words from `source` to `target`, with streaming stores.
inline void stream_words(uint64_t* target, const uint64_t* source, uint64_t count) {
  uint64_t i = 0;
  for (; i < count && (reinterpret_cast<uintptr_t>(target + i) & 31) != 0; ++i)
    _mm_stream_si64(reinterpret_cast<long long*>(target + i), static_cast<long long>(source[i]));
  for (; i + 4 <= count; i += 4)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(target + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)));
  for (; i < count; ++i)
    _mm_stream_si64(reinterpret_cast<long long*>(target + i), static_cast<long long>(source[i]));
}

/// One cell to `target`, with a streaming store when the type has a word's or half a word's bytes.
template <typename T>
void stream_cell(T* target, T* source) {
  if constexpr (std::is_trivially_copyable_v<T> && sizeof(T) == sizeof(uint64_t)) {
    uint64_t bits;
    std::memcpy(&bits, source, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(target), static_cast<long long>(bits));
  } else if constexpr (std::is_trivially_copyable_v<T> && sizeof(T) == sizeof(uint32_t)) {
    uint32_t bits;
    std::memcpy(&bits, source, sizeof bits);
    _mm_stream_si32(reinterpret_cast<int*>(target), static_cast<int>(bits));
  } else {
    *target = std::move(*source);
  }
}

/// The survivors `bits` of the 64-row block from row `base` of a word column (`w` words a row) to
/// places d, d + 1, … of `target`: a block whose rows all survive is one copy. With `kStream` every
/// store streams.
template <size_t kW, bool kStream = false>
void scatter_block_words(uint64_t* target, const uint64_t* source, size_t w, uint64_t base, uint64_t bits,
                         uint64_t d) {
  if (bits == ~uint64_t{0}) {
    if constexpr (kStream) {
      stream_words(target + d * w, source + base * w, 64 * w);
    } else {
      std::memcpy(target + d * w, source + base * w, 64 * w * sizeof(uint64_t));
    }
    return;
  }
  for (; bits != 0; bits &= bits - 1, ++d) {
    const uint64_t* const row = source + (base + static_cast<uint64_t>(std::countr_zero(bits))) * w;
    if constexpr (kStream) {
      for (size_t j = 0; j < (kW ? kW : w); ++j)
        _mm_stream_si64(reinterpret_cast<long long*>(target + d * w + j), static_cast<long long>(row[j]));
    } else {
      copy_row<kW>(target + d * w, row, w);
    }
  }
}

/// The same for a column of one cell a row; cells are moved.
template <typename T, bool kStream = false>
void scatter_block_cells(T* target, T* source, uint64_t base, uint64_t bits, uint64_t d) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (bits == ~uint64_t{0}) {
      if constexpr (kStream && sizeof(T) == sizeof(uint64_t)) {
        stream_words(reinterpret_cast<uint64_t*>(target + d),
                     reinterpret_cast<const uint64_t*>(source + base), 64);
      } else {
        std::memcpy(static_cast<void*>(target + d), static_cast<const void*>(source + base), 64 * sizeof(T));
      }
      return;
    }
  }
  for (; bits != 0; bits &= bits - 1, ++d) {
    if constexpr (kStream) {
      stream_cell(target + d, source + base + std::countr_zero(bits));
    } else {
      target[d] = std::move(source[base + std::countr_zero(bits)]);
    }
  }
}

/// Survivors of rows [from, n) of a word column (`w` words a row) to their rank (numbered from
/// `from`) in `target`, block by block.
template <size_t kW, bool kStream = false>
void scatter_words(uint64_t* target, const uint64_t* source, size_t w, uint64_t from, uint64_t n,
                   const SurvivorRanks& ranks) {
  for_survivor_blocks(from, n, w * sizeof(uint64_t), ranks, [&](uint64_t base, uint64_t bits, uint64_t d) {
    scatter_block_words<kW, kStream>(target, source, w, base, bits, d);
  });
}

/// The same for a column of one cell a row.
template <typename T, bool kStream = false>
void scatter_cells(T* target, T* source, uint64_t from, uint64_t n, const SurvivorRanks& ranks) {
  for_survivor_blocks(from, n, sizeof(T), ranks, [&](uint64_t base, uint64_t bits, uint64_t d) {
    scatter_block_cells<T, kStream>(target, source, base, bits, d);
  });
}

/// Cells [0, count) of `spare` onto cells [at, at + count) of `column`, in parallel (rows of `cells`
/// cells each).
template <typename T>
void copy_back_cells(T* column, T* spare, uint64_t at, uint64_t count, size_t cells) {
  for_row_ranges(count, cells * sizeof(T), [&](uint64_t begin, uint64_t end) {
    for (uint64_t k = begin * cells; k < end * cells; ++k) column[at * cells + k] = std::move(spare[k]);
  });
}

/// Makes `column` exactly `size` cells (old contents not kept when its size changes).
template <typename T>
void fit_spare(AlignedVec<T>& column, size_t size) {
  if (column.size() != size) {
    column.clear();
    column.resize(size);
  }
}

/// No work beside a compaction's moves.
struct NoWork {
  void operator()() const {}
};

/// Whether `compact_into_spares` gathers the survivors after the first hole h of n rows instead of
/// scattering every row into the spares: when the rows that stay are the larger half.
inline bool gathers_survivors(uint64_t n, uint64_t h) { return h >= n / 2; }

/// Bytes by which a spare of every column grows for `rows` rows.
template <TermKind Kind, typename Coeff>
uint64_t all_spares_growth_bytes(const TermStore<Kind, Coeff>& store, uint64_t rows) {
  const uint64_t w = store.words_per_term();
  return column_growth_bytes(store.spare_x.size(), rows * w, sizeof(uint64_t)) +
         column_growth_bytes(store.spare_z.size(), rows * w, sizeof(uint64_t)) +
         column_growth_bytes(store.spare_coeffs.size(), rows, sizeof(Coeff));
}

/// Whether the parallel compaction of n rows into spares of `rows` rows moves every column in one
/// pass: below the run's `one_pass_compaction_bytes` (rows and a word a row for the index), when the moves do
/// not stream and a spare of every column fits in memory.
template <TermKind Kind, typename Coeff>
bool compacts_in_one_pass(const TermStore<Kind, Coeff>& store, uint64_t n, uint64_t rows) {
  return n * (store.row_bytes() + sizeof(uint64_t)) < current_tuning().one_pass_compaction_bytes &&
         !streams_compaction(n, store.row_bytes()) && spare_growth_fits(all_spares_growth_bytes(store, rows));
}

/// A spare of every column, `rows` rows each, to take the columns' places after a compaction: each
/// must have its column's length (the coefficients' sets the row capacity).
template <TermKind Kind, typename Coeff>
void fit_all_spares(TermStore<Kind, Coeff>& store, uint64_t rows) {
  check_memory_growth(all_spares_growth_bytes(store, rows), store.len());
  fit_spare(store.spare_x, rows * store.words_per_term());
  fit_spare(store.spare_z, rows * store.words_per_term());
  fit_spare(store.spare_coeffs, rows);
}

/// Moves the survivors `bits` of the 64-row block from row `base` to places d, d + 1, … of every
/// spare (`fit_all_spares`).
template <size_t kW, TermKind Kind, typename Coeff>
void move_block_to_spares(TermStore<Kind, Coeff>& store, uint64_t base, uint64_t bits, uint64_t d) {
  const size_t w = kW ? kW : store.words_per_term();
  scatter_block_words<kW>(store.spare_x.data(), store.x.data(), w, base, bits, d);
  scatter_block_words<kW>(store.spare_z.data(), store.z.data(), w, base, bits, d);
  scatter_block_cells(store.spare_coeffs.data(), store.coeffs.data(), base, bits, d);
}

/// The spares take the places of the columns.
template <TermKind Kind, typename Coeff>
void swap_in_all_spares(TermStore<Kind, Coeff>& store) {
  store.x.swap(store.spare_x);
  store.z.swap(store.spare_z);
  store.coeffs.swap(store.spare_coeffs);
}

/// The parallel compaction of a small store (`compacts_in_one_pass`) through a spare of every column:
/// one walk over the survivor blocks from `from` moves each survivor's words and coefficient,
/// then the spares take the columns' places; when `gather`, they hold the survivors after the first
/// hole, `from`, and are copied back behind the rows that stay. `beside()` as for
/// `compact_into_spares`.
template <TermKind Kind, size_t kW, typename Coeff, typename Beside = NoWork>
void compact_columns_together(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept,
                              const SurvivorRanks& ranks, uint64_t from, bool gather,
                              const Beside& beside = {}) {
  fit_all_spares(store, std::max<uint64_t>(store.capacity(), kept));
  const auto move = [&] {
    for_survivor_blocks(from, n, store.row_bytes(), ranks, [&](uint64_t base, uint64_t bits, uint64_t d) {
      move_block_to_spares<kW>(store, base, bits, d);
    });
  };
  if constexpr (std::is_same_v<Beside, NoWork>) {
    move();
  } else {
    tasks::parallel_invoke(move, beside);
  }
  if (gather) {
    copy_back_from_spares<Kind, kW>(store, from, kept - from);
  } else {
    swap_in_all_spares(store);
  }
}

/// Sizes the spare columns of `compact_into_spares` for `rows` rows, after checking that the memory is
/// there.
template <TermKind Kind, typename Coeff>
void fit_compaction_spares(TermStore<Kind, Coeff>& store, uint64_t rows) {
  const bool one_spare = coeffs_share_word_spare(store);
  check_memory_growth(spare_growth_bytes(store, rows), store.len());
  store.spare_z.clear();
  if (one_spare) store.spare_coeffs.clear();
  // A spare that takes the coefficients' place must have their length: it sets the row capacity.
  fit_spare(store.spare_x, rows * store.words_per_term());
  if (!one_spare) fit_spare(store.spare_coeffs, rows);
}

/// Where the coefficients are moved to in `compact_into_spares` (`fit_compaction_spares`).
template <TermKind Kind, typename Coeff>
Coeff* coeff_spare_of(TermStore<Kind, Coeff>& store) {
  if constexpr (kCoeffAsWord<Coeff>) {
    if (coeffs_share_word_spare(store)) return reinterpret_cast<Coeff*>(store.spare_x.data());
  }
  return store.spare_coeffs.data();
}

/// The coefficient spare, filled with the survivors' coefficients, takes the coefficients' place.
template <TermKind Kind, typename Coeff>
void swap_in_coeff_spare(TermStore<Kind, Coeff>& store) {
  if constexpr (kCoeffAsWord<Coeff>) {
    if (coeffs_share_word_spare(store)) {
      store.coeffs.swap_cells(store.spare_x);
      return;
    }
  }
  store.coeffs.swap(store.spare_coeffs);
}

/// The parallel compaction through full-size spare columns, survivor j landing at its rank: rows before
/// the first hole h stay. One column at a time: its survivors are scattered into a spare column, which
/// then takes its place (the old column becomes the spare for the next one, with its capacity). So one
/// spare column is resident beside the store, not a copy of every column: rows of one word share it
/// with the coefficients (of 8 bytes); wider rows keep one of row width for the word columns and one
/// for the coefficients. When h is in the second half, the survivors after it are gathered into the
/// spare and copied back behind the rows that stay instead.
/// `beside()` runs over the pool side by side with the moves once the spares are in place (so after
/// any MemoryError); it must read no column. With `coeffs_moved` the coefficients are compacted
/// already (`mark_and_move_coeffs`, whose spares these are) and the other columns follow.
template <TermKind Kind, size_t kW, typename Coeff, typename Beside = NoWork>
void compact_into_spares(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept, const SurvivorRanks& ranks,
                         uint64_t h, bool coeffs_moved = false, const Beside& beside = {}) {
  const size_t w = kW ? kW : store.words_per_term();
  const bool gather = gathers_survivors(n, h);
  const uint64_t from = gather ? h : 0;
  const uint64_t rows = std::max<uint64_t>(store.capacity(), kept);
  if (!coeffs_moved && compacts_in_one_pass(store, n, rows)) {
    compact_columns_together<Kind, kW>(store, n, kept, ranks, from, gather, beside);
    return;
  }
  fit_compaction_spares(store, rows);

  // The spares take the columns' place unless the survivors are gathered: those stores stream when
  // the store is too large for the caches.
  const auto move_columns = [&](auto stream) {
    constexpr bool kStream = decltype(stream)::value;
    for (AlignedVec<uint64_t>* column : {&store.x, &store.z}) {
      scatter_words<kW, kStream>(store.spare_x.data(), column->data(), w, from, n, ranks);
      if (gather) {
        copy_back_cells(column->data(), store.spare_x.data(), h, kept - h, w);
      } else {
        column->swap(store.spare_x);
      }
    }
    if (!coeffs_moved) {
      Coeff* const target = coeff_spare_of(store);
      scatter_cells<Coeff, kStream>(target, store.coeffs.data(), from, n, ranks);
      if (gather) {
        copy_back_cells(store.coeffs.data(), target, h, kept - h, 1);
      } else {
        swap_in_coeff_spare(store);
      }
    }
  };
  const auto move = [&] {
    if (!gather && streams_compaction(n, store.row_bytes())) {
      move_columns(std::true_type{});
    } else {
      move_columns(std::false_type{});
    }
  };
  if constexpr (std::is_same_v<Beside, NoWork>) {
    move();
  } else {
    tasks::parallel_invoke(move, beside);
  }
}

/// The parallel compaction, in place, window by window in row order. Before the window starting at
/// row a, every survivor below a is in its final place and rows [rank(a), a) are free (their rows
/// moved away or were dropped). The window [a, a + free + spare) sends each survivor whose destination
/// is below a straight there, and the others (at most `spare` of them, all destined for [a, ...)) to
/// the spare columns, which are copied into place once the whole window has been read. So no row
/// moves past its source and the spare columns stay a window's size.
template <TermKind Kind, size_t kW, typename Coeff>
void compact_in_windows(TermStore<Kind, Coeff>& store, uint64_t n, uint64_t kept, const SurvivorRanks& ranks,
                        uint64_t h) {
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t spare = compaction_spare_rows(n);
  // Spare columns left as large as the store by earlier flushes go back to the system: the point of
  // working in place is not to hold that copy.
  if (store.spare_coeffs.size() > 2 * spare) {
    store.spare_x.clear();
    store.spare_z.clear();
    store.spare_coeffs.clear();
  }
  grow_spares(store, spare, w);
  uint64_t* const x = store.x.data();
  uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  uint64_t* const sx = store.spare_x.data();
  uint64_t* const sz = store.spare_z.data();
  Coeff* const sc = store.spare_coeffs.data();
  for (uint64_t a = h; a < n;) {
    const uint64_t first = ranks.rank(a);
    const uint64_t b = std::min(n, a + (a - first) + spare);
    for_row_ranges(b - a, store.row_bytes(), [&](uint64_t begin, uint64_t end) {
      uint64_t d = ranks.rank(a + begin);
      for (uint64_t j = a + begin; j < a + end; ++j) {
        if (!ranks.survives(j)) continue;
        if (d < a) {
          copy_row<kW>(x + d * w, x + j * w, w);
          copy_row<kW>(z + d * w, z + j * w, w);
          c[d] = std::move(c[j]);
        } else {
          const uint64_t s = d - a;
          copy_row<kW>(sx + s * w, x + j * w, w);
          copy_row<kW>(sz + s * w, z + j * w, w);
          sc[s] = std::move(c[j]);
        }
        ++d;
      }
    });
    const uint64_t last = b < n ? ranks.rank(b) : kept;
    if (last > a) copy_back_from_spares<Kind, kW>(store, a, last - a);
    a = b;
  }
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

/// Rows per chunk of the survivor passes: whole 64-row blocks (a rank block never straddles two
/// chunks) and about four chunks per thread, so that one slow worker delays the join less; one chunk
/// at or below 511 rows.
inline uint64_t survivor_chunk(uint64_t n, uint64_t row_bytes) {
  if (!worth_splitting(n, row_bytes)) return n;
  const uint64_t pieces = uint64_t{4} * current_concurrency();
  const auto blocks_of = [](uint64_t rows) { return (rows + 63) & ~uint64_t{63}; };
  uint64_t chunk = std::max<uint64_t>(blocks_of((n + pieces - 1) / pieces), 1024);
  if (chunk >= n) chunk = blocks_of((n + 1) / 2);
  return chunk;
}

/// body(k, begin, end) for every chunk of `chunk` rows of [0, n): on the calling thread when one chunk
/// holds them all, else over the current pool.
template <typename Body>
void for_survivor_chunks(uint64_t n, uint64_t chunk, Body&& body) {
  if (chunk >= n) {
    body(uint64_t{0}, uint64_t{0}, n);
  } else {
    for_chunks(n, chunk, body);
  }
}

/// Survivor rules of a flush. `map_row(i)` gives the flag of a map row (not touched by the merge);
/// `outbox_row(flag, i)` that of an outbox row whose merge left `flag` (0 for a duplicate).
struct KeepAll {
  uint32_t map_row(uint64_t) const { return 1; }
  uint32_t outbox_row(uint32_t flag, uint64_t) const { return flag; }
};
/// A truncation test that is cheap and free of effects: applied to every row without a branch.
template <typename Test>
struct KeepEagerly {
  Test test;
  uint32_t map_row(uint64_t i) const { return test(i); }
  uint32_t outbox_row(uint32_t flag, uint64_t i) const { return flag & test(i); }
};
/// A truncation test never asked about duplicates (a plug-in's keep function).
template <typename Test>
struct KeepLazily {
  Test test;
  uint32_t map_row(uint64_t i) const { return test(i); }
  uint32_t outbox_row(uint32_t flag, uint64_t i) const { return flag != 0 ? test(i) : 0; }
};

/// Sets the survivor flag of every row of [0, n) (rows before `start` are map rows, all in the index;
/// from `start` on a flag of 0 means a row that is in no table: a hole below `hole_end`, a duplicate
/// from there on) and, in the same walk, the survivor bits of `ranks`; returns the survivor count, the
/// blocks ranked. With `dropped_bits`, two words for each 64-row block mark the rows that do not
/// survive: those to take out of the index, and those that are not holes yet.
template <typename Keep>
uint64_t mark_survivors(uint8_t* flags, uint64_t n, uint64_t start, uint64_t chunk, SurvivorRanks& ranks,
                        const Keep& keep, uint64_t* dropped_bits = nullptr, uint64_t hole_end = 0) {
  ranks.resize(n);
  for_survivor_chunks(n, chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
    for (uint64_t block = begin; block < end; block += 64) {
      const uint64_t last = std::min(end, block + 64);
      const uint64_t mid = std::clamp(start, block, last);
      uint64_t bits = 0;
      const auto below = [block](uint64_t row) {
        return row <= block ? 0 : row - block >= 64 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - (row - block));
      };
      uint64_t indexed = below(mid);
      for (uint64_t i = block; i < mid; ++i) {
        const uint32_t f = keep.map_row(i);
        flags[i] = static_cast<uint8_t>(f);
        bits |= uint64_t{f} << (i - block);
      }
      for (uint64_t i = mid; i < last; ++i) {
        const uint32_t was = flags[i];
        const uint32_t f = keep.outbox_row(was, i);
        flags[i] = static_cast<uint8_t>(f);
        bits |= uint64_t{f} << (i - block);
        indexed |= uint64_t{was} << (i - block);
      }
      ranks.set_bits(block / 64, bits);
      if (dropped_bits) {
        const uint64_t rows = below(last), old_holes = below(std::min(last, hole_end)) & ~indexed;
        dropped_bits[2 * (block / 64)] = indexed & ~bits;
        dropped_bits[2 * (block / 64) + 1] = rows & ~old_holes & ~bits;
      }
    }
  });
  return ranks.rank_blocks();
}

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

/// The survivor bits of rows [block, last), at most 64 (rows before `start` are map rows), as
/// `mark_survivors` sets them, without writing the flags.
template <typename Keep>
uint64_t survivor_bits(const uint8_t* flags, uint64_t block, uint64_t last, uint64_t start,
                       const Keep& keep) {
  const uint64_t mid = std::clamp(start, block, last);
  uint64_t bits = 0;
  for (uint64_t i = block; i < mid; ++i) bits |= uint64_t{keep.map_row(i)} << (i - block);
  for (uint64_t i = mid; i < last; ++i) bits |= uint64_t{keep.outbox_row(flags[i], i)} << (i - block);
  return bits;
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

/// Whether the index after a compaction of rows [0, n) on the calling thread is rebuilt from the
/// survivors' rows (`reindex_partition_tables`) instead of renumbered: when its tables are those of
/// the flush's `partitions` and fit a core's cache. Such tables are small enough that a renumbering
/// split over the pool would mostly wait for its workers.
template <TermKind Kind, typename Coeff>
bool reindexes_after_compaction(const TermStore<Kind, Coeff>& store, uint64_t partitions) {
  if (store.partitions.size() != partitions) return false;
  uint64_t slots = 0;
  for (const PartitionIndex& t : store.partitions) slots += t.slot_count();
  return fits_core_cache(slots * sizeof(uint64_t));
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

}  // namespace merge_detail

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
    if (merge_detail::compacts_serially(n)) {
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
      if (merge_detail::full_spares_fit(store, std::max<uint64_t>(store.capacity(), kept))) {
        renumbered = merge_detail::compact_and_renumber<Kind, kW>(store, n, kept, *ranks, h, map_len, far);
      } else {
        merge_detail::compact_in_windows<Kind, kW>(store, n, kept, *ranks, h);
      }
    }
  });
  merge_detail::finish_compaction(store, n, kept, *ranks, map_len, renumbered, std::move(far));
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

/// The flush kernel. Hashes the outbox rows [map_len, len), folds every outbox row whose key occurs
/// earlier into that first row (coefficients added in row order), then, when `truncation` is given and
/// sets a weight cutoff, a coefficient cutoff or a native plug-in (and `min_terms`, when set, is at most
/// the merged count), drops the rows it rejects; the survivors are compacted in order. Returns
/// (merged, kept), counted in terms (holes are not terms); afterwards every row is hashed and indexed,
/// and map_len = len. With `may_leave_holes` the dropped rows may stay as holes (`HoleRule`), so that
/// len - holes = kept; otherwise len = kept and the store has no holes. Runs in the current pool; the
/// partition count follows `flush_partition_count`.
template <TermKind Kind, NumericCoeff Coeff>
CompactCounts compact_store(TermStore<Kind, Coeff>& store, const ResolvedTruncation* truncation,
                            bool may_leave_holes = false) {
  const uint64_t partitions = merge_detail::flush_partition_count(store, current_concurrency());
  if (store.map_len() != 0 && store.partitions.size() != partitions) {
    // An index of another partition count: this flush's merge indexes every row afresh.
    compact_holes(store);
    store.set_map_len(0);
  }
  // An outbox larger than the last flush expected: holes go first if they would make a table grow.
  const HoleRule rule = current_tuning().hole_rule;
  if (store.holes() != 0 && may_leave_holes && rule.guard_memory &&
      merge_detail::removed_slots_crowd(store, store.len() - store.map_len(), partitions))
    compact_holes(store);
  const uint64_t n = store.len();
  if (n == 0) return {0, 0};
  if (n > PartitionIndex::kMaxRows)
    throw InternalFault("merge: more rows than the partition index can number");
  store.resize_scratch(n);
  const uint64_t start = std::min(store.map_len(), n);
  std::optional<PhaseScope> timed(std::in_place, EnginePhase::kMerge);
  const uint64_t duplicates = dispatch_row_width(store.words_per_term(), [&](auto width) -> uint64_t {
    constexpr size_t kW = decltype(width)::value;
    if (start >= n) return 0;
    if (store.map_len() == 0) {
      store.partitions.resize(partitions);
      merge_detail::clear_tables(store.partitions, n, partitions);
    }
    // The outbox rows are hashed and flagged in the merge's first walk over them; the flags of the
    // map rows are set with the survivor marks below.
    return merge_detail::merge_outbox<Kind, kW, Coeff, true>(
        store, start, n, partitions, merge_detail::outbox_hash_column(store, n - start));
  });
  store.set_map_len(n);
  const uint64_t holes = store.holes();
  const uint64_t merged = n - holes - duplicates;
  timed.emplace(EnginePhase::kCompaction);

  const bool truncate = truncation != nullptr &&
                        (truncation->weight_cutoff || truncation->coeff_cutoff || truncation->native) &&
                        (!truncation->min_terms || merged >= *truncation->min_terms);
  // Without duplicates or truncation every row survives: nothing moves.
  if (duplicates == 0 && !truncate && (holes == 0 || may_leave_holes)) return {merged, merged};

  // Holes are left when the rows known to go already stay within the limit; if truncation then takes
  // the store past it, the rows are compacted after all (the holes made meanwhile are in no table and
  // are simply not moved).
  const uint64_t hole_limit =
      may_leave_holes ? static_cast<uint64_t>(static_cast<double>(n) * rule.max_hole_fraction) : 0;
  // With the memory guard, holes must leave room in the row capacity for the next gate, which may
  // append a product of every term (the outbox sizes of successive gates vary too much to go by the
  // last one): the merged terms bound those that truncation keeps.
  const bool leave_holes = may_leave_holes && holes + duplicates <= hole_limit &&
                           (!rule.guard_memory || n + merged <= store.capacity());
  // With holes among the map rows, every flag tells whether its row is still a term.
  const uint64_t mark_start = holes != 0 ? 0 : start;

  // The survivor flags and bits of every row in one walk (it reads a row's flag and coefficient, and
  // its words for a weight cutoff), then the ranks of the 64-row blocks. When the compaction runs on
  // the calling thread, that walk moves the survivors too; when holes may be left, it records which
  // rows go.
  const bool serial = merge_detail::compacts_serially(n);
  // A small store is marked and compacted in one parallel pass, unless a plug-in decides (it must be
  // asked once about each term, and that pass may mark a block twice).
  const bool one_pass = !serial && !leave_holes && !(truncate && truncation->native) &&
                        merge_detail::compacts_in_one_pass(store, n, std::max<uint64_t>(store.capacity(), n));
  // A larger one moves its coefficients in the marks' pass, where the spares for its columns fit.
  const bool coeffs_with_marks =
      !serial && !leave_holes && !one_pass && !(truncate && truncation->native) &&
      merge_detail::full_spares_fit(store, std::max<uint64_t>(store.capacity(), n));
  const uint64_t chunk = merge_detail::survivor_chunk(n, 1 + sizeof(Coeff));
  SurvivorRanks ranks;
  std::vector<uint64_t> dropped_bits, removed;
  if (leave_holes) {
    dropped_bits.resize(2 * ((n + 63) / 64));
    removed.assign((n + chunk - 1) / chunk * partitions, 0);
  }
  const uint64_t kept = dispatch_row_width(store.words_per_term(), [&](auto width) -> uint64_t {
    constexpr size_t kW = decltype(width)::value;
    const RowColumns<kW> rows(store);
    const Coeff* c = store.coeffs.data();
    uint8_t* flags = store.flags.data();
    auto mark = [&](auto keep) {
      if (leave_holes)
        return merge_detail::mark_survivors(flags, n, mark_start, chunk, ranks, keep, dropped_bits.data(),
                                            start);
      if (serial) return merge_detail::mark_and_compact_serially<Kind, kW>(store, n, mark_start, keep, ranks);
      if (one_pass)
        return merge_detail::mark_and_compact_in_one_pass<Kind, kW>(store, n, mark_start, keep, ranks);
      if (coeffs_with_marks)
        return merge_detail::mark_and_move_coeffs<Kind, kW>(store, n, mark_start, keep, ranks);
      return merge_detail::mark_survivors(flags, n, mark_start, chunk, ranks, keep);
    };
    if (!truncate) {
      return mark(merge_detail::KeepAll{});
    } else if (truncation->native) {
      const NativeTruncatorPlugin& plugin = *truncation->native;
      return mark(merge_detail::KeepLazily{[&](uint64_t i) -> uint32_t {
        const uint32_t weight = Kind::weight(rows.x_row(i), rows.z_row(i), rows.n_sites);
        const double magnitude = std::fabs(static_cast<double>(c[i]));
        return plugin.keep(plugin.state, weight, magnitude, 0) != 0 ? 1 : 0;
      }});
    } else {
      const double cutoff = truncation->coeff_cutoff.value_or(0.0);
      if (const std::optional<uint32_t> weight_cutoff = truncation->weight_cutoff) {
        const uint32_t limit = *weight_cutoff;
        return mark(merge_detail::KeepEagerly{[&](uint64_t i) -> uint32_t {
          return static_cast<uint32_t>((Kind::weight(rows.x_row(i), rows.z_row(i), rows.n_sites) <= limit) &
                                       (cutoff <= std::fabs(static_cast<double>(c[i]))));
        }});
      } else {
        return mark(merge_detail::KeepEagerly{[&](uint64_t i) -> uint32_t {
          return static_cast<uint32_t>(cutoff <= std::fabs(static_cast<double>(c[i])));
        }});
      }
    }
  });
  if (kept == n) return {merged, kept};
  if (leave_holes && n - kept <= hole_limit) {
    // Rows become holes only once the flush knows it leaves them: where truncation takes the store
    // past the limit, zeroing the dropped rows and taking them out of the tables would be work the
    // compaction throws away.
    dispatch_row_width(store.words_per_term(), [&](auto width) {
      merge_detail::for_survivor_chunks(n, chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
        merge_detail::make_holes<Kind, decltype(width)::value>(store, dropped_bits.data(), begin, end,
                                                               partitions, removed.data() + k * partitions);
      });
    });
    for (uint64_t k = 0; k < removed.size(); ++k)
      store.partitions[k % partitions].account_removed(removed[k]);
    // The tables' removed slots must leave room for an outbox twice as large as this flush's.
    if (!(rule.guard_memory && merge_detail::removed_slots_crowd(store, 2 * (n - start), partitions))) {
      store.set_holes(n - kept);
      return {merged, kept};
    }
  }
  store.set_holes(0);
  if (serial && !leave_holes && merge_detail::reindexes_after_compaction(store, partitions)) {
    store.set_len(kept);
    reindex_partition_tables(store.partitions, row_hasher(store), kept);
    store.set_map_len(kept);
    return {merged, kept};
  }
  if ((serial || one_pass) && !leave_holes) {
    merge_detail::finish_compaction(store, n, kept, ranks, store.map_len());
    return {merged, kept};
  }
  if (coeffs_with_marks) {
    const uint64_t map_len = store.map_len();
    std::vector<FarEntry> far;
    const bool renumbered = dispatch_row_width(store.words_per_term(), [&](auto width) {
      constexpr size_t kW = decltype(width)::value;
      return merge_detail::compact_and_renumber<Kind, kW>(store, n, kept, ranks, ranks.first_dropped(n),
                                                          map_len, far, true);
    });
    merge_detail::finish_compaction(store, n, kept, ranks, map_len, renumbered, std::move(far));
    return {merged, kept};
  }
  compact_rows(store, n, kept, &ranks);
  return {merged, kept};
}

}  // namespace velkor
