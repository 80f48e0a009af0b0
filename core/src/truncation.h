// Truncation pipelines and the record a run reads.
#pragma once

#include <cstdint>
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

}  // namespace velkor
