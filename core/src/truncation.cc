/*
 * Walks a pipeline front to back and copies each stage's settings into a record that begins with
 * every limit unset, simplify off and a null plug-in; a kind with no stage keeps that default.
 */
#include "core/src/truncation.h"

#include <type_traits>

namespace velkor {

ResolvedTruncation fold_truncators(const TruncatorPipeline& pipeline) {
  ResolvedTruncation r;
  for (const Truncator& stage : pipeline) {
    std::visit(
        [&r](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, truncator::Frequency>) {
            r.max_frequency = s.frequency;
          } else if constexpr (std::is_same_v<S, truncator::Coefficient>) {
            r.coeff_cutoff = s.coefficient;
          } else if constexpr (std::is_same_v<S, truncator::Weight>) {
            r.weight_cutoff = s.weight;
          } else if constexpr (std::is_same_v<S, truncator::TermBudget>) {
            r.max_terms = s.max_terms;
            r.min_terms = s.min_terms;
          } else if constexpr (std::is_same_v<S, truncator::MonomialBudget>) {
            r.max_monomials = s.max_monomials;
            r.min_monomials = s.min_monomials;
          } else if constexpr (std::is_same_v<S, truncator::Simplify>) {
            r.simplify = s.enabled;
          } else {
            // The last alternative is asserted rather than tested: a kind added to the variant
            // without its own branch above stops compilation here instead of being read as a
            // Native stage.
            static_assert(std::is_same_v<S, truncator::Native>);
            r.native = s.plugin;  // takes a share, releasing the one of an earlier Native stage
          }
        },
        stage);
  }
  return r;
}

}  // namespace velkor
