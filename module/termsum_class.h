// The Python classes of a term kind's term sum and term streamer, written once for every kind.
#pragma once

#include <Python.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/termsum/file.h"
#include "core/src/termsum/term_map.h"
#include "core/src/termsum/termsum.h"
#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/types.h"
#include "module/noise_resolution.h"
#include "module/policy.h"

namespace velkor {

/// The cutoffs of a TruncationPolicy (or subclass instance), or none for any other object, which
/// `truncate` then asks through `should_truncate` (also a policy that cannot be borrowed at the moment).
std::optional<PolicyCutoffs> truncation_policy_cutoffs(PyObject* policy);

/// The term-sum class and the streamer class of one kind. `Spec` is all a kind writes to get them (see
/// PauliSumSpec):
///   Terms                  the kind's value-level traits (TermSum<Terms>, the term-sum file codec);
///   kSumName, kSumNew, kStreamerName   class names, and the function name of the constructor's messages;
///   kMergeDtypeError       the ValueError of `merge` when the dtypes differ;
///   kSumDoc, kAddDoc, kTruncateDoc, kSumFromFileDoc, kMergeFromFileDoc, kStreamerFromFileDoc  the
///                          docstrings that name the kind (the others are the same for every kind);
///   extract_term(o)        an owned term from a term object (TypeError for any other object);
///   term_value(o)          a reference to the term inside a term object, checked as extract_term;
///   new_term_object(t)     a new term object.
template <typename Spec>
class TermSumClass {
 public:
  using Terms = typename Spec::Terms;
  using Term = typename Terms::Term;
  using Sum = TermSum<Terms>;

  static py::TypeCell& sum_type() { return sum_cell_; }
  static py::TypeCell& streamer_type() { return streamer_cell_; }

  /// A new object of the term-sum class itself (never a subclass).
  static py::Ref new_sum_object(Sum value) { return py::new_instance(sum_cell_.require(), std::move(value)); }

  /// The value inside a term-sum instance (or subclass instance); TypeError otherwise.
  static Sum& sum_value(PyObject* o) {
    // No borrow is taken here, so the returned reference is guarded only while the caller holds
    // one on the same object.
    py::expect_instance(o, sum_cell_);
    return py::value_of<Sum>(o);
  }

 private:
  using SharedSum = py::Shared<Sum>;
  using ExclusiveSum = py::Exclusive<Sum>;

  // Null (omitted) and None both give float64. Names must match exactly: "Float32" raises
  // ValueError "unknown dtype: Float32", and a value that is not a string fails in the conversion,
  // under the argument's name.
  static DType parse_dtype(PyObject* o) {
    if (!o || o == Py_None) return DType::kFloat64;
    std::string text = py::convert_arg("dtype", [&] { return py::to_string(o); });
    if (text == "float64") return DType::kFloat64;
    if (text == "float32") return DType::kFloat32;
    throw ValueError("unknown dtype: " + text);
  }

  // The term-sum class.

  static PyObject* sum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr auto kParams = py::params(Spec::kSumNew, {"terms", "dtype"}, 0);
    return py::entry(kParams, args, kwargs, [&](const auto& a) -> PyObject* {
      PyObject* terms = a.present(0) ? a[0] : nullptr;
      // PyDict_Check also accepts subclasses of dict; other mappings are refused with the
      // conversion error for "terms".
      if (terms && !PyDict_Check(terms))
        py::convert_arg("terms", [&] { py::raise_cannot_convert(terms, "PyDict"); });
      // The precision is fixed when the sum is constructed, so the dtype has to be known before
      // the first term goes in. A bad dtype is therefore reported ahead of a bad entry.
      DType dtype = parse_dtype(a[1]);
      Sum sum(dtype);
      if (terms) fill_from_dict(sum, terms);
      // Uses the type being constructed, so calling a subclass yields an instance of that
      // subclass; copy and from_file go through new_sum_object and yield the base class.
      return py::new_instance(type, std::move(sum)).release();
    });
  }

