// The engine's kernels instantiated for symbolic coefficients: the rotation kernel, the merge of
// duplicate rows, and the truncation pass of a surrogate flush. The row mechanics (flags, products,
// placement of appended rows, partitioned merge, stable compaction) are the engine's own; what differs
// is what happens to a coefficient, which becomes new nodes instead of arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/pool.h"
#include "core/src/soa/compaction.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/merge.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/truncation.h"
#include "surrogate/src/rewrite.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

/// A term store of `Kind` whose coefficients are symbolic.
template <TermKind Kind>
using SymStore = TermStore<Kind, SymCoeffSlot>;

namespace surrogate_detail {

/// What a rotation does to symbolic coefficients (the hooks of the engine's rotation rows): every
/// change wraps the coefficient in new nodes, and a null coefficient stays null on every path.
struct SymbolicRotation {
  GateAngle angle;
  double cosine;  // of a fixed angle
  double sine;

  using TableFactor = double;
  static double table_factor(double f) { return f; }
  static void apply_table(SymCoeffSlot& c, double factor) {
    if (c) c = sym::Scale(factor, c.take());
  }
  void scale_if(bool anti, SymCoeffSlot& c) const {
    if (anti && c) c = sym::Scale(cosine, c.take());
  }
  /// In place (fixed angles only): the new term's coefficient of the split; its cosine part is never built.
  void replace(SymCoeffSlot& c, double sign) const {
    const double im = -sign;
    if (c) c = sym::Scale(0.0 * 0.0 - im * sine, c.take());
  }
  /// The phase of an anticommuting product is ±i: re = 0, im = −sign.
  void split(SymCoeffSlot& kept, SymCoeffSlot& added, double sign) const {
    added = split_coeff(kept, angle, cosine, sine, 0.0, -sign);
  }
  /// The node whose count a split will change, fetched ahead: coefficients point all over memory.
  static void prefetch(const SymCoeffSlot& c) {
    if (c) __builtin_prefetch(c.get(), 1);
  }
};

}  // namespace surrogate_detail

/// The rotation kernel for symbolic coefficients: the engine's rotation with its rows, flags, products
/// and placement of appended rows, each coefficient change made by new nodes. A fixed angle t whose
/// sine and cosine − 1 are negligible leaves the store untouched; a negligible sine scales the
/// anticommuting coefficients by Scale(cos t); `cos_negligible` (|cos t| < 1e-9, fixed angles only)
/// rewrites rows in place, through the one-qubit table for a one-qubit Pauli generator (every row
/// wrapped, commuting ones in Scale(1.0)). Otherwise every anticommuting row keeps Scale(cos t, c) or
/// Cos(k, c) and a new row G·P with the sine part of `split_coeff` is appended after the existing rows,
/// in their order. A parameter angle is never skipped, scaled or rewritten in place. Returns the number
/// of rows appended.
template <TermKind Kind>
uint64_t apply_surrogate_gate(SymStore<Kind>& store, std::span<const uint64_t> gx,
                              std::span<const uint64_t> gz, const GateAngle& angle, bool cos_negligible) {
  if (store.len() == 0) return 0;
  surrogate_detail::SymbolicRotation rule{angle, 0.0, 0.0};
  bool sine_negligible = false;
  if (angle.is_param()) {
    cos_negligible = false;
  } else {
    rule.sine = std::sin(angle.angle);
    rule.cosine = std::cos(angle.angle);
    if (std::fabs(rule.sine) < kNegligible) {
      if (std::fabs(rule.cosine - 1.0) < kNegligible) return 0;
      sine_negligible = true;
    }
  }
  kernel_detail::check_generator(gx, gz, store.words_per_term());
  return dispatch_row_width(store.words_per_term(), [&](auto width) {
    return kernel_detail::rotate<Kind, decltype(width)::value>(store, gx, gz, angle.angle, sine_negligible,
                                                               cos_negligible, rule);
  });
}

