// The Fx hash: an unseeded multiplicative hash, with a fixed byte digest for word slices.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velkor {

inline constexpr uint64_t kFxMultiplier = 0xf1357aea2e62a9c5ull;

/// Folds 128-bit products: low half XOR high half.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

/// Digest of n little-endian bytes, as the row hash folds it in after the slice length.
inline uint64_t byte_digest(const uint8_t* bytes, size_t n) {
  auto load = [bytes](size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes + at, 8);
    return v;
  };
  uint64_t s0 = 0x243f6a8885a308d3ull, s1 = 0x13198a2e03707344ull;
  if (n > 16) {
    for (size_t off = 0; off < n - 16; off += 16) {
      uint64_t t = fold_multiply(s0 ^ load(off), load(off + 8) ^ 0xa4093822299f31d0ull);
      s0 = s1;
      s1 = t;
    }
    s0 ^= load(n - 16);
    s1 ^= load(n - 8);
  } else if (n >= 8) {
    s0 ^= load(0);
    s1 ^= load(n - 8);
  } else if (n > 0) {
    // Shorter inputs never occur for word rows; fold them the same way, zero-extended.
    uint64_t v = 0;
    std::memcpy(&v, bytes, n);
    s0 ^= v;
    s1 ^= v;
  }
  return fold_multiply(s0, s1) ^ n;
}

/// Incremental Fx hash state.
class FxHasher {
 public:
  void add(uint64_t v) { h_ = (h_ + v) * kFxMultiplier; }
  /// A word slice: its length in words, then the digest of its bytes.
  void add_words(std::span<const uint64_t> words) {
    add(words.size());
    add(byte_digest(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 8));
  }
  uint64_t finish() const { return std::rotl(h_, 26); }

 private:
  uint64_t h_ = 0;
};

inline uint64_t fx_hash_words(std::span<const uint64_t> a) {
  FxHasher h;
  h.add_words(a);
  return h.finish();
}

inline uint64_t fx_hash_words(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  FxHasher h;
  h.add_words(a);
  h.add_words(b);
  return h.finish();
}

}  // namespace velkor
