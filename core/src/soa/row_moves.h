// The moves of a compaction: survivors scattered or gathered through spare columns, column by column
// or all in one pass, with streaming stores for large stores, or in place window by window.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/src/aligned_vec.h"
#include "core/src/engine_tuning.h"
#include "core/src/kinds.h"
#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/soa/survivors.h"
#include "core/src/tasks.h"

namespace velkor {

namespace compaction_detail {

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
  if constexpr (std::is_trivially_copyable_v<T>) {
    column.resize_for_overwrite(size);
  } else if (column.size() != size) {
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

}  // namespace compaction_detail

}  // namespace velkor
