// Which rows of a flush survive, and where each lands once the survivors are compacted.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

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
  /// Starts loading the block of row r (a row beyond the blocks loads nothing useful, harmlessly).
  void prefetch(uint64_t r) const {
    __builtin_prefetch(blocks_.data() + std::min<uint64_t>(r >> 6, blocks_.size()));
  }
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

}  // namespace velkor
