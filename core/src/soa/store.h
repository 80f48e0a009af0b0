// The structure-of-arrays term store that every kernel works on.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/aligned_vec.h"
#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/memory_budget.h"
#include "core/src/soa/partition_index.h"
#include "core/src/soa/rows.h"

namespace velkor {

/// A numeric coefficient: f64 or f32. The kernels compute factors in f64 and round them once to the
/// coefficient type before one multiplication in that type.
template <typename C>
concept NumericCoeff = std::same_as<C, double> || std::same_as<C, float>;

/// Words per row for a store of n sites: ceil(P / 64) with P the smallest power of two >= max(n, 1).
uint64_t words_per_term_for(uint64_t n_sites);

/// Rows of terms in columns: two word rows of `words_per_term` u64 words and one coefficient per row.
/// Rows [0, map_len) are the merged map (distinct keys, hashed and indexed); rows [map_len, len) are the
/// outbox of terms added since the last flush. A flush that drops few rows may leave them in place as
/// holes (`holes` of them, all in the map): a hole has flag 0 (live map rows flag 1), zero key rows and
/// a zero coefficient, and is in no partition table, so the kernels pass it by unchanged; the terms are
/// the other rows (`live_len`). `Kind` is the term kind the rows belong to (the kernels,
/// merges and flushes of that kind are the only ones that accept the store); `Coeff` is double, float
/// or a symbolic coefficient slot.
template <TermKind Kind, typename Coeff>
class TermStore {
 public:
  using kind_type = Kind;
  using coeff_type = Coeff;

 public:
  explicit TermStore(uint64_t n_sites) : words_per_term_(words_per_term_for(n_sites)), n_sites_(n_sites) {}
  TermStore(TermStore&&) noexcept = default;
  TermStore& operator=(TermStore&&) noexcept = default;
  TermStore(const TermStore&) = delete;
  TermStore& operator=(const TermStore&) = delete;

  /// A new store holding exactly the live rows (no spare capacity); map_len 0, no index.
  TermStore clone() const {
    if (holes_ != 0) throw InternalFault("clone of a store with holes");
    TermStore out(n_sites_, words_per_term_);
    size_t w = words_per_term_;
    check_memory_growth(len_ * row_bytes(), len_);
    out.x.resize(len_ * w);
    out.z.resize(len_ * w);
    out.coeffs.resize(len_);
    std::copy(x.data(), x.data() + len_ * w, out.x.data());
    std::copy(z.data(), z.data() + len_ * w, out.z.data());
    std::copy(coeffs.data(), coeffs.data() + len_, out.coeffs.data());
    out.len_ = len_;
    return out;
  }

  uint64_t len() const { return len_; }
  uint64_t map_len() const { return map_len_; }
  /// Rows of the map left as holes by the last flush; 0 once the store is compacted.
  uint64_t holes() const { return holes_; }
  /// The terms: rows that are not holes.
  uint64_t live_len() const { return len_ - holes_; }
  uint64_t words_per_term() const { return words_per_term_; }
  uint64_t n_sites() const { return n_sites_; }
  uint64_t capacity() const { return coeffs.size(); }
  /// Bytes of one row in the x, z and coefficient columns.
  uint64_t row_bytes() const { return 2 * words_per_term_ * sizeof(uint64_t) + sizeof(Coeff); }

  /// Makes room for n rows: when the capacity is below n it becomes max(16, 2n), new cells zero.
  void reserve_rows(uint64_t n) {
    if (coeffs.size() >= n) return;
    uint64_t c = n > UINT64_MAX / 2 ? UINT64_MAX : std::max<uint64_t>(16, 2 * n);
    if (c > (uint64_t{1} << 58) / words_per_term_) throw InternalFault("capacity overflow");
    check_memory_growth(column_growth_bytes(coeffs.size(), c, row_bytes() + kCoeffPayloadBytes<Coeff>), len_);
    x.resize(c * words_per_term_);
    z.resize(c * words_per_term_);
    coeffs.resize(c);
  }

