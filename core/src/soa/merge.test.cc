#include "core/src/soa/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/src/soa/flush.h"
#include "core/src/soa/index_test_util.h"
#include "core/src/soa/kernel_test_util.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using V = std::vector<uint64_t>;
using testing::hasher_of;
using testing::kStoreKinds;
using testing::reachable_rows;
using testing::remove_rows;
using testing::ScopedStoreKind;
using testing::StoreKind;

/// A truncation plug-in that keeps terms of even weight and records the magnitudes it is given.
struct EvenWeightKeeper {
  std::mutex mutex;
  std::vector<double> magnitudes;
  bool keep_none = false;
  static int32_t keep(void* state, uint32_t weight, double magnitude, uint32_t active_modes) {
    auto* self = static_cast<EvenWeightKeeper*>(state);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->magnitudes.push_back(magnitude);
    if (active_modes != 0) return 0;
    return self->keep_none ? 0 : (weight % 2 == 0);
  }
};

TruncatorPluginRef keeper_plugin(EvenWeightKeeper& keeper) {
  auto plugin = std::make_shared<NativeTruncatorPlugin>();
  plugin->keep = &EvenWeightKeeper::keep;
  plugin->state = &keeper;
  return plugin;
}

/// The flush as its definition states it, on the live rows as a plain list: every row whose key occurs
/// earlier is added into that first row, in row order; then the truncation test drops rows; the
/// survivors keep their order.
template <typename Kind, typename Coeff>
TermStore<Kind, Coeff> reference_compact(const TermStore<Kind, Coeff>& in, const ResolvedTruncation* t,
                                         CompactCounts& counts) {
  const size_t w = in.words_per_term();
  std::map<V, size_t> first;
  std::vector<uint64_t> rows;  // source row of each output row
  std::vector<Coeff> coeffs;
  for (uint64_t i = 0; i < in.len(); ++i) {
    V key(in.x_row(i).begin(), in.x_row(i).end());
    if (Kind::kKeyHasRow1) key.insert(key.end(), in.z_row(i).begin(), in.z_row(i).end());
    auto [it, inserted] = first.emplace(key, rows.size());
    if (inserted) {
      rows.push_back(i);
      coeffs.push_back(in.coeffs[i]);
    } else {
      coeffs[it->second] = coeffs[it->second] + in.coeffs[i];
    }
  }
  counts.merged = rows.size();
  const bool truncate = t && (t->weight_cutoff || t->coeff_cutoff || t->native) &&
                        (!t->min_terms || counts.merged >= *t->min_terms);
  TermStore<Kind, Coeff> out(in.n_sites());
  for (size_t k = 0; k < rows.size(); ++k) {
    const uint64_t i = rows[k];
    bool keep = true;
    if (truncate) {
      const uint32_t weight = Kind::weight(in.x_row(i), in.z_row(i), in.n_sites());
      const double magnitude = std::fabs(static_cast<double>(coeffs[k]));
      if (t->native) {
        keep = t->native->keep(t->native->state, weight, magnitude, 0) != 0;
      } else {
        keep =
            (!t->weight_cutoff || weight <= *t->weight_cutoff) && t->coeff_cutoff.value_or(0.0) <= magnitude;
      }
    }
    if (keep) out.push_term(in.x_row(i), in.z_row(i), coeffs[k]);
  }
  (void)w;
  counts.kept = out.len();
  out.set_map_len(out.len());
  return out;
}

template <typename Kind, typename Coeff>
void append_random_rows(TermStore<Kind, Coeff>& s, std::mt19937_64& rng, uint64_t rows,
                        const std::vector<V>& key_pool, bool majorana) {
  const size_t w = s.words_per_term();
  for (uint64_t i = 0; i < rows; ++i) {
    const V& x = key_pool[rng() % key_pool.size()];
    V z = majorana ? testing::jw_parity_row(x, s.n_sites(), w) : key_pool[rng() % 7];
    double c = std::uniform_real_distribution<double>(-1, 1)(rng);
    if (rng() % 50 == 0) c = 0.0;
    s.push_term(x, z, static_cast<Coeff>(c));
  }
}

struct TruncationCase {
  const char* name;
  ResolvedTruncation truncation;
  bool present;
};

/// The hashes of a store's rows [0, len), from their words.
template <typename Kind, typename Coeff>
std::vector<uint64_t> hashes_of_rows(const TermStore<Kind, Coeff>& s) {
  std::vector<uint64_t> out(s.len());
  for (uint64_t i = 0; i < s.len(); ++i) out[i] = Kind::row_hash(s.x_row(i), s.z_row(i));
  return out;
}

