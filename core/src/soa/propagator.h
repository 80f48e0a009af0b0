// Numerical back-propagation: the run loop's policy for numerical coefficients, generic over the term
// kind and the coefficient type, and `back_propagate`, which runs it. Plain C++: what the loop needs of
// the world that started it goes through a hooks object (see RunHooks).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/damping_table.h"
#include "core/src/engine_tuning.h"
#include "core/src/events.h"
#include "core/src/kinds.h"
#include "core/src/phase_timers.h"
#include "core/src/pool.h"
#include "core/src/resolved_noise.h"
#include "core/src/run_config.h"
#include "core/src/run_hooks.h"
#include "core/src/run_loop.h"
#include "core/src/soa/flush.h"
#include "core/src/soa/gate.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/store.h"
#include "core/src/truncation.h"

namespace velkor {

/// Rows per `callback_noise` call: bounds the weight and factor buffers, not the number of calls.
inline constexpr uint64_t kCallbackNoiseRows = 1024;

/// Multiplies every coefficient by the factor `hooks.callback_noise` gives for the row's weight, one
/// range of rows at a time, on the calling thread.
template <TermKind Kind, typename Coeff, RunHooks Hooks>
void apply_callback_noise(TermStore<Kind, Coeff>& store, Hooks& hooks) {
  std::vector<uint32_t> weights;
  std::vector<double> factors;
  for (uint64_t begin = 0; begin < store.len(); begin += kCallbackNoiseRows) {
    const uint64_t end = std::min(store.len(), begin + kCallbackNoiseRows);
    weights.resize(end - begin);
    factors.assign(end - begin, 1.0);
    for (uint64_t i = begin; i < end; ++i)
      weights[i - begin] = Kind::weight(store.x_row(i), store.z_row(i), store.n_sites());
    hooks.callback_noise(std::span<const uint32_t>(weights), std::span<double>(factors));
    for (uint64_t i = begin; i < end; ++i)
      store.coeffs[i] = static_cast<Coeff>(factors[i - begin]) * store.coeffs[i];
  }
}

/// For kinds whose rows commute with a generator whose bits cross none of theirs (see
/// `crossed_bits_decide_commutation`): the bits any row holds in each of its two rows (supersets), so
/// that a rotation whose generator crosses none of them passes without reading the rows (in a
/// circuit's light cone most gates touch no term). Truncation only removes rows, and a gate changes
/// rows only when it crosses their bits, and then only where the generator has bits: adding those of
/// each applied generator that crosses the supersets keeps them supersets. Other kinds keep nothing
/// and never pass a gate.
template <TermKind Kind>
class RowBitSupersets {
 public:
  static constexpr bool kTracked = crossed_bits_decide_commutation<Kind>;

  template <typename Coeff>
  explicit RowBitSupersets(const TermStore<Kind, Coeff>& store) {
    if constexpr (kTracked) {
      const size_t w = store.words_per_term();
      bits0_.assign(w, 0);
      bits1_.assign(w, 0);
      for (uint64_t i = 0; i < store.len(); ++i)
        for (size_t k = 0; k < w; ++k) {
          bits0_[k] |= store.x_row(i)[k];
          bits1_[k] |= store.z_row(i)[k];
        }
    }
  }

  /// Whether the generator commutes with every row, its bits crossing none of theirs (a generator
  /// wider than the rows never passes: the kernel refuses it).
  bool commutes_with_rows(std::span<const uint64_t> gx, std::span<const uint64_t> gz) const {
    if constexpr (kTracked) {
      if (gx.size() > bits1_.size() || gz.size() > bits0_.size()) return false;
      for (size_t k = 0; k < gx.size(); ++k)
        if (gx[k] & bits1_[k]) return false;
      for (size_t k = 0; k < gz.size(); ++k)
        if (gz[k] & bits0_[k]) return false;
      return true;
    } else {
      return false;
    }
  }

  /// After a rotation was applied: its generator's bits join the supersets when it crossed them.
  void add_rotation(std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    if constexpr (kTracked) {
      if (commutes_with_rows(gx, gz)) return;
      if (gx.size() > bits0_.size() || gz.size() > bits1_.size()) return fill();
      for (size_t k = 0; k < gx.size(); ++k) bits0_[k] |= gx[k];
      for (size_t k = 0; k < gz.size(); ++k) bits1_[k] |= gz[k];
    }
  }

  /// After a Clifford table: it rewrites both rows at its sites only, and only where a row holds a bit
  /// there.
  void add_table(uint64_t word, uint64_t mask) {
    if constexpr (kTracked) {
      if (word >= bits0_.size()) return fill();
      if ((bits0_[word] | bits1_[word]) & mask) {
        bits0_[word] |= mask;
        bits1_[word] |= mask;
      }
    }
  }

 private:
  void fill() {
    std::fill(bits0_.begin(), bits0_.end(), ~uint64_t{0});
    std::fill(bits1_.begin(), bits1_.end(), ~uint64_t{0});
  }

