// The flush of a numerical run: merge duplicates, truncate, and report it as a "truncation" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/src/events.h"
#include "core/src/pool.h"
#include "core/src/soa/merge.h"
#include "core/src/soa/store.h"
#include "core/src/truncation.h"

namespace velkor {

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
