// FrequencyTruncationPolicy: the older one-object form of a surrogate propagator's truncation settings.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "module/binding/types.h"

namespace velkor {

/// The settings of a FrequencyTruncationPolicy, in the order the class holds them.
struct FrequencyPolicyValue {
  std::optional<uint64_t> max_frequency;
  std::optional<uint64_t> min_terms;                       // truncation_range[0]
  std::optional<uint64_t> max_terms = uint64_t{10000000};  // truncation_range[1]
  std::optional<uint64_t> merge_max_terms = 1;
  std::optional<uint32_t> weight_cutoff;
};

py::TypeCell& frequency_truncation_policy_type();

/// A copy of the settings when `o` is a FrequencyTruncationPolicy, read under a shared borrow
/// (RuntimeError "Already mutably borrowed" while it is being changed); nullopt for any other object.
std::optional<FrequencyPolicyValue> read_frequency_policy(PyObject* o);

}  // namespace velkor
