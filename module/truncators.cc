// The truncator classes. No method does any work: the objects are settings that a propagator copies.
#include "module/truncators.h"

#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "module/settings.h"

namespace velkor {

namespace {

using namespace truncator;

/// One plain setting of a truncator class: its Python name and the member of the value it holds.
template <auto Member>
struct Setting {
  // One string serves as keyword, message name, repr label and attribute name, so these cannot
  // drift apart.
  const char* name;
};

/// A truncator class made of plain settings. `C` gives `Value` (the `truncator::` struct), `kName`,
/// `kNew` (the constructor's name in messages), `kSignature`, `kDoc` and `kSettings`, a tuple of
/// Setting<&Value::member>{"name"} in constructor order. The constructor takes every setting as an
/// optional keyword (omitted: the value's default); the repr is "Name(a=..., b=...)".
template <typename C>
struct SettingsClass {
  using Value = typename C::Value;
  // Taken from the tuple, so the parameter list and the getset table grow with kSettings and need
  // no count of their own.
  static constexpr size_t kCount = std::tuple_size_v<decltype(C::kSettings)>;

  template <size_t... I>
  static constexpr py::Params<kCount> params_of(std::index_sequence<I...>) {
    // Expands to the setting names in tuple order; the final 0 means that no argument is required.
    return {C::kNew, {std::get<I>(C::kSettings).name...}, 0};
  }
  static constexpr py::Params<kCount> kParams = params_of(std::make_index_sequence<kCount>());

  template <auto Member>
  static void assign(Value& v, const Setting<Member>& s, PyObject* given) {
    using Field = std::remove_reference_t<decltype(v.*Member)>;
    // A null `given` is an omitted argument and leaves the default that Value gives the member.
    // Otherwise the member's own type, Field, selects the conversion.
    if (given) v.*Member = setting_from_python<Field>(s.name, given);
  }

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry(kParams, args, kwargs, [&](const auto& a) {
      Value v;
      [&]<size_t... I>(std::index_sequence<I...>) { (assign(v, std::get<I>(C::kSettings), a[I]), ...); }
      (std::make_index_sequence<kCount>());
      // Uses the type that was called, so a subclass constructor gives an instance of the
      // subclass.
      return py::new_instance(type, std::move(v)).release();
    });
  }

  template <auto Member>
  static void append(std::string& text, const Value& v, const Setting<Member>& s) {
    // An opening parenthesis at the end means that this is the first setting and needs no comma.
    // For values shown as 100 and 10, the text grows from "TermBudget(" to
    // "TermBudget(max_terms=100" and then gains ", min_terms=10". repr must put the parenthesis in
    // first, as back() needs a non-empty string.
    if (text.back() != '(') text += ", ";
    text += std::string(s.name) + "=" + setting_text(v.*Member);
  }

  static PyObject* repr(PyObject* self) {
    return py::guard([&] {
      // The shared borrow lasts while the values are turned into text. The name printed is kName,
      // so a subclass instance shows the name of its base class.
      py::Shared<Value> held(self);
      std::string text = std::string(C::kName) + "(";
      std::apply([&](const auto&... s) { (append(text, held.value, s), ...); }, C::kSettings);
      return py::from_string(text + ")").release();
    });
  }

