// TruncationPolicy (three settings and should_truncate) and FlushSchedule (the merge cadence).
#include "module/policy.h"

#include <string>
#include <tuple>

#include "module/settings.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kPolicyDoc =
    "Controls when and how terms are discarded during propagation.\n"
    "\n"
    "Arguments:\n"
    "    weight_cutoff: Discard terms with Pauli weight strictly greater than this value.\n"
    "        None disables weight-based truncation.\n"
    "    coeff_cutoff: Discard terms with |coefficient| strictly less than this value.\n"
    "    truncation_range: (min_terms, max_terms) pair. Truncation fires when the term\n"
    "        count reaches max_terms and will not reduce it below min_terms.\n"
    "        Defaults to (None, $10^7$).";
// clang-format on

// clang-format off
constexpr const char* kRangeDoc =
    "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.";
// clang-format on

// clang-format off
constexpr const char* kShouldTruncateDoc =
    "should_truncate($self, weight, abs_coeff)\n"
    "--\n"
    "\n"
    "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded.";
// clang-format on

// clang-format off
constexpr const char* kScheduleDoc =
    "When to do the finer lossless merge. \n"
    "\n"
    "`merge_max_terms`: once this many terms accumulate in the outboxes since the\n"
    "last flush, collapse duplicate Pauli/Majorana strings into the maps without\n"
    "truncating. `None` disables the finer cadence (merging then happens only at\n"
    "truncation flushes).";
// clang-format on

using Policy = TruncationPolicyValue;

// Fills a plain Policy first and allocates the Python object last, so a setting that fails to
// convert leaves no half-built instance behind. `type` is passed on because it may be a subclass.
PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams =
      py::params("TruncationPolicy.__new__", {"weight_cutoff", "coeff_cutoff", "truncation_range"}, 0);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    // Starts from the struct's defaults: no weight limit, coefficient cutoff 0.0 and range (none,
    // 10000000). An argument that is left out keeps its default.
    Policy v;
    if (a.given(0)) v.weight_cutoff = setting_from_python<std::optional<uint32_t>>("weight_cutoff", a[0]);
    if (a.given(1)) v.coeff_cutoff = setting_from_python<double>("coeff_cutoff", a[1]);
    // None for the whole pair keeps the default upper bound of 10000000. The tuple (None, None) is
    // different: it is converted and clears both bounds.
    if (a.present(2))
      std::tie(v.min_terms, v.max_terms) = truncation_range_from_python("truncation_range", a[2]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* should_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("should_truncate", {"weight", "abs_coeff"}, 2);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    uint32_t weight = py::convert_arg("weight", [&] { return py::to_u32(a[0]); });
    double abs_coeff = py::convert_arg("abs_coeff", [&] { return py::to_f64(a[1]); });
    // The borrow starts only after both arguments are converted, because a conversion can run
    // Python code that may itself use this policy. It then lasts until both cutoffs have been
    // compared.
    py::SharedBorrow held(py::borrow_flag<Policy>(self));
    const Policy& v = py::value_of<Policy>(self);
    // Both tests are strict, so a term sitting exactly on a cutoff is kept. With weight_cutoff 4,
    // weight 4 stays and weight 5 goes; with coeff_cutoff 0.001, 0.001 stays and 0.0005 goes. An
    // absent weight_cutoff skips the first test, and the default 0.0 discards nothing because an
    // absolute value is never below it. The term-count range plays no part here.
    bool discard = (v.weight_cutoff && weight > *v.weight_cutoff) || abs_coeff < v.coeff_cutoff;
    return py::from_bool(discard).release();
  });
}

