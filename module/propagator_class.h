// The Python class of a numerical propagator, written once for every term kind.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bitset.h"
#include "core/src/soa/kernels.h"
#include "core/src/termsum/file.h"
#include "core/src/termsum/term_map.h"
#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/types.h"
#include "module/logger.h"
#include "module/propagation.h"
#include "module/settings.h"
#include "module/state.h"

namespace velkor {

/// A propagator class over the shared PropagatorState. `Spec` is all a kind writes to get it (see
/// PauliPropagatorSpec):
///   SumClass      the kind's TermSumClass (its observable and result type);
///   compile       the kind's circuit reader (CompileLayersFn);
///   kName         the class name;
///   kClassDoc, kPropagateDoc, kExpectationValueDoc, kSetNoiseDoc, kNoiseDoc   the texts that differ by kind
///                 (the methods' texts after their signatures, which follow the parameters here).
template <typename Spec>
class PropagatorClass {
 public:
  using SumClass = typename Spec::SumClass;
  using Terms = typename SumClass::Terms;
  using Sum = typename SumClass::Sum;

  static py::TypeCell& type() { return cell_; }

 private:
  /// The observable argument: an instance of the kind's term sum (or a subclass), read under a shared
  /// borrow that the caller holds for the whole run.
  static const Sum& observable_arg(PyObject* o) {
    return py::convert_arg("observable", [&]() -> const Sum& { return SumClass::sum_value(o); });
  }

  /// The result file's path, when given; checked before the run.
  static std::optional<std::string> filename_arg(PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    return py::path_arg("filename", o);
  }

  template <typename Store>
  static void save_terms(const std::optional<std::string>& filename, const Store& store) {
    if (filename) write_term_sum_file<Terms>(*filename, terms_from_store<Terms>(store));
  }

  /// Runs `finish(state, store, history)` on a fresh copy of the observable evolved through the circuit.
  template <typename Finish>
  static PyObject* run(PyObject* self, PyObject* observable_obj, PyObject* circuit, bool history,
                       Finish&& finish) {
    py::ExclusiveBorrow running(py::borrow_flag<PropagatorState>(self));
    PropagatorState& state = propagator_state(self);
    const Sum& observable = observable_arg(observable_obj);
    py::SharedBorrow reading(py::borrow_flag<Sum>(observable_obj));
    return std::visit(
        [&](const auto& source) -> PyObject* {
          auto store = source.clone();
          std::vector<uint64_t> counts = propagate_from_python(state, store, circuit, history, Spec::compile);
          return finish(state, store, std::move(counts));
        },
        observable.store());
  }

  static PyObject* propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("propagate", {"observable", "circuit", "filename"}, 2);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
      const std::optional<std::string> filename = filename_arg(a[2]);
      return run(self, a[0], a[1], false, [&](PropagatorState&, auto& store, std::vector<uint64_t>) {
        save_terms(filename, store);
        return SumClass::new_sum_object(Sum::from_store(std::move(store))).release();
      });
    });
  }

  static PyObject* expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    static constexpr auto kParams =
        py::params("expectation_value", {"observable", "circuit", "initial_state", "filename"}, 2);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
      const std::optional<std::string> filename = filename_arg(a[3]);
      const Bitset initial_state = a.present(2) ? py::bitset_from_int(a[2]) : Bitset();
      return run(
          self, a[0], a[1], true, [&](PropagatorState& state, auto& store, std::vector<uint64_t> counts) {
            using Coeff = std::decay_t<decltype(store.coeffs[0])>;
            // Evaluated in the pool with the lock held.
            const double value = state.run.pool->run([&] {
              return velkor::expectation_value<typename Terms::Kind, Coeff>(store, initial_state.words());
            });
            save_terms(filename, store);
            return new_propagation_result(std::move(counts), value).release();
          });
    });
  }

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const std::string function = std::string(Spec::kName) + ".__new__";
    return propagator_new(type, args, kwargs, function.c_str());
  }

  static py::ClassSpec build() {
    static const std::string propagate_doc =
        "propagate($self, observable, circuit, filename=None)\n--\n\n" + std::string(Spec::kPropagateDoc);
    static const std::string expectation_value_doc =
        "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n" +
        std::string(Spec::kExpectationValueDoc);
    static const std::string set_noise_doc =
        "set_noise($self, noise=None)\n--\n\n" + std::string(Spec::kSetNoiseDoc);
    static PyMethodDef methods[] = {
        py::fastcall_method("propagate", propagate, propagate_doc.c_str()),
        py::fastcall_method("expectation_value", expectation_value, expectation_value_doc.c_str()),
        py::fastcall_method("set_noise", propagator_set_noise, set_noise_doc.c_str()),
        py::fastcall_method("set_truncation", propagator_set_truncation, kSetTruncationDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"noise", propagator_get_noise, nullptr, Spec::kNoiseDoc, nullptr},
        {"truncators", propagator_get_truncators, nullptr,
         "The active truncation pipeline as a list of truncator objects.", nullptr},
        {"schedule", propagator_get_schedule, propagator_set_schedule, "The flush/merge schedule.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::ClassSpec spec = py::class_spec<PropagatorState>(
        Spec::kName,
        "(noise=None, truncation=None, schedule=None, n_threads=None, progress_bar=False, logger=None)",
        Spec::kClassDoc, false);
    spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
    spec.tp_new = &construct;
    return spec;
  }

  // clang-format off
  static constexpr const char* kSetTruncationDoc =
      "set_truncation($self, truncation=None)\n"
      "--\n"
      "\n"
      "Replace the truncation pipeline (accepts the same forms as the\n"
      "constructor's `truncation`); the current schedule is preserved.";
  // clang-format on

  static inline py::TypeCell cell_{&build};
};

}  // namespace velkor
