// The members both surrogate propagator classes and both model classes share.
#include <string>
#include <utility>
#include <vector>

#include "core/src/memory_budget.h"
#include "module/policy.h"
#include "module/state.h"
#include "surrogate/src/policy_py.h"
#include "surrogate/src/surrogate_class.h"

namespace velkor {

// Converts Python arguments into the settings, models and vectors the C++ surrogate works on, and
// wraps results back into Python objects. Construction and later truncation changes go through one
// resolver, so both apply the same precedence between an explicit schedule and a policy's own.
// Members that read an existing object take a shared hold on it, while the two setters take an
// exclusive one. Evaluation first copies its input into plain vectors and checks their lengths
// against the model, and gives up the interpreter lock only for the numeric work.
GateAngle read_gate_angle(PyObject* gate) {
  py::Ref index = py::check(PyObject_GetAttrString(gate, "param_index"));
  // The angle is read only when param_index is None; a gate with an index never has its angle
  // looked at.
  if (index.get() != Py_None) return GateAngle::Param(py::to_u32(index.get()));
  return GateAngle::Fixed(py::read_angle(gate));
}

// The schedule has two levels: the outer one says whether a schedule was given, the inner one is
// its value and may itself be empty. A given schedule wins over the policy's, so a policy with
// merge_max_terms 500 and a schedule of 100 yields 100.
ParsedTruncation resolve_surrogate_truncation(PyObject* truncation, ScheduleArg schedule) {
  ParsedTruncation out;
  if (!truncation) {
    // With neither argument the result is no truncators and a merge_max_terms of 1; a given but
    // empty schedule stays empty and does not fall back to 1.
    out.merge_max_terms = schedule ? *schedule : std::optional<uint64_t>(1);
  } else if (std::optional<FrequencyPolicyValue> policy = read_frequency_policy(truncation)) {
    // Stages are appended in a fixed order, frequency, weight, then term budget, and a limit that
    // is not set adds no stage.
    if (policy->max_frequency) out.truncators.push_back(truncator::Frequency{policy->max_frequency});
    if (policy->weight_cutoff) out.truncators.push_back(truncator::Weight{policy->weight_cutoff});
    // One of the two bounds is enough to add the stage; the maximum is passed first.
    if (policy->min_terms || policy->max_terms)
      out.truncators.push_back(truncator::TermBudget{policy->max_terms, policy->min_terms});
    out.merge_max_terms = schedule ? *schedule : policy->merge_max_terms;
  } else {
    out = parse_truncation(truncation, schedule);
  }
  // Runs on the stages of every branch, before a caller has stored any of them.
  check_surrogate_stages(out.truncators);
  return out;
}

SurrogatePropagatorState build_surrogate_state(PyObject* truncation, PyObject* schedule, PyObject* n_threads,
                                               PyObject* progress_bar, PyObject* logger) {
  ScheduleArg cadence;
  // None leaves the cadence not given, so the policy's own schedule or the default still applies.
  if (schedule && schedule != Py_None) cadence = extract_flush_schedule(schedule);
  std::optional<uint64_t> threads;
  if (n_threads && n_threads != Py_None)
    threads = py::convert_arg("n_threads", [&] { return py::to_u64(n_threads); });
  SurrogatePropagatorState state;
  // Only a null pointer keeps the default here; unlike the other arguments, None is passed on to
  // the conversion.
  if (progress_bar)
    state.run.progress_bar = py::convert_arg("progress_bar", [&] { return py::to_bool(progress_bar); });
  // The resolver recognises an absent truncation by null alone, so None is mapped to null first.
  ParsedTruncation parsed =
      resolve_surrogate_truncation((truncation && truncation != Py_None) ? truncation : nullptr, cadence);
  state.run.merge_max_terms = parsed.merge_max_terms;
  state.run.truncators = std::move(parsed.truncators);
  state.run.pool = build_propagator_pool(threads);
  if (logger && logger != Py_None) set_run_logger(state.run, logger);
  return state;
}

std::vector<double> read_parameters(const char* name, PyObject* o) {
  return py::convert_arg(name, [&] {
    std::vector<py::Ref> items = py::sequence_items(o);
    std::vector<double> values;
    values.reserve(items.size());
    for (const py::Ref& item : items) values.push_back(py::to_f64(item.get()));
    return values;
  });
}

namespace {

using State = SurrogatePropagatorState;

/// Refuses a parameter vector shorter than the model needs, before the lock is released: the tape
/// would read past the table.
void check_length(const SurrogateModel& m, size_t given, const std::string& what) {
  // Only too few values are refused: a model needing 3 rejects 2 and accepts 5.
  const uint64_t needed = required_params(m);
  if (given < needed)
    throw ValueError(what + " has " + std::to_string(given) + " elements but model requires " +
                     std::to_string(needed));
}

}  // namespace

PyObject* surrogate_model_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr auto kParams = py::params("evaluate", {"params"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    const std::vector<double> params = read_parameters("params", a[0]);
    py::Shared<SurrogateModel> model(self);
    check_length(model.value, params.size(), "params");
    // Declared outside the unlocked block because the Python float may only be created once the
    // interpreter lock is held again. The shared hold on the model outlasts that block.
    double value;
    {
      py::GilRelease unlocked;
      value = evaluate_surrogate_model(model.value, params);
    }
    return py::from_f64(value).release();
  });
}

