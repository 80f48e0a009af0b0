// The surrogate build: a symbolic back-propagation of an observable through a parametrised circuit,
// kept small by lossless merges and by flushes (merge and truncation), then compiled into a model.
// Plain C++: what the build needs of the world that started it goes through a hooks object.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/events.h"
#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/pool.h"
#include "core/src/run_config.h"
#include "core/src/run_hooks.h"
#include "core/src/soa/kernels.h"
#include "core/src/truncation.h"
#include "surrogate/src/kernels.h"
#include "surrogate/src/model.h"
#include "surrogate/src/symcoeff.h"
#include "surrogate/src/tape.h"

namespace velkor {

/// One gate of a parametrised circuit as the symbolic kernel applies it. Both rows hold exactly the
/// store's `words_per_term` words, zero-padded.
struct SurrogateGate {
  std::vector<uint64_t> row0;
  std::vector<uint64_t> row1;
  GateAngle angle;
  bool is_intermediate = false;
  std::optional<uint64_t> qiskit_gate_idx;
};

/// Layers in circuit order, each holding its gates in circuit order.
using SurrogateLayers = std::vector<std::vector<SurrogateGate>>;

/// What a surrogate propagator object holds between and during builds.
struct SurrogatePropagatorState {
  RunConfig run;
  std::optional<uint64_t> current_qiskit_gate_idx;
  std::optional<std::chrono::steady_clock::time_point> last_gate_event_time;
  /// The store's monomial count at the last flush or merge of the current build.
  u128 monomial_base = 0;
  uint64_t last_logged_gate_idx = 0;
};

/// Merges the store, runs the truncation pass with the state's pipeline (folded anew), makes the
/// pass's monomial count the build's new base and writes the "surrogate_flush" event. Runs in the
/// state's pool; the caller has stepped aside.
template <TermKind Kind>
void flush_surrogate(SurrogatePropagatorState& state, SymStore<Kind>& store, uint64_t gate_idx,
                     uint64_t layer_idx, std::string_view trigger, u128 running_monomials) {
  const auto start = std::chrono::steady_clock::now();
  EventLog* log = state.run.event_log.get();
  state.run.pool->run([&] {
    merge_surrogate_outboxes(store);
    SurrogateFlushEvent event;
    // A full pass over the store: made only when the event will be written.
    if (log)
      event.monomials_before =
          count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len()));
    const u128 total = saturating_add(state.monomial_base, running_monomials);
    const ResolvedTruncation truncation = fold_truncators(state.run.truncators);
    const TruncationPassResult pass = truncate_surrogate_terms(store, truncation, total);
    state.monomial_base = pass.monomials_after;
    if (!log) return;
    event.gate_idx = gate_idx;
    event.layer_idx = layer_idx;
    event.qiskit_gate_idx = state.current_qiskit_gate_idx;
    event.trigger = trigger;
    event.terms_before = pass.terms_before;
    event.terms_after = pass.terms_after;
    event.monomials_after = pass.monomials_after;
    event.frequency = pass.max_frequency;
    event.weight = pass.weight_cutoff;
    event.coefficient = pass.coeff_cutoff;
    event.elapsed_ms = elapsed_ms(std::chrono::steady_clock::now() - start);
    log->write(format_surrogate_flush_event(event));
  });
}

/// How long a piece of the compilation runs before the caller is asked whether to stop.
inline constexpr std::chrono::milliseconds kCompilePiece{100};

/// Runs step(deadline) in the pool, a piece at a time with the caller stepped aside, until it says it
/// is done; the caller's check_interrupt() comes before every piece.
template <RunHooks Hooks, typename Step>
void run_in_pieces(WorkerPool& pool, Hooks& hooks, Step&& step) {
  for (bool done = false; !done;) {
    hooks.check_interrupt();
    done = hooks.long_work([&] {
      return pool.run(
          [&] { return static_cast<uint64_t>(step(std::chrono::steady_clock::now() + kCompilePiece)); });
    }) != 0;
  }
}

