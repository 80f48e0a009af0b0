/*
 * Checks that damping multiplies each coefficient by a factor chosen by its row's weight, and
 * leaves rows, row count and map length alone. The factor comes from a table, from a uniform rate,
 * or from the callbacks of a noise plug-in. Tests build a store with known weights, damp it,
 * usually inside a worker pool, and compare with products computed row by row. Comparisons are
 * exact, so the expected values must round in the same order as the kernel. The recording plug-in
 * is filled by pool threads under its mutex and read without it once the pool's run has returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "core/src/soa/kernel_test_util.h"
#include "core/src/soa/kernels.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

/// A Pauli row of weight `weight`: X on qubits 0 … weight − 1.
std::vector<uint64_t> row_of_weight(uint64_t weight, size_t w) {
  // Needs weight <= 64 * w, or the loop writes past the row. Weight 70 fills word 0 and the low
  // six bits of word 1.
  std::vector<uint64_t> row(w, 0);
  for (uint64_t q = 0; q < weight; ++q) row[q / 64] |= uint64_t{1} << (q % 64);
  return row;
}

TEST(WeightDamping, TableLookupAndUniformFactors) {
  const double gamma = 0.002;
  const WeightDampingTable uniform(gamma);
  const std::span<const double> table = uniform.entries();
  // Weights 0 to 4096 inclusive, so table[4096] is the last entry.
  ASSERT_EQ(table.size(), 4097u);

  // Wide enough for the weight-5000 row, which lies beyond the end of the table.
  TermStore<PauliKind, double> s(8192);
  const size_t w = s.words_per_term();
  std::vector<uint64_t> zero(w, 0);
  for (uint64_t weight : {0, 3, 4096, 5000}) s.push_term(row_of_weight(weight, w), zero, 1.5);
  // A map length different from the row count shows below whether damping leaves it alone.
  s.set_map_len(2);
  TermStore<PauliKind, double> exact = s.clone();

  // A table of L entries: the last one serves every weight at or above L - 1.
  apply_weight_damping<PauliKind>(s, table);
  EXPECT_EQ(s.coeffs[0], 1.5);
  // Exact equality depends on the same operations in the same order: 3 * -gamma, then exp, then
  // the product with 1.5.
  EXPECT_EQ(s.coeffs[1], std::exp(3 * -gamma) * 1.5);
  EXPECT_EQ(s.coeffs[2], table[4096] * 1.5);
  EXPECT_EQ(s.coeffs[3], table[4096] * 1.5);
  EXPECT_EQ(s.map_len(), 2u);
  EXPECT_EQ(s.len(), 4u);

  // Uniform noise damps a term heavier than 4096 by its own exp(-gamma w).
  apply_weight_damping<PauliKind>(exact, uniform);
  EXPECT_EQ(exact.coeffs[1], std::exp(3 * -gamma) * 1.5);
  EXPECT_EQ(exact.coeffs[2], std::exp(4096 * -gamma) * 1.5);
  // The exponent is 5000 * 0.002 = 10, so this row gets exp(-10), where the plain table above
  // stopped at its entry for 4096.
  EXPECT_EQ(exact.coeffs[3], std::exp(5000 * -gamma) * 1.5);

  // float32: the factor is rounded to f32, then one f32 product.
  TermStore<PauliKind, float> f(64);
  f.push_term(row_of_weight(3, 1), std::vector<uint64_t>{0}, 0.7f);
  apply_weight_damping<PauliKind>(f, uniform);
  // Multiplying in double and rounding once at the end could differ in the last bit.
  EXPECT_EQ(f.coeffs[0], static_cast<float>(table[3]) * 0.7f);
}

template <typename Kind, typename Coeff>
void weight_damping_equals_reference(uint64_t n_sites, bool majorana) {
  std::mt19937_64 rng(29);
  const std::vector<double> table = {1.0, 0.9, 0.7, 0.4, 0.25};  // short: the last entry serves many weights
  // 3001 is prime, so no split into several chunks of more than one row comes out even.
  for (uint64_t rows : {511u, 512u, 3001u}) {
    TermStore<Kind, Coeff> base(n_sites);
    const size_t w = base.words_per_term();
    for (uint64_t i = 0; i < rows; ++i) {
      std::vector<uint64_t> x = testing::random_row(rng, w, n_sites, 12);
      // For Majorana rows z is not free: it is the parity row derived from x, so it must be
      // computed and not drawn.
      std::vector<uint64_t> z =
          majorana ? testing::jw_parity_row(x, n_sites, w) : testing::random_row(rng, w, n_sites, 12);
      base.push_term(x, z, static_cast<Coeff>(std::uniform_real_distribution<double>(-1, 1)(rng)));
    }
    // The base store stays undamped, because each pool below starts from a fresh clone of it.
    TermStore<Kind, Coeff> want = base.clone();
    for (uint64_t i = 0; i < rows; ++i) {
      uint64_t weight = 0;
      if (majorana) {
        weight = MajoranaKind::weight(want.x_row(i), want.z_row(i), n_sites);
      } else {
        // A qubit with both its x and z bit set counts once, hence the OR before the popcount.
        for (size_t j = 0; j < w; ++j) weight += std::popcount(want.x[i * w + j] | want.z[i * w + j]);
      }
      // The index is clamped to 4: weight 9 uses 0.25. The factor is cast to Coeff before the
      // product, which matters for float.
      want.coeffs[i] =
          static_cast<Coeff>(table[std::min<uint64_t>(weight, table.size() - 1)]) * want.coeffs[i];
    }
    for (const PoolRef& pool : testing::test_pools()) {
      TermStore<Kind, Coeff> s = base.clone();
      pool->run([&] { apply_weight_damping<Kind>(s, table); });
      SCOPED_TRACE(::testing::Message() << "rows " << rows << " threads " << pool->n_threads());
      testing::expect_same_store(s, want);
    }
  }
}

TEST(WeightDamping, EqualsRowByRowReferenceForEveryPoolAndSize) {
  weight_damping_equals_reference<PauliKind, double>(64, false);
  weight_damping_equals_reference<PauliKind, float>(128, false);
  // 300 qubits end inside a word: four full words and 44 bits of a fifth.
  weight_damping_equals_reference<PauliKind, double>(300, false);
  weight_damping_equals_reference<MajoranaKind, double>(64, true);
  weight_damping_equals_reference<MajoranaKind, float>(256, true);
}

/// A noise plug-in that records its calls. The factor for weight w is 1 + w / 1024.
struct RecordingNoise {
  // What one batch call received, noted before any factor is written to the output.
  struct Batch {
    uint32_t first_weight;
    size_t m;
    bool active_modes_zero;
    bool factors_zero;
  };
  // Chunks run on several threads and call back at the same time, so both callbacks take this lock
  // before touching the records.
  std::mutex mutex;
  std::vector<Batch> batches;
  std::vector<uint32_t> single_weights;
  bool single_active_modes_zero = true;
  uint32_t fail_batch_starting_at = ~0u;  // the batch whose first weight is this returns 1

  // Exact in double and in float for the weights used here, and different for each weight, so a
  // coefficient damped with the wrong row's factor shows. Weight 512 gives 1.5.
  static double factor_for(uint32_t weight) { return 1.0 + weight / 1024.0; }

  static double damping_factor(void* state, uint32_t weight, uint32_t active_modes) {
    auto* self = static_cast<RecordingNoise*>(state);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->single_weights.push_back(weight);
    // Sticky: a single nonzero value keeps this false for the rest of the test.
    self->single_active_modes_zero &= active_modes == 0;
    return factor_for(weight);
  }

  // Returning 0 accepts the factors in out; a nonzero return makes the kernel ask for that chunk
  // row by row. Reads weights[0], so m must be at least 1.
  static int32_t damping_batch(void* state, const uint32_t* weights, const uint32_t* active_modes,
                               double* out, size_t m) {
    auto* self = static_cast<RecordingNoise*>(state);
    std::lock_guard<std::mutex> lock(self->mutex);
    bool modes_zero = true, factors_zero = true;
    for (size_t j = 0; j < m; ++j) {
      modes_zero &= active_modes[j] == 0;
      // Has to run before the loops that fill out, since it checks that the buffer arrives zeroed.
      factors_zero &= out[j] == 0.0;
    }
    // Recorded before the failure test, so a failing batch is listed too.
    self->batches.push_back(Batch{weights[0], m, modes_zero, factors_zero});
    if (weights[0] == self->fail_batch_starting_at) {
      for (size_t j = 0; j < m; ++j) out[j] = 1e9;  // ignored: the chunk falls back to single calls
      return 1;
    }
    for (size_t j = 0; j < m; ++j) out[j] = factor_for(weights[j]);
    return 0;
  }
};

/// Row i has weight i, so a batch's first weight is its first row.
template <typename Coeff>
TermStore<PauliKind, Coeff> store_with_weights(uint64_t rows) {
  // Weights equal row numbers, so 1024 qubits allow at most 1025 rows.
  TermStore<PauliKind, Coeff> s(1024);
  const size_t w = s.words_per_term();
  for (uint64_t i = 0; i < rows; ++i)
    s.push_term(row_of_weight(i, w), std::vector<uint64_t>(w, 0), static_cast<Coeff>(0.5 + i));
  return s;
}

// Holds only for a store from store_with_weights, in its original row order and damped exactly
// once. Row 512 must hold 1.5 * 512.5 = 768.75; a second damping would give 1153.125.
template <typename Kind, typename Coeff>
void expect_damped(const TermStore<Kind, Coeff>& s) {
  for (uint64_t i = 0; i < s.len(); ++i)
    ASSERT_EQ(s.coeffs[i], static_cast<Coeff>(RecordingNoise::factor_for(static_cast<uint32_t>(i))) *
                               static_cast<Coeff>(0.5 + i))
        << i;
}

/// The plug-in record of a recording noise plug-in (no library: nothing to unload).
struct TestNoisePlugin {
  // Keeps a raw pointer to the recorder as its state, so the recorder must outlive it; the tests
  // declare the recorder first.
  NativeNoisePlugin plugin;
  TestNoisePlugin(RecordingNoise& rec, bool with_batch) {
    plugin.damping_factor = &RecordingNoise::damping_factor;
    // A null batch callback makes the kernel call damping_factor for each row.
    plugin.damping_batch = with_batch ? &RecordingNoise::damping_batch : nullptr;
    plugin.state = &rec;
  }
};

TEST(NativeNoiseDamping, OneBatchPerChunk) {
  PoolRef four = make_pool(4);
  {
    RecordingNoise rec;
    TestNoisePlugin test_plugin(rec, true);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<PauliKind, double> s = store_with_weights<double>(100);
    four->run([&] { apply_native_noise_damping<PauliKind>(s, plugin); });
    // 100 rows stay in one chunk even on four threads. The assertion must stop the test here,
    // because batches[0] is read next.
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].m, 100u);
    EXPECT_TRUE(rec.batches[0].active_modes_zero);
    EXPECT_TRUE(rec.batches[0].factors_zero);
    EXPECT_TRUE(rec.single_weights.empty());
    expect_damped(s);
  }
  {
    RecordingNoise rec;
    TestNoisePlugin test_plugin(rec, true);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<PauliKind, float> s = store_with_weights<float>(1000);
    // Rows 600 to 999 lie beyond the map length and must be damped all the same.
    s.set_map_len(600);
    four->run([&] { apply_native_noise_damping<PauliKind>(s, plugin); });
    std::vector<std::pair<uint32_t, size_t>> calls;
    for (const auto& b : rec.batches) calls.emplace_back(b.first_weight, b.m);
    // Chunks finish in no fixed order, so the calls are sorted by first weight before comparing.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::pair<uint32_t, size_t>>{{0, 250}, {250, 250}, {500, 250}, {750, 250}}));
    expect_damped(s);
    EXPECT_EQ(s.map_len(), 600u);
    EXPECT_EQ(s.len(), 1000u);
  }
}

TEST(NativeNoiseDamping, PerRowCallsWithoutBatchOrWhenABatchFails) {
  PoolRef four = make_pool(4);
  {
    RecordingNoise rec;
    TestNoisePlugin test_plugin(rec, false);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<PauliKind, double> s = store_with_weights<double>(700);
    four->run([&] { apply_native_noise_damping<PauliKind>(s, plugin); });
    EXPECT_EQ(rec.single_weights.size(), 700u);
    EXPECT_TRUE(rec.single_active_modes_zero);
    expect_damped(s);
  }
  {
    RecordingNoise rec;
    // With 1000 rows on four threads the second chunk starts at row 250, so this fails exactly
    // that one.
    rec.fail_batch_starting_at = 250;
    TestNoisePlugin test_plugin(rec, true);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<PauliKind, double> s = store_with_weights<double>(1000);
    four->run([&] { apply_native_noise_damping<PauliKind>(s, plugin); });
    std::vector<uint32_t> singles = rec.single_weights;
    std::sort(singles.begin(), singles.end());
    // Only the failed chunk, rows 250 to 499, is asked again one by one; the other three keep
    // their batch factors.
    ASSERT_EQ(singles.size(), 250u);
    EXPECT_EQ(singles.front(), 250u);
    EXPECT_EQ(singles.back(), 499u);
    expect_damped(s);  // the fallback damps the undamped coefficients, once
  }
  {
    RecordingNoise rec;
    TestNoisePlugin test_plugin(rec, true);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<PauliKind, double> empty(64);
    // With no rows neither callback may run; a batch of size 0 would make the recorder read
    // weights[0] from nothing.
    apply_native_noise_damping<PauliKind>(empty, plugin);
    EXPECT_TRUE(rec.batches.empty());
    EXPECT_TRUE(rec.single_weights.empty());
  }
}

TEST(NativeNoiseDamping, MajoranaWeightsAndEveryPoolGiveTheSameStore) {
  std::mt19937_64 rng(31);
  TermStore<MajoranaKind, double> base(128);
  const size_t w = base.words_per_term();
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint64_t> x = testing::random_row(rng, w, 128, 10);
    base.push_term(x, testing::jw_parity_row(x, 128, w), std::uniform_real_distribution<double>(-1, 1)(rng));
  }
  TermStore<MajoranaKind, double> want = base.clone();
  // Uses the same factor function as the callback, so the stores can be compared exactly however
  // each pool splits the rows.
  for (uint64_t i = 0; i < want.len(); ++i)
    want.coeffs[i] =
        RecordingNoise::factor_for(MajoranaKind::weight(want.x_row(i), want.z_row(i), 128)) * want.coeffs[i];
  for (const PoolRef& pool : testing::test_pools()) {
    RecordingNoise rec;
    TestNoisePlugin test_plugin(rec, true);
    const NativeNoisePlugin& plugin = test_plugin.plugin;
    TermStore<MajoranaKind, double> s = base.clone();
    pool->run([&] { apply_native_noise_damping<MajoranaKind>(s, plugin); });
    testing::expect_same_store(s, want);
  }
}

}  // namespace
}  // namespace velkor
