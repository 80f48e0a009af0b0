/*
 * Exposes the settings struct `FrequencyPolicyValue` to Python as the class
 * FrequencyTruncationPolicy. The constructor converts its arguments into a plain C++ value and
 * moves that into a new instance, after which the attributes read and change its fields. The repr
 * and `read_frequency_policy` take a shared borrow before they look at the value, so they never
 * see it in the middle of a change.
 */
#include "surrogate/src/policy_py.h"

#include <string>
#include <tuple>
#include <utility>

#include "module/policy.h"
#include "module/settings.h"

namespace velkor {

namespace {

using Policy = FrequencyPolicyValue;

// clang-format off
constexpr const char* kMaxFrequencyDoc =
    "Drop monomials with more than this many trig factors (None = no limit).";
constexpr const char* kWeightCutoffDoc =
    "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit).";
constexpr const char* kRangeDoc =
    "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires.";
constexpr const char* kMergeMaxTermsDoc =
    "Finer lossless merge cadence: when this many terms accumulate in the\n"
    "outboxes since the last flush, collapse duplicate Pauli strings into the\n"
    "partition maps (no truncation). `None` disables the finer cadence.";
// clang-format on

PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams =
      py::params("FrequencyTruncationPolicy.__new__",
                 {"max_frequency", "weight_cutoff", "truncation_range", "merge_max_terms"}, 0);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    Policy v;
    // These two settings are unset by default. The two below keep the struct's defaults when
    // absent: no minimum, a maximum of 10000000 terms, and a merge cadence of 1.
    if (a.given(0)) v.max_frequency = setting_from_python<std::optional<uint64_t>>("max_frequency", a[0]);
    if (a.given(1)) v.weight_cutoff = setting_from_python<std::optional<uint32_t>>("weight_cutoff", a[1]);
    if (a.present(2))
      std::tie(v.min_terms, v.max_terms) = truncation_range_from_python("truncation_range", a[2]);
    // Omitted or None: a cadence of 1; only the setter can make it unset.
    if (a.present(3)) v.merge_max_terms = setting_from_python<uint64_t>("merge_max_terms", a[3]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* policy_repr(PyObject* self) {
  return py::guard([&] {
    // Held until the text is complete, so all the fields shown belong to one state.
    py::SharedBorrow held(py::borrow_flag<Policy>(self));
    const Policy& v = py::value_of<Policy>(self);
    return py::from_string("FrequencyTruncationPolicy(max_frequency=" + setting_text(v.max_frequency) +
                           ", weight_cutoff=" + setting_text(v.weight_cutoff) + ", truncation_range=(" +
                           setting_text(v.min_terms) + ", " + setting_text(v.max_terms) +
                           "), merge_max_terms=" + setting_text(v.merge_max_terms) + ")")
        .release();
  });
}

py::ClassSpec policy_spec() {
  // Static because a Python type keeps pointing into its getset table after it is created. The
  // all-null entry marks the end of the table.
  static PyGetSetDef getset[] = {
      setting_getset<Policy, &Policy::max_frequency>("max_frequency", kMaxFrequencyDoc),
      setting_getset<Policy, &Policy::weight_cutoff>("weight_cutoff", kWeightCutoffDoc),
      truncation_range_getset<Policy>(kRangeDoc),
      setting_getset<Policy, &Policy::merge_max_terms>("merge_max_terms", kMergeMaxTermsDoc),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<Policy>(
      "FrequencyTruncationPolicy",
      "(max_frequency=None, weight_cutoff=None, truncation_range=None, merge_max_terms=None)", "", false);
  spec.slots = {{Py_tp_getset, getset}, {Py_tp_repr, reinterpret_cast<void*>(policy_repr)}};
  spec.tp_new = policy_new;
  return spec;
}

}  // namespace

py::TypeCell& frequency_truncation_policy_type() {
  // Built on the first call and shared by all later ones; C++ makes this initialisation
  // thread-safe.
  static py::TypeCell cell{&policy_spec};
  return cell;
}

std::optional<FrequencyPolicyValue> read_frequency_policy(PyObject* o) {
  // The type test has to come first, since the borrow flag and the value are only there to read in
  // an object of this class. The copy is made before `held` is released.
  if (!py::is_instance(o, frequency_truncation_policy_type())) return std::nullopt;
  py::SharedBorrow held(py::borrow_flag<Policy>(o));
  return py::value_of<Policy>(o);
}

}  // namespace velkor
