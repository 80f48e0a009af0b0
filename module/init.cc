// The init function body: interpreter and module cells, and the registration table.
#include <Python.h>

#include <atomic>
#include <vector>

#include "hybrid/src/mps_py.h"
#include "majorana/src/monomial_py.h"
#include "majorana/src/propagator_py.h"
#include "majorana/src/termsum_py.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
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

PyObject* accel_available(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// The text before the "--" marker is a signature that CPython serves as __text_signature__,
// leaving an empty __doc__. Function objects point to this definition instead of copying it, so it
// needs static storage.
PyMethodDef accel_available_def = {"accel_available", accel_available, METH_NOARGS,
                                   "accel_available()\n--\n\n"};

// -1 means that no interpreter has claimed the module yet. The first init_accel_core call stores
// its interpreter's id, and nothing here resets it, so the claim stands even if that import fails
// later.
std::atomic<int64_t> g_interpreter{-1};
// An owned reference, set once populate_module has succeeded and then kept for the process. While
// it is null, the next init_accel_core call builds a module from scratch.
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_accel_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

/// The registration table, in order. Rows of classes not in this build are absent.
std::vector<Member> members() {
  // A row without a method definition must have a type cell, because populate_module then uses the
  // cell unconditionally. The order of the rows becomes the order of the names in __all__.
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

// Publishes `value` under `name` and lists the name in __all__, which the first call creates
// empty. The list and the module take their own references, so the caller keeps the one it passed.
// Calling this twice with one name would list it twice, since nothing checks for duplicates.
void add_member(PyObject* module, const char* name, PyObject* value) {
  py::Ref all;
  if (PyObject_HasAttrString(module, "__all__")) {
    all = py::check(PyObject_GetAttrString(module, "__all__"));
  } else {
    all = py::check(PyList_New(0));
    py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  py::Ref text = py::check(PyUnicode_FromString(name));
  py::check_status(PyList_Append(all.get(), text.get()));
  py::check_status(PyObject_SetAttrString(module, name, value));
}

void populate_module(PyObject* module) {
  for (const Member& m : members()) {
    if (m.function) {
      // The module becomes the function's self argument. `fn` drops its own reference at the end
      // of the block, after add_member has stored the function in the module.
      py::Ref fn = py::check(PyCFunction_NewEx(m.function, module, nullptr));
      add_member(module, m.name, fn.get());
    } else {
      // get_or_create leaves the Python error pending on failure, so throwing PyErrSet passes on
      // the original cause; require() would print that error and replace it with an internal
      // fault. The cell keeps owning the type, so no reference is released here.
      PyTypeObject* type = m.type->get_or_create();
      if (!type) throw py::PyErrSet{};
      add_member(module, m.name, reinterpret_cast<PyObject*>(type));
    }
  }
}

}  // namespace

PyObject* init_accel_core() {
  return py::guard([]() -> PyObject* {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
      // CPython demands a pending exception whenever an init function returns null, so one is set
      // if the failed id lookup left none.
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return nullptr;
    }
    int64_t expected = -1;
    // The exchange succeeds only for the first caller. When it fails, it loads the stored id into
    // `expected`: with 0 stored, interpreter 0 reads back 0 and goes on, while interpreter 1 reads
    // 0, differs and gets the ImportError.
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "velkor._accel_core does not yet support subinterpreters: it can be imported in one "
                      "interpreter per process (see https://github.com/velkor-quantum/velkor/issues)");
      return nullptr;
    }
    // A repeated call in the same interpreter gets the existing module with a new reference, so
    // its members are not registered again.
    if (g_module) return py::Ref::borrow(g_module).release();
    // The exception class is made only while none is set or SystemError still stands in for it, so
    // a retried import does not replace one already set. It derives from BaseException, so an
    // `except Exception` clause in Python does not catch it.
    if (!py::internal_error_type() || py::internal_error_type() == PyExc_SystemError) {
      PyObject* err = PyErr_NewException("velkor._accel_core.InternalError", PyExc_BaseException, nullptr);
      if (!err) return nullptr;
      py::set_internal_error_type(err);
    }
    py::install_blocking_hooks();
    // If populate_module throws, `module` releases the partly filled object and g_module stays
    // null, so a later call can try again. Types already created stay in their cells and are
    // reused then.
    py::Ref module = py::check(PyModule_Create2(&g_module_def, 1013));
    populate_module(module.get());
    // If g_module was filled while the members were being registered, that first module is kept
    // and this one is dropped on return.
    if (!g_module) g_module = py::Ref::borrow(module.get()).release();
    return py::Ref::borrow(g_module).release();
  });
}

}  // namespace velkor