  static void fill_from_dict(Sum& sum, PyObject* dict) {
    Py_ssize_t initial = PyDict_Size(dict);
    sum.reserve_terms(static_cast<size_t>(initial));
    Py_ssize_t pos = 0, seen = 0;
    for (;;) {
      // A value's conversion may run Python code that changes the dict; stop as Python's own iteration
      // would.
      if (PyDict_Size(dict) != initial) throw RuntimeError("dictionary changed size during iteration");
      PyObject *k, *v;
      if (!PyDict_Next(dict, &pos, &k, &v)) break;
      // Catches changes that leave the size equal, such as one key removed and another inserted.
      // With 3 entries at the start, seen is 0, 1 and 2 for the first three; a fourth entry finds
      // it at 3 and raises.
      if (seen++ == initial) throw RuntimeError("dictionary keys changed during iteration");
      // PyDict_Next lends its references. Own references keep the key and value alive if the
      // conversion below runs code that removes them from the dict.
      py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);
      Term term = Spec::extract_term(key.get());
      double c = py::to_f64(value.get());
      sum.add(std::move(term), c);
    }
  }

  static Py_ssize_t sum_len(PyObject* self) {
    // A length slot reports failure as -1 with an exception set. Starting at -1 gives that result
    // when the borrow fails, because the assignment is then never reached.
    Py_ssize_t n = -1;
    py::guard_status([&] { n = static_cast<Py_ssize_t>(SharedSum(self).value.len()); });
    return n;
  }

  static PyObject* sum_getitem(PyObject* self, PyObject* key) {
    return py::guard([&] {
      SharedSum held(self);
      // The explicit return type makes the lambda pass on a reference into the key object; a
      // deduced one would copy the term for each lookup. The caller's reference to the key keeps
      // it alive during the call.
      const Term& term = py::convert_arg("term", [&]() -> const Term& { return Spec::term_value(key); });
      return py::from_f64(held.value.get(term)).release();
    });
  }

  static int sum_setitem(PyObject* self, PyObject* key, PyObject* value) {
    return py::guard_status([&] {
      // Python uses this same slot for "del sum[term]" and passes a null value, which has to be
      // caught before the coefficient is converted.
      if (!value) throw py::NotImplementedErr("can't delete item");
      // Held across both conversions: if the coefficient's conversion runs Python code that uses
      // this sum, that code finds it borrowed.
      ExclusiveSum held(self);
      Term term = py::convert_arg("term", [&] { return Spec::extract_term(key); });
      double c = py::convert_arg("coeff", [&] { return py::to_f64(value); });
      held.value.set(std::move(term), c);
    });
  }

  static PyObject* get_dtype(PyObject* self, void*) {
    // The temporary borrow lasts until the end of the full expression, so it still covers the
    // reading of the dtype.
    return py::guard([&] { return py::from_string(dtype_name(SharedSum(self).value.dtype())).release(); });
  }

  static PyObject* sum_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("add", {"term", "coeff"}, 2);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      // Both arguments are converted before the sum is modified, so a failed conversion leaves the
      // terms as they were. The term comes first and is the one reported when both are bad.
      ExclusiveSum held(self);
      Term term = py::convert_arg("term", [&] { return Spec::extract_term(a[0]); });
      double c = py::convert_arg("coeff", [&] { return py::to_f64(a[1]); });
      held.value.add(std::move(term), c);
      return py::none().release();
    });
  }

  static PyObject* sum_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("scale", {"factor"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      ExclusiveSum held(self);
      double factor = py::convert_arg("factor", [&] { return py::to_f64(a[0]); });
      held.value.scale(factor);
      return py::none().release();
    });
  }

  static PyObject* sum_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("merge", {"other"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      ExclusiveSum held(self);
      py::convert_arg("other", [&] { py::expect_instance(a[0], sum_cell_); });
      // The exclusive borrow on self is already held, so merging a sum into itself fails here
      // instead of reading rows while they are being added.
      SharedSum other(a[0]);
      // Compared before the first row is merged, so sums of different precision are refused with
      // neither one changed.
      if (other.value.dtype() != held.value.dtype()) throw ValueError(Spec::kMergeDtypeError);
      held.value.merge(other.value);
      return py::none().release();
    });
  }

  // Works in two passes: a keep flag is computed for each row, then retain drops the others in one
  // go. Row indices stay valid while the policy is being asked, and an exception from the policy
  // leaves the sum untouched.
  static PyObject* sum_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("truncate", {"policy"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      ExclusiveSum held(self);
      PyObject* policy = a[0];
      std::vector<uint8_t> keep;
      // With cutoffs in hand the rows are judged natively, without a Python call per row. This
      // includes instances of TruncationPolicy subclasses, whose own should_truncate is not called
      // on this path.
      if (auto cutoffs = truncation_policy_cutoffs(policy)) {
        keep = held.value.kept_by(TruncationRule(cutoffs->weight_cutoff, cutoffs->coeff_cutoff));
      } else {
        // The count can be read once because the exclusive borrow stays in force during the calls.
        // An empty sum makes no call, so even an object without should_truncate is accepted then.
        uint64_t n = held.value.len();
        keep.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
          py::Ref weight = py::from_u64(held.value.row_weight(i));
          py::Ref magnitude = py::from_f64(std::fabs(held.value.coeff(i)));
          py::Ref method = py::check(PyObject_GetAttrString(policy, "should_truncate"));
          PyObject* call_args[] = {weight.get(), magnitude.get()};
          py::Ref verdict = py::check(PyObject_Vectorcall(method.get(), call_args, 2, nullptr));
          // The policy answers whether to drop the row, so the answer is inverted: verdicts False,
          // True, False give flags 1, 0, 1 and the middle row goes.
          keep[i] = !py::to_bool(verdict.get());
        }
      }
      held.value.retain(keep);
      return py::none().release();
    });
  }

  static PyObject* sum_apply_damping(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    static constexpr auto kParams = py::params("apply_damping", {"noise", "active_modes"}, 2);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      ExclusiveSum held(self);
      // Converted before the noise object is looked at, so a bad value raises even for a uniform
      // model, which does not use it.
      uint32_t active_modes = py::convert_arg("active_modes", [&] { return py::to_u32(a[1]); });
      if (auto uniform = borrow_uniform_noise_model(a[0])) {
        held.value.damp_uniform(uniform->damping());
      } else {
        // Each row is scaled as soon as its factor is known, unlike the two passes of truncate. If
        // the call for row 2 raises, rows 0 and 1 stay damped.
        for (uint64_t i = 0; i < held.value.len(); ++i) {
          py::Ref factor = call_damping_factor(a[0], held.value.row_weight(i), active_modes);
          held.value.scale_row(i, damping_factor_value(factor.get()));
        }
      }
      return py::none().release();
    });
  }

  static PyObject* sum_norm_squared(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static constexpr auto kParams = py::params("norm_squared");
    return py::entry(kParams, args, nargs, kwnames, [&](const auto&) {
      return py::from_f64(SharedSum(self).value.norm_squared()).release();
    });
  }

  static PyObject* sum_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("items");
    return py::entry(kParams, args, nargs, kwnames, [&](const auto&) {
      SharedSum held(self);
      uint64_t n = held.value.len();
      // The list starts with null slots that are filled in row order. If building a pair fails,
      // the list is released with the remaining slots still null, which CPython's list
      // deallocation allows.
      py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(n)));
      for (uint64_t i = 0; i < n; ++i) {
        py::Ref term = Spec::new_term_object(held.value.term_at(i));
        py::Ref coeff = py::from_f64(held.value.coeff(i));
        // PyTuple_Pack takes its own references to both items, while PyList_SET_ITEM takes over
        // the one it is given. That is why the pair is released from its Ref and the items are
        // not.
        PyObject* pair = py::check(PyTuple_Pack(2, term.get(), coeff.get())).release();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
      }
      return list.release();
    });
  }

  static PyObject* sum_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("copy");
    return py::entry(kParams, args, nargs, kwnames, [&](const auto&) {
      // The shared borrow ends with this statement, so the source is free again before the Python
      // object for the copy is created.
      Sum copied = SharedSum(self).value.copy();
      return new_sum_object(std::move(copied)).release();
    });
  }

  static PyObject* sum_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("save", {"path"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      SharedSum held(self);
      std::string path = py::path_arg("path", a[0]);
      // The store is a variant, and std::visit needs the same result type from each alternative,
      // so the writer gets one kind of map whatever the sum's precision. The shared borrow stays
      // held until the file is written.
      auto map = std::visit([](const auto& s) { return terms_from_store<Terms>(s); }, held.value.store());
      write_term_sum_file<Terms>(path, map);
      return py::none().release();
    });
  }

  static PyObject* sum_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("from_file", {"path"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      std::string path = py::path_arg("path", a[0]);
      Sum sum = term_sum_from_map<Terms>(read_term_sum_file<Terms>(path));
      // A static method receives no class, so calling it through a subclass still returns the
      // term-sum class itself.
      return new_sum_object(std::move(sum)).release();
    });
  }

  static PyObject* sum_merge_from_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    static constexpr auto kParams = py::params("merge_from_file", {"streamer"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      ExclusiveSum held(self);
      // The streamers of all kinds wrap the same TermFileReader type, so this check against the
      // kind's own class is what keeps a streamer of another kind from being read as Terms.
      py::convert_arg("streamer", [&] { py::expect_instance(a[0], streamer_cell_); });
      // Reading moves the streamer forward, hence the exclusive borrow. Merging continues from its
      // current position: if 2 of 5 records were already taken by iteration, only the remaining 3
      // are added. Records go in one at a time, so those added before a read error stay in the
      // sum.
      py::ExclusiveBorrow streamer_borrow(py::borrow_flag<TermFileReader>(a[0]));
      TermFileReader& reader = py::value_of<TermFileReader>(a[0]);
      while (auto record = reader.next<Terms>()) held.value.add(std::move(record->first), record->second);
      return py::none().release();
    });
  }

  static py::ClassSpec build_sum() {
    // Static because CPython keeps pointers into the method and getset tables for the life of the
    // type instead of copying them.
    static PyMethodDef methods[] = {
        py::fastcall_method("add", &sum_add, Spec::kAddDoc),
        py::fastcall_method("scale", &sum_scale,
                            "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place."),
        py::fastcall_method(
            "merge", &sum_merge,
            "merge($self, other)\n--\n\nAdd all terms from *other* into this sum. Both sums must share the "
            "same dtype."),
        py::fastcall_method("truncate", &sum_truncate, Spec::kTruncateDoc),
        py::fastcall_method(
            "apply_damping", &sum_apply_damping,
            "apply_damping($self, noise, active_modes)\n--\n\nApply noise damping to every coefficient."),
        py::fastcall_method("norm_squared", &sum_norm_squared,
                            "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms."),
        py::fastcall_method("items", &sum_items,
                            "items($self)\n--\n\nReturn all (monomial, coefficient) pairs."),
        py::fastcall_method("copy", &sum_copy, "copy($self)\n--\n\nReturn a shallow copy of this term sum."),
        py::fastcall_method("save", &sum_save, kSaveDoc),
        py::fastcall_method("from_file", &sum_from_file, Spec::kSumFromFileDoc, METH_STATIC),
        py::fastcall_method("merge_from_file", &sum_merge_from_file, Spec::kMergeFromFileDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"dtype", get_dtype, nullptr, "Coefficient precision: \"float64\" or \"float32\".", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::ClassSpec spec = py::class_spec<Sum>(Spec::kSumName, "(terms=None, dtype=None)", Spec::kSumDoc, true);
    // The length function fills both the mapping and the sequence slot, but item access exists
    // only as a mapping, so subscripts are terms and not row numbers. Assignment and deletion
    // share the last slot.
    spec.slots = {
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_mp_length, reinterpret_cast<void*>(&sum_len)},
        {Py_sq_length, reinterpret_cast<void*>(&sum_len)},
        {Py_mp_subscript, reinterpret_cast<void*>(&sum_getitem)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&sum_setitem)},
    };
    spec.tp_new = &sum_new;
    return spec;
  }

  // clang-format off
  static constexpr const char* kSaveDoc =
      "save($self, path)\n"
      "--\n"
      "\n"
      "Save this term sum to a gzip-compressed binary file. Coefficients are\n"
      "always widened to f64 on disk regardless of in-memory precision.\n"
      "\n"
      "Arguments:\n"
      "    path: Destination file path.";
  // clang-format on

  // The streamer class.

  static PyObject* streamer_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("from_file", {"path"}, 1);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
      std::string path = py::path_arg("path", a[0]);
      // The reader is built before the Python object, so an error raised here leaves no half-made
      // streamer behind.
      TermFileReader reader(path);
      return py::new_instance(streamer_cell_.require(), std::move(reader)).release();
    });
  }

  static PyObject* streamer_iter(PyObject* self) {
    // An iterator returns itself as a new reference. A second loop over the same streamer
    // therefore continues where the first one stopped and does not start the file again.
    Py_INCREF(self);
    return self;
  }

  static PyObject* streamer_next(PyObject* self) {
    return py::guard([&]() -> PyObject* {
      // Each call advances the reader, so even fetching one item needs the exclusive borrow; it
      // also keeps merge_from_file and iteration from using the reader at once.
      py::ExclusiveBorrow borrow(py::borrow_flag<TermFileReader>(self));
      auto record = py::value_of<TermFileReader>(self).template next<Terms>();
      if (!record) return nullptr;  // no exception set: the iteration ends
      py::Ref term = Spec::new_term_object(std::move(record->first));
      py::Ref coeff = py::from_f64(record->second);
      return py::check(PyTuple_Pack(2, term.get(), coeff.get())).release();
    });
  }

  static py::ClassSpec build_streamer() {
    static PyMethodDef methods[] = {
        py::fastcall_method("from_file", &streamer_from_file, Spec::kStreamerFromFileDoc, METH_STATIC),
        {nullptr, nullptr, 0, nullptr},
    };
    // No tp_new is set here, in contrast to the sum class; streamer objects are made by from_file,
    // which supplies the open reader.
    py::ClassSpec spec = py::class_spec<TermFileReader>(Spec::kStreamerName, nullptr, "", false);
    spec.slots = {
        {Py_tp_methods, methods},
        {Py_tp_iter, reinterpret_cast<void*>(&streamer_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(&streamer_next)},
    };
    return spec;
  }

  // Declared last: their initialisers name the builders above.
  static inline py::TypeCell sum_cell_{&build_sum};
  // Both cells are static members of the template, so each Spec has its own pair of classes, and
  // the instance checks above tell the kinds apart.
  static inline py::TypeCell streamer_cell_{&build_streamer};
};

}  // namespace velkor