py::ClassSpec policy_spec() {
  // Static because the type's descriptors keep pointers into these tables after this function
  // returns. The all-null entry ends each table.
  static PyMethodDef methods[] = {
      py::fastcall_method("should_truncate", should_truncate, kShouldTruncateDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      setting_getset<Policy, &Policy::weight_cutoff>("weight_cutoff"),
      setting_getset<Policy, &Policy::coeff_cutoff>("coeff_cutoff"),
      truncation_range_getset<Policy>(kRangeDoc),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<Policy>(
      "TruncationPolicy", "(weight_cutoff=None, coeff_cutoff=0.0, truncation_range=None)", kPolicyDoc, true);
  spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
  spec.tp_new = policy_new;
  return spec;
}

// --- FlushSchedule

using Schedule = FlushScheduleValue;

PyObject* schedule_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = py::params("FlushSchedule.__new__", {"merge_max_terms"}, 0);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    Schedule v;  // omitted or None: cadence 1
    if (a.present(0)) v.merge_max_terms = setting_from_python<uint64_t>("merge_max_terms", a[0]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* schedule_repr(PyObject* self) {
  return py::guard([&] {
    // Held while the text is built, so the cadence can't change between reading and formatting.
    py::SharedBorrow held(py::borrow_flag<Schedule>(self));
    const Schedule& v = py::value_of<Schedule>(self);
    return py::from_string("FlushSchedule(merge_max_terms=" + setting_text(v.merge_max_terms) + ")")
        .release();
  });
}

py::ClassSpec schedule_spec() {
  static PyGetSetDef getset[] = {
      setting_getset<Schedule, &Schedule::merge_max_terms>("merge_max_terms"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec =
      py::class_spec<Schedule>("FlushSchedule", "(merge_max_terms=None)", kScheduleDoc, false);
  spec.slots = {{Py_tp_getset, getset}, {Py_tp_repr, reinterpret_cast<void*>(schedule_repr)}};
  spec.tp_new = schedule_new;
  return spec;
}

}  // namespace

TruncationRange truncation_range_from_python(const char* name, PyObject* v) {
  py::convert_arg(name, [&] {
    if (!PyTuple_Check(v)) py::raise_cannot_convert(v, "PyTuple");
  });
  Py_ssize_t n = PyTuple_GET_SIZE(v);
  // Must come before the reads below: PyTuple_GET_ITEM does no bounds check. The items it returns
  // are borrowed references, kept alive by the caller's hold on the tuple.
  if (n != 2) {
    throw velkor::ValueError("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  }
  auto lo = setting_from_python<std::optional<uint64_t>>(name, PyTuple_GET_ITEM(v, 0));
  auto hi = setting_from_python<std::optional<uint64_t>>(name, PyTuple_GET_ITEM(v, 1));
  return {lo, hi};
}

py::TypeCell& truncation_policy_type() {
  // One cell for the whole process, created on the first call. It is given the address of the spec
  // function, not a finished spec.
  static py::TypeCell cell{&policy_spec};
  return cell;
}

py::TypeCell& flush_schedule_type() {
  static py::TypeCell cell{&schedule_spec};
  return cell;
}

std::optional<PolicyCutoffs> read_policy_cutoffs(PyObject* o) {
  // An empty result means "not a policy". A policy without a weight limit still returns a
  // PolicyCutoffs, with its weight_cutoff empty.
  if (!py::is_instance(o, truncation_policy_type())) return std::nullopt;
  py::SharedBorrow held(py::borrow_flag<Policy>(o));
  const Policy& v = py::value_of<Policy>(o);
  return PolicyCutoffs{v.weight_cutoff, v.coeff_cutoff};
}

TruncationPolicyValue read_truncation_policy(PyObject* o) {
  py::SharedBorrow held(py::borrow_flag<Policy>(o));
  // The copy is made before `held` is released, so the caller gets a consistent set of all four
  // settings and later changes to the policy don't reach it.
  return py::value_of<Policy>(o);
}

std::optional<uint64_t> extract_flush_schedule(PyObject* o) {
  // The type check has to precede the borrow, since borrow_flag and value_of read the object as a
  // FlushSchedule.
  py::convert_arg("schedule", [&] { py::expect_instance(o, flush_schedule_type()); });
  py::SharedBorrow held(py::borrow_flag<Schedule>(o));
  // An empty result is a valid cadence held by the object, not a failure; failures are thrown.
  return py::value_of<Schedule>(o).merge_max_terms;
}

py::Ref schedule_to_python(std::optional<uint64_t> merge_max_terms) {
  // Fills the value directly without going through schedule_new, so an absent cadence stays
  // absent, whereas None passed to the constructor gives 1.
  return py::new_instance(flush_schedule_type().require(), Schedule{merge_max_terms});
}

}  // namespace velkor