/// The steps of `build_surrogate`.
template <TermKind Kind, RunHooks Hooks>
SurrogateModel build_surrogate_steps(SurrogatePropagatorState& state, const SurrogateLayers& layers,
                                     SymStore<Kind>& store, std::span<const uint64_t> initial_state,
                                     uint64_t n_params, Hooks& hooks) {
  state.last_gate_event_time.reset();
  state.last_logged_gate_idx = 0;
  state.current_qiskit_gate_idx.reset();
  state.monomial_base = 0;
  const ResolvedTruncation thresholds = fold_truncators(state.run.truncators);
  const std::optional<uint64_t> max_terms = thresholds.max_terms;
  const std::optional<u128> max_monomials = thresholds.max_monomials;
  const std::optional<uint64_t> cadence = state.run.merge_max_terms;
  WorkerPool& pool = *state.run.pool;

  uint64_t gate_idx = 0, layer_idx = 0;
  uint64_t map_terms = store.len(), new_rows = 0;
  u128 running = 0;
  std::optional<std::string_view> pending;
  auto total = [&] { return saturating_add(state.monomial_base, running); };
  auto all_monomials = [&] {
    return count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len()));
  };

  for (size_t li = layers.size(); li-- > 0;) {
    const std::vector<SurrogateGate>& layer = layers[li];
    for (size_t g = layer.size(); g-- > 0;) {
      hooks.check_interrupt();
      const SurrogateGate& gate = layer[g];
      const bool cos_negligible =
          !gate.angle.is_param() && std::fabs(std::cos(gate.angle.angle)) < kNegligible;
      const uint64_t before = store.len();
      const uint64_t appended = hooks.long_work([&] {
        return pool.run([&] {
          return apply_surrogate_gate<Kind>(store, gate.row0, gate.row1, gate.angle, cos_negligible);
        });
      });
      if (!cos_negligible) {
        running = saturating_add(
            running, count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data() + before, appended)));
        new_rows += appended;
      }
      state.current_qiskit_gate_idx = gate.qiskit_gate_idx;

      if (state.run.event_log) {
        GateEvent event;
        event.gate_idx = gate_idx;
        event.layer_idx = layer_idx;
        event.qiskit_gate_idx = gate.qiskit_gate_idx;
        event.map_terms = map_terms;
        event.outbox_terms = store.len() >= map_terms ? store.len() - map_terms : 0;
        event.monomials = total();
        log_gate_event(state.run.event_log.get(), state.run.log_every, state.last_gate_event_time,
                       state.last_logged_gate_idx, event);
      }

      // The next gate processed is the one before this in the layer.
      const bool term_hit = max_terms && store.len() >= *max_terms;
      const bool mono_hit = max_monomials && total() >= *max_monomials;
      const bool next_intermediate = g > 0 && layer[g - 1].is_intermediate;
      std::optional<std::string_view> trigger;
      if (term_hit || mono_hit) {
        trigger = pending ? *pending : term_hit ? std::string_view("threshold") : "monomial_threshold";
      } else if (pending) {
        trigger = pending;
      } else if (!next_intermediate && cadence && new_rows >= *cadence) {
        const uint64_t terms_before = store.len();
        const u128 monomials = hooks.long_work([&] {
          return pool.run([&] {
            merge_surrogate_outboxes(store);
            return all_monomials();
          });
        });
        state.monomial_base = monomials;
        running = 0;
        map_terms = store.len();
        if (state.run.event_log) {
          SurrogateMergeEvent event{gate_idx,     layer_idx,   state.current_qiskit_gate_idx,
                                    terms_before, store.len(), monomials};
          state.run.event_log->write(format_surrogate_merge_event(event));
        }
        new_rows = 0;
      }
      if (trigger) {
        if (next_intermediate) {
          // The gate before this one in the circuit belongs to the same operation: flush after it.
          if ((term_hit || mono_hit) && !pending) {
            if (state.run.event_log) {
              SurrogateFlushDeferredEvent event{gate_idx, layer_idx,   state.current_qiskit_gate_idx,
                                                *trigger, store.len(), total()};
              state.run.event_log->write(format_surrogate_flush_deferred_event(event));
            }
            pending = trigger;
          }
        } else {
          hooks.long_work([&] { flush_surrogate(state, store, gate_idx, layer_idx, *trigger, running); });
          running = 0;
          new_rows = 0;
          map_terms = store.len();
          pending.reset();
        }
      }
      hooks.gate_done(store.len(), std::optional<u128>(total()));
      ++gate_idx;
    }
    ++layer_idx;
  }

  hooks.walk_done();
  hooks.long_work([&] { flush_surrogate(state, store, gate_idx, layer_idx, "final", running); });
  if (state.run.event_log) state.run.event_log->write_out(false);
  // The compilation and the model's lowering can take longer than the whole walk: they go in pieces,
  // with the caller stepped aside for each and asked between them, as between gates, whether to stop.
  SurrogateCompiler<Kind> compiler(store, initial_state);
  try {
    run_in_pieces(pool, hooks, [&](Deadline deadline) { return compiler.run(deadline); });
  } catch (...) {
    // The graphs are freed over the pool with the caller stepped aside, not on the caller's thread
    // while it holds up the error (Ctrl-C) and every other thread.
    hooks.long_work([&] { pool.run([&] { compiler.abandon(); }); });
    throw;
  }
  SurrogateCompilation compiled = compiler.take();
  SurrogateModelMaker maker(std::move(compiled.tape), std::move(compiled.terms), n_params);
  run_in_pieces(pool, hooks, [&](Deadline deadline) { return maker.run(deadline); });
  return maker.take();
}

