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
#include "core/src/run_loop.h"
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
};

/// The coefficient policy of symbolic runs (see CoefficientPolicy): gates applied by the symbolic
/// kernel with the monomials of the rows they add counted, flushes (merge and truncation pass) on the
/// term and monomial budgets, lossless merges on the cadence, and a flush that an intermediate next
/// gate postpones remembered as pending and reported. Each kernel, merge and flush is a visit to the
/// pool of its own; events are written on the caller's thread.
template <TermKind Kind>
class SymbolicRun {
 public:
  static constexpr bool kWriteOutMayRaise = false;

  SymbolicRun(const RunSettings& settings, const SurrogateLayers& layers, SymStore<Kind>& store)
      : layers_(layers),
        store_(store),
        pool_(*settings.pool),
        truncation_(settings.truncation),
        cadence_(settings.tuning.merge_max_terms),
        cursor_(RunCursor::starting(settings, store.len())) {}

  RunCursor& cursor() { return cursor_; }
  size_t layer_count() const { return layers_.size(); }
  uint64_t terms() const { return store_.len(); }
  std::optional<unsigned __int128> monomials() const { return total(); }

  /// The monomial total of the store, counted over all rows, in the pool.
  u128 all_monomials() const {
    return count_monomials(std::span<const SymCoeffSlot>(store_.coeffs.data(), store_.len()));
  }

  template <RunHooks H>
  size_t begin_layer(size_t li, H&) {
    layer_ = &layers_[li];
    return layer_->size();
  }

  template <RunHooks H, typename F>
  void visit(H&, F&& body) {
    body();
  }

  template <RunHooks H>
  AppliedGate apply_gate(size_t l, H& hooks) {
    const std::vector<SurrogateGate>& layer = *layer_;
    const size_t g = layer.size() - 1 - l;
    const SurrogateGate& gate = layer[g];
    const bool cos_negligible = !gate.angle.is_param() && std::fabs(std::cos(gate.angle.angle)) < kNegligible;
    const uint64_t before = store_.len();
    const uint64_t appended = hooks.long_work([&] {
      return pool_.run([&] {
        return apply_surrogate_gate<Kind>(store_, gate.row0, gate.row1, gate.angle, cos_negligible);
      });
    });
    if (!cos_negligible) {
      running_ = saturating_add(
          running_, count_monomials(std::span<const SymCoeffSlot>(store_.coeffs.data() + before, appended)));
      new_rows_ += appended;
    }
    return {gate.qiskit_gate_idx, g > 0 && layer[g - 1].is_intermediate};
  }

  /// A budget met before an intermediate gate: the flush waits for the gate after it, reported once.
  template <RunHooks H>
  void defer(H&) {
    if (pending_) return;
    const std::optional<std::string_view> hit = budget_hit();
    if (!hit) return;
    if (cursor_.log) {
      SurrogateFlushDeferredEvent event{
          cursor_.gate_idx, cursor_.layer_idx, cursor_.qiskit_gate_idx, *hit, store_.len(), total()};
      cursor_.log->write(format_surrogate_flush_deferred_event(event));
    }
    pending_ = hit;
  }

  std::optional<std::string_view> flush_trigger() const { return pending_ ? pending_ : budget_hit(); }

  template <RunHooks H>
  void flush(std::string_view trigger, H& hooks) {
    hooks.long_work([&] { flush_in_pool(trigger); });
    running_ = 0;
    new_rows_ = 0;
    cursor_.map_terms = store_.len();
    pending_.reset();
  }

  /// A lossless merge once the cadence's rows were added since the last flush or merge.
  template <RunHooks H>
  void merge_if_due(H& hooks) {
    if (!cadence_ || new_rows_ < *cadence_) return;
    const uint64_t terms_before = store_.len();
    const u128 monomials = hooks.long_work([&] {
      return pool_.run([&] {
        merge_surrogate_outboxes(store_);
        return all_monomials();
      });
    });
    monomial_base_ = monomials;
    running_ = 0;
    cursor_.map_terms = store_.len();
    if (cursor_.log) {
      SurrogateMergeEvent event{cursor_.gate_idx, cursor_.layer_idx, cursor_.qiskit_gate_idx,
                                terms_before,     store_.len(),      monomials};
      cursor_.log->write(format_surrogate_merge_event(event));
    }
    new_rows_ = 0;
  }

  template <RunHooks H>
  void final_flush(H& hooks) {
    hooks.long_work([&] { flush_in_pool("final"); });
  }

 private:
  u128 total() const { return saturating_add(monomial_base_, running_); }

  /// The budget the store has reached, if any: terms first.
  std::optional<std::string_view> budget_hit() const {
    if (truncation_.max_terms && store_.len() >= *truncation_.max_terms) return "threshold";
    if (truncation_.max_monomials && total() >= *truncation_.max_monomials) return "monomial_threshold";
    return std::nullopt;
  }

  /// Merges the store, runs the truncation pass, makes the pass's monomial count the build's new base
  /// and writes the "surrogate_flush" event. The caller has stepped aside.
  void flush_in_pool(std::string_view trigger) {
    const auto start = std::chrono::steady_clock::now();
    EventLog* log = cursor_.log;
    pool_.run([&] {
      merge_surrogate_outboxes(store_);
      SurrogateFlushEvent event;
      // A full pass over the store: made only when the event will be written.
      if (log) event.monomials_before = all_monomials();
      const TruncationPassResult pass = truncate_surrogate_terms(store_, truncation_, total());
      monomial_base_ = pass.monomials_after;
      if (!log) return;
      event.gate_idx = cursor_.gate_idx;
      event.layer_idx = cursor_.layer_idx;
      event.qiskit_gate_idx = cursor_.qiskit_gate_idx;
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

  const SurrogateLayers& layers_;
  const std::vector<SurrogateGate>* layer_ = nullptr;
  SymStore<Kind>& store_;
  WorkerPool& pool_;
  const ResolvedTruncation truncation_;
  const std::optional<uint64_t> cadence_;
  RunCursor cursor_;
  /// The store's monomial count at the last flush or merge, and the monomials of the rows added since.
  u128 monomial_base_ = 0;
  u128 running_ = 0;
  /// Rows added since the last flush or merge.
  uint64_t new_rows_ = 0;
  /// The trigger of a flush an intermediate gate postponed.
  std::optional<std::string_view> pending_;
};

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

/// The steps of `build_surrogate`: the walk, then the compilation and the model's lowering.
template <TermKind Kind, RunHooks Hooks>
SurrogateModel build_surrogate_steps(SurrogatePropagatorState& state, const SurrogateLayers& layers,
                                     SymStore<Kind>& store, std::span<const uint64_t> initial_state,
                                     uint64_t n_params, Hooks& hooks) {
  const RunSettings settings = state.run.settings();
  WorkerPool& pool = *settings.pool;
  SymbolicRun<Kind> run(settings, layers, store);
  run_layers(run, hooks);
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
/// flush, and the compilation against the basis state `initial_state`. The event log must already be
/// open (or absent). An allocation that fails,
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