/// Rewrites the first word of every third row in place, as a kernel that rewrites rows would (so rows may
/// become equal), and sets map_len to 0.
template <typename Kind, typename Coeff>
void rewrite_in_place(TermStore<Kind, Coeff>& s, const std::vector<V>& key_pool, bool majorana) {
  const size_t w = s.words_per_term();
  for (uint64_t i = 0; i < s.len(); i += 3) s.x[i * w] = key_pool[i % key_pool.size()][0];
  if (majorana)
    for (uint64_t i = 0; i < s.len(); ++i) {
      V parity = testing::jw_parity_row(s.x_row(i), s.n_sites(), w);
      std::copy(parity.begin(), parity.end(), s.z_row(i).begin());
    }
  s.set_map_len(0);
}

template <typename Kind, typename Coeff>
void compaction_equals_reference(uint64_t n_sites, bool majorana) {
  EvenWeightKeeper keeper;
  std::vector<TruncationCase> cases(6);
  cases[0] = {"merge only", {}, false};
  cases[1] = {"settings without cutoffs", {}, true};
  cases[1].truncation.max_terms = 10;
  cases[2] = {"coefficient cutoff", {}, true};
  cases[2].truncation.coeff_cutoff = 0.3;
  cases[3] = {"weight and coefficient cutoffs", {}, true};
  cases[3].truncation.coeff_cutoff = 0.05;
  cases[3].truncation.weight_cutoff = 6;
  cases[4] = {"native plug-in with a weight cutoff", {}, true};
  cases[4].truncation.native = keeper_plugin(keeper);
  cases[4].truncation.weight_cutoff = 1;
  cases[5] = {"min_terms holds truncation back", {}, true};
  cases[5].truncation.coeff_cutoff = 0.3;
  cases[5].truncation.min_terms = 1u << 30;
  for (const TruncationCase& tc : cases) {
    const ResolvedTruncation* t = tc.present ? &tc.truncation : nullptr;
    for (uint64_t rows : {511u, 512u, 5000u}) {
      std::mt19937_64 rng(47 + rows);
      const size_t w = TermStore<Kind, Coeff>(n_sites).words_per_term();
      std::vector<V> key_pool;
      for (uint64_t k = 0; k < rows / 3 + 7; ++k) key_pool.push_back(testing::random_row(rng, w, n_sites, 8));
      for (const PoolRef& pool : testing::test_pools()) {
        SCOPED_TRACE(::testing::Message()
                     << tc.name << ", rows " << rows << ", threads " << pool->n_threads());
        std::mt19937_64 fill(rows);
        TermStore<Kind, Coeff> s(n_sites);
        append_random_rows<Kind>(s, fill, rows, key_pool, majorana);
        // Flush 1 builds the index from scratch; flush 2 merges a new outbox into it; flush 3 follows an
        // in-place rewrite (map_len 0), so map rows that became equal are merged too.
        for (int flush = 0; flush < 3; ++flush) {
          if (flush == 1) append_random_rows<Kind>(s, fill, rows / 2 + 3, key_pool, majorana);
          if (flush == 2) {
            append_random_rows<Kind>(s, fill, rows / 4 + 1, key_pool, majorana);
            rewrite_in_place(s, key_pool, majorana);
          }
          CompactCounts want_counts;
          const TermStore<Kind, Coeff> want = reference_compact<Kind>(s, t, want_counts);
          const CompactCounts got = pool->run([&] { return compact_store<Kind>(s, t); });
          EXPECT_EQ(got, want_counts) << "flush " << flush;
          testing::expect_same_store(s, want);
          // One table or the pool's count (see PartitionCountFollowsTheOutboxMerge).
          const uint64_t partitions = merge_partition_count(pool->n_threads());
          EXPECT_TRUE(s.partitions.size() == 1 || s.partitions.size() == partitions);
        }
      }
    }
  }
}

TEST(CompactStore, EqualsReferenceForEveryPoolSizeAndTruncation) {
  for (const StoreKind& kind : kStoreKinds) {
    SCOPED_TRACE(kind.name);
    const ScopedStoreKind moves(kind);
    compaction_equals_reference<PauliKind, double>(64, false);
    compaction_equals_reference<PauliKind, float>(128, false);
    compaction_equals_reference<PauliKind, double>(300, false);
    compaction_equals_reference<MajoranaKind, double>(64, true);
    compaction_equals_reference<MajoranaKind, float>(256, true);
  }
}

/// The terms of a store in row order (a hole is a map row whose flag is 0), as a store without holes
/// whose map is its live map rows.
template <typename Kind, typename Coeff>
TermStore<Kind, Coeff> live_rows(const TermStore<Kind, Coeff>& s) {
  TermStore<Kind, Coeff> out(s.n_sites());
  uint64_t map = 0;
  for (uint64_t i = 0; i < s.len(); ++i) {
    if (s.holes() != 0 && i < s.map_len() && s.flags[i] == 0) continue;
    out.push_term(s.x_row(i), s.z_row(i), s.coeffs[i]);
    map += i < s.map_len();
  }
  out.set_map_len(map);
  return out;
}