  std::vector<uint64_t> bits0_, bits1_;
};

/// The coefficient policy of numerical runs (see CoefficientPolicy): noise before every layer, runs
/// of Clifford-like gates fused into tables, runs of in-place rotations applied together, gates that
/// commute with every row passed, and "threshold" and "merge" flushes, none while the next gate is
/// intermediate. Each gate, its event and its flush run in one visit to the pool: every entry costs a
/// wake-up of the workers, and every release of the caller's lock a hand-over.
template <TermKind Kind, typename Coeff>
class NumericRun {
 public:
  static constexpr bool kWriteOutMayRaise = true;

  NumericRun(const CompiledLayers& layers, const RunSettings& settings, TermStore<Kind, Coeff>& store)
      : layers_(layers),
        settings_(settings),
        store_(store),
        pool_(*settings.pool),
        max_terms_(settings.truncation.max_terms),
        cadence_(settings.tuning.merge_max_terms),
        // Counts are of terms: flushes may leave holes among the rows.
        cursor_(RunCursor::starting(settings, store.live_len())),
        bits_(store) {}

  RunCursor& cursor() { return cursor_; }
  size_t layer_count() const { return layers_.size(); }
  uint64_t terms() const { return store_.live_len(); }
  std::optional<unsigned __int128> monomials() const { return std::nullopt; }

  /// Noise, then the layer's gates in processing order and their plans.
  template <RunHooks H>
  size_t begin_layer(size_t li, H& hooks) {
    if (settings_.noise) apply_noise(*settings_.noise, hooks);
    const std::vector<CompiledGate>& layer = layers_[li];
    order_.clear();
    for (size_t g = layer.size(); g-- > 0;) order_.push_back(&layer[g]);
    plans_.assign(order_.size(), GatePlan{});
    // Only kinds with one-word generators fuse runs of Clifford-like gates.
    if constexpr (Kind::kHasLocalWords) {
      plan_gates_.clear();
      for (const CompiledGate* g : order_) plan_gates_.push_back(PlanGate{g->row0, g->row1, g->angle});
      build_gate_plans<Kind>(plan_gates_, plans_);
    }
    run_end_ = 0;
    return order_.size();
  }

  template <RunHooks H, typename F>
  void visit(H& hooks, F&& body) {
    hooks.long_work([&] { pool_.run(body); });
  }

  template <RunHooks H>
  AppliedGate apply_gate(size_t l, H&) {
    const CompiledGate& gate = *order_[l];
    const bool cos_negligible = std::fabs(std::cos(gate.angle)) < kNegligible;
    const GatePlan& plan = plans_[l];
    // Rows rewritten in place leave the index to be rebuilt from every row: holes must go first.
    if (plan.tag == PlanTag::kTable || (plan.tag == PlanTag::kRotate && l >= run_end_ && cos_negligible))
      compact_holes(store_);
    if (plan.tag == PlanTag::kRotate && l >= run_end_) {
      rows_added_ += rotate(l, cos_negligible);
    } else if (plan.tag == PlanTag::kTable) {
      const PhaseScope timed(EnginePhase::kClifford);
      apply_clifford_table(store_, plan);
      bits_.add_table(plan.word, plan.mask);
    }
    return {gate.qiskit_gate_idx, l + 1 < order_.size() && order_[l + 1]->is_intermediate};
  }

  template <RunHooks H>
  void defer(H&) {}

  std::optional<std::string_view> flush_trigger() const {
    if (max_terms_ && store_.live_len() >= *max_terms_) return "threshold";
    if (cadence_ && rows_added_ >= *cadence_) return "merge";
    return std::nullopt;
  }

  /// Runs inside the gate's visit to the pool.
  template <RunHooks H>
  void flush(std::string_view trigger, H&) {
    flush_and_truncate<Kind, Coeff>(store_, &settings_.truncation, pool_, cursor_.log,
                                    cursor_.qiskit_gate_idx, cursor_.gate_idx, cursor_.layer_idx, trigger,
                                    true);
    rows_added_ = 0;
    cursor_.map_terms = store_.live_len();
  }

  template <RunHooks H>
  void merge_if_due(H&) {}

  template <RunHooks H>
  void final_flush(H& hooks) {
    outside_flush(&settings_.truncation, "final", hooks);
  }

 private:
  /// A flush between gates, in a visit to the pool of its own.
  template <RunHooks H>
  void outside_flush(const ResolvedTruncation* truncation, std::string_view trigger, H& hooks) {
    hooks.long_work([&] {
      flush_and_truncate<Kind, Coeff>(store_, truncation, pool_, cursor_.log, cursor_.qiskit_gate_idx,
                                      cursor_.gate_idx, cursor_.layer_idx, trigger);
    });
  }

