// The truncator classes: WeightTruncator, CoefficientTruncator, FrequencyTruncator, TermBudget,
// MonomialBudget and Simplify. Each instance holds the settings of one pipeline stage (the matching
// `truncator::` struct); NativeTruncator lives with the plug-ins.
#pragma once

#include "core/src/truncation.h"
#include "module/binding/types.h"

namespace velkor {

py::TypeCell& weight_truncator_type();       // value: truncator::Weight
py::TypeCell& coefficient_truncator_type();  // value: truncator::Coefficient
py::TypeCell& frequency_truncator_type();    // value: truncator::Frequency
py::TypeCell& term_budget_type();            // value: truncator::TermBudget
py::TypeCell& monomial_budget_type();        // value: truncator::MonomialBudget
py::TypeCell& simplify_type();               // value: truncator::Simplify

}  // namespace velkor
