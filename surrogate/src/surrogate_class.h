// The Python classes of surrogate propagation, written once for every term kind: the surrogate gate
// reader, the model class (evaluation, persistence) and the propagator class (configuration, build).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bitset.h"
#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/ref.h"
#include "module/binding/types.h"
#include "module/circuit_protocol.h"
#include "module/progress.h"
#include "module/run_hooks.h"
#include "module/settings.h"
#include "module/truncation.h"
#include "surrogate/src/build.h"
#include "surrogate/src/model.h"
#include "surrogate/src/model_file.h"

namespace velkor {

/// A gate's "param_index" (required; None reads "angle" instead) as its angle.
GateAngle read_gate_angle(PyObject* gate);

/// One gate object of a parametrised circuit, read in the order generator, param_index, angle (only
/// without a parameter), is_intermediate, qiskit_gate_idx. `GateKind` is the kind's generator reader
/// of the numerical circuits (see py::read_gate).
template <typename GateKind>
SurrogateGate read_surrogate_gate(PyObject* gate, uint64_t words_per_term, uint64_t n_sites) {
  py::Ref generator = py::check(PyObject_GetAttrString(gate, "generator"));
  auto value = GateKind::read_generator(generator.get());
  SurrogateGate out;
  out.angle = read_gate_angle(gate);
  out.is_intermediate = py::read_is_intermediate(gate);
  out.qiskit_gate_idx = py::read_qiskit_gate_idx(gate);
  CompiledGate rows;
  GateKind::generator_rows(value, words_per_term, n_sites, rows);
  out.row0 = std::move(rows.row0);
  out.row1 = std::move(rows.row1);
  return out;
}

template <typename GateKind>
SurrogateLayers compile_surrogate_layers(const std::vector<std::vector<py::Ref>>& layers,
                                         uint64_t words_per_term, uint64_t n_sites) {
  return py::walk_layers<SurrogateGate>(layers, words_per_term, n_sites, &read_surrogate_gate<GateKind>);
}

/// The truncator list and merge cadence of a surrogate propagator's `truncation` argument (null for
/// None): a FrequencyTruncationPolicy decomposed, or what parse_truncation accepts. A Native stage is
/// refused (ValueError).
ParsedTruncation resolve_surrogate_truncation(PyObject* truncation, ScheduleArg schedule);

/// The body of both surrogate propagators' `__new__` (arguments borrowed, null when omitted).
SurrogatePropagatorState build_surrogate_state(PyObject* truncation, PyObject* schedule, PyObject* n_threads,
                                               PyObject* progress_bar, PyObject* logger);

/// Parameter values from a non-str sequence of numbers; TypeErrors under "argument '<name>': ".
std::vector<double> read_parameters(const char* name, PyObject* o);

/// Member functions shared by both model classes (the class only changes names and texts).
PyObject* surrogate_model_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* surrogate_model_evaluate_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* surrogate_model_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
/// `load` for the class `type`.
PyObject* surrogate_model_load(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* surrogate_model_n_params(PyObject* self, void*);
PyObject* surrogate_model_n_terms(PyObject* self, void*);
PyObject* surrogate_model_n_monomials(PyObject* self, void*);
/// "<class name>(n_terms=N, n_params=P)".
PyObject* surrogate_model_repr(PyObject* self);

/// Member functions shared by both propagator classes.
PyObject* surrogate_propagator_set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames);
PyObject* surrogate_propagator_truncators(PyObject* self, void*);
PyObject* surrogate_propagator_get_schedule(PyObject* self, void*);
int surrogate_propagator_set_schedule(PyObject* self, PyObject* value, void*);

/// The model class and the propagator class of one kind. `Spec` supplies:
///   Kind, GateKind, Sum (the kind's term-sum value type);
///   kModelName, kModelDoc, kPropagatorName, kPropagatorDoc, kBuildDoc, kSumClassName;
///   model docstrings kEvaluateDoc, kEvaluateBatchDoc, kSaveDoc, kLoadDoc, kNParamsDoc, kNTermsDoc,
///   kNMonomialsDoc (null: none beyond the signature);
///   sum_value(o) (the observable's value, TypeError for other objects).
template <typename Spec>
class SurrogateClasses {
 public:
  static py::TypeCell& model_type() {
    static py::TypeCell cell{&model_spec};
    return cell;
  }
  static py::TypeCell& propagator_type() {
    static py::TypeCell cell{&propagator_spec};
    return cell;
  }

 private:
  using Kind = typename Spec::Kind;
  using Sum = typename Spec::Sum;

  static PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard(
        [&]() -> PyObject* { return surrogate_model_load(model_type().require(), args, nargs, kwnames); });
  }