/// Holes are as many as the flags say, have zero rows and coefficient and are in no table; every other
/// row is in exactly one slot, of its partition's table; the tables count their live and removed slots.
template <typename Kind, typename Coeff>
void expect_sound_holes(const TermStore<Kind, Coeff>& s) {
  const uint64_t partitions = s.partitions.size();
  std::vector<uint64_t> table_of(s.len(), ~uint64_t{0});
  for (uint64_t p = 0; p < s.partitions.size(); ++p) {
    const PartitionIndex& t = s.partitions[p];
    uint64_t live = 0, removed = 0;
    for (uint64_t e : t.slots()) {
      if (e == PartitionIndex::kRemoved) ++removed;
      if (e >= PartitionIndex::kRemoved) continue;
      ++live;
      const uint64_t r = PartitionIndex::row_of(e);
      ASSERT_LT(r, s.len());
      EXPECT_EQ(table_of[r], ~uint64_t{0}) << "row " << r << " in two slots";
      table_of[r] = p;
    }
    EXPECT_EQ(t.count(), live);
    EXPECT_EQ(t.removed(), removed);
  }
  uint64_t holes = 0;
  for (uint64_t i = 0; i < s.len(); ++i) {
    if (s.holes() != 0 && i < s.map_len() && s.flags[i] == 0) {
      ++holes;
      EXPECT_EQ(table_of[i], ~uint64_t{0}) << "hole " << i << " indexed";
      for (uint64_t word : s.x_row(i)) EXPECT_EQ(word, 0u) << "hole " << i;
      for (uint64_t word : s.z_row(i)) EXPECT_EQ(word, 0u) << "hole " << i;
      EXPECT_EQ(s.coeffs[i], Coeff{}) << "hole " << i;
    } else {
      EXPECT_EQ(table_of[i], merge_partition_of(Kind::row_hash(s.x_row(i), s.z_row(i)), partitions))
          << "row " << i;
    }
  }
  EXPECT_EQ(holes, s.holes());
}

/// The rules the hole tests run under: holes at every flush; a limit that truncation passes after the
/// marks at some flushes (which then compact without having made holes) and not at others; and the
/// memory guard, which here compacts before the marks for want of row capacity, or after making the
/// holes for want of room in the tables.
struct HoleRuleCase {
  const char* name;
  HoleRule rule;
  bool always_holes;
};
const std::vector<HoleRuleCase> kHoleRuleCases = {{"holes at every flush", {1.0, false}, true},
                                                  {"a limit truncation may pass", {0.12, false}, false},
                                                  {"the memory guard", {1.0, true}, false}};

/// Flushes that leave holes hold the terms a compacting flush would, in the same order, and ask a
/// plug-in only about terms; holes compacted away before an in-place rewrite, or by a flush that may
/// not leave them, give the compacted store.
template <typename Kind, typename Coeff>
void holes_equal_reference(uint64_t n_sites, bool majorana, const HoleRuleCase& rule_case) {
  EngineTuning tuning = current_tuning();
  tuning.hole_rule = rule_case.rule;
  const UseTuning scoped(tuning);
  EvenWeightKeeper keeper;
  ResolvedTruncation none, cutoff, native, weight;
  cutoff.coeff_cutoff = 0.3;
  native.native = keeper_plugin(keeper);
  weight.weight_cutoff = 5;
  weight.coeff_cutoff = 0.02;
  const std::vector<std::pair<const char*, const ResolvedTruncation*>> cases = {
      {"merge only", nullptr},
      {"coefficient cutoff", &cutoff},
      {"native plug-in", &native},
      {"weight and coefficient cutoffs", &weight}};
  for (const auto& [name, t] : cases) {
    for (uint64_t rows : {600u, 5000u}) {
      const size_t w = TermStore<Kind, Coeff>(n_sites).words_per_term();
      std::mt19937_64 rng(91 + rows);
      std::vector<V> key_pool;
      for (uint64_t k = 0; k < rows / 3 + 7; ++k) key_pool.push_back(testing::random_row(rng, w, n_sites, 8));
      for (const PoolRef& pool : testing::test_pools()) {
        SCOPED_TRACE(::testing::Message() << name << ", rows " << rows << ", threads " << pool->n_threads());
        std::mt19937_64 fill(rows);
        TermStore<Kind, Coeff> s(n_sites);
        append_random_rows<Kind>(s, fill, rows, key_pool, majorana);
        for (int flush = 0; flush < 5; ++flush) {
          if (flush > 0) append_random_rows<Kind>(s, fill, rows / 3 + flush, key_pool, majorana);
          if (flush == 3) {
            // An outbox after the holes; then rows rewritten in place, which needs them gone.
            const TermStore<Kind, Coeff> live = live_rows(s);
            pool->run([&] { compact_holes(s); });
            EXPECT_EQ(s.holes(), 0u);
            testing::expect_same_store(s, live);
            rewrite_in_place(s, key_pool, majorana);
          }
          const bool last = flush == 4;
          CompactCounts want_counts;
          const TermStore<Kind, Coeff> want = reference_compact<Kind>(live_rows(s), t, want_counts);
          keeper.magnitudes.clear();
          const CompactCounts got = pool->run([&] { return compact_store<Kind>(s, t, !last); });
          EXPECT_EQ(got, want_counts) << "flush " << flush;
          if (t == &native) {
            EXPECT_EQ(keeper.magnitudes.size(), want_counts.merged) << "flush " << flush;
          }
          if (last) {
            EXPECT_EQ(s.holes(), 0u);
            testing::expect_same_store(s, want);
          } else {
            EXPECT_EQ(s.holes(), s.len() - got.kept) << "flush " << flush;
            if (rule_case.always_holes) {
              EXPECT_NE(s.holes(), 0u) << "flush " << flush;
            }
            testing::expect_same_store(live_rows(s), want);
          }
          expect_sound_holes(s);
        }
      }
    }
  }
}

