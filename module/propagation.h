// A numerical propagator's run: the engine's loop driven from Python, with the hooks that give it the
// interpreter's services (Ctrl-C, the progress bar, noise objects called per term) and release the
// interpreter lock around every kernel and flush.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/soa/gate.h"
#include "core/src/soa/propagator.h"
#include "core/src/soa/store.h"
#include "module/binding/errors.h"
#include "module/binding/ref.h"
#include "module/circuit_protocol.h"
#include "module/noise_resolution.h"
#include "module/progress.h"
#include "module/run_hooks.h"
#include "module/state.h"

namespace velkor {

/// Turns a circuit's layers (gate objects, circuit order) into compiled gates for a store of the given
/// row width and site count; the gate reader of a term kind.
using CompileLayersFn = CompiledLayers (*)(const std::vector<std::vector<py::Ref>>& layers,
                                           uint64_t words_per_term, uint64_t n_sites);

/// Back-propagates `store` (a fresh copy of the observable, evolved in place) through `circuit` with the
/// propagator's settings: opens the event log, reads and compiles the circuit, folds the truncators,
/// resolves the noise, creates the progress bar, then runs the loop. Returns the term count after every
/// gate when `history` is set (else an empty list). Errors are thrown as C++ exceptions or as a pending
/// Python error (py::PyErrSet); the caller then discards the store.
template <TermKind Kind, typename Coeff>
std::vector<uint64_t> propagate_from_python(PropagatorState& state, TermStore<Kind, Coeff>& store,
                                            PyObject* circuit, bool history, CompileLayersFn compile) {
  state.run.open_event_log();
  const CompiledLayers layers =
      compile(py::read_circuit_layers(circuit), store.words_per_term(), store.n_sites());
  const PoolRef pool = state.run.pool;  // the run's share
  RunSettings settings = state.run.settings();
  if (state.noise) settings.noise = resolve_noise(state.noise.get());
  settings.history = history;
  InterpreterHooks hooks(state.noise.get(), create_progress_bar(state.run.progress_bar, gate_count(layers)));
  return back_propagate(layers, settings, store, hooks);
}

}  // namespace velkor
