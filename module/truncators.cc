// The truncator classes. No method does any work: the objects are settings that a propagator copies.
#include "module/truncators.h"

#include <string>

#include "module/settings.h"

namespace velkor {

namespace {

using namespace truncator;

constexpr const char* kWeightDoc =
    "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\nApplies to both "
    "propagators.\n\nA term with weight `w` is exponentially unlikely in `w` to\ncontribute to the final "
    "state, which is why this is a useful \ntruncation criterion for larger circuits!\n";

constexpr const char* kTermBudgetDoc =
    "Term-count budget: `max_terms` triggers a flush-and-truncate once the live\nterm count reaches it; "
    "`min_terms` is the count below which the lossy\noperators are suppressed (only lossless dedup/merge "
    "runs). Applies to both\npropagators. Either field `None` disables that bound.";

/// A shared borrow of a truncator instance and its value, for reprs.
template <typename T>
struct Held {
  explicit Held(PyObject* o) : borrow(py::borrow_flag<T>(o)), value(py::value_of<T>(o)) {}
  py::SharedBorrow borrow;
  const T& value;
};

template <typename T, typename F>
PyObject* repr_of(PyObject* self, F&& text) {
  py::EntryScope entry;
  return py::guard([&] {
    Held<T> held(self);
    return py::from_string(text(held.value)).release();
  });
}

// --- WeightTruncator

PyObject* weight_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"WeightTruncator.__new__", {"weight"}, 0};
    auto a = py::parse<1>(params, args, kwargs);
    Weight v;
    if (a.given(0)) v.weight = setting_from_python<std::optional<uint32_t>>("weight", a[0]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* weight_repr(PyObject* self) {
  return repr_of<Weight>(
      self, [](const Weight& v) { return "WeightTruncator(weight=" + setting_text(v.weight) + ")"; });
}

PyGetSetDef kWeightGetSet[] = {
    setting_getset<Weight, &Weight::weight>("weight"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec weight_spec() {
  py::ClassSpec spec = py::class_spec<Weight>("WeightTruncator", "(weight=None)", kWeightDoc, true);
  spec.slots = {{Py_tp_getset, kWeightGetSet}, {Py_tp_repr, reinterpret_cast<void*>(weight_repr)}};
  spec.tp_new = weight_new;
  return spec;
}

// --- CoefficientTruncator

PyObject* coefficient_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"CoefficientTruncator.__new__", {"coefficient"}, 0};
    auto a = py::parse<1>(params, args, kwargs);
    Coefficient v;
    if (a.given(0)) v.coefficient = setting_from_python<std::optional<double>>("coefficient", a[0]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* coefficient_repr(PyObject* self) {
  return repr_of<Coefficient>(self, [](const Coefficient& v) {
    return "CoefficientTruncator(coefficient=" + setting_text(v.coefficient) + ")";
  });
}

PyGetSetDef kCoefficientGetSet[] = {
    setting_getset<Coefficient, &Coefficient::coefficient>("coefficient"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec coefficient_spec() {
  py::ClassSpec spec = py::class_spec<Coefficient>("CoefficientTruncator", "(coefficient=None)", "", true);
  spec.slots = {{Py_tp_getset, kCoefficientGetSet}, {Py_tp_repr, reinterpret_cast<void*>(coefficient_repr)}};
  spec.tp_new = coefficient_new;
  return spec;
}

// --- FrequencyTruncator

PyObject* frequency_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"FrequencyTruncator.__new__", {"frequency"}, 0};
    auto a = py::parse<1>(params, args, kwargs);
    Frequency v;
    if (a.given(0)) v.frequency = setting_from_python<std::optional<uint64_t>>("frequency", a[0]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* frequency_repr(PyObject* self) {
  return repr_of<Frequency>(self, [](const Frequency& v) {
    return "FrequencyTruncator(frequency=" + setting_text(v.frequency) + ")";
  });
}

PyGetSetDef kFrequencyGetSet[] = {
    setting_getset<Frequency, &Frequency::frequency>("frequency"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec frequency_spec() {
  py::ClassSpec spec = py::class_spec<Frequency>("FrequencyTruncator", "(frequency=None)", "", true);
  spec.slots = {{Py_tp_getset, kFrequencyGetSet}, {Py_tp_repr, reinterpret_cast<void*>(frequency_repr)}};
  spec.tp_new = frequency_new;
  return spec;
}

// --- TermBudget

PyObject* term_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"TermBudget.__new__", {"max_terms", "min_terms"}, 0};
    auto a = py::parse<2>(params, args, kwargs);
    TermBudget v;
    if (a.given(0)) v.max_terms = setting_from_python<std::optional<uint64_t>>("max_terms", a[0]);
    if (a.given(1)) v.min_terms = setting_from_python<std::optional<uint64_t>>("min_terms", a[1]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* term_budget_repr(PyObject* self) {
  return repr_of<TermBudget>(self, [](const TermBudget& v) {
    return "TermBudget(max_terms=" + setting_text(v.max_terms) + ", min_terms=" + setting_text(v.min_terms) +
           ")";
  });
}

PyGetSetDef kTermBudgetGetSet[] = {
    setting_getset<TermBudget, &TermBudget::max_terms>("max_terms"),
    setting_getset<TermBudget, &TermBudget::min_terms>("min_terms"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec term_budget_spec() {
  py::ClassSpec spec =
      py::class_spec<TermBudget>("TermBudget", "(max_terms=None, min_terms=None)", kTermBudgetDoc, true);
  spec.slots = {{Py_tp_getset, kTermBudgetGetSet}, {Py_tp_repr, reinterpret_cast<void*>(term_budget_repr)}};
  spec.tp_new = term_budget_new;
  return spec;
}

// --- MonomialBudget

PyObject* monomial_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"MonomialBudget.__new__", {"max_monomials", "min_monomials"}, 0};
    auto a = py::parse<2>(params, args, kwargs);
    MonomialBudget v;
    if (a.given(0)) v.max_monomials = setting_from_python<std::optional<u128>>("max_monomials", a[0]);
    if (a.given(1)) v.min_monomials = setting_from_python<std::optional<u128>>("min_monomials", a[1]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* monomial_budget_repr(PyObject* self) {
  return repr_of<MonomialBudget>(self, [](const MonomialBudget& v) {
    return "MonomialBudget(max_monomials=" + setting_text(v.max_monomials) +
           ", min_monomials=" + setting_text(v.min_monomials) + ")";
  });
}

PyGetSetDef kMonomialBudgetGetSet[] = {
    setting_getset<MonomialBudget, &MonomialBudget::max_monomials>("max_monomials"),
    setting_getset<MonomialBudget, &MonomialBudget::min_monomials>("min_monomials"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec monomial_budget_spec() {
  py::ClassSpec spec =
      py::class_spec<MonomialBudget>("MonomialBudget", "(max_monomials=None, min_monomials=None)", "", true);
  spec.slots = {{Py_tp_getset, kMonomialBudgetGetSet},
                {Py_tp_repr, reinterpret_cast<void*>(monomial_budget_repr)}};
  spec.tp_new = monomial_budget_new;
  return spec;
}

// --- Simplify

PyObject* simplify_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::EntryScope entry;
  return py::guard([&] {
    static const py::Params params{"Simplify.__new__", {"enabled"}, 0};
    auto a = py::parse<1>(params, args, kwargs);
    Simplify v{true};
    if (a.given(0)) v.enabled = setting_from_python<bool>("enabled", a[0]);
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* simplify_repr(PyObject* self) {
  return repr_of<Simplify>(
      self, [](const Simplify& v) { return "Simplify(enabled=" + setting_text(v.enabled) + ")"; });
}

PyGetSetDef kSimplifyGetSet[] = {
    setting_getset<Simplify, &Simplify::enabled>("enabled"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::ClassSpec simplify_spec() {
  py::ClassSpec spec = py::class_spec<Simplify>("Simplify", "(enabled=True)", "", true);
  spec.slots = {{Py_tp_getset, kSimplifyGetSet}, {Py_tp_repr, reinterpret_cast<void*>(simplify_repr)}};
  spec.tp_new = simplify_new;
  return spec;
}

}  // namespace

py::TypeCell& weight_truncator_type() {
  static py::TypeCell cell{&weight_spec};
  return cell;
}
py::TypeCell& coefficient_truncator_type() {
  static py::TypeCell cell{&coefficient_spec};
  return cell;
}
py::TypeCell& frequency_truncator_type() {
  static py::TypeCell cell{&frequency_spec};
  return cell;
}
py::TypeCell& term_budget_type() {
  static py::TypeCell cell{&term_budget_spec};
  return cell;
}
py::TypeCell& monomial_budget_type() {
  static py::TypeCell cell{&monomial_budget_spec};
  return cell;
}
py::TypeCell& simplify_type() {
  static py::TypeCell cell{&simplify_spec};
  return cell;
}

}  // namespace velkor