/// The build loop over `layers` (circuit order) on `store` (the observable's copy, its coefficients
/// Const nodes): every gate from the circuit's last to its first, merges on the cadence, flushes on the
/// term and monomial budgets (postponed while the next gate is intermediate), gate events, the final
/// flush, and the compilation against the basis state `initial_state`. The state's per-build fields
/// are reset at the start; the event log must already be open (or absent). An allocation that fails,
/// on any thread, stops the build with MemoryError saying how far the store had grown; the store is then
/// left for the caller to release.
template <TermKind Kind, RunHooks Hooks>
SurrogateModel build_surrogate(SurrogatePropagatorState& state, const SurrogateLayers& layers,
                               SymStore<Kind>& store, std::span<const uint64_t> initial_state,
                               uint64_t n_params, Hooks& hooks) {
  // What a build that ran out of memory leaves: the store it grew, emptied here, and the memory of the
  // nodes and tables it freed, given back to the system.
  auto release = [&] {
    hooks.long_work([&] {
      store = SymStore<Kind>(store.n_sites());
      sym_detail::release_free_slabs();
    });
  };
  try {
    return build_surrogate_steps<Kind>(state, layers, store, initial_state, n_params, hooks);
  } catch (const std::bad_alloc&) {
    const u128 monomials = state.run.pool->run(
        [&] { return count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len())); });
    const uint64_t rows = store.len();
    release();
    throw MemoryError("out of memory in the surrogate build, whose store had reached " +
                      std::to_string(rows) + " rows holding " + decimal_text(monomials) + " monomials");
  } catch (const MemoryError&) {
    release();
    throw;
  }
}

}  // namespace velkor

namespace velkor {

/// A symbolic copy of a numerical store: the same rows, each coefficient (widened to f64) a new Const
/// node, zeros included, so that no slot starts null.
template <TermKind Kind, typename Coeff>
SymStore<Kind> symbolic_copy(const TermStore<Kind, Coeff>& source) {
  SymStore<Kind> out(source.n_sites());
  out.reserve_rows(source.len());
  for (uint64_t i = 0; i < source.len(); ++i)
    out.push_term(source.x_row(i), source.z_row(i), sym::Const(static_cast<double>(source.coeffs[i])));
  return out;
}

}  // namespace velkor