/// Folds every outbox row whose term already occurs earlier into that first row (Add of the earlier
/// coefficient and the later one, in row order, with the null rules of `merge_coeff_into`) and compacts
/// the store; afterwards every row is distinct, hashed and indexed and `map_len` = len. Stores of fewer
/// than two rows are left exactly as they are. Runs in the current pool, whose thread count sets the
/// partition count; the result does not depend on it.
template <TermKind Kind>
void merge_surrogate_outboxes(SymStore<Kind>& store) {
  const uint64_t n = store.len();
  if (n < 2) return;
  store.resize_scratch(n);
  // The map rows all survive; the merge flags the outbox rows.
  uint8_t* const flags = store.flags.data();
  for_row_ranges(std::min(store.map_len(), n),
                 [&](uint64_t begin, uint64_t end) { std::fill(flags + begin, flags + end, uint8_t{1}); });
  merge_outbox_rows(store, merge_partition_count(current_concurrency()));
  compact_flagged(store, n);
}

/// What a truncation pass reports for its flush event: the configured limits, the monomial count of
/// the kept rows, and the rows before and after.
struct TruncationPassResult {
  std::optional<uint64_t> max_frequency;
  std::optional<double> coeff_cutoff;
  u128 monomials_after = 0;
  std::optional<uint32_t> weight_cutoff;
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
};

/// The truncation pass of a surrogate flush over the store's rows, given the run's monomial total.
/// Simplify (when set) runs first, lossless. The pass is lossy unless `min_terms` exceeds the row count
/// or `min_monomials` the monomial total; a lossy pass truncates every coefficient by frequency and
/// magnitude and drops rows heavier than the weight cutoff. Rows whose coefficient is null are dropped
/// on every pass. The kept rows are compacted in order and their monomials counted afresh.
template <TermKind Kind>
TruncationPassResult truncate_surrogate_terms(SymStore<Kind>& store, const ResolvedTruncation& truncation,
                                              u128 monomials) {
  const uint64_t n = store.len();
  const bool lossy = (!truncation.min_terms || n >= *truncation.min_terms) &&
                     (!truncation.min_monomials || monomials >= *truncation.min_monomials);
  TruncationPassResult result;
  result.max_frequency = truncation.max_frequency;
  result.coeff_cutoff = truncation.coeff_cutoff;
  result.weight_cutoff = truncation.weight_cutoff;
  if (truncation.simplify) expand_coeffs(std::span<SymCoeffSlot>(store.coeffs.data(), n));
  const bool freq_on = truncation.max_frequency.has_value();
  const uint32_t freq_limit =
      static_cast<uint32_t>(std::min<uint64_t>(truncation.max_frequency.value_or(0), kFrequencyMax));
  if (n == 0) return result;
  store.resize_scratch(n);
  const bool mag_req = truncation.coeff_cutoff.has_value();
  const double threshold = truncation.coeff_cutoff.value_or(0.0);
  // The weight part of the keep rule; a symbolic coefficient has no magnitude to test, its cutoff
  // truncates the coefficient itself, and a coefficient truncated to null drops its row.
  const TruncationRule weight_rule(lossy ? truncation.weight_cutoff : std::nullopt, 0.0);
  SymCoeffSlot* c = store.coeffs.data();
  uint8_t* flags = store.flags.data();
  const uint64_t n_sites = store.n_sites();
  for_row_ranges(n, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      if (lossy) truncate_coeff(c[i], freq_on, freq_limit, mag_req, threshold);
      bool keep = static_cast<bool>(c[i]);
      if (keep && weight_rule.weighs())
        keep = weight_rule.weight_passes(Kind::weight(store.x_row(i), store.z_row(i), n_sites)) != 0;
      flags[i] = keep;
    }
  });
  compact_flagged(store, n);
  result.monomials_after = count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len()));
  result.terms_before = n;
  result.terms_after = store.len();
  return result;
}

}  // namespace velkor
