// The state every numerical propagator object owns, its construction from the six constructor
// arguments, and the members PauliPropagator and MajoranaPropagator share over it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/src/pool.h"
#include "core/src/run_config.h"
#include "module/binding/ref.h"
#include "module/binding/types.h"

namespace velkor {

/// What a propagator holds between and during runs. The propagator classes keep it as their instance
/// value (py::Box<PropagatorState>); a run takes the object's exclusive borrow for its whole length.
struct PropagatorState {
  RunConfig run;
  /// The noise object (any Python object), resolved at each run start; empty when none.
  py::Ref noise;

  PropagatorState() = default;
  PropagatorState(PropagatorState&&) = default;
  PropagatorState& operator=(PropagatorState&&) = delete;
  /// `drop_propagator_state`: releases the noise object, then the run configuration (pipeline, pool
  /// share, event log, file name). Needs the interpreter lock (the noise reference).
  ~PropagatorState();
};

/// A propagator's own pool for an `n_threads` request (absent or 0: the default size); RuntimeError with
/// the system's text when a worker thread cannot be started.
PoolRef build_propagator_pool(std::optional<uint64_t> n_threads);

/// A `logger` argument (a Logger, else the TypeError of a failed instance check) copied into a run
/// configuration: its file name and event cadence. The file is not opened here.
void set_run_logger(RunConfig& run, PyObject* logger);

/// The body of both propagators' `__new__`. Arguments are borrowed and null when omitted. Raises the
/// constructor errors (TypeError, OverflowError, ValueError, RuntimeError) and releases what it built.
PropagatorState build_propagator_state(PyObject* noise, PyObject* truncation, PyObject* schedule,
                                       PyObject* n_threads, PyObject* progress_bar, PyObject* logger);

/// The state inside a propagator object (no borrow taken; see py::borrow_flag<PropagatorState>).
inline PropagatorState& propagator_state(PyObject* self) { return py::value_of<PropagatorState>(self); }

/// Shared members of the two numerical propagator classes, for their method and getset tables.
/// `tp_new`: parses "(noise=None, truncation=None, schedule=None, n_threads=None, progress_bar=False,
/// logger=None)"; `function` names the class in argument-list errors.
PyObject* propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* function);
PyObject* propagator_set_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* propagator_set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* propagator_get_noise(PyObject* self, void*);
PyObject* propagator_get_truncators(PyObject* self, void*);
PyObject* propagator_get_schedule(PyObject* self, void*);
int propagator_set_schedule(PyObject* self, PyObject* value, void*);

}  // namespace velkor
