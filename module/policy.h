// TruncationPolicy and FlushSchedule.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "module/binding/types.h"
#include "module/settings.h"

namespace velkor {

/// The settings of a TruncationPolicy.
struct TruncationPolicyValue {
  std::optional<uint32_t> weight_cutoff;
  double coeff_cutoff = 0.0;
  std::optional<uint64_t> min_terms;                       // truncation_range[0]
  std::optional<uint64_t> max_terms = uint64_t{10000000};  // truncation_range[1]
};

/// The merge cadence of a FlushSchedule.
struct FlushScheduleValue {
  std::optional<uint64_t> merge_max_terms = 1;
};

py::TypeCell& truncation_policy_type();

/// A (min_terms, max_terms) pair.
using TruncationRange = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

/// A `truncation_range` value: a tuple of exactly two items, each an integer or None (ValueError for
/// another length); TypeErrors carry the prefix of `name`.
TruncationRange truncation_range_from_python(const char* name, PyObject* v);

/// The `truncation_range` attribute of a policy value type `T` with `min_terms` and `max_terms`: a
/// (min_terms, max_terms) tuple, read under a shared borrow; set after the value converts, under an
/// exclusive borrow.
template <typename T>
PyGetSetDef truncation_range_getset(const char* doc) {
  auto get = [](PyObject* self, void*) -> PyObject* {
    return py::guard([&] {
      py::SharedBorrow held(py::borrow_flag<T>(self));
      const T& v = py::value_of<T>(self);
      py::Ref lo = setting_to_python(v.min_terms);
      py::Ref hi = setting_to_python(v.max_terms);
      return py::check(PyTuple_Pack(2, lo.get(), hi.get())).release();
    });
  };
  auto set = [](PyObject* self, PyObject* value, void*) -> int {
    return py::guard_status([&] {
      py::refuse_delete(value);
      auto range = truncation_range_from_python("value", value);
      py::ExclusiveBorrow held(py::borrow_flag<T>(self));
      T& v = py::value_of<T>(self);
      std::tie(v.min_terms, v.max_terms) = range;
    });
  };
  return {"truncation_range", +get, +set, doc, nullptr};
}
py::TypeCell& flush_schedule_type();

/// The two cutoffs a term sum's `truncate` applies.
struct PolicyCutoffs {
  std::optional<uint32_t> weight_cutoff;
  double coeff_cutoff = 0.0;
};

/// When `o` is a TruncationPolicy (or a subclass instance): its weight and coefficient cutoffs, read
/// under a shared borrow (RuntimeError "Already mutably borrowed" while it is being changed).
/// Otherwise nullopt, and the caller goes through `should_truncate`.
std::optional<PolicyCutoffs> read_policy_cutoffs(PyObject* o);

/// A copy of the settings of a TruncationPolicy instance (checked by the caller), under a shared borrow.
TruncationPolicyValue read_truncation_policy(PyObject* o);

/// The cadence held by a FlushSchedule: absent or a count. Any other object, None included, raises
/// TypeError "argument 'schedule': '<type>' object cannot be converted to 'FlushSchedule'".
std::optional<uint64_t> extract_flush_schedule(PyObject* o);

/// A new FlushSchedule holding `merge_max_terms`.
py::Ref schedule_to_python(std::optional<uint64_t> merge_max_terms);

}  // namespace velkor
