// The flush of a numerical run, in its steps: the outbox merged into the map (merge.h), the survivors
// marked by the truncation's keep rule (survivors.h), the dropped rows left as holes or the survivors
// moved as one plan chooses (compaction.h), and a "truncation" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/src/engine_tuning.h"
#include "core/src/events.h"
#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/phase_timers.h"
#include "core/src/pool.h"
#include "core/src/soa/compaction.h"
#include "core/src/soa/merge.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/soa/survivors.h"
#include "core/src/truncation.h"

namespace velkor {

/// Row counts after a flush: `merged` after the lossless merge, `kept` after truncation (the new len).
struct CompactCounts {
  uint64_t merged = 0;
  uint64_t kept = 0;
  friend bool operator==(const CompactCounts&, const CompactCounts&) = default;
};

/// Readies the index of a store for a flush's merge into `partitions` tables: an index of another
/// partition count is dropped, every row to be indexed afresh, its holes compacted away first; and with
/// `may_leave_holes`, holes go first too when their removed slots would make a table grow while it takes
/// its share of an outbox larger than the last flush expected.
template <TermKind Kind, typename Coeff>
void ready_index_for_merge(TermStore<Kind, Coeff>& store, uint64_t partitions, bool may_leave_holes) {
  if (store.map_len() != 0 && store.partitions.size() != partitions) {
    compact_holes(store);
    store.set_map_len(0);
  }
  if (store.holes() != 0 && may_leave_holes && current_tuning().hole_rule.guard_memory &&
      removed_slots_crowd(store, store.len() - store.map_len(), partitions))
    compact_holes(store);
}

/// Truncates and compacts a merged store of n rows (`duplicates` of the outbox rows from `start` on
/// folded, `partitions` tables): the survivors by `truncation` (null: every term survives) are kept in
/// order, the others dropped or, with `may_leave_holes`, left as holes within the run's hole rule, as
/// `plan_compaction` decides. Returns the survivors.
template <TermKind Kind, typename Coeff>
uint64_t compact_merged_store(TermStore<Kind, Coeff>& store, const ResolvedTruncation* truncation, uint64_t n,
                              uint64_t start, uint64_t duplicates, uint64_t partitions,
                              bool may_leave_holes) {
  const CompactionPlan plan =
      plan_compaction(store, n, duplicates, may_leave_holes, truncation != nullptr && truncation->native);
  FlushMarks marks;
  marks.chunk = survivor_chunk(n, 1 + sizeof(Coeff));
  if (plan.leave_holes) {
    marks.dropped_bits.resize(2 * ((n + 63) / 64));
    marks.removed.assign((n + marks.chunk - 1) / marks.chunk * partitions, 0);
  }
  // The survivor flags and bits of every row in one walk (it reads a row's flag and coefficient, and
  // its words for a weight cutoff), then the ranks of the 64-row blocks. With holes among the map
  // rows, every flag tells whether its row is still a term.
  const uint64_t mark_start = store.holes() != 0 ? 0 : start;
  const uint64_t kept = dispatch_row_width(store.words_per_term(), [&](auto width) -> uint64_t {
    constexpr size_t kW = decltype(width)::value;
    return with_keep_rule<Kind, kW>(store, truncation, [&](const auto& keep) {
      return mark_flush_survivors<Kind, kW>(store, plan, n, mark_start, keep, marks);
    });
  });
  if (kept == n) return kept;
  if (leave_dropped_rows_as_holes(store, plan, n, start, kept, partitions, marks)) return kept;
  move_flush_survivors(store, plan, n, kept, marks.ranks);
  return kept;
}

/// The flush kernel. Folds every outbox row [map_len, len) whose key occurs earlier into that first row
/// (coefficients added in row order), then, when `truncation` is given and sets a weight cutoff, a
/// coefficient cutoff or a native plug-in (and `min_terms`, when set, is at most the merged count),
/// drops the rows it rejects; the survivors are compacted in order. Returns (merged, kept), counted in
/// terms (holes are not terms); afterwards every row is hashed and indexed, and map_len = len. With
/// `may_leave_holes` the dropped rows may stay as holes (`HoleRule`), so that len - holes = kept;
/// otherwise len = kept and the store has no holes. Runs in the current pool; the partition count
/// follows `flush_partition_count`.
template <TermKind Kind, NumericCoeff Coeff>
CompactCounts compact_store(TermStore<Kind, Coeff>& store, const ResolvedTruncation* truncation,
                            bool may_leave_holes = false) {
  const uint64_t partitions = flush_partition_count(store, current_concurrency());
  ready_index_for_merge(store, partitions, may_leave_holes);
  const uint64_t n = store.len();
  if (n == 0) return {0, 0};
  const uint64_t start = std::min(store.map_len(), n);
  std::optional<PhaseScope> timed(std::in_place, EnginePhase::kMerge);
  const uint64_t duplicates = merge_outbox_rows(store, partitions);
  const uint64_t merged = n - store.holes() - duplicates;
  timed.emplace(EnginePhase::kCompaction);
  const bool truncate = truncates(truncation, merged);
  // Without duplicates or truncation every row survives: nothing moves.
  if (duplicates == 0 && !truncate && (store.holes() == 0 || may_leave_holes)) return {merged, merged};
  const uint64_t kept = compact_merged_store(store, truncate ? truncation : nullptr, n, start, duplicates,
                                             partitions, may_leave_holes);
  return {merged, kept};
}

/// What the truncation settings would remove from the store as it stands, duplicates counted one by
/// one with their unmerged coefficients and `min_terms` not considered: (L1 sum, max) of the removed
/// magnitudes. A NaN magnitude that is removed makes the sum NaN and leaves the max alone. Serial, on
/// the calling thread; the plug-in, when set, is asked once per row. Holes are not terms: passed by.
template <typename Kind, typename Coeff>
std::pair<double, double> discarded_coeff_stats(const TermStore<Kind, Coeff>& store,
                                                const ResolvedTruncation& t) {
  const TruncationRule rule(t);
  double l1 = 0.0, max = 0.0;
  const uint64_t marked = store.holes() != 0 ? store.map_len() : 0;
  for (uint64_t i = 0; i < store.len(); ++i) {
    if (i < marked && store.flags[i] == 0) continue;
    const double m = TruncationRule::magnitude(store.coeffs[i]);
    const auto weight = [&] { return Kind::weight(store.x_row(i), store.z_row(i), store.n_sites()); };
    if (!rule.keeps(weight, m)) {
      l1 += m;
      if (m > max) max = m;
    }
  }
  return {l1, max};
}

/// One flush: merges the store's duplicate rows and truncates it by `truncation` (absent: merge
/// only) inside `pool`, and writes a "truncation" event when `log` is open. The caller has released
/// the interpreter lock. `qiskit_gate_idx` is the last applied gate's, as the event reports it. With
/// `may_leave_holes`, dropped rows may stay in the store as holes (see compact_store).
template <typename Kind, typename Coeff>
void flush_and_truncate(TermStore<Kind, Coeff>& store, const ResolvedTruncation* truncation, WorkerPool& pool,
                        EventLog* log, std::optional<uint64_t> qiskit_gate_idx, uint64_t gate_idx,
                        uint64_t layer_idx, std::string_view trigger, bool may_leave_holes = false) {
  auto t0 = std::chrono::steady_clock::now();
  bool applies = truncation_applies(truncation);
  std::pair<double, double> stats{0.0, 0.0};
  if (applies && log) stats = discarded_coeff_stats<Kind, Coeff>(store, *truncation);
  const CompactCounts counts =
      pool.run([&] { return compact_store<Kind, Coeff>(store, truncation, may_leave_holes); });
  if (!log) return;
  TruncationEvent e;
  e.gate_idx = gate_idx;
  e.layer_idx = layer_idx;
  e.qiskit_gate_idx = qiskit_gate_idx;
  e.trigger = trigger;
  e.terms_before = counts.merged;
  e.terms_after = counts.kept;
  e.discarded_coeff_l1 = stats.first;
  e.discarded_coeff_max = stats.second;
  if (applies) {
    e.weight_cutoff = truncation->weight_cutoff;
    e.coeff_cutoff = truncation->coeff_cutoff.value_or(0.0);
  }
  e.elapsed_ms = elapsed_ms(std::chrono::steady_clock::now() - t0);
  log->write(format_truncation_event(e));
}

}  // namespace velkor
