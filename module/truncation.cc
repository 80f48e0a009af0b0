/*
 * Turns the Python `truncation` argument into a pipeline of C++ stages and back into Python
 * objects. Parsing tries a policy first, then a sequence, then a single truncator, and raises one
 * TypeError when none of them fits. Stages are copied out of the Python objects, so a pipeline
 * does not follow later changes to them. The two check functions run on a finished pipeline and
 * refuse stage kinds that a propagator cannot use.
 */
#include "module/truncation.h"

#include <algorithm>
#include <type_traits>

#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/types.h"
#include "module/plugins.h"
#include "module/policy.h"
#include "module/truncators.h"

namespace velkor {

namespace {

constexpr const char* kBadTruncation =
    "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/TermBudget/"
    "MonomialBudget/Simplify/NativeTruncator), a list of truncators, a TruncationPolicy, or None";

/// A capacity hint only: a sequence may report any length.
constexpr Py_ssize_t kMaxReservedStages = 64;

/// The stage copied from `o` when it is an instance of `cell`'s class and not being changed.
template <typename T>
std::optional<Truncator> copy_if(PyObject* o, py::TypeCell& cell) {
  // The class test comes first, since borrow_flag<T> and value_of<T> treat the object as holding a
  // T. Instances of subclasses pass it too.
  if (!PyObject_TypeCheck(o, cell.require())) return std::nullopt;
  if (py::borrow_flag<T>(o).value < 0) return std::nullopt;
  return Truncator(py::value_of<T>(o));
}

/// The pipeline of a list attempt, or nullopt when an item or the iteration fails (errors discarded).
std::optional<TruncatorPipeline> pipeline_from_sequence(PyObject* seq) {
  TruncatorPipeline pipeline;
  // The length serves only to size the reservation, so an object whose length fails can still be
  // read by iteration; the error is cleared to keep it from surfacing later.
  Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) {
    PyErr_Clear();
  } else {
    // A reported length of 1,000,000 reserves 64 places; push_back grows the vector if more stages
    // really come.
    pipeline.reserve(static_cast<size_t>(std::min(n, kMaxReservedStages)));
  }
  py::Ref iter = py::Ref::steal(PyObject_GetIter(seq));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (true) {
    py::Ref item = py::Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; a pending exception tells the two
      // apart.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return pipeline;
    }
    std::optional<Truncator> stage = truncator_from_python(item.get());
    // One unusable item rejects the whole sequence, and the stages built so far go with the local
    // pipeline. A nested list is such an item, since truncator_from_python takes single objects.
    if (!stage) return std::nullopt;
    pipeline.push_back(std::move(*stage));
  }
}

// Builds stages in the fixed order weight, coefficient, term budget, and leaves out each one that
// is not set. A policy with just a coefficient cutoff of 1e-6 gives a single Coefficient stage; a
// cutoff of 0.0 gives none. One bound is enough for a TermBudget stage.
TruncatorPipeline pipeline_from_policy(PyObject* policy) {
  TruncationPolicyValue v = read_truncation_policy(policy);
  TruncatorPipeline pipeline;
  if (v.weight_cutoff) pipeline.push_back(truncator::Weight{v.weight_cutoff});
  if (v.coeff_cutoff > 0.0) pipeline.push_back(truncator::Coefficient{v.coeff_cutoff});
  if (v.min_terms || v.max_terms) pipeline.push_back(truncator::TermBudget{v.max_terms, v.min_terms});
  return pipeline;
}

}  // namespace

std::optional<Truncator> truncator_from_python(PyObject* o) {
  if (auto t = copy_if<truncator::Frequency>(o, frequency_truncator_type())) return t;
  if (auto t = copy_if<truncator::Coefficient>(o, coefficient_truncator_type())) return t;
  if (auto t = copy_if<truncator::Weight>(o, weight_truncator_type())) return t;
  if (auto t = copy_if<truncator::TermBudget>(o, term_budget_type())) return t;
  if (auto t = copy_if<truncator::MonomialBudget>(o, monomial_budget_type())) return t;
  if (auto t = copy_if<truncator::Simplify>(o, simplify_type())) return t;
  if (auto t = copy_if<truncator::Native>(o, native_truncator_type())) return t;
  return std::nullopt;
}

