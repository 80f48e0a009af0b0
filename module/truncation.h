// The `truncation` argument of the propagators: parsing it into a pipeline, checking stage kinds, and
// handing the pipeline back to Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/src/truncation.h"
#include "module/binding/ref.h"

namespace velkor {

/// The schedule as `parse_truncation` sees it: no FlushSchedule given (outer nullopt), or the cadence
/// copied from one (absent or a count).
using ScheduleArg = std::optional<std::optional<uint64_t>>;

struct ParsedTruncation {
  std::optional<uint64_t> merge_max_terms;
  TruncatorPipeline truncators;
};

/// Parses `truncation` (null when omitted or None): a TruncationPolicy, a non-str sequence of truncator
/// objects, or one truncator object. An absent schedule gives cadence 1; a given cadence passes through.
/// Any other form raises TypeError "truncation must be a truncator (...), a list of truncators, a
/// TruncationPolicy, or None"; a sequence that fails part-way releases the stages it built.
ParsedTruncation parse_truncation(PyObject* truncation, ScheduleArg schedule);

/// One truncator object's settings as a stage (a Native stage takes a share of the plug-in); nullopt
/// for an object of no truncator class, or one being changed at this moment.
std::optional<Truncator> truncator_from_python(PyObject* o);

/// A new object of the stage's class holding its settings (a NativeTruncator shares the plug-in).
py::Ref truncator_to_python(const Truncator& stage);

/// A new list with one new object per stage, in pipeline order.
py::Ref truncators_to_list(const TruncatorPipeline& pipeline);

/// The numerical propagators refuse Frequency, MonomialBudget and Simplify stages (ValueError).
void check_numerical_stages(const TruncatorPipeline& pipeline);

/// The surrogate propagators refuse Native stages (ValueError).
void check_surrogate_stages(const TruncatorPipeline& pipeline);

}  // namespace velkor