TEST(CompactStore, HolesHoldTheTermsOfCompaction) {
  for (const StoreKind& kind : kStoreKinds) {
    for (const HoleRuleCase& rule : kHoleRuleCases) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", " << rule.name);
      const ScopedStoreKind moves(kind);
      holes_equal_reference<PauliKind, double>(64, false, rule);
      holes_equal_reference<PauliKind, float>(128, false, rule);
      holes_equal_reference<MajoranaKind, double>(64, true, rule);
      holes_equal_reference<MajoranaKind, float>(256, true, rule);
    }
  }
}

TEST(CompactStore, HolesAreNoTerms) {
  EngineTuning tuning = current_tuning();
  tuning.hole_rule = {1.0, false};
  const UseTuning every_flush(tuning);
  ResolvedTruncation t;
  t.coeff_cutoff = 1e-3;
  // The identity, a term below the cutoff, and one above it.
  TermStore<PauliKind, double> s(64);
  s.push_term(V{0}, V{0}, 1.0);
  s.push_term(V{1}, V{0}, 1e-6);
  s.push_term(V{0}, V{4}, 0.5);
  EXPECT_EQ(compact_store<PauliKind>(s, &t, true), (CompactCounts{3, 2}));
  ASSERT_EQ(s.holes(), 1u);
  // The dropped key comes back: it is a new term, after the others; the identity folds into the
  // identity term, not into the hole (whose rows are zero).
  s.push_term(V{1}, V{0}, 0.7);
  s.push_term(V{0}, V{0}, 0.25);
  EXPECT_EQ(compact_store<PauliKind>(s, nullptr, true), (CompactCounts{3, 3}));
  EXPECT_EQ(s.holes(), 2u);  // the old hole and the folded identity row
  // Rows rewritten in place while holes are in the map would reach the next merge as terms.
  EXPECT_THROW(s.set_map_len(0), InternalFault);
  EXPECT_THROW(s.clone(), InternalFault);
  EXPECT_EQ(compact_store<PauliKind>(s, nullptr), (CompactCounts{3, 3}));
  TermStore<PauliKind, double> want(64);
  want.push_term(V{0}, V{0}, 1.25);
  want.push_term(V{0}, V{4}, 0.5);
  want.push_term(V{1}, V{0}, 0.7);
  want.set_map_len(3);
  testing::expect_same_store(s, want);
  EXPECT_EQ(s.holes(), 0u);
}

TEST(CompactStore, DuplicatesFoldIntoTheirFirstRowInRowOrder) {
  // Three outbox rows of one new key after a map row: the first outbox row keeps the sum, added in
  // row order ((a + b) + c differs from a + (b + c) for these values).
  TermStore<PauliKind, double> s(64);
  s.push_term(V{1}, V{0}, 5.0);
  ASSERT_EQ(compact_store<PauliKind>(s, nullptr), (CompactCounts{1, 1}));
  s.push_term(V{2}, V{0}, 1e16);
  s.push_term(V{1}, V{0}, 0.5);  // joins the map row
  s.push_term(V{2}, V{0}, 1.0);
  s.push_term(V{2}, V{0}, 1.0);
  EXPECT_EQ(compact_store<PauliKind>(s, nullptr), (CompactCounts{2, 2}));
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(s.map_len(), 2u);
  EXPECT_EQ(s.coeffs[0], 5.5);
  EXPECT_EQ(s.coeffs[1], (1e16 + 1.0) + 1.0);
  EXPECT_EQ(s.x[1], 2u);
}