  /// Noise sees every row as a term (a plug-in is asked once per row): holes are compacted first, and
  /// a callback is asked after a merge-only flush.
  template <RunHooks H>
  void apply_noise(const ResolvedNoise& noise, H& hooks) {
    if (const auto* uniform = std::get_if<noise::Uniform>(&noise)) {
      // Built for every layer: weights up to 4096 from its table, heavier terms exactly.
      const WeightDampingTable table(uniform->rate);
      hooks.long_work([&] {
        pool_.run([&] {
          compact_holes(store_);
          apply_weight_damping<Kind, Coeff>(store_, table);
        });
      });
    } else if (const auto* native = std::get_if<noise::Native>(&noise)) {
      const NativeNoisePlugin& plugin = *native->plugin;
      hooks.long_work([&] {
        pool_.run([&] {
          compact_holes(store_);
          apply_native_noise_damping<Kind, Coeff>(store_, plugin);
        });
      });
    } else {
      outside_flush(nullptr, "noise", hooks);
      cursor_.map_terms = store_.live_len();
      rows_added_ = 0;
      apply_callback_noise(store_, hooks);
    }
  }

  /// Where a run of rotations that replace rows in place, starting at gate `l`, ends. Such gates keep
  /// the store's length and the rows added as they are, and so the triggers: none may be met already.
  size_t in_place_run_end(size_t l) const {
    if constexpr (!NumericCoeff<Coeff>) {
      return l;
    } else {
      if (flush_trigger()) return l;
      size_t end = l;
      while (end < order_.size() && plans_[end].tag == PlanTag::kRotate &&
             replaces_in_place<Kind>(order_[end]->row0, order_[end]->row1, store_.n_sites(),
                                     std::fabs(std::cos(order_[end]->angle)) < kNegligible))
        ++end;
      return end;
    }
  }

  /// Gate `l`, a rotation not yet applied: with the rotations after it that replace rows in place as
  /// one run, else alone unless it commutes with every row. Returns the rows it appended.
  uint64_t rotate(size_t l, bool cos_negligible) {
    const PhaseScope timed(EnginePhase::kRotation);
    const CompiledGate& gate = *order_[l];
    if constexpr (NumericCoeff<Coeff>) {
      const size_t end = in_place_run_end(l);
      if (end > l + 1) {
        run_gates_.clear();
        for (size_t g = l; g < end; ++g)
          run_gates_.push_back(PlanGate{order_[g]->row0, order_[g]->row1, order_[g]->angle});
        apply_in_place_rotations<Kind, Coeff>(store_, run_gates_);
        for (const PlanGate& g : run_gates_) bits_.add_rotation(g.x, g.z);
        run_end_ = end;
        return 0;
      }
    }
    // A generator that commutes with every row changes nothing when its cosine is not negligible (the
    // other rotations rewrite rows, and index them anew, whatever they find).
    if (!cos_negligible && bits_.commutes_with_rows(gate.row0, gate.row1)) return 0;
    const uint64_t appended =
        apply_rotation<Kind, Coeff>(store_, gate.row0, gate.row1, gate.angle, cos_negligible);
    bits_.add_rotation(gate.row0, gate.row1);
    return appended;
  }

  const CompiledLayers& layers_;
  const RunSettings& settings_;
  TermStore<Kind, Coeff>& store_;
  WorkerPool& pool_;
  const std::optional<uint64_t> max_terms_;
  const std::optional<uint64_t> cadence_;
  RunCursor cursor_;
  RowBitSupersets<Kind> bits_;
  /// The current layer's gates in processing order, and their plans.
  std::vector<const CompiledGate*> order_;
  std::vector<PlanGate> plan_gates_;
  std::vector<GatePlan> plans_;
  std::vector<PlanGate> run_gates_;
  /// Gates of the layer before this index are already applied (as part of an in-place run).
  size_t run_end_ = 0;
  /// Rows appended since the last flush.
  uint64_t rows_added_ = 0;
};

/// Back-propagates `store` (a fresh copy of the observable, evolved in place) through `layers` (circuit
/// order): every gate from the circuit's last to its first, noise before every layer, flushes by the
/// term budget and the merge cadence, gate events, a final flush, and the event log written out.
/// Returns the term count after every gate when `settings.history` is set (else an empty list). Errors
/// are thrown (by the engine or by a hook); the caller then discards the store.
template <TermKind Kind, typename Coeff, RunHooks Hooks>
std::vector<uint64_t> back_propagate(const CompiledLayers& layers, const RunSettings& settings,
                                     TermStore<Kind, Coeff>& store, Hooks& hooks) {
  // Every kernel and flush of the run, on whichever thread of the pool, works with the run's tuning.
  const UseTuning tuned(settings.tuning);
  std::vector<uint64_t> counts;
  if (settings.history) counts.reserve(gate_count(layers));
  NumericRun<Kind, Coeff> run(layers, settings, store);
  run_layers(run, hooks, settings.history ? &counts : nullptr);
  return counts;
}

}  // namespace velkor
