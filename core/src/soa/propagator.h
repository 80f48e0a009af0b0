// The back-propagation loop of numerical runs, generic over the term kind and the coefficient type.
// It reads the circuit and calls noise objects and the progress bar through Python, so only extension
// sources include it; the kernels and flushes it drives are plain C++ and run with the lock released.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/events.h"
#include "core/src/phase_timers.h"
#include "core/src/soa/flush.h"
#include "core/src/soa/gate.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/store.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/ref.h"
#include "module/circuit_protocol.h"
#include "module/noise_resolution.h"
#include "module/progress.h"
#include "module/state.h"
#include "module/truncation.h"

namespace velkor {

/// Turns a circuit's layers (gate objects, circuit order) into compiled gates with rows of the given
/// word count; the gate reader of a term kind.
using CompileLayersFn = CompiledLayers (*)(const std::vector<std::vector<py::Ref>>& layers,
                                           uint64_t words_per_term);

/// Runs `f` inside `pool` with the interpreter lock released; the lock is taken back on every path.
template <typename F>
decltype(auto) run_unlocked(WorkerPool& pool, F&& f) {
  py::GilRelease unlocked;
  return pool.run(std::forward<F>(f));
}

/// Opens the run's event log when the propagator has a Logger: an earlier run's log is written out and
/// closed first, then the file is created or truncated (OSError when it cannot be). On success the
/// per-run event fields are reset, with or without a Logger.
inline void open_event_log(PropagatorState& state) {
  if (state.log_filename) {
    state.event_log.reset();
    state.event_log = EventLog::open(*state.log_filename);
  }
  state.last_gate_event_time.reset();
  state.last_logged_gate_idx = 0;
  state.current_qiskit_gate_idx.reset();
}

/// Multiplies every coefficient by the noise object's `damping_factor(weight, 0)`, row by row, with the
/// interpreter lock held. The first failing call or conversion raises; earlier rows stay damped.
template <typename Kind, typename Coeff>
void apply_python_noise(PyObject* noise, TermStore<Coeff>& store) {
  for (uint64_t i = 0; i < store.len(); ++i) {
    uint32_t weight = Kind::weight(store.x_row(i), store.z_row(i), store.n_sites());
    py::Ref result = call_damping_factor(noise, weight, 0);
    const double f = damping_factor_value(result.get());
    store.coeffs[i] = static_cast<Coeff>(f) * store.coeffs[i];
  }
}

/// Back-propagates `store` (a fresh copy of the observable, evolved in place) through `circuit`: every
/// gate from the circuit's last to its first, noise before every layer, flushes by the term budget and
/// the merge cadence, gate events, the progress bar, and a final flush. Returns the term count after
/// every gate when `history` is set (else an empty list). Errors are thrown as C++ exceptions or as a
/// pending Python error (py::PyErrSet); the caller then discards the store.
template <typename Kind, typename Coeff>
std::vector<uint64_t> back_propagate(PropagatorState& state, TermStore<Coeff>& store, PyObject* circuit,
                                     bool history, CompileLayersFn compile) {
  // Only the Pauli kind has one-word generators, so only it fuses runs of Clifford-like gates.
  constexpr bool kFuseCliffordRuns = Kind::kHasLocalWords;

  open_event_log(state);
  CompiledLayers layers = compile(py::read_circuit_layers(circuit), store.words_per_term());
  const ResolvedTruncation truncation = fold_truncators(state.truncators);
  const std::optional<uint64_t> max_terms = truncation.max_terms;
  const std::optional<uint64_t> cadence = state.merge_max_terms;

  std::vector<uint64_t> counts;
  std::optional<ResolvedNoise> run_noise;
  if (state.noise) run_noise = resolve_noise(state.noise.get());

  uint64_t total_gates = 0;
  for (const auto& layer : layers) total_gates += layer.size();
  ProgressBar bar = create_progress_bar(state.progress_bar, total_gates);
  if (history) counts.reserve(total_gates);

  PoolRef pool = state.pool;  // the run's share
  EventLog* log = state.event_log.get();
  uint64_t map_terms = store.len();
  uint64_t gate_idx = 0, layer_idx = 0, rows_added = 0;

  auto flush = [&](const ResolvedTruncation* settings, uint64_t flush_layer_idx, std::string_view trigger) {
    py::GilRelease unlocked;
    flush_and_truncate<Kind, Coeff>(store, settings, *pool, log, state.current_qiskit_gate_idx, gate_idx,
                                    flush_layer_idx, trigger);
  };

  std::vector<const CompiledGate*> order;
  std::vector<PlanGate> plan_gates;
  std::vector<GatePlan> plans;
  for (size_t li = layers.size(); li-- > 0;) {
    const std::vector<CompiledGate>& layer = layers[li];
    const uint64_t this_layer = layer_idx;

    if (run_noise) {
      if (const auto* uniform = std::get_if<noise::Uniform>(&*run_noise)) {
        // Built for every layer: weights up to 4096 from its table, heavier terms exactly.
        const WeightDampingTable table(uniform->rate);
        run_unlocked(*pool, [&] { apply_weight_damping<Kind, Coeff>(store, table); });
      } else if (const auto* native = std::get_if<noise::Native>(&*run_noise)) {
        const NativeNoisePlugin& plugin = *native->plugin;
        run_unlocked(*pool, [&] { apply_native_noise_damping<Kind, Coeff>(store, plugin); });
      } else {
        flush(nullptr, this_layer, "noise");
        map_terms = store.len();
        rows_added = 0;
        apply_python_noise<Kind, Coeff>(state.noise.get(), store);
      }
    }

    order.clear();
    for (size_t g = layer.size(); g-- > 0;) order.push_back(&layer[g]);
    plans.assign(order.size(), GatePlan{});
    if constexpr (kFuseCliffordRuns) {
      plan_gates.clear();
      for (const CompiledGate* g : order) plan_gates.push_back(PlanGate{g->row0, g->row1, g->angle});
      build_gate_plans(plan_gates, plans);
    }
    ++layer_idx;

    for (size_t l = 0; l < order.size(); ++l) {
      // Ctrl-C between gates stops the run with KeyboardInterrupt; the observable is untouched.
      if (PyErr_CheckSignals() < 0) throw py::PyErrSet{};
      const CompiledGate& gate = *order[l];
      const bool cz = std::fabs(std::cos(gate.angle)) < 1e-9;
      uint64_t appended = 0;
      if (plans[l].tag == kPlanRotate) {
        const PhaseScope timed(EnginePhase::kRotation);
        appended = run_unlocked(
            *pool, [&] { return apply_rotation<Kind, Coeff>(store, gate.row0, gate.row1, gate.angle, cz); });
      } else if (plans[l].tag == kPlanTable) {
        const GatePlan& plan = plans[l];
        const PhaseScope timed(EnginePhase::kClifford);
        run_unlocked(*pool, [&] { apply_clifford_table<Coeff>(store, plan); });
      }
      state.current_qiskit_gate_idx = gate.qiskit_gate_idx;

      GateEvent event;
      event.gate_idx = gate_idx;
      event.layer_idx = this_layer;
      event.qiskit_gate_idx = gate.qiskit_gate_idx;
      event.map_terms = map_terms;
      event.outbox_terms = store.len() >= map_terms ? store.len() - map_terms : 0;
      log_gate_event(log, state.log_every, state.last_gate_event_time, state.last_logged_gate_idx, event);

      rows_added += appended;
      std::string_view trigger;
      bool next_is_intermediate = l + 1 < order.size() && order[l + 1]->is_intermediate;
      if (next_is_intermediate) {
        // The gate before this one in the circuit belongs to the same operation: flush after it.
      } else if (max_terms && store.len() >= *max_terms) {
        trigger = "threshold";
      } else if (cadence && rows_added >= *cadence) {
        trigger = "merge";
      }
      if (!trigger.empty()) {
        flush(&truncation, this_layer, trigger);
        rows_added = 0;
        map_terms = store.len();
      }
      if (history) counts.push_back(store.len());
      progress_bar_step(bar, store.len());
      ++gate_idx;
    }
  }

  progress_bar_close(bar);
  {
    py::GilRelease unlocked;
    flush_and_truncate<Kind, Coeff>(store, &truncation, *pool, log, state.current_qiskit_gate_idx, gate_idx,
                                    layers.size(), "final");
  }
  if (state.event_log) state.event_log->write_out();
  return counts;
}

}  // namespace velkor