TEST(CompactStore, TruncationRules) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, double>> rows;  // (x word, coefficient); the weight is popcount(x)
    std::optional<double> coeff_cutoff;
    std::optional<uint32_t> weight_cutoff;
    std::optional<uint64_t> min_terms;
    bool present;
    CompactCounts want;
  };
  const std::vector<Case> cases = {
      {"a merged zero survives without a cutoff", {{1, 0.5}, {1, -0.5}}, {}, {}, {}, true, {1, 1}},
      {"a merged zero falls to a 1e-12 cutoff", {{1, 0.5}, {1, -0.5}}, 1e-12, {}, {}, true, {1, 0}},
      {"a magnitude equal to the cutoff survives",
       {{1, 0.25}, {2, -0.25}, {3, 0.2}},
       0.25,
       {},
       {},
       true,
       {3, 2}},
      {"a weight equal to the cutoff survives", {{0b11, 1.0}, {0b111, 1.0}}, {}, 2, {}, true, {2, 1}},
      {"NaN falls to a weight cutoff alone", {{1, nan}, {2, 1.0}}, {}, 5, {}, true, {2, 1}},
      {"NaN survives a merge-only flush", {{1, nan}, {2, 1.0}}, {}, {}, {}, false, {2, 2}},
      {"merged below min_terms: nothing truncated", {{1, 0.1}, {2, 0.1}, {1, 0.1}}, 0.5, {}, 3, true, {2, 2}},
      {"merged equal to min_terms: truncation runs",
       {{1, 0.1}, {2, 0.1}, {1, 0.1}},
       0.5,
       {},
       2,
       true,
       {2, 0}},
      {"only a term budget: nothing truncated", {{1, 1e-30}, {2, 0.0}}, {}, {}, 1, true, {2, 2}},
  };
  for (const Case& c : cases) {
    TermStore<PauliKind, double> s(64);
    for (auto [x, coeff] : c.rows) s.push_term(V{x}, V{0}, coeff);
    ResolvedTruncation t;
    t.coeff_cutoff = c.coeff_cutoff;
    t.weight_cutoff = c.weight_cutoff;
    t.min_terms = c.min_terms;
    EXPECT_EQ(compact_store<PauliKind>(s, c.present ? &t : nullptr), c.want) << c.name;
    EXPECT_EQ(s.len(), c.want.kept) << c.name;
    EXPECT_EQ(s.map_len(), c.want.kept) << c.name;
  }
}

TEST(CompactStore, NativePluginDecidesAlone) {
  EvenWeightKeeper keeper;
  ResolvedTruncation t;
  t.native = keeper_plugin(keeper);
  t.weight_cutoff = 0;  // ignored when a plug-in is set
  t.coeff_cutoff = 10.0;
  TermStore<PauliKind, float> s(64);
  s.push_term(V{0b11}, V{0}, -0.75f);
  s.push_term(V{0b1}, V{0}, 2.0f);
  s.push_term(V{0b1111}, V{0}, std::nanf(""));
  EXPECT_EQ(compact_store<PauliKind>(s, &t), (CompactCounts{3, 2}));
  EXPECT_EQ(s.coeffs[0], -0.75f);
  EXPECT_TRUE(std::isnan(s.coeffs[1]));
  ASSERT_EQ(keeper.magnitudes.size(), 3u);
  EXPECT_EQ(keeper.magnitudes[0], 0.75);  // widened to f64, never negative
  EXPECT_EQ(keeper.magnitudes[1], 2.0);

  keeper.keep_none = true;
  EXPECT_EQ(compact_store<PauliKind>(s, &t), (CompactCounts{2, 0}));
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.map_len(), 0u);
}

TEST(CompactStore, EmptyStoreAndEmptyOutbox) {
  TermStore<PauliKind, double> empty(64);
  ResolvedTruncation t;
  t.coeff_cutoff = 1.0;
  EXPECT_EQ(compact_store<PauliKind>(empty, &t), (CompactCounts{0, 0}));
  EXPECT_TRUE(empty.partitions.empty());

  // With the outbox empty nothing is hashed or merged, but truncation still removes rows.
  TermStore<PauliKind, double> s(64);
  for (uint64_t i = 1; i <= 4; ++i) s.push_term(V{i}, V{0}, 0.5 * static_cast<double>(i));
  ASSERT_EQ(compact_store<PauliKind>(s, nullptr), (CompactCounts{4, 4}));
  EXPECT_EQ(compact_store<PauliKind>(s, &t), (CompactCounts{4, 3}));
  EXPECT_EQ(s.coeffs[0], 1.0);
}