PyObject* surrogate_model_evaluate_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr auto kParams = py::params("evaluate_batch", {"param_sets"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    std::vector<std::vector<double>> sets = py::convert_arg("param_sets", [&] {
      std::vector<py::Ref> items = py::sequence_items(a[0]);
      // The copy of the sets, each the length of the first.
      const Py_ssize_t first = items.empty() ? 0 : PyObject_Length(items.front().get());
      // A failed length call leaves a Python exception pending, which must not leak into the calls
      // that follow; the estimate then counts no values.
      if (first < 0) PyErr_Clear();  // the set's own conversion below says what is wrong with it
      // With a 24-byte vector object and 10 values in the first set this is 24 + 16 + 80 = 120
      // bytes, so 1000 sets ask for 120000.
      const uint64_t per_set = sizeof(std::vector<double>) + 16 + (first > 0 ? first * sizeof(double) : 0);
      check_memory_for(items.size() * per_set, "to read " + std::to_string(items.size()) + " parameter sets");
      std::vector<std::vector<double>> out;
      out.reserve(items.size());
      for (const py::Ref& item : items) {
        std::vector<py::Ref> values = py::sequence_items(item.get());
        std::vector<double>& set = out.emplace_back();
        set.reserve(values.size());
        for (const py::Ref& v : values) set.push_back(py::to_f64(v.get()));
      }
      return out;
    });
    py::Shared<SurrogateModel> model(self);
    // All sets are checked before any is evaluated, so one short set fails the whole call and is
    // named by its index.
    for (size_t i = 0; i < sets.size(); ++i)
      check_length(model.value, sets[i].size(), "param_sets[" + std::to_string(i) + "]");
    std::vector<double> values;
    {
      py::GilRelease unlocked;
      values = evaluate_surrogate_batch(model.value, sets);
    }
    // The list starts with null slots, and PyList_SET_ITEM takes over each reference, hence the
    // release. If a conversion throws midway, dropping the partly filled list is still valid.
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::from_f64(values[i]).release());
    return list.release();
  });
}

PyObject* surrogate_model_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("save", {"path"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    const std::string path = py::path_arg("path", a[0]);
    // The shared hold lasts until the file has been written.
    py::Shared<SurrogateModel> model(self);
    write_surrogate_model_file(model.value, path);
    Py_RETURN_NONE;
  });
}

PyObject* surrogate_model_load(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr auto kParams = py::params("load", {"path"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    const std::string path = py::path_arg("path", a[0]);
    // The file is read before the instance is created, so a failed read leaves no half-built
    // object. Using the given type lets a subclass load as itself.
    return py::new_instance(type, read_surrogate_model_file(path)).release();
  });
}

PyObject* surrogate_model_n_params(PyObject* self, void*) {
  // The temporary hold lives to the end of the full expression, which covers the read of the
  // field.
  return py::guard([&] { return py::from_u64(py::Shared<SurrogateModel>(self).value.n_params).release(); });
}

PyObject* surrogate_model_n_terms(PyObject* self, void*) {
  return py::guard(
      [&] { return py::from_u64(py::Shared<SurrogateModel>(self).value.terms.size()).release(); });
}

PyObject* surrogate_model_n_monomials(PyObject* self, void*) {
  // An Add of a node with itself doubles the count, so 64 such levels reach 2^64, one more than 64
  // bits can hold; hence the 128-bit conversion.
  return py::guard(
      [&] { return py::from_u128(count_model_monomials(py::Shared<SurrogateModel>(self).value)).release(); });
}

PyObject* surrogate_model_repr(PyObject* self) {
  return py::guard([&] {
    py::Shared<SurrogateModel> model(self);
    // Taken from the runtime type, so a subclass prints its own name.
    py::Ref name = py::check(PyType_GetName(Py_TYPE(self)));
    const std::string text = py::to_string(name.get()) +
                             "(n_terms=" + std::to_string(model.value.terms.size()) +
                             ", n_params=" + std::to_string(model.value.n_params) + ")";
    return py::from_string(text).release();
  });
}

PyObject* surrogate_propagator_set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static constexpr auto kParams = py::params("set_truncation", {"truncation"}, 0);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    // Receives the replaced stages and outlives the block below, so they are destroyed only after
    // the exclusive hold has ended.
    TruncatorPipeline old;
    {
      py::Exclusive<State> held(self);
      // The current schedule is passed as a given one, even when empty, so a new policy's
      // merge_max_terms does not replace it. If this call throws, neither field has changed.
      ParsedTruncation parsed = resolve_surrogate_truncation(a.present(0) ? a[0] : nullptr,
                                                             ScheduleArg(held.value.run.merge_max_terms));
      held.value.run.merge_max_terms = parsed.merge_max_terms;
      old = std::exchange(held.value.run.truncators, std::move(parsed.truncators));
    }
    Py_RETURN_NONE;
  });
}

PyObject* surrogate_propagator_truncators(PyObject* self, void*) {
  return py::guard(
      [&] { return truncators_to_list(py::Shared<State>(self).value.run.truncators).release(); });
}

PyObject* surrogate_propagator_get_schedule(PyObject* self, void*) {
  return py::guard(
      [&] { return schedule_to_python(py::Shared<State>(self).value.run.merge_max_terms).release(); });
}

int surrogate_propagator_set_schedule(PyObject* self, PyObject* value, void*) {
  return py::guard_status([&] {
    // Python calls a setter with a null value for attribute deletion, so this must come before the
    // value is used.
    py::refuse_delete(value);
    // Converted before the exclusive hold is taken, so a bad value leaves the old schedule in
    // place.
    std::optional<uint64_t> cadence = extract_flush_schedule(value);
    py::Exclusive<State>(self).value.run.merge_max_terms = cadence;
  });
}

}  // namespace velkor
