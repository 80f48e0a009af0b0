// A set of bit positions stored as little-endian u64 words.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velkor {

/// A set of bits in u64 words: bit i lives in bit (i % 64) of word i / 64. Up to four words (256 bits)
/// are stored inline. Every operation returns the set trimmed of trailing zero words, so equal sets
/// have equal word sequences; only `zeroed_row_pair` hands out fixed-length scratch rows.
class Bitset {
 public:
  using Words = absl::InlinedVector<uint64_t, 4>;

  Bitset() = default;
  explicit Bitset(Words words) : words_(std::move(words)) { trim(); }
  /// Copies `words` and trims.
  static Bitset from_words(std::span<const uint64_t> words);
  /// Bytes in little-endian order; the last group of fewer than 8 bytes is zero-extended.
  static Bitset from_le_bytes(std::span<const uint8_t> bytes);
  /// The set {0, ..., n - 1}.
  static Bitset full(uint64_t n);

  std::span<const uint64_t> words() const { return {words_.data(), words_.size()}; }
  size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  uint64_t word(size_t i) const { return i < words_.size() ? words_[i] : 0; }
  bool test(uint64_t bit) const { return (word(bit / 64) >> (bit % 64)) & 1; }
  bool is_inline() const { return words_.size() <= 4; }
  uint64_t popcount() const;
  /// Index of the highest set bit plus one (0 for the empty set).
  uint64_t bit_length() const;
  /// Little-endian bytes with trailing zero bytes dropped.
  std::vector<uint8_t> to_le_bytes() const;

  friend Bitset operator^(const Bitset& a, const Bitset& b);
  friend Bitset operator|(const Bitset& a, const Bitset& b);
  friend Bitset operator&(const Bitset& a, const Bitset& b);
  friend bool operator==(const Bitset& a, const Bitset& b) { return a.words_ == b.words_; }

 private:
  void trim() {
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
  }
  Words words_;
};

/// For every site k < n, bit 2k (parity 0) or bit 2k + 1 (parity 1) of `mask`, packed into an n-site set.
Bitset extract_mode_bits(const Bitset& mask, uint64_t n, int parity);

/// Two scratch rows of exactly n zero words each (not trimmed).
std::pair<Bitset::Words, Bitset::Words> zeroed_row_pair(size_t n);

}  // namespace velkor
