// Shared helpers of the store kernel tests: random stores, bitwise store comparison, pools, the thresholds
// of the compactions' moves.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "core/src/engine_tuning.h"
#include "core/src/pool.h"
#include "core/src/soa/store.h"

namespace velkor::testing {

/// The Jordan-Wigner parity row of a mode mask: bit k = XOR over sites j <= k of bit 2j XOR bit 2j+1.
inline std::vector<uint64_t> jw_parity_row(std::span<const uint64_t> mask, uint64_t n_modes, size_t words) {
  std::vector<uint64_t> out(words, 0);
  unsigned p = 0;
  auto bit = [&](uint64_t j) -> unsigned {
    return j / 64 < mask.size() ? static_cast<unsigned>((mask[j / 64] >> (j % 64)) & 1) : 0u;
  };
  for (uint64_t k = 0; k < n_modes / 2 && k / 64 < words; ++k) {
    p ^= bit(2 * k) ^ bit(2 * k + 1);
    if (p) out[k / 64] |= uint64_t{1} << (k % 64);
  }
  return out;
}

/// A random row of `w` words with about one bit in `sparsity` set, limited to the low `n_bits` bits.
inline std::vector<uint64_t> random_row(std::mt19937_64& rng, size_t w, uint64_t n_bits, int sparsity) {
  std::vector<uint64_t> row(w, 0);
  for (uint64_t b = 0; b < n_bits && b / 64 < w; ++b)
    if (rng() % static_cast<uint64_t>(sparsity) == 0) row[b / 64] |= uint64_t{1} << (b % 64);
  return row;
}

/// Expects equal rows, coefficient bits, len and map_len.
template <typename Kind, typename Coeff>
void expect_same_store(const TermStore<Kind, Coeff>& got, const TermStore<Kind, Coeff>& want) {
  ASSERT_EQ(got.len(), want.len());
  EXPECT_EQ(got.map_len(), want.map_len());
  const uint64_t w = got.words_per_term();
  ASSERT_EQ(w, want.words_per_term());
  for (uint64_t i = 0; i < got.len(); ++i) {
    for (uint64_t j = 0; j < w; ++j) {
      ASSERT_EQ(got.x[i * w + j], want.x[i * w + j]) << "row " << i;
      ASSERT_EQ(got.z[i * w + j], want.z[i * w + j]) << "row " << i;
    }
    ASSERT_EQ(std::memcmp(&got.coeffs[i], &want.coeffs[i], sizeof(Coeff)), 0)
        << "row " << i << ": " << got.coeffs[i] << " vs " << want.coeffs[i];
  }
}

/// Pools of 1, 3 and 8 threads, built once for the whole test binary.
inline std::vector<PoolRef>& test_pools() {
  static std::vector<PoolRef> pools = {make_pool(1), make_pool(3), make_pool(8)};
  return pools;
}

/// The compactions' moves: every column in one pass (small stores), a pass per column with plain
/// stores (larger ones) and with streaming stores (the largest).
struct StoreKind {
  const char* name;
  uint64_t streaming_bytes;
  uint64_t one_pass_bytes;
};
inline const std::vector<StoreKind> kStoreKinds = {
    {"one pass", kStreamingStoreBytes, kOnePassCompactionBytes},
    {"a pass per column", kStreamingStoreBytes, 0},
    {"streaming moves", 0, 0}};

/// The calling thread's tuning with the thresholds of `kind`.
inline EngineTuning tuning_of(const StoreKind& kind) {
  EngineTuning tuning = current_tuning();
  tuning.streaming_store_bytes = kind.streaming_bytes;
  tuning.one_pass_compaction_bytes = kind.one_pass_bytes;
  return tuning;
}

/// Works with the thresholds of a store kind while it lives.
struct ScopedStoreKind {
  explicit ScopedStoreKind(const StoreKind& kind) : tuning(tuning_of(kind)), use(tuning) {}
  const EngineTuning tuning;
  const UseTuning use;
};

}  // namespace velkor::testing