  /// A flag column of at least n entries; never shrunk, existing entries kept. It grows to the row
  /// capacity at once, so a growing store does not reallocate it at every flush. (Where a survivor
  /// lands is not kept per row: the compaction ranks the flags in blocks of 64 rows.) A flag is 0 or 1,
  /// one byte a row.
  void resize_scratch(uint64_t n) {
    if (flags.size() >= n) return;
    const uint64_t size = std::max<uint64_t>(n, coeffs.size());
    check_memory_growth(column_growth_bytes(flags.size(), size, sizeof(uint8_t)), n);
    flags.resize(size);
  }

  /// Appends one row; both word rows must hold exactly words_per_term words.
  void push_term(std::span<const uint64_t> xrow, std::span<const uint64_t> zrow, Coeff c) {
    if (xrow.size() != words_per_term_ || zrow.size() != words_per_term_)
      throw InternalFault("push_term: row length does not match words_per_term");
    reserve_rows(len_ + 1);
    size_t w = words_per_term_;
    std::copy(xrow.begin(), xrow.end(), x.data() + len_ * w);
    std::copy(zrow.begin(), zrow.end(), z.data() + len_ * w);
    coeffs[len_] = std::move(c);
    ++len_;
  }

  std::span<uint64_t> x_row(uint64_t i) { return {x.data() + i * words_per_term_, words_per_term_}; }
  std::span<uint64_t> z_row(uint64_t i) { return {z.data() + i * words_per_term_, words_per_term_}; }
  std::span<const uint64_t> x_row(uint64_t i) const {
    return {x.data() + i * words_per_term_, words_per_term_};
  }
  std::span<const uint64_t> z_row(uint64_t i) const {
    return {z.data() + i * words_per_term_, words_per_term_};
  }

  /// Kernels that append or drop rows set the length themselves; they guarantee the capacity.
  void set_len(uint64_t n) {
    if (n > coeffs.size()) throw InternalFault("set_len beyond capacity");
    len_ = n;
    if (map_len_ > len_) map_len_ = len_;
  }
  /// A map shortened while it holds holes would hand them to the next merge as terms.
  void set_map_len(uint64_t n) {
    if (n > len_) throw InternalFault("map_len beyond len");
    if (holes_ != 0 && n < map_len_) throw InternalFault("map rows rewritten while the store holds holes");
    map_len_ = n;
  }
  /// Set by the flushes: the holes among the map rows, whose flags mark them.
  void set_holes(uint64_t n) {
    if (n > map_len_) throw InternalFault("more holes than map rows");
    holes_ = n;
  }

  // Columns, public so that kernels stream them directly.
  AlignedVec<uint64_t> x, z;
  AlignedVec<Coeff> coeffs;
  AlignedVec<uint64_t> spare_x, spare_z;
  AlignedVec<Coeff> spare_coeffs;
  AlignedVec<uint8_t> flags;
  /// The outbox rows of a flush grouped by merge partition (numbered from the outbox's first row).
  AlignedVec<uint32_t> outbox_order;
  /// The hashes of the outbox rows of a flush (numbered from the outbox's first row), read by its merge.
  /// Map rows keep no hash: what needs one computes it from the row's words.
  AlignedVec<uint64_t> outbox_hashes;
  std::vector<PartitionIndex> partitions;

 private:
  TermStore(uint64_t n_sites, uint64_t words_per_term) : words_per_term_(words_per_term), n_sites_(n_sites) {}

  uint64_t map_len_ = 0;
  uint64_t len_ = 0;
  uint64_t holes_ = 0;
  uint64_t words_per_term_;
  uint64_t n_sites_;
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
    return RowHasher(store.x.data(), store.z.data(), store.words_per_term(), hash);
  });
}

}  // namespace velkor
