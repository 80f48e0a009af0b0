// The Python class PauliPropagator: its configuration members over the shared PropagatorState.
#include "pauli/src/propagator_py.h"

#include "module/settings.h"
#include "module/state.h"
#include "pauli/src/propagation_py.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kClassDoc =
    "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n"
    "\n"
    "Arguments:\n"
    "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
    "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
    "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
    "        symbolic-only FrequencyTruncator is rejected.\n"
    "    schedule: Optional FlushSchedule controlling the lossless merge cadence.\n"
    "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
    "    progress_bar: Display a tqdm progress bar during propagation.\n"
    "    logger: Optional Logger for verbose JSON Lines event logging.";
// clang-format on

// clang-format off
constexpr const char* kSetNoiseDoc =
    "set_noise($self, noise=None)\n"
    "--\n"
    "\n"
    "Set the noise model for this propagator.";
// clang-format on

// clang-format off
constexpr const char* kSetTruncationDoc =
    "set_truncation($self, truncation=None)\n"
    "--\n"
    "\n"
    "Replace the truncation pipeline (accepts the same forms as the\n"
    "constructor's `truncation`); the current schedule is preserved.";
// clang-format on

PyObject* pauli_propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return propagator_new(type, args, kwargs, "PauliPropagator.__new__");
}

py::ClassSpec build_spec() {
  static PyMethodDef methods[] = {
      {"propagate", fastcall(pauli_propagator_propagate), METH_FASTCALL | METH_KEYWORDS, kPropagateDoc},
      {"expectation_value", fastcall(pauli_propagator_expectation_value), METH_FASTCALL | METH_KEYWORDS,
       kExpectationValueDoc},
      {"set_noise", fastcall(propagator_set_noise), METH_FASTCALL | METH_KEYWORDS, kSetNoiseDoc},
      {"set_truncation", fastcall(propagator_set_truncation), METH_FASTCALL | METH_KEYWORDS,
       kSetTruncationDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"noise", propagator_get_noise, nullptr, "The noise model used during propagation, if any.", nullptr},
      {"truncators", propagator_get_truncators, nullptr,
       "The active truncation pipeline as a list of truncator objects.", nullptr},
      {"schedule", propagator_get_schedule, propagator_set_schedule, "The flush/merge schedule.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<PropagatorState>(
      "PauliPropagator",
      "(noise=None, truncation=None, schedule=None, n_threads=None, progress_bar=False, logger=None)",
      kClassDoc, false);
  spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
  spec.tp_new = pauli_propagator_new;
  return spec;
}

}  // namespace

py::TypeCell& pauli_propagator_type() {
  static py::TypeCell cell{&build_spec};
  return cell;
}

}  // namespace velkor