TEST(CompactStore, PartitionCountFollowsThePool) {
  EXPECT_EQ(merge_partition_count(1), 1u);
  EXPECT_EQ(merge_partition_count(2), 2u);
  EXPECT_EQ(merge_partition_count(3), 4u);
  EXPECT_EQ(merge_partition_count(6), 8u);
  EXPECT_EQ(merge_partition_count(8), 8u);
}

TEST(CompactStore, PartitionPiecesCoverEachBucketInOrderOneAtATime) {
  // Buckets empty, of one row, at and around the smallest piece, and of many pieces.
  const std::vector<uint64_t> sizes = {0, 1, 1024, 1025, 9000, 0, 20000, 3};
  std::vector<uint64_t> bucket_start = {0};
  for (uint64_t s : sizes) bucket_start.push_back(bucket_start.back() + s);
  for (const PoolRef& pool : testing::test_pools()) {
    SCOPED_TRACE(::testing::Message() << "threads " << pool->n_threads());
    std::vector<std::atomic<int>> busy(sizes.size());
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pieces(sizes.size());
    std::atomic<bool> overlapped{false};
    pool->run([&] {
      merge_detail::for_partition_pieces(bucket_start, [&](uint64_t p, uint64_t begin, uint64_t end) {
        if (busy[p].fetch_add(1) != 0) overlapped = true;
        pieces[p].emplace_back(begin, end);
        std::this_thread::sleep_for(std::chrono::microseconds(20 * (p % 3)));
        busy[p].fetch_sub(1);
      });
    });
    EXPECT_FALSE(overlapped) << "two workers on one partition at once";
    for (size_t p = 0; p < sizes.size(); ++p) {
      uint64_t at = 0;
      for (auto [begin, end] : pieces[p]) {
        EXPECT_EQ(begin, at) << "partition " << p;
        EXPECT_LT(begin, end) << "partition " << p;
        at = end;
      }
      EXPECT_EQ(at, sizes[p]) << "partition " << p;
    }
  }
}

TEST(CompactStore, IndexAfterSerialCompactionIsRenumbered) {
  // Compactions on the calling thread, of stores whose tables fit a core's cache or not: the next
  // flush finds every key of the map (its outbox repeats many), and every row sits in one slot of its
  // partition's table, reached from its home.
  struct Case {
    uint64_t rows, threads;
  };
  // The rule of the machine, not the test binary's (which splits every pass): stores this small then
  // compact on the calling thread whatever the pool.
  const EngineTuning defaults;
  const UseTuning use(defaults);
  ResolvedTruncation cutoff;
  cutoff.coeff_cutoff = 0.3;
  for (const Case c :
       {Case{5000, 1}, Case{5000, 3}, Case{20000, 3}, Case{120000, 1}}) {
    SCOPED_TRACE(::testing::Message() << "rows " << c.rows << ", threads " << c.threads);
    PoolRef pool = make_pool(c.threads);
    std::mt19937_64 rng(5 + c.rows), fill(c.rows);
    std::vector<V> key_pool;
    for (uint64_t k = 0; k < c.rows / 2; ++k) key_pool.push_back(testing::random_row(rng, 1, 64, 8));
    TermStore<PauliKind, double> s(64);
    append_random_rows<PauliKind>(s, fill, c.rows, key_pool, false);
    for (int flush = 0; flush < 2; ++flush) {
      if (flush == 1) append_random_rows<PauliKind>(s, fill, c.rows / 2, key_pool, false);
      CompactCounts want_counts;
      const TermStore<PauliKind, double> want = reference_compact<PauliKind>(s, &cutoff, want_counts);
      const CompactCounts got = pool->run([&] { return compact_store<PauliKind>(s, &cutoff); });
      EXPECT_EQ(got, want_counts) << "flush " << flush;
      EXPECT_LT(got.kept, got.merged) << "flush " << flush;
      testing::expect_same_store(s, want);
      pool->run([&] { EXPECT_TRUE(compaction_detail::compacts_serially(s.len())); });
      expect_sound_holes(s);
      const std::vector<uint64_t> hashes = hashes_of_rows(s);
      uint64_t indexed = 0;
      for (const PartitionIndex& t : s.partitions) indexed += reachable_rows(t, hashes).size();
      EXPECT_EQ(indexed, s.len());
    }
  }
}