ParsedTruncation parse_truncation(PyObject* truncation, ScheduleArg schedule) {
  ParsedTruncation out;
  // Without a FlushSchedule the cadence is 1; a schedule holding 5 gives 5, and one holding no
  // count gives nullopt, which stays distinct from the default.
  out.merge_max_terms = schedule ? *schedule : std::optional<uint64_t>(1);
  if (!truncation) return out;
  if (py::is_instance(truncation, truncation_policy_type())) {
    out.truncators = pipeline_from_policy(truncation);
    return out;
  }
  // A str passes PySequence_Check, so it is excluded by name and reaches the TypeError below. An
  // empty list gives an empty pipeline, the same as None.
  if (!PyUnicode_Check(truncation) && PySequence_Check(truncation)) {
    // A failed attempt is not final: the object is still tried as a single truncator, so the error
    // shown is kBadTruncation and not the one met during iteration.
    if (auto pipeline = pipeline_from_sequence(truncation)) {
      out.truncators = std::move(*pipeline);
      return out;
    }
  }
  if (auto stage = truncator_from_python(truncation)) {
    out.truncators.push_back(std::move(*stage));
    return out;
  }
  throw velkor::TypeError(kBadTruncation);
}

py::Ref truncator_to_python(const Truncator& stage) {
  return std::visit(
      [](const auto& s) -> py::Ref {
        using S = std::decay_t<decltype(s)>;
        // Set by the one branch below whose type equals S. A new alternative in Truncator needs
        // its own line here, and one in truncator_from_python to be read back.
        py::TypeCell* cell;
        if constexpr (std::is_same_v<S, truncator::Frequency>) cell = &frequency_truncator_type();
        if constexpr (std::is_same_v<S, truncator::Coefficient>) cell = &coefficient_truncator_type();
        if constexpr (std::is_same_v<S, truncator::Weight>) cell = &weight_truncator_type();
        if constexpr (std::is_same_v<S, truncator::TermBudget>) cell = &term_budget_type();
        if constexpr (std::is_same_v<S, truncator::MonomialBudget>) cell = &monomial_budget_type();
        if constexpr (std::is_same_v<S, truncator::Simplify>) cell = &simplify_type();
        if constexpr (std::is_same_v<S, truncator::Native>) cell = &native_truncator_type();
        return py::new_instance(cell->require(), S(s));
      },
      stage);
}

py::Ref truncators_to_list(const TruncatorPipeline& pipeline) {
  py::Ref list = py::check(PyList_New(0));
  for (const Truncator& stage : pipeline) {
    py::Ref item = truncator_to_python(stage);
    // PyList_Append takes its own reference, so `item` can drop its one at the end of each pass.
    py::check_status(PyList_Append(list.get(), item.get()));
  }
  return list;
}

void check_numerical_stages(const TruncatorPipeline& pipeline) {
  for (const Truncator& stage : pipeline) {
    // The first stage of a refused kind raises, wherever it stands in the pipeline; the pipeline
    // itself is not changed.
    if (std::holds_alternative<truncator::Frequency>(stage) ||
        std::holds_alternative<truncator::MonomialBudget>(stage) ||
        std::holds_alternative<truncator::Simplify>(stage)) {
      throw velkor::ValueError(
          "FrequencyTruncator/MonomialBudget/Simplify only apply to surrogate propagation; use "
          "WeightTruncator "
          "/ CoefficientTruncator / TermBudget with the numerical propagator");
    }
  }
}

void check_surrogate_stages(const TruncatorPipeline& pipeline) {
  for (const Truncator& stage : pipeline) {
    if (std::holds_alternative<truncator::Native>(stage)) {
      throw velkor::ValueError(
          "NativeTruncator only applies to numerical propagation (it decides per-term based on a concrete "
          "coefficient magnitude, which the surrogate's symbolic coefficients don't have during build); use "
          "it "
          "with PauliPropagator/MajoranaPropagator instead");
    }
  }
}

}  // namespace velkor
