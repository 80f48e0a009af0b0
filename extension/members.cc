// The registration table: every class and function of the module, in order. It is the one file that
// names the classes of every layer, so it sits above them all.
#include <Python.h>

#include <vector>

#include "hybrid/src/mps_py.h"
#include "majorana/src/monomial_py.h"
#include "majorana/src/propagator_py.h"
#include "majorana/src/termsum_py.h"
#include "module/logger.h"
#include "module/noise.h"
#include "module/plugins.h"
#include "module/policy.h"
#include "module/registry.h"
#include "module/truncators.h"
#include "pauli/src/propagator_py.h"
#include "pauli/src/string_py.h"
#include "pauli/src/termsum_py.h"
#include "surrogate/src/majorana_surrogate_py.h"
#include "surrogate/src/pauli_surrogate_py.h"
#include "surrogate/src/policy_py.h"

namespace velkor {

namespace {

// The constant is a sufficient answer because Python can call this only after the module has
// loaded, and PyInit__accel_core raises ImportError before initialising it on a processor without
// the required instructions. Both parameters go unused: with METH_NOARGS the second one is always
// null.
PyObject* accel_available(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// Defined at namespace scope because a Python function object keeps a pointer to its PyMethodDef,
// which must therefore outlive it. The docstring follows CPython's signature convention: the text
// before the "--" line becomes __text_signature__, and here nothing is left over for __doc__.
PyMethodDef accel_available_def = {"accel_available", accel_available, METH_NOARGS,
                                   "accel_available()\n--\n\n"};

}  // namespace

// Each row gives the Python name and then exactly one non-null pointer: the type for a class, in
// the second place, or the method definition for a function, in the third. A new row must keep to
// that pattern. The vector is built afresh on every call, and since braced initialisers are
// evaluated left to right, the type accessors run in the order of the rows.
std::vector<Member> registration_table() {
  return {
      {"accel_available", nullptr, &accel_available_def},
      {"MajoranaMonomial", &majorana_monomial_type(), nullptr},
      {"PauliString", &pauli_string_type(), nullptr},
      {"MajoranaTermSum", &majorana_term_sum_type(), nullptr},
      {"MajoranaTermStreamer", &majorana_term_streamer_type(), nullptr},
      {"PauliTermSum", &pauli_term_sum_type(), nullptr},
      {"PauliTermStreamer", &pauli_term_streamer_type(), nullptr},
      {"TruncationPolicy", &truncation_policy_type(), nullptr},
      {"UniformNoiseModel", &uniform_noise_model_type(), nullptr},
      {"GateNoiseModel", &gate_noise_model_type(), nullptr},
      {"NativeNoiseModel", &native_noise_model_type(), nullptr},
      {"MajoranaPropagator", &majorana_propagator_type(), nullptr},
      {"PauliPropagator", &pauli_propagator_type(), nullptr},
      {"PropagationResult", &propagation_result_type(), nullptr},
      {"Logger", &logger_type(), nullptr},
      {"FrequencyTruncationPolicy", &frequency_truncation_policy_type(), nullptr},
      {"FlushSchedule", &flush_schedule_type(), nullptr},
      {"FrequencyTruncator", &frequency_truncator_type(), nullptr},
      {"CoefficientTruncator", &coefficient_truncator_type(), nullptr},
      {"WeightTruncator", &weight_truncator_type(), nullptr},
      {"TermBudget", &term_budget_type(), nullptr},
      {"MonomialBudget", &monomial_budget_type(), nullptr},
      {"NativeTruncator", &native_truncator_type(), nullptr},
      {"Simplify", &simplify_type(), nullptr},
      {"PauliSurrogateModel", &pauli_surrogate_model_type(), nullptr},
      {"MajoranaSurrogateModel", &majorana_surrogate_model_type(), nullptr},
      {"PauliSurrogatePropagator", &pauli_surrogate_propagator_type(), nullptr},
      {"MajoranaSurrogatePropagator", &majorana_surrogate_propagator_type(), nullptr},
      {"hybrid_expectation", nullptr, hybrid_expectation_def()},
  };
}

}  // namespace velkor