TEST(CompactStore, EntriesFarFromHomeArePlacedFromTheirCompactedRows) {
  // Keys found to share a partition and a home in any table of up to 4096 slots: their run is longer
  // than the farthest distance a slot records, so the entries past it grow with their table, and are
  // placed again after compactions (beside the moves or after them), from the hashes
  // of their rows in their new places. Every flush must equal the reference and leave each row
  // reached from its home; the next flush must find the keys.
  constexpr uint64_t kCrowded = 600, kHomeMask = 0xfff, kPartitionBits = uint64_t{7} << 32;
  std::mt19937_64 rng(23);
  std::vector<V> crowded, others;
  uint64_t target = ~uint64_t{0};
  while (crowded.size() < kCrowded) {
    const V x{rng()}, z{0};
    const uint64_t h = PauliKind::row_hash(x, z) & (kHomeMask | kPartitionBits);
    if (target == ~uint64_t{0}) target = h;
    if (h == target) crowded.push_back(x);
  }
  for (uint64_t k = 0; k < 400; ++k) others.push_back(V{rng()});
  ResolvedTruncation cutoff;
  cutoff.coeff_cutoff = 0.25;
  for (const StoreKind& kind : kStoreKinds) {
    const ScopedStoreKind moves(kind);
    for (const PoolRef& pool : testing::test_pools()) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", threads " << pool->n_threads());
      std::mt19937_64 fill(5);
      TermStore<PauliKind, double> s(64);
      const auto append = [&](uint64_t rows) {
        for (uint64_t i = 0; i < rows; ++i) {
          const V& x = i % 3 == 0 ? others[fill() % others.size()] : crowded[fill() % crowded.size()];
          s.push_term(x, V{0}, std::uniform_real_distribution<double>(-1, 1)(fill));
        }
      };
      append(1500);
      for (int flush = 0; flush < 3; ++flush) {
        if (flush != 0) append(900);
        CompactCounts want_counts;
        const TermStore<PauliKind, double> want = reference_compact<PauliKind>(s, &cutoff, want_counts);
        const CompactCounts got = pool->run([&] { return compact_store<PauliKind>(s, &cutoff); });
        EXPECT_EQ(got, want_counts) << "flush " << flush;
        testing::expect_same_store(s, want);
        expect_sound_holes(s);
        const std::vector<uint64_t> hashes = hashes_of_rows(s);
        uint64_t indexed = 0, far = 0;
        for (const PartitionIndex& t : s.partitions) {
          indexed += reachable_rows(t, hashes).size();
          for (uint64_t e : t.slots())
            far += e < PartitionIndex::kRemoved && PartitionIndex::distance_of(e) == PartitionIndex::kFar;
        }
        EXPECT_EQ(indexed, s.len());
        EXPECT_GT(far, 0u) << "flush " << flush;
      }
    }
  }
}

TEST(CompactStore, PartitionCountFollowsTheOutboxMerge) {
  // An index built afresh for a merge on the calling thread has one table; an outbox whose merge is
  // split over the pool brings the pool's tables (the map rows indexed again, its holes compacted
  // first); small outboxes keep the count the index has. After every flush the store holds what the
  // reference flush gives, and every row sits in its partition's table.
  struct Step {
    const char* what;
    uint64_t append;
    bool rewrite;  // rows rewritten in place first: the index is built afresh
    double cutoff;
    bool may_leave_holes;
    uint64_t partitions;
  };
  EngineTuning tuning;
  tuning.pass_bytes = 0;  // every pass above 511 rows is split
  tuning.hole_rule = {1.0, false};
  const UseTuning every_flush(tuning);
  PoolRef pool = make_pool(3);
  std::mt19937_64 rng(17), fill(18);
  std::vector<V> key_pool;
  for (uint64_t k = 0; k < 600; ++k) key_pool.push_back(testing::random_row(rng, 1, 64, 8));
  TermStore<PauliKind, double> s(64);
  for (const Step& step : {Step{"a small store", 300, false, 0.0, false, 1},
                           Step{"a small outbox, holes left", 200, false, 0.3, true, 1},
                           Step{"an outbox merged over the pool, after holes", 700, false, 0.3, true, 4},
                           Step{"a small outbox", 100, false, 0.0, false, 4},
                           Step{"a cutoff that leaves few rows", 0, false, 0.9, false, 4},
                           Step{"a small store indexed afresh", 50, true, 0.0, false, 1}}) {
    SCOPED_TRACE(step.what);
    append_random_rows<PauliKind>(s, fill, step.append, key_pool, false);
    if (step.rewrite) rewrite_in_place(s, key_pool, false);
    ResolvedTruncation t;
    if (step.cutoff > 0.0) t.coeff_cutoff = step.cutoff;
    CompactCounts want_counts;
    const TermStore<PauliKind, double> want = reference_compact<PauliKind>(live_rows(s), &t, want_counts);
    const CompactCounts got =
        pool->run([&] { return compact_store<PauliKind>(s, &t, step.may_leave_holes); });
    EXPECT_EQ(got, want_counts);
    testing::expect_same_store(live_rows(s), want);
    EXPECT_EQ(s.partitions.size(), step.partitions);
    expect_sound_holes(s);
    const std::vector<uint64_t> hashes = hashes_of_rows(s);
    uint64_t indexed = 0;
    for (const PartitionIndex& table : s.partitions) indexed += reachable_rows(table, hashes, true).size();
    EXPECT_EQ(indexed, s.len() - s.holes());
  }
}