  static py::ClassSpec spec() {
    // Static because the Python type keeps a pointer to this table. Each class C gets its own
    // copy, with one entry per setting and one extra for the null entry that ends it.
    static std::array<PyGetSetDef, kCount + 1> getset = std::apply(
        [](const auto&... s) -> std::array<PyGetSetDef, kCount + 1> {
          return {getset_of(s)..., PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
        },
        C::kSettings);
    py::ClassSpec spec = py::class_spec<Value>(C::kName, C::kSignature, C::kDoc, true);
    spec.slots = {{Py_tp_getset, getset.data()}, {Py_tp_repr, reinterpret_cast<void*>(&repr)}};
    spec.tp_new = &tp_new;
    return spec;
  }

  // The member is a template argument because PyGetSetDef holds plain function pointers, which
  // cannot carry a captured member pointer.
  template <auto Member>
  static PyGetSetDef getset_of(const Setting<Member>& s) {
    return setting_getset<Value, Member>(s.name);
  }
};

// To add a setting to a class of this kind, give the `truncator::` struct a member and kSettings
// an entry; constructor, repr and attributes follow from those.
struct WeightClass {
  using Value = Weight;
  static constexpr const char* kName = "WeightTruncator";
  static constexpr const char* kNew = "WeightTruncator.__new__";
  // Written by hand and not derived from kSettings, so names and order have to be kept equal to
  // the tuple's.
  static constexpr const char* kSignature = "(weight=None)";
  // clang-format off
  static constexpr const char* kDoc =
      "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
      "Applies to both propagators.\n"
      "\n"
      "A term with weight `w` is exponentially unlikely in `w` to\n"
      "contribute to the final state, which is why this is a useful \n"
      "truncation criterion for larger circuits!\n";
  // clang-format on
  static constexpr std::tuple kSettings{Setting<&Weight::weight>{"weight"}};
};

struct CoefficientClass {
  using Value = Coefficient;
  static constexpr const char* kName = "CoefficientTruncator";
  static constexpr const char* kNew = "CoefficientTruncator.__new__";
  static constexpr const char* kSignature = "(coefficient=None)";
  static constexpr const char* kDoc = "";
  static constexpr std::tuple kSettings{Setting<&Coefficient::coefficient>{"coefficient"}};
};

// Stages of this kind are accepted by parse_truncation but turned down by check_numerical_stages.
struct FrequencyClass {
  using Value = Frequency;
  static constexpr const char* kName = "FrequencyTruncator";
  static constexpr const char* kNew = "FrequencyTruncator.__new__";
  static constexpr const char* kSignature = "(frequency=None)";
  static constexpr const char* kDoc = "";
  static constexpr std::tuple kSettings{Setting<&Frequency::frequency>{"frequency"}};
};

struct TermBudgetClass {
  using Value = TermBudget;
  static constexpr const char* kName = "TermBudget";
  static constexpr const char* kNew = "TermBudget.__new__";
  // The tuple order is also the positional order: TermBudget(100, 10) means max_terms 100 and
  // min_terms 10.
  static constexpr const char* kSignature = "(max_terms=None, min_terms=None)";
  // clang-format off
  static constexpr const char* kDoc =
      "Term-count budget: `max_terms` triggers a flush-and-truncate once the live\n"
      "term count reaches it; `min_terms` is the count below which the lossy\n"
      "operators are suppressed (only lossless dedup/merge runs). Applies to both\n"
      "propagators. Either field `None` disables that bound.";
  // clang-format on
  static constexpr std::tuple kSettings{Setting<&TermBudget::max_terms>{"max_terms"},
                                        Setting<&TermBudget::min_terms>{"min_terms"}};
};

// Has the same max-then-min order as TermBudget but is a separate stage type, and the numerical
// propagators refuse it.
struct MonomialBudgetClass {
  using Value = MonomialBudget;
  static constexpr const char* kName = "MonomialBudget";
  static constexpr const char* kNew = "MonomialBudget.__new__";
  static constexpr const char* kSignature = "(max_monomials=None, min_monomials=None)";
  static constexpr const char* kDoc = "";
  static constexpr std::tuple kSettings{Setting<&MonomialBudget::max_monomials>{"max_monomials"},
                                        Setting<&MonomialBudget::min_monomials>{"min_monomials"}};
};

struct SimplifyClass {
  using Value = Simplify;
  static constexpr const char* kName = "Simplify";
  static constexpr const char* kNew = "Simplify.__new__";
  // This text only documents the default; the value used when `enabled` is omitted is the one that
  // truncator::Simplify gives its member.
  static constexpr const char* kSignature = "(enabled=True)";
  static constexpr const char* kDoc = "";
  static constexpr std::tuple kSettings{Setting<&Simplify::enabled>{"enabled"}};
};

}  // namespace

// The cell is a function-local static, built on the first call, so it does not depend on the
// initialisation order of other source files. Later calls return the same cell, which lets parsing
// test against the very class that truncator_to_python instantiates.
py::TypeCell& weight_truncator_type() {
  static py::TypeCell cell{&SettingsClass<WeightClass>::spec};
  return cell;
}
py::TypeCell& coefficient_truncator_type() {
  static py::TypeCell cell{&SettingsClass<CoefficientClass>::spec};
  return cell;
}
py::TypeCell& frequency_truncator_type() {
  static py::TypeCell cell{&SettingsClass<FrequencyClass>::spec};
  return cell;
}
py::TypeCell& term_budget_type() {
  static py::TypeCell cell{&SettingsClass<TermBudgetClass>::spec};
  return cell;
}
py::TypeCell& monomial_budget_type() {
  static py::TypeCell cell{&SettingsClass<MonomialBudgetClass>::spec};
  return cell;
}
// Like the other accessors, passes the builder as a function pointer; each SettingsClass
// instantiation supplies a distinct one.
py::TypeCell& simplify_type() {
  static py::TypeCell cell{&SettingsClass<SimplifyClass>::spec};
  return cell;
}

}  // namespace velkor
