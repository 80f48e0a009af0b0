// The compaction of a flush: its plan, and the moves of survivors to the front of the store.
#include "core/src/soa/compaction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/src/soa/kernel_test_util.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using V = std::vector<uint64_t>;
using testing::kStoreKinds;
using testing::ScopedStoreKind;
using testing::StoreKind;

TEST(CompactStore, PlanFollowsSizeHolesPoolAndPlugin) {
  // The plan of a compaction of 4096 one-word rows (capacity 8192), from the pool, the thresholds, the
  // rows known to go and whether a plug-in decides. Holes stay within the limit, and not where the
  // memory guard finds no room in the capacity for the next gate's products.
  struct Case {
    const char* name;
    uint32_t threads;
    uint64_t one_pass_bytes;
    HoleRule rule;
    bool may_leave_holes, asks_plugin;
    uint64_t duplicates;
    bool leave_holes;
    CompactionMove move;
  };
  const HoleRule quarter{0.25, false}, guarded{0.25, true};
  const Case cases[] = {
      {"one thread", 1, kOnePassCompactionBytes, quarter, false, false, 10, false, CompactionMove::kSerial},
      {"small store", 3, kOnePassCompactionBytes, quarter, false, false, 10, false, CompactionMove::kOnePass},
      {"a pass per column", 3, 0, quarter, false, false, 10, false, CompactionMove::kCoeffsWithMarks},
      {"a plug-in decides", 3, kOnePassCompactionBytes, quarter, false, true, 10, false,
       CompactionMove::kAfterMarks},
      {"holes within the limit", 3, kOnePassCompactionBytes, quarter, true, false, 1024, true,
       CompactionMove::kAfterMarks},
      {"holes within the limit, one thread", 1, kOnePassCompactionBytes, quarter, true, false, 10, true,
       CompactionMove::kAfterMarks},
      {"holes past the limit", 3, kOnePassCompactionBytes, quarter, true, false, 1025, false,
       CompactionMove::kOnePass},
      {"guarded, room for the next gate", 3, kOnePassCompactionBytes, guarded, true, false, 10, true,
       CompactionMove::kAfterMarks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTuning tuning = current_tuning();
    tuning.one_pass_compaction_bytes = c.one_pass_bytes;
    tuning.hole_rule = c.rule;
    const UseTuning use(tuning);
    TermStore<PauliKind, double> s(64);
    s.reserve_rows(4096);
    for (uint64_t i = 0; i < 4096; ++i) s.push_term(V{i}, V{0}, 1.0);
    ASSERT_EQ(s.capacity(), 8192u);
    PoolRef pool = make_pool(c.threads);
    const CompactionPlan plan =
        pool->run([&] { return plan_compaction(s, 4096, c.duplicates, c.may_leave_holes, c.asks_plugin); });
    EXPECT_EQ(plan.leave_holes, c.leave_holes);
    EXPECT_EQ(plan.hole_limit, c.may_leave_holes ? 1024u : 0u);
    if (!plan.leave_holes) {
      EXPECT_EQ(plan.move, c.move);
    }
  }
  // The guard: a store grown row by row has no room for 4096 rows and their merged terms.
  EngineTuning tuning = current_tuning();
  tuning.hole_rule = {0.25, true};
  const UseTuning use(tuning);
  TermStore<PauliKind, double> full(64);
  for (uint64_t i = 0; i < 4096; ++i) full.push_term(V{i}, V{0}, 1.0);
  ASSERT_LT(full.capacity(), 4096u + 4096u - 10u);
  EXPECT_FALSE(plan_compaction(full, 4096, 10, true, false).leave_holes);
}

/// Compacts stores of `n_sites` sites with holes only from some row on (the usual flush: duplicates
/// and truncated rows of a fresh outbox) on every test pool: rows before the first hole stay, the rest
/// close up in order, and the columns keep one row capacity (a spare column takes the place of each).
template <typename Coeff>
void late_holes_keep_order(uint64_t n_sites) {
  const uint64_t n = 5000;
  struct Case {
    const char* name;
    uint64_t first_hole;
    uint64_t every;  // further holes at first_hole + k * every
  };
  for (Case c : std::vector<Case>{{"hole at the middle", n / 2, 7},
                                  {"one hole at the end", n - 1, n},
                                  {"holes from three quarters", 3 * n / 4, 2},
                                  {"hole before the middle", n / 2 - 1, 3},
                                  {"holes from the first row", 0, 5}}) {
    for (const PoolRef& pool : testing::test_pools()) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", threads " << pool->n_threads() << ", sites " << n_sites);
      TermStore<PauliKind, Coeff> s(n_sites);
      const uint64_t w = s.words_per_term();
      std::vector<uint64_t> xr(w), zr(w);
      for (uint64_t i = 0; i < n; ++i) {
        xr[0] = i;
        zr[w - 1] = i ^ 5;
        s.push_term(xr, zr, static_cast<Coeff>(i));
      }
      s.resize_scratch(n);
      std::vector<uint64_t> want;
      for (uint64_t i = 0; i < n; ++i) {
        const bool dropped = i >= c.first_hole && (i - c.first_hole) % c.every == 0;
        s.flags[i] = dropped ? 0 : 1;
        if (!dropped) want.push_back(i);
      }
      const uint64_t kept = want.size(), capacity = s.capacity();
      pool->run([&] { compact_rows(s, n, kept); });
      ASSERT_EQ(s.len(), kept);
      EXPECT_EQ(s.capacity(), capacity);
      EXPECT_EQ(s.x.size(), capacity * w);
      EXPECT_EQ(s.z.size(), capacity * w);
      for (uint64_t r = 0; r < kept; ++r) {
        const uint64_t i = want[r];
        ASSERT_EQ(s.x_row(r)[0], i) << r;
        ASSERT_EQ(s.z_row(r)[w - 1], i ^ 5) << r;
        ASSERT_EQ(s.coeffs[r], static_cast<Coeff>(i)) << r;
      }
    }
  }
}