TEST(PartitionIndex, MergeComparesKeysWhereverTheSlotBitsAgree) {
  // Outbox rows merged into one table under hashes chosen to defeat the bits a slot keeps: keys that
  // share a home and all hash bits, runs longer than the farthest distance a slot records, a table that
  // grows during the merge, and removed slots in the runs. Every key must fold into its first row (in
  // row order), every other row be inserted, and every entry record its distance from home.
  struct Case {
    const char* name;
    uint64_t keys;
    std::function<uint64_t(uint64_t key, std::mt19937_64&)> hash;
    bool removed_slots;  // a first merge indexes half the keys, then a third of their slots are removed
  };
  const std::vector<Case> cases = {
      {"one home, one tag", 600, [](uint64_t, std::mt19937_64&) { return (uint64_t{0xabcd} << 48) | 5; },
       false},
      {"one home, two tags", 600,
       [](uint64_t k, std::mt19937_64&) { return (uint64_t{0xabcd + k % 2} << 48) | (k << 24) | 9; }, false},
      {"random hashes", 5000, [](uint64_t, std::mt19937_64& rng) { return rng(); }, false},
      {"one home, removed slots", 600,
       [](uint64_t k, std::mt19937_64&) { return (uint64_t{0x1234 + k % 3} << 48) | 3; }, true},
      {"random hashes, removed slots", 5000, [](uint64_t, std::mt19937_64& rng) { return rng(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    std::vector<uint64_t> key_hash(c.keys);
    for (uint64_t k = 0; k < c.keys; ++k) key_hash[k] = c.hash(k, rng);
    // Each key three times; the first merge takes rows [0, map), where every key occurs at most once.
    std::vector<uint64_t> order;
    for (uint64_t k = 0; k < c.keys; ++k) order.insert(order.end(), {k, k, k});
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint64_t> map_rows;
    if (c.removed_slots) {
      for (uint64_t k = 0; k < c.keys; k += 2) map_rows.push_back(k);
      order.insert(order.begin(), map_rows.begin(), map_rows.end());
    }
    const uint64_t n = order.size(), map = map_rows.size();
    TermStore<PauliKind, double> s(64);
    for (uint64_t i = 0; i < n; ++i) s.push_term(V{order[i] + 1}, V{order[i] % 5}, 1.0 + 1e-3 * double(i));
    s.resize_scratch(n);
    std::vector<uint64_t> hashes(n);
    for (uint64_t i = 0; i < n; ++i) hashes[i] = key_hash[order[i]];
    std::fill(s.flags.begin(), s.flags.end(), 1);
    PartitionIndex t;
    auto merge = [&](uint64_t start, uint64_t m) {
      return merge_detail::merge_partition<PauliKind, 1>(
          t, merge_detail::ConsecutiveRows{start, hashes.data() + start}, m, s, hasher_of(hashes));
    };
    EXPECT_EQ(merge(0, map), 0u);
    // Removing a map row's slot leaves its key to be indexed afresh by its next row.
    std::vector<bool> indexed(c.keys, false);
    for (uint64_t k : map_rows) indexed[k] = true;
    remove_rows(t, hashes, [&](uint64_t r) {
      if (r % 3 != 0) return false;
      indexed[order[r]] = false;
      return true;
    });
    // The reference: a row folds into the row that indexes its key, in row order.
    std::vector<double> want(n);
    std::vector<uint8_t> want_flags(n, 1);
    std::vector<uint64_t> first(c.keys, n), live;
    for (uint64_t i = 0; i < map; ++i)
      if (indexed[order[i]]) first[order[i]] = i;
    uint64_t want_duplicates = 0;
    for (uint64_t i = 0; i < n; ++i) {
      want[i] = s.coeffs[i];
      if (i < map) continue;
      const uint64_t k = order[i];
      if (first[k] == n) {
        first[k] = i;
      } else {
        want[first[k]] += s.coeffs[i];
        want_flags[i] = 0;
        ++want_duplicates;
      }
    }
    for (uint64_t k = 0; k < c.keys; ++k) live.push_back(first[k]);
    std::sort(live.begin(), live.end());
    EXPECT_EQ(merge(map, n - map), want_duplicates);
    EXPECT_EQ(t.count(), c.keys);
    for (uint64_t i = map; i < n; ++i) {
      ASSERT_EQ(s.flags[i], want_flags[i]) << "row " << i;
      ASSERT_EQ(s.coeffs[i], want[i]) << "row " << i;
    }
    EXPECT_EQ(reachable_rows(t, hashes, true), live);
  }
}

}  // namespace
}  // namespace velkor