  static py::ClassSpec model_spec() {
    static const std::string evaluate_doc =
        std::string("evaluate($self, params)\n--\n\n") + Spec::kEvaluateDoc;
    static const std::string batch_doc =
        std::string("evaluate_batch($self, param_sets)\n--\n\n") + text(Spec::kEvaluateBatchDoc);
    static const std::string save_doc = std::string("save($self, path)\n--\n\n") + text(Spec::kSaveDoc);
    static const std::string load_doc = std::string("load(path)\n--\n\n") + text(Spec::kLoadDoc);
    static PyMethodDef methods[] = {
        py::fastcall_method("evaluate", surrogate_model_evaluate, evaluate_doc.c_str()),
        py::fastcall_method("evaluate_batch", surrogate_model_evaluate_batch, batch_doc.c_str()),
        py::fastcall_method("save", surrogate_model_save, save_doc.c_str()),
        py::fastcall_method("load", load, load_doc.c_str(), METH_STATIC),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"n_params", surrogate_model_n_params, nullptr, Spec::kNParamsDoc, nullptr},
        {"n_terms", surrogate_model_n_terms, nullptr, Spec::kNTermsDoc, nullptr},
        {"n_monomials", surrogate_model_n_monomials, nullptr, Spec::kNMonomialsDoc, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::ClassSpec spec = py::class_spec<SurrogateModel>(Spec::kModelName, nullptr, Spec::kModelDoc, false);
    spec.slots = {{Py_tp_methods, methods},
                  {Py_tp_getset, getset},
                  {Py_tp_repr, reinterpret_cast<void*>(surrogate_model_repr)}};
    return spec;
  }

  static const char* text(const char* doc) { return doc ? doc : ""; }

  static PyObject* propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const std::string function = std::string(Spec::kPropagatorName) + ".__new__";
    const auto params =
        py::params(function.c_str(), {"truncation", "schedule", "n_threads", "progress_bar", "logger"}, 0);
    return py::entry(params, args, kwargs, [&](const auto& a) {
      return py::new_instance(type, build_surrogate_state(a[0], a[1], a[2], a[3], a[4])).release();
    });
  }

  static PyObject* build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto kParams = py::params("build", {"observable", "circuit", "initial_state"}, 2);
    return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
      py::ExclusiveBorrow running(py::borrow_flag<SurrogatePropagatorState>(self));
      SurrogatePropagatorState& state = py::value_of<SurrogatePropagatorState>(self);
      const Sum& observable =
          py::convert_arg("observable", [&]() -> const Sum& { return Spec::sum_value(a[0]); });
      py::SharedBorrow reading(py::borrow_flag<Sum>(a[0]));
      PyObject* circuit = a[1];
      py::Ref n_params_obj = py::check(PyObject_GetAttrString(circuit, "n_params"));
      const uint64_t n_params = py::to_u64(n_params_obj.get());
      SymStore<Kind> store = std::visit([](const auto& s) { return symbolic_copy(s); }, observable.store());
      const Bitset initial_state = a.present(2) ? py::bitset_from_int(a[2]) : Bitset();
      state.run.open_event_log();
      const SurrogateLayers layers = compile_surrogate_layers<typename Spec::GateKind>(
          py::read_circuit_layers(circuit), store.words_per_term(), store.n_sites());
      uint64_t gates = 0;
      for (const auto& layer : layers) gates += layer.size();
      InterpreterHooks hooks(nullptr, create_progress_bar(state.run.progress_bar, gates));
      SurrogateModel model =
          build_surrogate<Kind>(state, layers, store, initial_state.words(), n_params, hooks);
      return py::new_instance(model_type().require(), std::move(model)).release();
    });
  }

  static py::ClassSpec propagator_spec() {
    static const std::string build_doc =
        std::string("build($self, observable, circuit, initial_state=None)\n--\n\n") + text(Spec::kBuildDoc);
    static PyMethodDef methods[] = {
        py::fastcall_method("build", build, build_doc.c_str()),
        py::fastcall_method("set_truncation", surrogate_propagator_set_truncation,
                            "set_truncation($self, truncation=None)\n--\n\n"
                            "Replace the truncation pipeline (accepts the same forms as the\n"
                            "constructor's `truncation`). The current schedule is preserved."),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"truncators", surrogate_propagator_truncators, nullptr,
         "The active truncation pipeline as a list of truncator objects.", nullptr},
        {"schedule", surrogate_propagator_get_schedule, surrogate_propagator_set_schedule,
         "The flush/merge schedule.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    py::ClassSpec spec = py::class_spec<SurrogatePropagatorState>(
        Spec::kPropagatorName,
        "(truncation=None, schedule=None, n_threads=None, progress_bar=False, logger=None)",
        Spec::kPropagatorDoc, false);
    spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
    spec.tp_new = propagator_new;
    return spec;
  }
};

}  // namespace velkor