TEST(CompactRows, LateHolesKeepOrder) {
  for (const StoreKind& kind : kStoreKinds) {
    SCOPED_TRACE(kind.name);
    const ScopedStoreKind moves(kind);
    late_holes_keep_order<double>(64);
    late_holes_keep_order<float>(64);
    late_holes_keep_order<double>(128);
    late_holes_keep_order<float>(200);
  }
}

TEST(CompactRows, LargeStoresIntoSparesOrInPlace) {
  // Stores large enough for the parallel compaction: with memory to spare it scatters into full-size
  // spare columns; when a second copy of the columns does not fit it works in place, window by window
  // (the free room before a window grows from nothing at the first hole, so early windows go through
  // the spare columns and later ones partly straight into place). Coefficients are shared pointers, so
  // that a row moved twice, lost or left behind shows as a null or a wrong value.
  const uint64_t n = 300000;
  struct Case {
    const char* name;
    std::function<bool(uint64_t)> dropped;
  };
  const std::vector<Case> cases = {
      {"a rare hole from row 1", [](uint64_t i) { return i % 997 == 1; }},
      {"every other row", [](uint64_t i) { return i % 2 == 0; }},
      {"a band in the middle", [](uint64_t i) { return i >= n / 3 && i < n / 3 + 40000; }},
      {"most rows", [](uint64_t i) { return i % 50 != 7; }},
      {"the last row only", [](uint64_t i) { return i == n - 1; }},
      {"runs of holes and survivors", [](uint64_t i) { return (i / 5000) % 3 == 1 || i % 13 == 0; }},
  };
  struct Memory {
    const char* name;
    const char* available;  // the stand-in for the available bytes, or none
    StoreKind moves;
  };
  const std::vector<Memory> memories = {{"spare columns", nullptr, kStoreKinds[1]},
                                        {"spare columns, streaming stores", nullptr, kStoreKinds[2]},
                                        {"a spare of every column", nullptr, kStoreKinds[0]},
                                        {"in place", "20000000", kStoreKinds[2]}};
  for (const Memory& memory : memories) {
    for (const Case& c : cases) {
      for (const PoolRef& pool : testing::test_pools()) {
        SCOPED_TRACE(::testing::Message()
                     << memory.name << ", " << c.name << ", threads " << pool->n_threads());
        TermStore<PauliKind, std::shared_ptr<uint64_t>> s(64);
        s.reserve_rows(n);
        s.resize_scratch(n);
        std::vector<uint64_t> want;
        for (uint64_t i = 0; i < n; ++i) {
          s.x[i] = i;
          s.z[i] = ~i;
          s.coeffs[i] = std::make_shared<uint64_t>(i);
          s.flags[i] = c.dropped(i) ? 0 : 1;
          if (!c.dropped(i)) want.push_back(i);
        }
        s.set_len(n);
        if (memory.available) ::setenv("VELKOR_MEMORY_AVAILABLE_BYTES", memory.available, 1);
        const ScopedStoreKind moves(memory.moves);
        pool->run([&] { compact_rows(s, n, want.size()); });
        ::unsetenv("VELKOR_MEMORY_AVAILABLE_BYTES");
        ASSERT_EQ(s.len(), want.size());
        // In place, the spare columns hold one window, not a copy of the store.
        if (memory.available && pool->n_threads() > 1) {
          EXPECT_LT(s.spare_coeffs.size(), n / 8);
        }
        for (uint64_t r = 0; r < want.size(); ++r) {
          const uint64_t i = want[r];
          ASSERT_EQ(s.x[r], i) << r;
          ASSERT_EQ(s.z[r], ~i) << r;
          ASSERT_TRUE(s.coeffs[r]) << r;
          ASSERT_EQ(*s.coeffs[r], i) << r;
          ASSERT_EQ(s.coeffs[r].use_count(), 1) << r;
        }
      }
    }
  }
}

TEST(CompactRows, ABrokenPrefixSumIsAnInternalFault) {
  TermStore<PauliKind, double> s(64);
  for (uint64_t i = 0; i < 4; ++i) s.push_term(V{i}, V{0}, 1.0);
  s.resize_scratch(4);
  for (int i = 0; i < 4; ++i) s.flags[i] = 1;
  EXPECT_THROW(compact_rows(s, 4, 3), InternalFault);
}

}  // namespace
}  // namespace velkor
