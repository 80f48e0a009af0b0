/*
 * Checks the hash against formulas written out by hand instead of stored results. One test pins
 * the byte digest at lengths around its block loop; the other takes that digest as given and
 * expands the multiply-add chain for one row and for a row pair.
 */
#include "core/src/fxhash.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace velkor {
namespace {

constexpr uint64_t K = kFxMultiplier;
constexpr uint64_t kSeed0 = 0x243f6a8885a308d3ull, kSeed1 = 0x13198a2e03707344ull;

uint64_t digest(const std::vector<uint64_t>& words) {
  return byte_digest(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 8);
}

TEST(FxHash, ByteDigestOfWholeWords) {
  const uint64_t a = 0x0123456789abcdefull, b = 0xfedcba9876543210ull, c = 42, d = 7;
  EXPECT_EQ(digest({}), fold_multiply(kSeed0, kSeed1));
  EXPECT_EQ(digest({a}), fold_multiply(kSeed0 ^ a, kSeed1 ^ a) ^ 8);
  EXPECT_EQ(digest({a, b}), fold_multiply(kSeed0 ^ a, kSeed1 ^ b) ^ 16);
  // 32 bytes: one block, then the last 16 bytes folded into the seeds.
  const uint64_t t = fold_multiply(kSeed0 ^ a, b ^ 0xa4093822299f31d0ull);
  EXPECT_EQ(digest({a, b, c, d}), fold_multiply(kSeed1 ^ c, t ^ d) ^ 32);
  // 48 bytes: blocks at 0 and 16 (the offset 32 is not below n - 16), then the tail.
  const uint64_t t2 = fold_multiply(kSeed1 ^ c, d ^ 0xa4093822299f31d0ull);
  EXPECT_EQ(digest({a, b, c, d, a, b}), fold_multiply(t ^ a, t2 ^ b) ^ 48);
}

TEST(FxHash, RowHashClosedForms) {
  std::mt19937_64 rng(1);
  for (size_t w : {1u, 2u, 4u, 8u}) {
    std::vector<uint64_t> x(w), z(w);
    for (auto& v : x) v = rng();
    for (auto& v : z) v = rng();
    const uint64_t k2 = K * K, k3 = k2 * K, k4 = k3 * K;
    // Each add does h = (h + v) * K from h = 0, so a value is multiplied by K once for its own add
    // and once for every later one: of four adds, the first gets k4 and the last K. Both sides
    // wrap modulo 2^64.
    EXPECT_EQ(fx_hash_words(x, z), std::rotl(w * k4 + digest(x) * k3 + w * k2 + digest(z) * K, 26));
    EXPECT_EQ(fx_hash_words(x), std::rotl(w * k2 + digest(x) * K, 26));
  }
}

}  // namespace
}  // namespace velkor
