// Truncation pipelines and the record a run reads.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/plugins.h"

namespace velkor {

namespace truncator {
struct Frequency {
  std::optional<uint64_t> frequency;
};
struct Coefficient {
  std::optional<double> coefficient;
};
struct Weight {
  std::optional<uint32_t> weight;
};
struct TermBudget {
  std::optional<uint64_t> max_terms, min_terms;
};
struct MonomialBudget {
  std::optional<unsigned __int128> max_monomials, min_monomials;
};
struct Simplify {
  bool enabled = true;
};
struct Native {
  TruncatorPluginRef plugin;
};
}  // namespace truncator

/// One stage of a truncation pipeline: a copy of one Python truncator's settings.
using Truncator =
    std::variant<truncator::Frequency, truncator::Coefficient, truncator::Weight, truncator::TermBudget,
                 truncator::MonomialBudget, truncator::Simplify, truncator::Native>;

using TruncatorPipeline = std::vector<Truncator>;

/// A pipeline folded into one record for a run.
struct ResolvedTruncation {
  std::optional<unsigned __int128> min_monomials, max_monomials;
  std::optional<uint64_t> max_frequency;
  std::optional<double> coeff_cutoff;
  std::optional<uint64_t> min_terms, max_terms;
  std::optional<uint32_t> weight_cutoff;
  TruncatorPluginRef native;
  bool simplify = false;
};

/// Folds a pipeline into one record: each stage overwrites the fields of its own kind (unset values
/// included), so the last stage of each kind wins. A Native stage adds one share of its plug-in to the
/// record. Stages are not validated here.
ResolvedTruncation fold_truncators(const TruncatorPipeline& pipeline);

/// Whether truncation settings may drop terms: a weight cutoff, a coefficient cutoff or a plug-in is
/// set. Term budgets alone only decide when flushes happen and whether they truncate.
inline bool truncation_applies(const ResolvedTruncation* t) {
  return t && (t->weight_cutoff || t->coeff_cutoff || t->native);
}

/// The keep test of truncation, one rule for every pass that drops terms by weight and magnitude. With a
/// plug-in, the plug-in alone decides, asked with the term's weight and magnitude (and 0 active modes).
/// Otherwise a term is kept exactly when the weight cutoff is unset or its weight is at most the cutoff,
/// and the coefficient cutoff (0 when unset) is at most its magnitude, compared in f64: a weight or a
/// magnitude equal to its cutoff is kept, and a NaN magnitude (or cutoff) is not, whether or not a
/// coefficient cutoff is set.
class TruncationRule {
 public:
  TruncationRule(std::optional<uint32_t> weight_cutoff, double coeff_cutoff,
                 const NativeTruncatorPlugin* plugin = nullptr)
      : weight_limit_(weight_cutoff.value_or(std::numeric_limits<uint32_t>::max())),
        coeff_cutoff_(coeff_cutoff),
        weighs_(weight_cutoff.has_value()),
        plugin_(plugin) {}
  /// The rule of a run's truncation settings (their budgets play no part).
  explicit TruncationRule(const ResolvedTruncation& t)
      : TruncationRule(t.weight_cutoff, t.coeff_cutoff.value_or(0.0), t.native.get()) {}

  /// The magnitude the rule compares: |c| in f64 (an f32 coefficient widened first).
  template <typename Coeff>
  static double magnitude(Coeff c) {
    return std::fabs(static_cast<double>(c));
  }

  /// The plug-in that decides, or null.
  const NativeTruncatorPlugin* plugin() const { return plugin_; }
  /// Whether the cutoffs read a term's weight: a weight cutoff is set.
  bool weighs() const { return weighs_; }

  /// The two cutoff tests, 1 when the term passes, without a branch (for the hot passes, which choose
  /// among the plug-in, `weighs` and neither once, outside their loops). Every weight passes without
  /// a weight cutoff.
  uint32_t weight_passes(uint32_t weight) const { return static_cast<uint32_t>(weight <= weight_limit_); }
  uint32_t magnitude_passes(double magnitude) const {
    return static_cast<uint32_t>(coeff_cutoff_ <= magnitude);
  }
  /// The plug-in's verdict (set only).
  bool plugin_keeps(uint32_t weight, double magnitude) const {
    return plugin_->keep(plugin_->state, weight, magnitude, 0) != 0;
  }

  /// The whole test on a term of magnitude `magnitude`; `weight()` is computed only when the rule
  /// reads it (a weight cutoff or a plug-in), and a plug-in is asked once.
  template <typename WeightOf>
  bool keeps(const WeightOf& weight, double magnitude) const {
    if (plugin_) return plugin_keeps(weight(), magnitude);
    return ((weighs_ ? weight_passes(weight()) : 1u) & magnitude_passes(magnitude)) != 0;
  }

 private:
  uint32_t weight_limit_;
  double coeff_cutoff_;
  bool weighs_;
  const NativeTruncatorPlugin* plugin_;
};

}  // namespace velkor
