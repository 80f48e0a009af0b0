// Which rows of a flush survive, and where each lands once the survivors are compacted.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/truncation.h"

namespace velkor {

/// Where each row of a compaction lands, packed for random lookups: one survivor bit per row and the
/// rank of every 64-row block, 16 bytes per 64 rows (a store of 1e7 rows needs 2.5 MB, which stays in
/// cache, while the offset column it replaces takes 80 MB of scattered reads).
class SurvivorRanks {
 public:
  /// From survivor flags of rows [0, n); returns the survivor count.
  uint64_t build(const uint8_t* flags, uint64_t n);
  /// The first row that does not survive, n when every row of [0, n) does.
  uint64_t first_dropped(uint64_t n) const;
  /// Room for rows [0, n), to be filled block by block with `set_bits` (64 rows a block), then ranked.
  void resize(uint64_t n) { blocks_.resize((n + 63) / 64); }
  /// Block k's survivor bits: rows 64k to 64k + 63.
  void set_bits(uint64_t k, uint64_t bits) { blocks_[k].bits = bits; }
  /// Ranks every block from the bits set; returns the survivor count.
  uint64_t rank_blocks();
  bool survives(uint64_t r) const { return (blocks_[r >> 6].bits >> (r & 63)) & 1; }
  /// Block k's survivor bits (bit i: row 64k + i) and the rank of its first row.
  uint64_t block_bits(uint64_t k) const { return blocks_[k].bits; }
  uint64_t block_rank(uint64_t k) const { return blocks_[k].rank; }
  /// The blocks as words, for vector gathers: block k's bits at 2k, its rank at 2k + 1.
  const uint64_t* block_words() const { return &blocks_.data()->bits; }
  /// The row's index after compaction (meaningful when it survives).
  uint64_t rank(uint64_t r) const {
    const Block& b = blocks_[r >> 6];
    return b.rank + static_cast<uint64_t>(std::popcount(b.bits & ((uint64_t{1} << (r & 63)) - 1)));
  }

 private:
  struct Block {
    uint64_t bits;
    uint64_t rank;
  };
  std::vector<Block> blocks_;
};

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

/// Whether a flush with these settings drops rows by truncation: they may (`truncation_applies`), and
/// `min_terms`, when set, is at most the `merged` terms.
inline bool truncates(const ResolvedTruncation* t, uint64_t merged) {
  return truncation_applies(t) && (!t->min_terms || merged >= *t->min_terms);
}

/// Calls `f(keep)` with the survivor rule of a flush of `store` (rows of `kW` words, 0 for any width):
/// KeepAll without truncation (`t` null), else the truncation's `TruncationRule` on a row's weight and
/// coefficient, asked lazily of a plug-in and eagerly, without a branch, of the cutoffs.
template <TermKind Kind, size_t kW, typename Coeff, typename F>
decltype(auto) with_keep_rule(const TermStore<Kind, Coeff>& store, const ResolvedTruncation* t, F&& f) {
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t n_sites = store.n_sites();
  const uint64_t* x = store.x.data();
  const uint64_t* z = store.z.data();
  const Coeff* c = store.coeffs.data();
  if (t == nullptr) return f(KeepAll{});
  const TruncationRule rule(*t);
  const auto weight = [&](uint64_t i) -> uint32_t {
    return Kind::weight(row_view<kW>(x, i, w), row_view<kW>(z, i, w), n_sites);
  };
  if (rule.plugin()) {
    return f(KeepLazily{[&](uint64_t i) -> uint32_t {
      return rule.plugin_keeps(weight(i), TruncationRule::magnitude(c[i])) ? 1 : 0;
    }});
  }
  if (rule.weighs()) {
    return f(KeepEagerly{[&](uint64_t i) -> uint32_t {
      return rule.weight_passes(weight(i)) & rule.magnitude_passes(TruncationRule::magnitude(c[i]));
    }});
  }
  return f(KeepEagerly{
      [&](uint64_t i) -> uint32_t { return rule.magnitude_passes(TruncationRule::magnitude(c[i])); }});
}

}  // namespace velkor
